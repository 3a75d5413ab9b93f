#pragma once
// Server calls of the drive's file-system handlers, run off the caller's thread, one at a time per
// key. How long a caller waits for one, and what it is told when the wait ends, is the rule of
// serverwait (a moment for a caller with something here to go on with, up to the first answer's
// bound for what the drive never had from the server). A call its caller stopped waiting for runs
// on and its outcome is applied: a late answer goes to the next caller of its key while fresh, a
// change's to its fnLate.
//
// The server is judged by each call's exchanges when the call ends, before its answer is handed
// out (whoever takes it finds the verdict in place): answered, it is heard again; one of them
// reached no server, it is silent. Exchanges of others (uploads, reads) do not judge it here.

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
#include <thread>

#include <glog/logging.h>

#include "psdk/sdk/ExchangeOutcomes.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/ServerWait.h"

namespace serverflight {

using serverwait::End;
using serverwait::Kind;

// A late answer is handed on while it is at most this old.
constexpr int64_t kFreshMs = 15000;
// Calls under way at most at once; a caller asks nothing beyond them.
constexpr int kMaxCalls = 64;
// Calls on threads of their own (every thread of the pool busy) at most at once.
constexpr int kMaxBeside = 8;

// Whether the server counts as silent (a moment is not waited for).
inline bool IsSilent() { return serverwait::Silent(); }

// Handlers' calls under way.
inline std::atomic<int>& CallsUnderWay() {
    static std::atomic<int> s_nCalls{0};
    return s_nCalls;
}
inline std::atomic<int>& CallsBeside() {
    static std::atomic<int> s_nBeside{0};
    return s_nBeside;
}

// What a call's exchanges said of the server.
enum class Heard { kNothing, kAnswered, kUnreached };

// Runs fn and tells what its exchanges (and those made on its behalf) said of the server.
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

inline void Judge(Heard heard) {
    if (heard == Heard::kUnreached) {
        serverwait::NoteUnreached();
    } else if (heard == Heard::kAnswered) {
        serverwait::NoteAnswered();
    }
}

// Runs a handler's call on the caller's thread and judges the server by its exchanges.
template <typename R>
std::optional<R> RunJudged(const std::function<R()>& fn) {
    Heard heard = Heard::kNothing;
    std::optional<R> answer = RunCounted<R>(fn, heard);
    Judge(heard);
    return answer;
}

// One call and those who wait for it. The call touches nothing but its flight, so it may outlive
// whoever started it.
template <typename R>
struct Flight {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable cond;
    bool bDone = false;
    std::optional<R> answer;  // none: the call failed with an exception
    std::shared_ptr<psdk::CallExchanges> pCalls = std::make_shared<psdk::CallExchanges>();
    std::unique_ptr<serverwait::LeftCall> pLeft;  // a caller went on without the answer
    std::function<void(const R&)> fnLate;         // gets the answer of a call that was left
    int64_t llStartMs = serverwait::SteadyMs();
    Clock::time_point tDone;

    // Runs the call, judges the server by it, then hands the answer out.
    static void Run(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn) {
        Heard heard = Heard::kNothing;
        std::optional<R> answer;
        {
            psdk::ScopedExchangeNote note(pFlight->pCalls, [pFlight] {
                std::lock_guard<std::mutex> lock(pFlight->mutex);
                pFlight->cond.notify_all();
            });
            answer = RunCounted<R>(fn, heard);
        }
        --CallsUnderWay();
        bool bLeft = false;
        {
            std::lock_guard<std::mutex> lock(pFlight->mutex);
            // No longer left running: its own outcome judges the server.
            bLeft = pFlight->pLeft != nullptr;
            pFlight->pLeft.reset();
            Judge(heard);
            pFlight->answer = answer;
            pFlight->tDone = Clock::now();
            pFlight->bDone = true;
        }
        pFlight->cond.notify_all();
        if (bLeft && answer && pFlight->fnLate) {
            try {
                pFlight->fnLate(*answer);
            } catch (const std::exception& e) {
                LOG(ERROR) << "late answer of a server call: " << e.what();
            }
        }
        // What fnLate holds (a change that may still land) ends with the call, not with the flight.
        pFlight->fnLate = nullptr;
    }

    // Starts the call on the pool, or on a thread of its own when every thread of the pool is busy
    // (a slow server may hold them all) and bEvenIfBusy. False, and nothing started, when it may
    // not go: the handlers' calls under way are many, or the pool is busy and not bEvenIfBusy.
    static bool Start(const std::shared_ptr<Flight>& pFlight, const std::function<R()>& fn, bool bEvenIfBusy) {
        if (++CallsUnderWay() > kMaxCalls) {
            --CallsUnderWay();
            return false;
        }
        if (servercalls::TryRun([pFlight, fn] { Run(pFlight, fn); })) return true;
        if (!bEvenIfBusy || ++CallsBeside() > kMaxBeside) {
            if (bEvenIfBusy) --CallsBeside();
            --CallsUnderWay();
            return false;
        }
        std::thread([pFlight, fn] {
            Run(pFlight, fn);
            --CallsBeside();
        }).detach();
        return true;
    }

    // Waits for the answer by the rule of kind; a caller that stops waiting leaves the call running.
    End Wait(Kind kind) {
        std::unique_lock<std::mutex> lock(mutex);
        const End end = serverwait::Wait(
            lock, cond, [this] { return bDone; }, kind, llStartMs, pCalls.get());
        if (end != End::kAnswered && !pLeft) pLeft.reset(new serverwait::LeftCall(pCalls, llStartMs));
        return end;
    }
};

// One server call of a change: its answer when it comes within the moment; none at once while the
// server is silent (the call is not made), or when it does not come in time. The caller then keeps
// the change itself, and fnLate gets the answer of the call left running whenever it comes (to
// undo what the server did meanwhile); what fnLate holds is let go when the call ends.
template <typename R>
std::optional<R> AskOnce(const std::function<R()>& fn, const std::function<void(const R&)>& fnLate) {
    if (IsSilent()) return std::nullopt;
    auto pFlight = std::make_shared<Flight<R>>();
    pFlight->fnLate = fnLate;
    if (!Flight<R>::Start(pFlight, fn, true)) return std::nullopt;
    if (pFlight->Wait(Kind::kMoment) != End::kAnswered) return std::nullopt;
    std::lock_guard<std::mutex> lock(pFlight->mutex);
    return pFlight->answer;
}

// The answer of a call, if the wait for it ended with one, and how the wait ended.
template <typename R>
struct Waited {
    std::optional<R> answer;
    End end = End::kAnswered;
};

}  // namespace serverflight

template <typename R>
class CServerFlights {
public:
    // The answer of the call for the key: a call of the key under way is joined, a fresh late answer
    // taken, else fn starts. Waited for by the rule of kind. While the server counts as silent (for
    // the kind) the call is made only when it can go at once, to learn that the server is back.
    // fnLate gets the answer of a call every caller stopped waiting for, when it comes.
    serverflight::Waited<R> Ask(const std::string& strKey, const std::function<R()>& fn, serverwait::Kind kind,
                                const std::function<void(const R&)>& fnLate = nullptr) {
        using serverflight::End;
        using serverwait::Kind;
        std::shared_ptr<Flight> pFlight;
        bool bHere = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            DropStale();
            auto it = m_mapFlights.find(strKey);
            if (it != m_mapFlights.end()) {
                std::shared_ptr<Flight> pFound = it->second;
                std::unique_lock<std::mutex> lockFound(pFound->mutex);
                if (!pFound->bDone) {
                    pFlight = pFound;
                } else {
                    // A copy: callers that waited for it may not have taken theirs yet.
                    const bool bFresh =
                        Flight::Clock::now() - pFound->tDone <= std::chrono::milliseconds(serverflight::kFreshMs);
                    std::optional<R> answer = pFound->answer;
                    lockFound.unlock();
                    m_mapFlights.erase(it);
                    if (bFresh) return {answer, End::kAnswered};
                }
            }
            if (!pFlight) {
                pFlight = std::make_shared<Flight>();
                pFlight->fnLate = fnLate;
                const bool bSilent = kind == Kind::kMoment        ? serverwait::Silent()
                                     : kind == Kind::kFirstAnswer ? serverwait::FoundSilent()
                                                                  : false;
                if (!Flight::Start(pFlight, fn, !bSilent)) {
                    // A read is not refused for want of a thread: it fetches here, as it is.
                    if (kind != Kind::kRead) return {std::nullopt, End::kSilent};
                    bHere = true;
                }
                m_mapFlights[strKey] = pFlight;
            }
        }
        if (bHere) {
            ++serverflight::CallsUnderWay();
            Flight::Run(pFlight, fn);
        }
        const End end = pFlight->Wait(kind);
        if (end != End::kAnswered) return {std::nullopt, end};
        std::optional<R> answer;
        {
            std::lock_guard<std::mutex> lock(pFlight->mutex);
            answer = pFlight->answer;
        }
        Forget(strKey, pFlight);
        return {answer, End::kAnswered};
    }

    // Drops the answers nobody took while fresh, without waiting for the next call; how many.
    size_t DropStaleAnswers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return DropStale();
    }

    // Answers held for a caller to take (each dropped once it is no longer fresh).
    size_t HeldAnswers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t nHeld = 0;
        for (const auto& entry : m_mapFlights) {
            std::lock_guard<std::mutex> lockFlight(entry.second->mutex);
            nHeld += entry.second->bDone ? 1 : 0;
        }
        return nHeld;
    }

private:
    using Flight = serverflight::Flight<R>;

    // Answers nobody took while fresh are dropped (a listing's may be large). Caller holds m_mutex.
    size_t DropStale() {
        const auto tOld = Flight::Clock::now() - std::chrono::milliseconds(serverflight::kFreshMs);
        size_t nDropped = 0;
        for (auto it = m_mapFlights.begin(); it != m_mapFlights.end();) {
            std::unique_lock<std::mutex> lockFlight(it->second->mutex);
            const bool bStale = it->second->bDone && it->second->tDone < tOld;
            lockFlight.unlock();
            nDropped += bStale ? 1 : 0;
            it = bStale ? m_mapFlights.erase(it) : std::next(it);
        }
        return nDropped;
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
