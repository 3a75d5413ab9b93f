// Process-wide objects: one per class, made by the first call, retried after a failed construction.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Common/Singleton.h"

namespace {

// Checks CSingleton through three probe types whose static counters outlive the objects, so a test
// can tell how often a constructor or destructor ran. Each test has a probe type of its own,
// because both the counters and the singleton's state belong to the class and would carry over.
struct Counted {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    Counted() { ++constructed; }
    ~Counted() { ++destroyed; }
    int value = 7;
};

// The attempt is counted before the throw, so the failed construction shows in the total and the
// second one goes through.
struct FailsOnce {
    static inline int attempts = 0;
    FailsOnce() {
        if (++attempts == 1) throw std::runtime_error("first construction fails");
    }
};

// The sleep keeps the first construction open for 20 ms, giving the other threads time to arrive
// in the middle of it.
struct Slow {
    static inline std::atomic<int> constructed{0};
    Slow() {
        ++constructed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST(Singleton, FirstCallCreatesLaterCallsReturnTheSameObject) {
    EXPECT_FALSE(CSingleton<Counted>::exists());
    Counted* a = CSingleton<Counted>::instance();
    Counted* b = CSingleton<Counted>::instance();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_TRUE(CSingleton<Counted>::exists());

    // release deletes the object; a caller that still comes gets a new one, never the freed one.
    CSingleton<Counted>::release();
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_FALSE(CSingleton<Counted>::exists());
    EXPECT_EQ(CSingleton<Counted>::instance()->value, 7);
    EXPECT_EQ(Counted::constructed, 2);
    CSingleton<Counted>::release();
    CSingleton<Counted>::release();  // nothing left: no second delete
    EXPECT_EQ(Counted::destroyed, 2);
}

TEST(Singleton, ConstructorThatThrowsLeavesNothingAndIsRetried) {
    EXPECT_THROW(CSingleton<FailsOnce>::instance(), std::runtime_error);
    EXPECT_FALSE(CSingleton<FailsOnce>::exists());
    FailsOnce* p = CSingleton<FailsOnce>::instance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, CSingleton<FailsOnce>::instance());
    // One attempt threw and one succeeded; the last instance() call found the object and
    // constructed nothing.
    EXPECT_EQ(FailsOnce::attempts, 2);
}

TEST(Singleton, ThreadsMakingTheFirstCallAtOnceShareOneObject) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move and each thread writes its own
    // without a lock.
    std::vector<Slow*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = CSingleton<Slow>::instance(); });
    }
    for (auto& t : threads) t.join();
    for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Slow::constructed, 1);
}
