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
// do not end it, nor do answers at all while a call its caller went on without is still running
// (its own outcome judges the server when it ends), or for a while after an exchange reached no
// server: a server that drops the connections of some routes answers others (listings), and each
// of those answers would make the next change wait its moment again.
//
// A listing is waited for while the server is alive: a server that takes seconds to make or send
// a large listing is slow, not silent, and what the store holds of a folder never listed is no
// answer for it. The server is alive while it is heard (a byte of any exchange) within the
// moment; when nothing is heard for a while, a probe (its heartbeat) asks for a sign of life. It
// is silent once nothing was heard for the moment while it was asked (a probe unanswered that
// long or failed, or the listing itself), and stays so, for listings, until it is heard again:
// then they answer at once with what the store holds, as they did.

#include <algorithm>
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
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/ServerProbe.h"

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
// A caller waiting for a listing asks for a sign of life once nothing was heard for this long.
constexpr int64_t kProbeAfterMs = 500;
// How often a caller waiting for a listing looks again whether the server was heard.
constexpr int64_t kLookMs = 100;
// The wait of CServerFlights::Ask that lasts while the server is alive.
constexpr int64_t kWhileHeard = -1;

// Shared by every kind of call: whether the server keeps callers waiting, and the calls under way.
struct Silence {
    std::atomic<bool> bSilent{false};
    std::atomic<int> nCalls{0};
    // Calls whose caller went on without their answer, still running.
    std::atomic<int> nLeftRunning{0};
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
    if (SteadyMs() >= silence.llHeldUntilMs.load() && silence.nLeftRunning.load() == 0) silence.bSilent = false;
}

// A caller went on without the answer of a call that still runs; LeftCallEnded when it ends.
inline void NoteLeftCall() { ++ServerSilence().nLeftRunning; }
inline void LeftCallEnded() { --ServerSilence().nLeftRunning; }

// Whether the server counts as silent.
inline bool IsSilent() { return ServerSilence().bSilent.load(); }

// What the waits for listings know of the server: the probe under way or last sent, and since
// when the server was found silent.
struct Liveness {
    std::mutex mutex;
    bool bProbing = false;
    int64_t llProbeSentMs = 0;
    bool bProbeFailed = false;  // the last probe reached no server
    int64_t llSilentSinceMs = 0;
};
inline Liveness& ServerLiveness() {
    static Liveness* s_pLiveness = new Liveness();  // probes may outlive the process's objects
    return *s_pLiveness;
}

// Found silent, and not heard since.
inline bool FoundSilent() {
    Liveness& live = ServerLiveness();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.llSilentSinceMs != 0 && psdk::LastHeardMs() < live.llSilentSinceMs;
}

// The probe's word: silent when nothing was heard since it was sent, and it failed or has gone
// unanswered for the moment.
inline bool ProbeFoundSilent(int64_t llNowMs) {
    Liveness& live = ServerLiveness();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.llProbeSentMs == 0 || psdk::LastHeardMs() >= live.llProbeSentMs) return false;
    return live.bProbing ? llNowMs - live.llProbeSentMs >= kLocalWaitMs : live.bProbeFailed;
}

inline void NoteFoundSilent(int64_t llNowMs) {
    Liveness& live = ServerLiveness();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.llSilentSinceMs == 0 || psdk::LastHeardMs() >= live.llSilentSinceMs) live.llSilentSinceMs = llNowMs;
}

// Asks the server for a sign of life on the pool, unless a probe is under way, no thread is free
// or there is no server to ask.
inline void ProbeIfIdle() {
    if (!psdk::SCHttpSend::instance()->IsConnected()) return;
    Liveness& live = ServerLiveness();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        if (live.bProbing) return;
        live.bProbing = true;
        live.bProbeFailed = false;
        live.llProbeSentMs = SteadyMs();
    }
    const servercalls::Answer<bool> probe = servercalls::TryStart<bool>([] {
        bool bHeard = false;
        try {
            bHeard = psdk::AskHeartBeat().m_nHttpStatus != 0;
        } catch (const std::exception& e) {
            LOG(WARNING) << "GET /HeartBeat: " << e.what();
        }
        Liveness& done = ServerLiveness();
        std::lock_guard<std::mutex> lock(done.mutex);
        done.bProbing = false;
        done.bProbeFailed = !bHeard;
        return bHeard;
    });
    if (!probe.Valid()) {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.bProbing = false;
        live.llProbeSentMs = 0;
    }
}

// Waits (under lock, until fnDone) while the server is alive; not at all once it was found silent
// and not heard since. A wait that ends in vain finds it silent.
template <typename F>
void WaitWhileHeard(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, F&& fnDone) {
    if (fnDone()) return;
    if (FoundSilent()) {
        ProbeIfIdle();  // to learn that it is back
        return;
    }
    const int64_t llStartMs = SteadyMs();
    while (!fnDone()) {
        const int64_t llNowMs = SteadyMs();
        const int64_t llHeardMs = psdk::LastHeardMs();
        if (llNowMs - llHeardMs >= kProbeAfterMs) ProbeIfIdle();
        if (ProbeFoundSilent(llNowMs) || llNowMs - std::max(llHeardMs, llStartMs) >= kLocalWaitMs) {
            NoteFoundSilent(llNowMs);
            NoteSilent();
            return;
        }
        cond.wait_for(lock, std::chrono::milliseconds(kLookMs), fnDone);
    }
}

// What a handler's call's exchanges (and those of the calls it waited for) say of the server.
enum class Heard { kNothing, kAnswered, kUnreached };

// Runs a handler's call; heard: what its exchanges said.
template <typename R>
std::optional<R> RunCounted(const std::function<R()>& fn, Heard& heard) {
    const psdk::ThreadExchanges before = psdk::GetThreadExchanges();
    std::optional<R> answer;
    try {
        answer = fn();
    } catch (const std::exception& e) {
        LOG(ERROR) << "server call failed: " << e.what();
    }
    const psdk::ThreadExchanges after = psdk::GetThreadExchanges();
    heard = after.nUnreached > before.nUnreached  ? Heard::kUnreached
            : after.nAnswered > before.nAnswered ? Heard::kAnswered
                                                 : Heard::kNothing;
    return answer;
}

// All answered, the server is heard again; one reached no server, it is silent.
inline void Judge(Heard heard) {
    if (heard == Heard::kUnreached) {
        NoteUnreached();
    } else if (heard == Heard::kAnswered) {
        NoteAnswered();
    }
}

// Runs a handler's call and judges the server by its exchanges.
template <typename R>
std::optional<R> RunJudged(const std::function<R()>& fn) {
    Heard heard = Heard::kNothing;
    std::optional<R> answer = RunCounted<R>(fn, heard);
    Judge(heard);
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
        Heard heard = Heard::kNothing;
        std::optional<R> answer = RunCounted<R>(fn, heard);
        --ServerSilence().nCalls;
        bool bLeft = false;
        {
            std::lock_guard<std::mutex> lock(pCall->mutex);
            bLeft = pCall->bLeft;
            // Judged before the answer is handed out: its taker finds the verdict in place.
            if (bLeft) LeftCallEnded();
            Judge(heard);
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
        NoteLeftCall();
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
    // the pool. llWaitMs serverflight::kWhileHeard: waits while the server is alive; else waits
    // until the call has run that long (not at all while the server is silent). Nothing when it
    // has not answered.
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
            const bool bSilent = llWaitMs == serverflight::kWhileHeard ? serverflight::FoundSilent()
                                                                       : serverflight::IsSilent();
            if (bSilent) {
                Finish(pFlight, std::nullopt, serverflight::Heard::kNothing);
                Forget(strKey, pFlight);
                return std::nullopt;
            }
            RunHere(pFlight, fn, llWaitMs);
        }
        std::unique_lock<std::mutex> lockFlight(pFlight->mutex);
        if (llWaitMs == serverflight::kWhileHeard) {
            serverflight::WaitWhileHeard(lockFlight, pFlight->cond, [&] { return pFlight->bDone; });
        } else if (!serverflight::IsSilent()) {
            const auto tUntil = pFlight->tStart + std::chrono::milliseconds(llWaitMs);
            if (!pFlight->cond.wait_until(lockFlight, tUntil, [&] { return pFlight->bDone; })) {
                serverflight::NoteSilent();
            }
        }
        if (!pFlight->bDone) {
            if (!pFlight->bLeft) {
                pFlight->bLeft = true;
                serverflight::NoteLeftCall();
            }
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
        bool bLeft = false;       // a caller went on without the answer
        Clock::time_point tStart;
        Clock::time_point tDone;
    };

    // The call, on the pool or on its caller's thread; it touches nothing but its flight, so it
    // may outlive us.
    static void Run(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn) {
        ++serverflight::ServerSilence().nCalls;
        serverflight::Heard heard = serverflight::Heard::kNothing;
        std::optional<R> answer = serverflight::RunCounted<R>(fn, heard);
        --serverflight::ServerSilence().nCalls;
        Finish(pFlight, std::move(answer), heard);
    }

    // The call on the caller's thread; a caller with something local to go on gives it up once
    // nothing has been heard from the server for its wait, as it would stop waiting for the pool.
    static void RunHere(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn, int64_t llWaitMs) {
        // A wait while the server is heard gives the call up once it has been silent the moment.
        const bool bWhileHeard = llWaitMs == serverflight::kWhileHeard;
        psdk::ScopedExchangeWatch watch(bWhileHeard ? serverflight::kLocalWaitMs : llWaitMs);
        ++serverflight::ServerSilence().nCalls;
        serverflight::Heard heard = serverflight::Heard::kNothing;
        std::optional<R> answer = serverflight::RunCounted<R>(fn, heard);
        --serverflight::ServerSilence().nCalls;
        const bool bGivenUp = watch.GivenUp();
        if (bGivenUp) answer.reset();
        Finish(pFlight, std::move(answer), heard, bGivenUp, bWhileHeard);
    }

    // Hands the answer out. The server is judged first (by the call's exchanges; silent when the
    // call was given up), so that whoever takes the answer finds the verdict in place.
    static void Finish(const std::shared_ptr<Flight>& pFlight, std::optional<R> answer, serverflight::Heard heard,
                       bool bGivenUp = false, bool bWhileHeard = false) {
        std::lock_guard<std::mutex> lock(pFlight->mutex);
        if (pFlight->bLeft) serverflight::LeftCallEnded();
        serverflight::Judge(heard);
        if (bGivenUp) {
            if (bWhileHeard) serverflight::NoteFoundSilent(serverflight::SteadyMs());
            serverflight::NoteSilent();
        }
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
