#pragma once
// Server calls of the drive's file-system handlers, run off the caller's thread, one at a time per
// key. A caller that has something local to go on (a cached listing, the folder's known children)
// waits for the answer only a moment: a silent server may keep a call going as long as the
// sender's time-outs allow, but no local operation waits for it. A call that answers late hands its
// answer to the next caller of its key, while that answer is fresh.
//
// Once a call has kept a caller waiting in vain, the server counts as silent and callers with
// something local to go on no longer wait at all, until some exchange with the server is answered
// again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <glog/logging.h>

#include "psdk/sdk/ExchangeOutcomes.h"

namespace serverflight {

// How long a caller with something local to go on waits for the server.
constexpr int64_t kLocalWaitMs = 2000;
// A late answer is handed on while it is at most this old.
constexpr int64_t kFreshMs = 15000;
// Calls under way at most at once; a caller with something local to go on asks nothing beyond them.
constexpr int kMaxCalls = 64;

// Shared by every kind of call: whether the server keeps callers waiting, and the calls under way.
struct Silence {
    std::atomic<bool> bSilent{false};
    std::atomic<int> nCalls{0};
};
inline Silence& ServerSilence() {
    static Silence s_silence;
    return s_silence;
}

// True once some exchange was answered after the last one that reached no server.
inline bool LastExchangeAnswered() {
    const psdk::ExchangeOutcomes outcomes = psdk::GetExchangeOutcomes();
    return outcomes.nLastAnswered > outcomes.nLastUnreached;
}

}  // namespace serverflight

template <typename R>
class CServerFlights {
public:
    // The answer of the call for the key: a call of the key under way is joined, else fn starts on
    // a thread of its own. llWaitMs < 0: waits for the answer; else waits until the call has run
    // that long (not at all while the server is silent) and gives nothing when it has not answered.
    std::optional<R> Ask(const std::string& strKey, const std::function<R()>& fn, int64_t llWaitMs) {
        serverflight::Silence& silence = serverflight::ServerSilence();
        std::shared_ptr<Flight> pFlight;
        bool bStart = false;
        const auto tNow = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_mapFlights.find(strKey);
            if (it != m_mapFlights.end()) {
                std::shared_ptr<Flight> pFound = it->second;
                std::unique_lock<std::mutex> lockFound(pFound->mutex);
                if (!pFound->bDone) {
                    pFlight = pFound;
                } else {
                    // A late answer: handed on while fresh, else asked anew. A copy: callers that
                    // waited for it may not have taken theirs yet.
                    const bool bFresh = tNow - pFound->tDone <= std::chrono::milliseconds(serverflight::kFreshMs);
                    std::optional<R> answer = pFound->answer;
                    lockFound.unlock();
                    m_mapFlights.erase(it);
                    if (bFresh) {
                        return answer;
                    }
                }
            }
            if (!pFlight) {
                if (llWaitMs >= 0 && silence.nCalls.load() >= serverflight::kMaxCalls) {
                    return std::nullopt;
                }
                pFlight = std::make_shared<Flight>();
                pFlight->tStart = tNow;
                m_mapFlights[strKey] = pFlight;
                bStart = true;
            }
        }
        if (bStart) {
            Start(pFlight, fn);
        }
        std::unique_lock<std::mutex> lockFlight(pFlight->mutex);
        if (llWaitMs < 0) {
            pFlight->cond.wait(lockFlight, [&] { return pFlight->bDone; });
        } else if (!silence.bSilent.load()) {
            const auto tUntil = pFlight->tStart + std::chrono::milliseconds(llWaitMs);
            if (!pFlight->cond.wait_until(lockFlight, tUntil, [&] { return pFlight->bDone; })) {
                silence.bSilent = true;
            }
        }
        if (!pFlight->bDone) {
            return std::nullopt;
        }
        std::optional<R> answer = pFlight->answer;
        lockFlight.unlock();
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapFlights.find(strKey);
        if (it != m_mapFlights.end() && it->second == pFlight) {
            m_mapFlights.erase(it);
        }
        return answer;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Flight {
        std::mutex mutex;
        std::condition_variable cond;
        bool bDone = false;
        std::optional<R> answer;  // none: the call failed with an exception
        Clock::time_point tStart;
        Clock::time_point tDone;
    };

    // The call runs on its own thread; it touches nothing but its flight, so it may outlive us.
    static void Start(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn) {
        serverflight::Silence& silence = serverflight::ServerSilence();
        ++silence.nCalls;
        auto fnRun = [pFlight, fn]() {
            std::optional<R> answer;
            try {
                answer = fn();
            } catch (const std::exception& e) {
                LOG(ERROR) << "server call failed: " << e.what();
            }
            serverflight::Silence& silence = serverflight::ServerSilence();
            if (serverflight::LastExchangeAnswered()) {
                silence.bSilent = false;
            }
            --silence.nCalls;
            std::lock_guard<std::mutex> lock(pFlight->mutex);
            pFlight->answer = std::move(answer);
            pFlight->tDone = Clock::now();
            pFlight->bDone = true;
            pFlight->cond.notify_all();
        };
        try {
            std::thread(fnRun).detach();
        } catch (const std::system_error& e) {
            LOG(WARNING) << "server call on the caller's thread: " << e.what();
            fnRun();
        }
    }

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Flight>> m_mapFlights;
};
