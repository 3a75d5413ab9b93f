#pragma once
// What became of the process's exchanges with the server (kept by the HTTP sender): whether it
// answers again after a time it could not be reached.

#include <cstdint>
#include <functional>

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

// While it lives, fn hears (on the calling thread) of each exchange of the thread that reached no
// server, as it ends: its waiter need not wait for the sender's next attempts.
class ScopedUnreachedNote {
public:
    explicit ScopedUnreachedNote(std::function<void()> fn);
    ~ScopedUnreachedNote();
    ScopedUnreachedNote(const ScopedUnreachedNote&) = delete;
    ScopedUnreachedNote& operator=(const ScopedUnreachedNote&) = delete;

private:
    std::function<void()> m_fn;
    std::function<void()>* m_pfnPrevious;
};

}  // namespace psdk
