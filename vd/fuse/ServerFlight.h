#pragma once
// Server calls of the drive's file-system handlers, run off the caller's thread (on the pool of
// server calls), one at a time per key. A caller waits for the answer only a moment: a silent
// server may keep a call going as long as the sender's time-outs allow, but no local operation
// waits for it. A call that answers late hands its answer to the next caller of its key, while
// that answer is fresh. A call no thread of the pool can take at once (a slow server holds them
// all) runs on its caller's thread, and is given up once the server has been silent that moment.
//
// Once a call has kept a caller waiting in vain, or one of its exchanges reached no server (a
// dropped connection), the server counts as silent: callers no longer wait at all, and changes
// are kept here, until a handler's call is answered again. Exchanges of others (uploads, probes)
// do not end it, nor, for a while after an exchange reached no server, do answers at all: a
// server that drops the connections of some routes answers others (listings), and each of those
// answers would make the next change wait its moment again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <glog/logging.h>

#include "psdk/sdk/ExchangeOutcomes.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/ServerCalls.h"

namespace serverflight {

// How long a caller with something local to go on waits for the server.
constexpr int64_t kLocalWaitMs = 2000;
// A late answer is handed on while it is at most this old.
constexpr int64_t kFreshMs = 15000;
// Calls under way at most at once; a caller with something local to go on asks nothing beyond them.
constexpr int kMaxCalls = 64;
// After an exchange of a handler's call reached no server, answers end the silence only this
// much later.
constexpr int64_t kUnreachedHoldMs = 30000;

// Shared by every kind of call: whether the server keeps callers waiting, and the calls under way.
struct Silence {
    std::atomic<bool> bSilent{false};
    std::atomic<int> nCalls{0};
    // Steady-clock milliseconds before which an answer does not end the silence.
    std::atomic<int64_t> llHeldUntilMs{0};
};
inline Silence& ServerSilence() {
    static Silence s_silence;
    return s_silence;
}

inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A call kept a caller waiting in vain.
inline void NoteSilent() { ServerSilence().bSilent = true; }

// An exchange of a handler's call reached no server.
inline void NoteUnreached() {
    Silence& silence = ServerSilence();
    silence.llHeldUntilMs = SteadyMs() + kUnreachedHoldMs;
    silence.bSilent = true;
}

// A handler's call was answered.
inline void NoteAnswered() {
    Silence& silence = ServerSilence();
    if (SteadyMs() >= silence.llHeldUntilMs.load()) silence.bSilent = false;
}

// Whether the server counts as silent.
inline bool IsSilent() { return ServerSilence().bSilent.load(); }

// Runs a handler's call and judges the server by its exchanges (and those of the calls it waited
// for): all answered, it is heard again; one reached no server, it is silent.
template <typename R>
std::optional<R> RunJudged(const std::function<R()>& fn) {
    const psdk::ThreadExchanges before = psdk::GetThreadExchanges();
    std::optional<R> answer;
    try {
        answer = fn();
    } catch (const std::exception& e) {
        LOG(ERROR) << "server call failed: " << e.what();
    }
    const psdk::ThreadExchanges after = psdk::GetThreadExchanges();
    if (after.nUnreached > before.nUnreached) {
        NoteUnreached();
    } else if (after.nAnswered > before.nAnswered) {
        NoteAnswered();
    }
    return answer;
}

// One server call of a change, on the pool: its answer when it comes within llWaitMs;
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
        std::optional<R> answer = RunJudged<R>(fn);
        --ServerSilence().nCalls;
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
    if (!servercalls::TryRun(fnRun)) {
        // Every thread of the pool is busy (a slow server may hold them all): rather than spend
        // its moment in line, the caller runs the call itself, given up once nothing has been
        // heard from the server for the moment.
        psdk::ScopedExchangeWatch watch(llWaitMs);
        fnRun();
        if (watch.GivenUp()) {
            NoteSilent();
            return std::nullopt;
        }
        return pCall->answer;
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
    // the pool. llWaitMs < 0: waits for the answer; else waits until the call has run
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
        if (bStart && !servercalls::TryRun([pFlight, fn] { Run(pFlight, fn); })) {
            // Every thread of the pool is busy: a caller that waits for the answer runs the call
            // itself rather than spend its wait in line; one that would not wait (the server is
            // silent) asks nothing.
            if (llWaitMs >= 0 && serverflight::IsSilent()) {
                Finish(pFlight, std::nullopt);
                Forget(strKey, pFlight);
                return std::nullopt;
            }
            RunHere(pFlight, fn, llWaitMs);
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
        Forget(strKey, pFlight);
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

    // The call, on the pool or on its caller's thread; it touches nothing but its flight, so it
    // may outlive us.
    static void Run(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn) {
        ++serverflight::ServerSilence().nCalls;
        std::optional<R> answer = serverflight::RunJudged<R>(fn);
        --serverflight::ServerSilence().nCalls;
        Finish(pFlight, std::move(answer));
    }

    // The call on the caller's thread; a caller with something local to go on gives it up once
    // nothing has been heard from the server for its wait, as it would stop waiting for the pool.
    static void RunHere(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn, int64_t llWaitMs) {
        if (llWaitMs < 0) {
            Run(pFlight, fn);
            return;
        }
        psdk::ScopedExchangeWatch watch(llWaitMs);
        ++serverflight::ServerSilence().nCalls;
        std::optional<R> answer = serverflight::RunJudged<R>(fn);
        --serverflight::ServerSilence().nCalls;
        if (watch.GivenUp()) {
            serverflight::NoteSilent();
            answer.reset();
        }
        Finish(pFlight, std::move(answer));
    }

    static void Finish(const std::shared_ptr<Flight>& pFlight, std::optional<R> answer) {
        std::lock_guard<std::mutex> lock(pFlight->mutex);
        pFlight->answer = std::move(answer);
        pFlight->tDone = Clock::now();
        pFlight->bDone = true;
        pFlight->cond.notify_all();
    }

    // The key's flight is this one no more.
    void Forget(const std::string& strKey, const std::shared_ptr<Flight>& pFlight) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapFlights.find(strKey);
        if (it != m_mapFlights.end() && it->second == pFlight) {
            m_mapFlights.erase(it);
        }
    }

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Flight>> m_mapFlights;
};
