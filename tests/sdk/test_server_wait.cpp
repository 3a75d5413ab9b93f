// What ends a caller's wait for a server call, and what the verdict on the server is then: an
// answer ends it, a signal at once, the bound once it passes; a server found silent is not waited
// for, and one that is building a large answer (nothing heard for seconds) is not silent.
#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/ServerWait.h"

namespace {

using serverwait::End;
using serverwait::Kind;

// One wait, with what happens meanwhile: the call ends after llAnswerMs (never: -1), the program
// is interrupted after llSignalMs, an exchange of the call reaches no server after llUnreachedMs.
struct Case {
    const char* what;
    Kind kind;
    int64_t llStartedAgoMs;  // how long the call ran before the wait
    bool bFoundSilentBefore;
    int64_t llAnswerMs;
    int64_t llSignalMs;
    int64_t llUnreachedMs;
    End end;
    int64_t llAtMostMs;  // the wait took at most this long
    bool bSilentAfter;
    bool bFoundSilentAfter;
};

TEST(ServerWaitTest, AWaitEndsByItsRule) {
    const int64_t kBound = serverwait::kFirstAnswerMs;
    const Case cases[] = {
        // A server that sends nothing for seconds while it builds the answer is slow, not silent.
        {"first answer after 2.5 s of nothing", Kind::kFirstAnswer, 0, false, 2500, -1, -1, End::kAnswered, 10000,
         false, false},
        {"first answer, the bound passes", Kind::kFirstAnswer, kBound - 300, false, -1, -1, -1, End::kOver, 3000, true,
         true},
        {"first answer, the program is interrupted", Kind::kFirstAnswer, 0, false, -1, 300, -1, End::kInterrupted,
         3000, false, false},
        {"first answer, the call's exchange reaches no server", Kind::kFirstAnswer, 0, false, -1, -1, 300,
         End::kSilent, 3000, true, true},
        {"first answer, found silent before", Kind::kFirstAnswer, 0, true, -1, -1, -1, End::kSilent, 500, false, true},
        {"a moment answered", Kind::kMoment, 0, false, 200, -1, -1, End::kAnswered, 2000, false, false},
        {"a moment passes", Kind::kMoment, 0, false, -1, -1, -1, End::kOver, 4000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serverwait::Forget();
        if (c.bFoundSilentBefore) serverwait::NoteFoundSilent(serverwait::SteadyMs() + 1);
        std::mutex mutex;
        std::condition_variable cond;
        bool bDone = false;
        std::atomic<bool> bSignal{false};
        std::atomic<bool> bUnreached{false};
        const auto tStart = std::chrono::steady_clock::now();
        auto after = [&](int64_t llMs, const std::function<void()>& fn) {
            if (llMs < 0) return std::thread();
            return std::thread([=] {
                std::this_thread::sleep_until(tStart + std::chrono::milliseconds(llMs));
                fn();
            });
        };
        std::thread answer = after(c.llAnswerMs, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            bDone = true;
            cond.notify_all();
        });
        std::thread signal = after(c.llSignalMs, [&] { bSignal = true; });
        std::thread unreached = after(c.llUnreachedMs, [&] { bUnreached = true; });
        End end;
        const int64_t llStartMs = serverwait::SteadyMs() - c.llStartedAgoMs;
        // Found silent at the bound only when nothing was heard since the wait began (other tests
        // of the process may have heard a server a moment ago).
        const bool bFoundSilentAfter = c.bFoundSilentAfter && psdk::LastHeardMs() < llStartMs;
        {
            serverwait::ScopedInterruption interruption([&] { return bSignal.load(); });
            std::unique_lock<std::mutex> lock(mutex);
            end = serverwait::Wait(
                lock, cond, [&] { return bDone; }, c.kind, llStartMs, [&] { return bUnreached.load(); });
        }
        const int64_t llTookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
        for (std::thread* t : {&answer, &signal, &unreached}) {
            if (t->joinable()) t->join();
        }
        EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end));
        EXPECT_LE(llTookMs, c.llAtMostMs);
        EXPECT_EQ(serverwait::Silent(), c.bSilentAfter);
        EXPECT_EQ(serverwait::FoundSilent(), bFoundSilentAfter);
    }
    serverwait::Forget();
}

// Found silent lasts until the server is heard; the silence of moments lasts while a call its
// waiter left still runs (its own outcome judges the server), and a while after an exchange
// reached no server.
TEST(ServerWaitTest, TheVerdictEndsWhenTheServerIsHeard) {
    serverwait::Forget();
    serverwait::NoteWaitedInVain(Kind::kFirstAnswer, serverwait::SteadyMs() + 1);
    EXPECT_TRUE(serverwait::FoundSilent());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    psdk::NoteServerHeard();
    EXPECT_FALSE(serverwait::FoundSilent());

    EXPECT_TRUE(serverwait::Silent());
    {
        serverwait::LeftCall left;
        EXPECT_EQ(serverwait::LeftCalls(), 1);
        serverwait::NoteAnswered();
        EXPECT_TRUE(serverwait::Silent());
    }
    EXPECT_EQ(serverwait::LeftCalls(), 0);
    serverwait::NoteAnswered();
    EXPECT_FALSE(serverwait::Silent());

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    serverwait::NoteUnreached();
    serverwait::NoteAnswered();
    EXPECT_TRUE(serverwait::Silent());
    EXPECT_TRUE(serverwait::FoundSilent());
    serverwait::Forget();
    EXPECT_EQ(serverwait::ErrnoOf(End::kInterrupted), -EINTR);
    EXPECT_EQ(serverwait::ErrnoOf(End::kOver), -EIO);
}

}  // namespace
