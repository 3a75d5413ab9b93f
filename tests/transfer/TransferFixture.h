// Shared pieces of the transfer task tests: a progress recorder, local files with known bytes,
// and waits that end on a condition (never on a time).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/Base64.h"
#include "base/Common/TransCount.h"
#include "common/FileBytes.h"
#include "common/PeerFixture.h"
#include "common/TempDir.h"
#include "common/Wait.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/TransNotity.h"

namespace transfertest {

using json = nlohmann::json;
namespace fs = boost::filesystem;

constexpr int64_t MiB = 1024 * 1024;
inline const std::string kRoot = "00000000000000010000000000000001";

using testfiles::Bytes;
using testfiles::ReadFile;
using testfiles::WriteFile;

inline std::string B64(const std::string& s) { return pbase::Base64Encode(s); }

// Waits until the condition holds (false only on a hang).
template <typename F>
bool WaitUntil(F&& cond) {
    return testwait::WaitFor(std::forward<F>(cond));
}

struct Call {
    std::string id;
    TransInfo info;
    psdk::Result result{"None"};
};

// Every callback of an engine, in order.
class Recorder {
public:
    psdk::TransNotifyFunc Func() {
        return [this](const std::string& id, const TransInfo& info, const psdk::Result& r) {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_calls.push_back({id, info, r});
        };
    }
    std::vector<Call> Of(const std::string& id) {
        std::lock_guard<std::mutex> lk(m_mutex);
        std::vector<Call> out;
        for (const auto& c : m_calls)
            if (c.id == id) out.push_back(c);
        return out;
    }
    // Whether a call has ended the task: a failure, or "OK" at 100 % with the final status. The
    // last such call goes to out (a failure may follow a 100 % of the file counts).
    bool Ended(const std::string& id, const std::string& finalStatus, Call* out = nullptr) {
        bool bEnded = false;
        for (const auto& c : Of(id)) {
            if (!c.result.IsOK() || (c.info.nPercent == 100 && c.info.strStatus == finalStatus)) {
                if (out) *out = c;
                bEnded = true;
            }
        }
        return bEnded;
    }
    std::vector<Call> Failures(const std::string& id) {
        std::vector<Call> out;
        for (const auto& c : Of(id))
            if (!c.result.IsOK()) out.push_back(c);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_calls.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Headers of recorded requests, as a list of one header's values.
inline std::vector<std::string> HeaderValues(const json& reqs, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(peertest::PeerServer::HeaderOf(r, name));
    return out;
}

}  // namespace transfertest
