// What ends a caller's wait for a server call, and what the verdict on the server is then: an
// answer ends it, a signal at once, the bound once it passes (not while a reply that came whole is
// read); a server found silent is not waited for, and one that is building a large answer (nothing
// heard for seconds) is not silent. A route waits seconds on a silent server, longer while the
// server answers or its handler works here.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/ServerWait.h"

namespace {

using serverwait::End;
using serverwait::Kind;

// One wait, with what happens meanwhile: the call ends after llAnswerMs (never: -1), the program
// is interrupted after llSignalMs, an exchange of the call reaches no server after llUnreachedMs,
// its reply has come whole after llArrivedMs; an exchange of the call under way began llBegunAgoMs
// before the wait (-1: none), and the server is heard every llHeardEveryMs meanwhile (-1: never).
struct Case {
    const char* what;
    Kind kind;
    int64_t llStartedAgoMs;  // how long the call ran before the wait
    bool bFoundSilentBefore;
    int64_t llAnswerMs;
    int64_t llSignalMs;
    int64_t llUnreachedMs;
    int64_t llArrivedMs;
    int64_t llBegunAgoMs;
    int64_t llHeardEveryMs;
    End end;
    int64_t llAtMostMs;  // the wait took at most this long (beyond the quiet a route's exchange had)
    bool bSilentAfter;
    bool bFoundSilentAfter;
};

TEST(ServerWaitTest, AWaitEndsByItsRule) {
    const int64_t kBound = serverwait::kBoundMs;
    const int64_t kQuiet = serverwait::kRouteQuietMs;
    const Case cases[] = {
        // what, kind, started ago, found silent before, answer, signal, unreached, arrived, begun ago,
        // heard every, end, at most, silent after, found silent after
        //
        // A server that sends nothing for seconds while it builds the answer is slow, not silent.
        {"first answer after 2.5 s of nothing", Kind::kFirstAnswer, 0, false, 2500, -1, -1, -1, -1, -1, End::kAnswered,
         10000, false, false},
        {"first answer, the bound passes", Kind::kFirstAnswer, kBound - 300, false, -1, -1, -1, -1, -1, -1, End::kOver,
         3000, true, true},
        // Reading and storing a reply that came whole is work here: the bound does not cut it.
        {"first answer come whole before the bound, read past it", Kind::kFirstAnswer, kBound - 300, false, 1500, -1,
         -1, 100, -1, -1, End::kAnswered, 3000, false, false},
        {"first answer, the program is interrupted", Kind::kFirstAnswer, 0, false, -1, 300, -1, -1, -1, -1,
         End::kInterrupted, 3000, false, false},
        {"first answer, the call's exchange reaches no server", Kind::kFirstAnswer, 0, false, -1, -1, 300, -1, -1, -1,
         End::kSilent, 3000, true, true},
        {"first answer, found silent before", Kind::kFirstAnswer, 0, true, -1, -1, -1, -1, -1, -1, End::kSilent, 500,
         false, true},
        {"a moment answered", Kind::kMoment, 0, false, 200, -1, -1, -1, -1, -1, End::kAnswered, 2000, false, false},
        {"a moment passes", Kind::kMoment, 0, false, -1, -1, -1, -1, -1, -1, End::kOver, 4000, true, false},
        // A read tries a server found silent (its fetch gives up on it), and its end judges nothing.
        {"a read, found silent before", Kind::kRead, 0, true, 300, -1, -1, -1, -1, -1, End::kAnswered, 2000, false,
         true},
        {"a read, the bound passes", Kind::kRead, kBound - 300, false, -1, -1, -1, -1, -1, -1, End::kOver, 3000, false,
         false},
        {"a read, the program is interrupted", Kind::kRead, 0, false, -1, 300, -1, -1, -1, -1, End::kInterrupted, 3000,
         false, false},
        {"a read come whole before the bound, stored past it", Kind::kRead, kBound - 300, false, 1500, -1, -1, 100, -1,
         -1, End::kAnswered, 3000, false, false},
        // A route: seconds on a silent server, longer while the server answers or the handler works here.
        {"a route's exchange hears nothing", Kind::kRoute, 0, false, -1, -1, -1, -1, kQuiet - 300, -1, End::kOver,
         2000, false, false},
        {"a route's exchange while the server is heard", Kind::kRoute, 0, false, 2000, -1, -1, -1, kQuiet - 300, 200,
         End::kAnswered, 4000, false, false},
        {"a route's handler works here", Kind::kRoute, kBound, false, 1500, -1, -1, -1, -1, -1, End::kAnswered, 4000,
         false, false},
        {"a route's exchange at the bound", Kind::kRoute, 0, false, -1, -1, -1, -1, kBound, 100, End::kOver, 2000,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serverwait::Forget();
        if (c.bFoundSilentBefore) serverwait::NoteFoundSilent(serverwait::SteadyMs() + 1);
        std::mutex mutex;
        std::condition_variable cond;
        bool bDone = false;
        std::atomic<bool> bSignal{false};
        std::atomic<bool> bStop{false};
        psdk::CallExchanges calls;
        if (c.llBegunAgoMs >= 0) calls.llBegunMs = serverwait::SteadyMs() - c.llBegunAgoMs;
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
        std::thread unreached = after(c.llUnreachedMs, [&] { calls.bUnreached = true; });
        std::thread arrived = after(c.llArrivedMs, [&] { calls.bArrived = true; });
        std::thread heard = after(c.llHeardEveryMs < 0 ? -1 : 0, [&] {
            while (!bStop) {
                psdk::NoteServerHeard();
                std::this_thread::sleep_for(std::chrono::milliseconds(c.llHeardEveryMs));
            }
        });
        End end;
        const int64_t llStartMs = serverwait::SteadyMs() - c.llStartedAgoMs;
        // Found silent at the bound only when nothing was heard since the wait began (other tests
        // of the process may have heard a server a moment ago), and a route's exchange quiet only
        // since the server was last heard.
        const bool bFoundSilentAfter = c.bFoundSilentAfter && psdk::LastHeardMs() < llStartMs;
        const int64_t llQuietBeforeMs =
            c.llBegunAgoMs < 0 ? 0 : std::max<int64_t>(0, psdk::LastHeardMs() - calls.llBegunMs.load());
        {
            serverwait::ScopedInterruption interruption([&] { return bSignal.load(); });
            std::unique_lock<std::mutex> lock(mutex);
            end = serverwait::Wait(
                lock, cond, [&] { return bDone; }, c.kind, llStartMs, &calls);
        }
        const int64_t llTookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
        bStop = true;
        for (std::thread* t : {&answer, &signal, &unreached, &arrived, &heard}) {
            if (t->joinable()) t->join();
        }
        EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end));
        EXPECT_LE(llTookMs, c.llAtMostMs + llQuietBeforeMs);
        EXPECT_EQ(serverwait::Silent(), c.bSilentAfter);
        EXPECT_EQ(serverwait::FoundSilent(), bFoundSilentAfter);
    }
    serverwait::Forget();
}

// Found silent lasts until the server is heard; the silence of moments lasts a while after an
// exchange reached no server.
TEST(ServerWaitTest, TheVerdictEndsWhenTheServerIsHeard) {
    serverwait::Forget();
    serverwait::NoteWaitedInVain(Kind::kFirstAnswer, serverwait::SteadyMs() + 1);
    EXPECT_TRUE(serverwait::FoundSilent());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    psdk::NoteServerHeard();
    EXPECT_FALSE(serverwait::FoundSilent());
    EXPECT_TRUE(serverwait::Silent());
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

// A handler's call answered while a call its waiter went on without still runs: the answer ends
// the silence unless that call says the server is not answering it. A reply trickling in is heard
// (a listing sent a byte at a time keeps it up to the exchange's time-out); a server stopped
// mid-call, a route it holds or drops, is not.
TEST(ServerWaitTest, AnAnswerEndsTheSilenceUnlessALeftCallIsUnheard) {
    const int64_t kQuiet = serverwait::kLeftQuietMs;
    // The left call's exchanges, as milliseconds before now (-1: never).
    struct Case {
        const char* what;
        bool bKnown;             // what its exchanges do is known
        int64_t llStartedAgoMs;  // the call began
        int64_t llBegunAgoMs;    // its exchange under way began
        int64_t llHeardAgoMs;    // it last heard from the server
        bool bArrived;
        bool bUnreached;
        bool bSilentAfter;
    };
    const Case cases[] = {
        {"its reply trickles in", true, 90000, 90000, 100, false, false, false},
        {"it began a moment ago", true, 2000, 2000, -1, false, false, false},
        {"its whole reply is being stored", true, 90000, -1, 20000, true, false, false},
        {"its exchange heard nothing for the quiet time", true, kQuiet + 500, kQuiet + 500, -1, false, false, true},
        {"its reply stopped coming", true, 90000, 90000, kQuiet + 500, false, false, true},
        {"it heard nothing of its own (its exchanges run elsewhere)", true, kQuiet + 500, -1, -1, false, false, true},
        {"an exchange of it reached no server, tried again", true, 1000, 100, -1, false, true, true},
        {"not known", false, 1000, -1, -1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serverwait::Forget();
        const int64_t llNowMs = serverwait::SteadyMs();
        auto pCalls = std::make_shared<psdk::CallExchanges>();
        if (c.llBegunAgoMs >= 0) pCalls->llBegunMs = llNowMs - c.llBegunAgoMs;
        if (c.llHeardAgoMs >= 0) pCalls->llHeardMs = llNowMs - c.llHeardAgoMs;
        pCalls->bArrived = c.bArrived;
        pCalls->bUnreached = c.bUnreached;
        serverwait::NoteWaitedInVain(Kind::kMoment, llNowMs - c.llStartedAgoMs);
        {
            serverwait::LeftCall left(c.bKnown ? pCalls : nullptr, llNowMs - c.llStartedAgoMs);
            EXPECT_EQ(serverwait::LeftCalls(), 1);
            serverwait::NoteAnswered();
            EXPECT_EQ(serverwait::Silent(), c.bSilentAfter);
            // An unheard call beside a heard one keeps the silence too.
            auto pQuiet = std::make_shared<psdk::CallExchanges>();
            pQuiet->llBegunMs = llNowMs - kQuiet - 500;
            serverwait::NoteWaitedInVain(Kind::kMoment, llNowMs);
            serverwait::LeftCall quiet(pQuiet, llNowMs - kQuiet - 500);
            serverwait::NoteAnswered();
            EXPECT_TRUE(serverwait::Silent());
        }
        // Its own outcome judges the server once it ends.
        EXPECT_EQ(serverwait::LeftCalls(), 0);
        serverwait::NoteAnswered();
        EXPECT_FALSE(serverwait::Silent());
    }
    serverwait::Forget();
}

}  // namespace
