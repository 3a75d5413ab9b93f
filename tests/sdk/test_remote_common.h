// Shared fixture of the REST-call tests: a logged-in SDK against the test peer, alice's private
// store, request lookups and a log capture.
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "common/LogCapture.h"
#include "common/PeerFixture.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"

namespace remotetest {

using json = nlohmann::json;
using peertest::PeerServer;
inline const std::string kRoot = "00000000000000010000000000000001";

// Expected header of a recorded request: a value, or absent (nullopt).
using HeaderMap = std::map<std::string, std::optional<std::string>>;

// One row of a request table: the call, and what the peer must have recorded (method empty:
// nothing may be sent).
struct RequestCase {
    RequestCase(std::string n, std::function<psdk::Result()> f, std::string c, std::string m = "", std::string p = "",
                HeaderMap h = {}, std::optional<std::string> b = std::nullopt)
        : name(std::move(n)),
          call(std::move(f)),
          code(std::move(c)),
          method(std::move(m)),
          path(std::move(p)),
          headers(std::move(h)),
          body(std::move(b)) {}
    std::string name;
    std::function<psdk::Result()> call;
    std::string code;  // expected result code
    std::string method;
    std::string path;  // full path as recorded, e.g. "/api/FileInfo"
    HeaderMap headers;
    std::optional<std::string> body;  // exact body, when given
};

class RemoteTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        psdk::SCS3Client::instance()->Disable();
        m_login = LoginSdk();
        m_strStore = StoreOf("alice", "private");
        peer().ClearRequests();
    }

    // The one request recorded for the path (regex); fails the test when there is not exactly one.
    static json OnlyRequest(const std::string& pathRegex) {
        json r = peer().Requests(pathRegex);
        EXPECT_EQ(r.size(), 1u) << "requests for " << pathRegex << ": " << r.dump();
        return r.empty() ? json::object() : r.back();
    }
    static void ExpectHeaders(const json& rec, const HeaderMap& headers) {
        for (const auto& h : headers) {
            if (h.second) {
                EXPECT_TRUE(PeerServer::HasHeader(rec, h.first)) << h.first << " missing from " << rec["path"];
                EXPECT_EQ(PeerServer::HeaderOf(rec, h.first), *h.second) << h.first << " of " << rec["path"];
            } else {
                EXPECT_FALSE(PeerServer::HasHeader(rec, h.first)) << h.first << " of " << rec["path"];
            }
        }
    }
    // Names of the children the server holds under the directory.
    static std::vector<std::string> ServerChildren(const std::string& store, const std::string& dir) {
        std::vector<std::string> out;
        json st = peer().State();
        for (auto& n : st["nodes"][store].items())
            if (n.value()["parentId"] == dir && n.key() != kRoot) out.push_back(n.value()["name"]);
        std::sort(out.begin(), out.end());
        return out;
    }

    static void RunRequests(const std::vector<RequestCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            peer().ClearRequests();
            psdk::Result r = c.call();
            EXPECT_EQ(r.m_strCode, c.code) << r.m_strMessage;
            json recs = peer().Requests();
            if (c.method.empty()) {
                EXPECT_EQ(recs.size(), 0u) << recs.dump();
                continue;
            }
            ASSERT_EQ(recs.size(), 1u) << recs.dump();
            const json& rec = recs[0];
            EXPECT_EQ(rec["method"], c.method);
            EXPECT_EQ(rec["path"], c.path);
            ExpectHeaders(rec, c.headers);
            if (c.body) {
                EXPECT_EQ(rec["body"], *c.body);
            }
        }
    }

    psdk::LoginInfo m_login;
    std::string m_strStore;
};

}  // namespace remotetest
