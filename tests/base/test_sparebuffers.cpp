// The large buffers kept for their next use: the memory handed back is the memory kept.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Common/SpareBuffers.h"

namespace {

std::string Filled(size_t nSize) { return std::string(nSize, 'x'); }

TEST(SpareBuffersTest, TheMemoryKeptIsTheMemoryTakenNextWithRoomEnough) {
    // Arguments are the most buffers kept, the least capacity worth keeping and the keeping time
    // in milliseconds. A minute is far longer than the test runs.
    pbase::CSpareBuffers spares(2, 1 << 20, 60000);
    // A miss still returns a usable string; its capacity is how a caller tells it from a hit.
    EXPECT_LT(spares.Take(1 << 20).capacity(), 1u << 20) << "nothing kept yet";

    std::string small = Filled(4 << 20);
    // Moving a string of this size hands over its heap block, so the address taken before Keep
    // identifies the memory later.
    const char* pSmall = small.data();
    std::string large = Filled(8 << 20);
    const char* pLarge = large.data();
    spares.Keep(std::move(small));
    spares.Keep(std::move(large));

    // Only one with room for the size will do; it comes back empty, its memory as it was.
    std::string taken = spares.Take(6 << 20);
    EXPECT_EQ(taken.data(), pLarge);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), 6u << 20);
    // The 8 MiB buffer is out and the 4 MiB one is too small, so this misses without using up the
    // small one.
    EXPECT_LT(spares.Take(6 << 20).capacity(), 6u << 20);
    EXPECT_EQ(spares.Take(1 << 20).data(), pSmall);
}

TEST(SpareBuffersTest, KeepsNoSmallBufferNorMoreThanItsMostNorAnyPastItsTime) {
    struct Case {
        const char* szWhat;
        size_t nMost;
        int64_t llKeepMs;
        std::vector<size_t> vecKept;
        size_t nTakenBack;  // buffers of 1 MiB or more that come back
    } cases[] = {
        {"below the least room", 4, 60000, {(1 << 20) - 1, 4096}, 0},
        {"the most", 2, 60000, {1 << 20, 2 << 20, 3 << 20}, 2},
        {"past its time", 4, 0, {1 << 20, 2 << 20}, 0},
    };
    for (const Case& c : cases) {
        pbase::CSpareBuffers spares(c.nMost, 1 << 20, c.llKeepMs);
        for (size_t n : c.vecKept) spares.Keep(Filled(n));
        // With a keeping time of 0, the clock has to move on before the buffers count as stale.
        if (c.llKeepMs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Buffers taken are destroyed, not kept again, so the loop ends at the first miss.
        size_t nBack = 0;
        while (spares.Take(1 << 20).capacity() >= (1u << 20)) ++nBack;
        EXPECT_EQ(nBack, c.nTakenBack) << c.szWhat;
    }
}

TEST(SpareBuffersTest, BuffersPastTheirTimeGoWithoutTheirPoolBeingUsed) {
    pbase::CSpareBuffers kept(2, 1 << 20, 60000);
    pbase::CSpareBuffers brief(2, 1 << 20, 0);
    std::string buffer = Filled(2 << 20);
    const char* pKept = buffer.data();
    kept.Keep(std::move(buffer));
    brief.Keep(Filled(2 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The static call reaches both pools and returns the number dropped: one from brief, none from
    // kept.
    EXPECT_EQ(pbase::CSpareBuffers::DropStaleEverywhere(), 1u);
    EXPECT_EQ(pbase::CSpareBuffers::DropStaleEverywhere(), 0u);
    EXPECT_EQ(kept.Take(1 << 20).data(), pKept);
}

}  // namespace
