// Server calls shared by the callers of one key: every caller that gets an answer gets it whole,
// also when a late caller picks up the answer of a call that has just ended.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vd/fuse/ServerFlight.h"

namespace {

struct Listing {
    std::string strCode;
    std::vector<std::string> vecNames;
};

// Many callers of one key at once, call after call (a store list asked by every handler that
// resolves a path when the cached list has run out): none may see an emptied answer.
TEST(ServerFlightTest, EveryCallerOfAKeyGetsTheWholeAnswer) {
    CServerFlights<Listing> flights;
    std::atomic<int> nBroken{0};
    std::atomic<int> nAnswers{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        vecThreads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                std::optional<Listing> answer = flights
                                                    .Ask(
                                                        "stores",
                                                        [] {
                                                            Listing listing;
                                                            listing.strCode = "OK";
                                                            listing.vecNames.assign(
                                                                50, "a store with a name longer than a short string");
                                                            return listing;
                                                        },
                                                        i % 2 == 0 ? serverwait::Kind::kFirstAnswer
                                                                   : serverwait::Kind::kMoment)
                                                    .answer;
                if (!answer) continue;
                ++nAnswers;
                if (answer->strCode != "OK" || answer->vecNames.size() != 50) ++nBroken;
            }
        });
    }
    for (std::thread& thread : vecThreads) thread.join();
    EXPECT_GT(nAnswers.load(), 0);
    EXPECT_EQ(nBroken.load(), 0) << "of " << nAnswers.load() << " answers";
}


// Every thread of the pool held by calls the server does not answer yet, and one more question,
// of a change and of a flight: it runs beside its waiter (never on the waiter's thread, which
// could then not stop waiting), it is answered, and the server does not count as silent. While the
// server counts as silent, a flight no thread can take at once is not asked.
TEST(ServerFlightTest, AQuestionNoThreadOfThePoolTookIsStillAnswered) {
    serverwait::Forget();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> nHeld{0};
    for (int i = 0; i < servercalls::kMaxThreads; ++i) {
        servercalls::Run([released, &nHeld] {
            ++nHeld;
            released.wait();
            --nHeld;
        });
    }
    while (nHeld.load() < servercalls::kMaxThreads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::thread::id self = std::this_thread::get_id();
    std::optional<std::thread::id> change =
        serverflight::AskOnce<std::thread::id>([] { return std::this_thread::get_id(); }, nullptr);
    EXPECT_TRUE(change.has_value() && *change != self);
    CServerFlights<std::thread::id> flights;
    std::optional<std::thread::id> flight =
        flights.Ask("key", [] { return std::this_thread::get_id(); }, serverwait::Kind::kMoment).answer;
    EXPECT_TRUE(flight.has_value() && *flight != self);
    EXPECT_FALSE(serverflight::IsSilent());
    serverwait::NoteWaitedInVain(serverwait::Kind::kMoment, serverwait::SteadyMs());
    std::atomic<bool> bAsked{false};
    EXPECT_FALSE(flights
                     .Ask(
                         "other",
                         [&] {
                             bAsked = true;
                             return self;
                         },
                         serverwait::Kind::kMoment)
                     .answer.has_value());
    EXPECT_FALSE(bAsked.load());
    serverwait::Forget();
    release.set_value();
    while (nHeld.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A change whose caller went on without its answer while other routes answer, a listing's among
// them. While the server drops the change's route (the sender tries again), those answers do not
// end the silence, or every change after it would wait its moment again; the left call's own
// outcome does. A left call whose reply trickles in is heard: the answers end the silence at once,
// not only when it ends.
TEST(ServerFlightTest, AnswersOfOtherRoutesEndTheSilenceUnlessALeftCallIsUnheard) {
    struct Case {
        const char* what;
        bool bTrickles;  // its reply trickles in and comes whole, else each exchange is dropped
        bool bSilentWhileItRuns;
        bool bSilentAfter;
    };
    const Case cases[] = {
        {"dropped, and tried again", false, true, true},
        {"trickles in", true, false, false},
    };
    auto exchange = [](bool bReached) {
        psdk::ThreadExchanges one;
        (bReached ? one.nAnswered : one.nUnreached) = 1;
        psdk::AddThreadExchanges(one);
    };
    // An exchange of the call ends, as the sender notes it.
    auto ended = [&](bool bReached) {
        psdk::ScopedExchangeNote::NoteEnded(bReached, !bReached);
        exchange(bReached);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serverwait::Forget();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> landed;
        std::optional<int> change = serverflight::AskOnce<int>(
            [&, released] {
                psdk::ScopedExchangeNote::NoteBegun();
                if (!c.bTrickles) {
                    ended(false);
                    psdk::ScopedExchangeNote::NoteBegun();
                }
                while (released.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                    if (c.bTrickles) psdk::ScopedExchangeNote::NoteHeard();
                }
                ended(c.bTrickles);
                return 1;
            },
            [&](const int&) { landed.set_value(); });
        EXPECT_FALSE(change.has_value());
        EXPECT_TRUE(serverflight::IsSilent());
        // Another route answers meanwhile, for a change or a flight.
        serverflight::RunJudged<int>([&] {
            exchange(true);
            return 2;
        });
        CServerFlights<int> flights;
        flights.Ask("listing", [&] { exchange(true); return 3; }, serverwait::Kind::kMoment);
        // The listing's flight has ended: only the change's call runs on.
        while (serverwait::LeftCalls() > 1) std::this_thread::yield();
        EXPECT_EQ(serverflight::IsSilent(), c.bSilentWhileItRuns);
        release.set_value();
        landed.get_future().wait();
        EXPECT_EQ(serverflight::IsSilent(), c.bSilentAfter);
    }
    serverwait::Forget();
}

// A call its caller stopped waiting for lands: its answer waits for the key's next caller while
// fresh, and goes once stale though no call of the flights comes (a large listing's answer would
// otherwise stay for good on a drive that lists nothing more).
TEST(ServerFlightTest, AStaleAnswerNoCallerTookGoesWithoutAnotherCall) {
    serverwait::Forget();
    CServerFlights<std::shared_ptr<int>> flights;
    std::weak_ptr<int> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> landed;
    const serverflight::Waited<std::shared_ptr<int>> waited = flights.Ask(
        "listing",
        [&, released] {
            released.wait();
            auto pAnswer = std::make_shared<int>(1);
            held = pAnswer;
            return pAnswer;
        },
        serverwait::Kind::kMoment, [&](const std::shared_ptr<int>&) { landed.set_value(); });
    ASSERT_FALSE(waited.answer.has_value());
    release.set_value();
    landed.get_future().wait();
    EXPECT_EQ(flights.DropStaleAnswers(), 0u) << "fresh: kept for the key's next caller";
    EXPECT_FALSE(held.expired());
    std::this_thread::sleep_for(std::chrono::milliseconds(serverflight::kFreshMs + 500));
    EXPECT_EQ(flights.DropStaleAnswers(), 1u);
    EXPECT_TRUE(held.expired());
    serverwait::Forget();
}

}  // namespace
