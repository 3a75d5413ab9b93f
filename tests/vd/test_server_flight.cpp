// Server calls shared by the callers of one key: every caller that gets an answer gets it whole,
// also when a late caller picks up the answer of a call that has just ended.
#include <atomic>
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
                std::optional<Listing> answer = flights.Ask(
                    "stores",
                    [] {
                        Listing listing;
                        listing.strCode = "OK";
                        listing.vecNames.assign(50, "a store with a name longer than a short string");
                        return listing;
                    },
                    i % 2 == 0 ? serverflight::kWhileHeard : serverflight::kLocalWaitMs);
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

}  // namespace
