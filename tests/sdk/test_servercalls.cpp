// The pool of server calls: bounded, and a call that waits for another one never waits for a free
// thread, however busy the pool is.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "psdk/sdk/ExchangeOutcomes.h"
#include "psdk/sdk/ServerCalls.h"

namespace {

int OwnThreads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// Three times as many calls as the pool has threads, each held until all are in, each then waiting
// for a call of its own: all end, and the pool never grows past its bound.
TEST(ServerCallsTest, NestedCallsEndWhileThePoolIsFullAndItStaysBounded) {
    const int nBefore = OwnThreads();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> nMost{0};
    std::vector<servercalls::Answer<int>> answers;
    for (int i = 0; i < 3 * servercalls::kMaxThreads; ++i) {
        answers.push_back(servercalls::Start<int>([opened, i, &nMost] {
            opened.wait();
            nMost = std::max(nMost.load(), OwnThreads());
            return servercalls::Start<int>([i] { return i * 2; }).Get() + 1;
        }));
    }
    open.set_value();
    // Waited for from here with a bound: a pool that deadlocks fails instead of hanging.
    std::atomic<int> nRight{0};
    std::thread waiter([&] {
        for (int i = 0; i < static_cast<int>(answers.size()); ++i) {
            if (answers[i].Get() == i * 2 + 1) ++nRight;
        }
    });
    for (int i = 0; i < 300 && nRight < static_cast<int>(answers.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (nRight.load() != static_cast<int>(answers.size())) {
        waiter.detach();
        FAIL() << nRight.load() << " of " << answers.size() << " calls ended";
    }
    waiter.join();
    // The waiter thread besides the pool.
    EXPECT_LE(nMost.load(), nBefore + servercalls::kMaxThreads + 1);
}

// What a pool thread's call met on the way (here one exchange that reached no server) counts as
// its waiter's own, every time: also when the waiter, woken as the call ends, runs before the pool
// thread's next step. Both share one CPU, so that it often does.
TEST(ServerCallsTest, TheExchangesOfACallReachItsWaiterEveryTime) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    int nMissed = 0;
    const int kCalls = 2000;
    for (int i = 0; i < kCalls; ++i) {
        std::promise<void> taken;
        std::future<void> isTaken = taken.get_future();
        servercalls::Answer<int> answer = servercalls::Start<int>([&taken, one] {
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            taken.set_value();
            // The waiter goes to wait for the answer meanwhile.
            std::this_thread::yield();
            psdk::ThreadExchanges unreached;
            unreached.nUnreached = 1;
            psdk::AddThreadExchanges(unreached);
            return 1;
        });
        isTaken.wait();
        const psdk::ThreadExchanges before = psdk::GetThreadExchanges();
        ASSERT_EQ(answer.Get(), 1);
        if (psdk::GetThreadExchanges().nUnreached != before.nUnreached + 1) ++nMissed;
    }
    EXPECT_EQ(nMissed, 0) << "of " << kCalls << " calls";
}

}  // namespace
