#pragma once
// What became of the process's exchanges with the server (kept by the HTTP sender): whether it
// answers again after a time it could not be reached.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace psdk {

// The exchanges numbered in the order they ended: how many ended, the number of the last one the
// server answered (with any status) and of the last one that reached no server (0: none).
struct ExchangeOutcomes {
    uint64_t nEnded = 0;
    uint64_t nLastAnswered = 0;
    uint64_t nLastUnreached = 0;
    // The last one served (answered with a status below 500) and the last one that failed (reached
    // no server, or was answered with a status of 500 or more).
    uint64_t nLastServed = 0;
    uint64_t nLastFailed = 0;
};
ExchangeOutcomes GetExchangeOutcomes();

// The exchanges the calling thread made (and those counted on its behalf): answered (with any
// status) and those that reached no server.
struct ThreadExchanges {
    uint64_t nAnswered = 0;
    uint64_t nUnreached = 0;
};
ThreadExchanges GetThreadExchanges();
// Counts exchanges another thread made for this one's call.
void AddThreadExchanges(const ThreadExchanges& exchanges);

// What a call's exchanges are doing, for whoever waits for the call on another thread.
struct CallExchanges {
    // When the exchange under way began, in steady milliseconds (0: none under way).
    std::atomic<int64_t> llBegunMs{0};
    // The last exchange brought its whole reply and none began since: what is left of the call is
    // work here (reading the reply, storing it).
    std::atomic<bool> bArrived{false};
    // An exchange reached no server.
    std::atomic<bool> bUnreached{false};
    // When an exchange of the call last heard from the server (a byte of its reply, or the whole
    // reply), in steady milliseconds (0: never).
    std::atomic<int64_t> llHeardMs{0};
};

// While it lives, the calling thread's exchanges are noted in calls as they begin and end, and
// fnEnded (when given) is called on this thread as each ends. Notes nest: each hears of them.
class ScopedExchangeNote {
public:
    explicit ScopedExchangeNote(std::shared_ptr<CallExchanges> pCalls, std::function<void()> fnEnded = nullptr);
    ~ScopedExchangeNote();
    ScopedExchangeNote(const ScopedExchangeNote&) = delete;
    ScopedExchangeNote& operator=(const ScopedExchangeNote&) = delete;

    // The calling thread's exchange begins, or ends (bAnswered: its whole reply came; bUnreached:
    // it reached no server).
    static void NoteBegun();
    static void NoteEnded(bool bAnswered, bool bUnreached);
    // The calling thread's exchange heard from the server (bytes of its reply came).
    static void NoteHeard();

private:
    std::shared_ptr<CallExchanges> m_pCalls;
    std::function<void()> m_fnEnded;
    ScopedExchangeNote* m_pPrevious;
};

}  // namespace psdk
