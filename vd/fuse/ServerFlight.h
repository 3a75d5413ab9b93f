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
    // The last answered exchange when the server was found silent: one answered after it means
    // the server is heard again.
    std::atomic<uint64_t> nAnsweredBefore{0};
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

// A call kept a caller waiting in vain.
inline void NoteSilent() {
    Silence& silence = ServerSilence();
    silence.nAnsweredBefore = psdk::GetExchangeOutcomes().nLastAnswered;
    silence.bSilent = true;
}

// Whether the server counts as silent; an exchange answered since it was found so (the
// heartbeat's, an upload's) ends that.
inline bool IsSilent() {
    Silence& silence = ServerSilence();
    if (silence.bSilent.load() && psdk::GetExchangeOutcomes().nLastAnswered > silence.nAnsweredBefore.load()) {
        silence.bSilent = false;
    }
    return silence.bSilent.load();
}

// One server call of a change, on a thread of its own: its answer when it comes within llWaitMs;
// none at once while the server is silent (the call is not made), or when it does not come in
// time. The caller then keeps the change itself, and fnLate gets the answer of the call left
// running whenever it comes (to undo what the server did meanwhile).
template <typename R>
std::optional<R> AskOnce(const std::function<R()>& fn, const std::function<void(const R&)>& fnLate, int64_t llWaitMs) {
    Silence& silence = ServerSilence();
    if (IsSilent() || silence.nCalls.load() >= kMaxCalls) {
        return std::nullopt;
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable cond;
        bool bDone = false;
        bool bLeft = false;  // the caller went on without the answer
        std::optional<R> answer;
    };
    auto pCall = std::make_shared<Call>();
    ++silence.nCalls;
    auto fnRun = [pCall, fn, fnLate]() {
        std::optional<R> answer;
        try {
            answer = fn();
        } catch (const std::exception& e) {
            LOG(ERROR) << "server call failed: " << e.what();
        }
        Silence& silence = ServerSilence();
        if (LastExchangeAnswered()) {
            silence.bSilent = false;
        }
        --silence.nCalls;
        bool bLeft = false;
        {
            std::lock_guard<std::mutex> lock(pCall->mutex);
            bLeft = pCall->bLeft;
            pCall->answer = answer;
            pCall->bDone = true;
        }
        pCall->cond.notify_all();
        if (bLeft && answer && fnLate) {
            try {
                fnLate(*answer);
            } catch (const std::exception& e) {
                LOG(ERROR) << "late answer of a server call: " << e.what();
            }
        }
    };
    try {
        std::thread(fnRun).detach();
    } catch (const std::system_error& e) {
        LOG(WARNING) << "server call on the caller's thread: " << e.what();
        fnRun();
    }
    std::unique_lock<std::mutex> lock(pCall->mutex);
    if (!pCall->cond.wait_for(lock, std::chrono::milliseconds(llWaitMs), [&] { return pCall->bDone; })) {
        pCall->bLeft = true;
        lock.unlock();
        NoteSilent();
        return std::nullopt;
    }
    return pCall->answer;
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
        } else if (!serverflight::IsSilent()) {
            const auto tUntil = pFlight->tStart + std::chrono::milliseconds(llWaitMs);
            if (!pFlight->cond.wait_until(lockFlight, tUntil, [&] { return pFlight->bDone; })) {
                serverflight::NoteSilent();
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
