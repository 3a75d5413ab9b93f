// Read-ahead of files read in order: the bytes a reader gets while the fetches run ahead of it on
// a slow server, what a fetch that brings wrong bytes leaves behind, and the bound on what is
// fetched for a reader that stops, jumps or closes the file.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FileFixture.h"
#include "common/Wait.h"
#include "vd/fuse/ReadAhead.h"

namespace drivetest {
namespace {

const int64_t MiB = 1024 * 1024;
const int64_t KiB = 1024;

using peertest::PeerServer;

class ReadAheadTest : public FileTest {
protected:
    void TearDown() override {
        peer().ClearFailures();
        StopReadAhead();
        FileTest::TearDown();
    }

    // A file of random bytes made on the server, cut into blocks of the size; its MD5.
    std::string GeneratedFile(const std::string& name, int64_t size, int64_t blockSize, int seed) {
        json made = peer().Control("POST", "generated_file",
                                   {{"storeId", m_strPrivate},
                                    {"name", name},
                                    {"size", size},
                                    {"blockSize", blockSize},
                                    {"seed", seed}});
        json cluster = peer().State()["clusters"][made["node"]["cluster"].get<std::string>()];
        for (const auto& b : cluster) m_blockIndex[b["block"].get<std::string>()] = b["index"].get<int>();
        return made["md5"];
    }
    // Every GET of a block so far: its index, and the bytes [from, to) it asked for (to -1: the
    // whole block).
    struct Fetch {
        int index;
        int64_t from, to;
    };
    std::vector<Fetch> Fetches() {
        std::vector<Fetch> out;
        for (const auto& r : peer().Requests("/oss/.*", "GET")) {
            const std::string name = r["path"].get<std::string>().substr(5);
            Fetch f{m_blockIndex.at(name), 0, -1};
            if (PeerServer::HasHeader(r, "Range")) {
                const std::string range = PeerServer::HeaderOf(r, "Range");
                f.from = std::stoll(range.substr(0, range.find('-')));
                f.to = std::stoll(range.substr(range.find('-') + 1));
            }
            out.push_back(f);
        }
        return out;
    }
    int HighestFetched() {
        int n = -1;
        for (const Fetch& f : Fetches()) n = std::max(n, f.index);
        return n;
    }
    int FetchesOfBlocksFrom(int index) {
        int n = 0;
        for (const Fetch& f : Fetches()) n += f.index >= index ? 1 : 0;
        return n;
    }
    // Reads of 128 KiB from the offset, as the kernel sends a program's reads; the bytes read.
    std::string ReadRun(CVFile& f, int64_t offset, int64_t size) {
        std::string out;
        std::vector<char> buf(128 * KiB);
        while (static_cast<int64_t>(out.size()) < size) {
            const int64_t at = offset + static_cast<int64_t>(out.size());
            const int32_t n = f.read(buf.data(), std::min<int64_t>(128 * KiB, size - out.size()), at);
            EXPECT_GT(n, 0) << "read at " << at;
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }
    // Until the fetches of the process have ended.
    static void WaitFetchesEnd() { ASSERT_TRUE(testwait::WaitFor([] { return ReadAheadPending() == 0; })); }
    std::map<std::string, int> m_blockIndex;
};

TEST_F(ReadAheadTest, InOrderReadOfManyBlocksOnASlowServerGetsEveryByteOnce) {
    // Blocks of 1.5 MiB (three pieces), the last one short; the object service answers slowly.
    const int64_t blockSize = 3 * 512 * KiB;
    const int64_t size = 7 * blockSize + 100 * KiB;
    const std::string md5 = GeneratedFile("seq.bin", size, blockSize, 41);
    ListStore();
    // A fetch ahead that brings other bytes than its block's (a range that is the whole block) is
    // neither stored nor served (the first rule that matches answers).
    std::string corrupted;
    for (const auto& b : m_blockIndex) {
        if (b.second == 4) corrupted = b.first;
    }
    peer().Fail("/oss/" + corrupted, "raw",
                {{"method", "GET"}, {"status", 206}, {"body", std::string(blockSize, 'x')}, {"times", 1}});
    peer().Fail("/oss/.*", "delay", {{"method", "GET"}, {"delay_ms", 40}});

    std::shared_ptr<CVFile> f = Open(PathOf("seq.bin"));
    const std::string bytes = ReadRun(*f, 0, size);
    EXPECT_EQ(pbase::GetStringMd5(bytes), md5);
    EXPECT_EQ(f->read(std::vector<char>(16).data(), 16, size), 0);
    ASSERT_EQ(m_disk->release(PathOf("seq.bin")), 0);

    // The blocks ahead came in ranges of a few pieces (each of these blocks in one), the corrupted
    // one again by the reader's pieces; no byte was fetched twice (the reader waited for the
    // fetches ahead of it instead of asking itself).
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> byBlock;
    int wholeBlocks = 0;
    bool bCorruptedSeen = false;
    for (const Fetch& fetch : Fetches()) {
        const int64_t length = std::min(blockSize, size - fetch.index * blockSize);
        ASSERT_GE(fetch.to, 0) << "a block fetched without a range";
        if (fetch.from == 0 && fetch.to == length) {
            ++wholeBlocks;
            if (fetch.index == 4 && !bCorruptedSeen) {
                bCorruptedSeen = true;
                continue;
            }
        }
        byBlock[fetch.index].push_back({fetch.from, fetch.to});
    }
    EXPECT_TRUE(bCorruptedSeen);
    EXPECT_GE(wholeBlocks, 5);
    for (auto& block : byBlock) {
        SCOPED_TRACE("block " + std::to_string(block.first));
        std::sort(block.second.begin(), block.second.end());
        int64_t at = 0;
        for (const auto& range : block.second) {
            EXPECT_EQ(range.first, at);
            at = range.second;
        }
        EXPECT_EQ(at, std::min(blockSize, size - block.first * blockSize));
    }
    EXPECT_EQ(byBlock.size(), 8u);
    // Kept: a second reader is served from the local store.
    peer().ClearRequests();
    std::shared_ptr<CVFile> g = Open(PathOf("seq.bin"));
    EXPECT_EQ(pbase::GetStringMd5(ReadRun(*g, 0, size)), md5);
    EXPECT_EQ(peer().Requests("/oss/.*").size(), 0u);
    ASSERT_EQ(m_disk->release(PathOf("seq.bin")), 0);
}

TEST_F(ReadAheadTest, AReaderThatStopsJumpsOrClosesLeavesNoFetchRunning) {
    // 150 blocks of 1 MiB.
    const int64_t size = 150 * MiB;
    GeneratedFile("long.bin", size, 1 * MiB, 42);
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("long.bin"));

    // Stops after two reads: what is fetched ends within the window ahead of it.
    peer().Fail("/oss/.*", "delay", {{"method", "GET"}, {"delay_ms", 10}});
    ReadRun(*f, 0, 256 * KiB);
    WaitFetchesEnd();
    EXPECT_EQ(HighestFetched(), (256 * KiB + kReadAheadWindow - 1) / MiB);

    // Jumps while the fetches for the old place are queued on a slow server: they are dropped,
    // only those running at the jump may still reach the server.
    peer().ClearFailures();
    peer().Fail("/oss/.*", "delay", {{"method", "GET"}, {"delay_ms", 300}});
    ReadRun(*f, 60 * MiB, 256 * KiB);
    const int before = FetchesOfBlocksFrom(61);
    ReadRun(*f, 10 * MiB, 128 * KiB);
    WaitFetchesEnd();
    EXPECT_LE(FetchesOfBlocksFrom(61), before + kReadAheadFetches);
    EXPECT_LT(FetchesOfBlocksFrom(61), 40);

    // Closes the file while fetches for it are queued (past what the jump queued): the same.
    peer().ClearRequests();
    ReadRun(*f, 112 * MiB, 256 * KiB);
    const int queued = FetchesOfBlocksFrom(113);
    ASSERT_EQ(m_disk->release(PathOf("long.bin")), 0);
    f.reset();
    WaitFetchesEnd();
    EXPECT_LE(FetchesOfBlocksFrom(113), queued + kReadAheadFetches);
    EXPECT_LT(FetchesOfBlocksFrom(113), 30);
}

// The kernel's read-ahead sends the reads of its next window while those of the current one are
// still coming, each on its own thread: reads a window apart, interleaved, are still a reader
// going in order, served by the fetches ahead of it.
TEST_F(ReadAheadTest, ReadsOfTheKernelsWindowsInterleavedAreStillInOrder) {
    const int64_t window = static_cast<int64_t>(kKernelReadAheadKiB) * KiB;
    const int64_t size = 12 * window;
    const std::string md5 = GeneratedFile("windows.bin", size, 1 * MiB, 44);
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("windows.bin"));
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int64_t pair = 0; pair < size; pair += 2 * window) {
        for (int64_t at = 0; at < window; at += 128 * KiB) {
            for (int64_t start : {pair + at, pair + window + at}) {
                ASSERT_EQ(f->read(&bytes[static_cast<size_t>(start)], 128 * KiB, start), 128 * KiB) << "read at " << start;
            }
        }
    }
    EXPECT_EQ(pbase::GetStringMd5(bytes), md5);
    ASSERT_EQ(m_disk->release(PathOf("windows.bin")), 0);
    WaitFetchesEnd();
    // Only the pieces of the first two windows, read before the order showed, came one by one (by
    // the reader or ahead of it); every byte came once.
    int singlePieces = 0;
    int64_t fetched = 0;
    for (const Fetch& fetch : Fetches()) {
        singlePieces += fetch.to - fetch.from == 512 * KiB ? 1 : 0;
        fetched += fetch.to - fetch.from;
    }
    EXPECT_LE(singlePieces, 4);
    EXPECT_EQ(fetched, size);
}

TEST_F(ReadAheadTest, RandomReadsFetchOnlyTheirPieces) {
    const int64_t size = 30 * MiB;
    GeneratedFile("random.bin", size, 10 * MiB, 43);
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("random.bin"));
    std::vector<char> buf(4 * KiB);
    const int64_t offsets[] = {25 * MiB, 3 * MiB, 17 * MiB + 5, 9 * MiB, 1 * MiB, 29 * MiB};
    for (int64_t at : offsets) ASSERT_EQ(f->read(buf.data(), 4 * KiB, at), 4 * KiB);
    EXPECT_EQ(ReadAheadPending(), 0u);
    EXPECT_EQ(Fetches().size(), 6u);
    for (const Fetch& fetch : Fetches()) EXPECT_EQ(fetch.to - fetch.from, 512 * KiB);
    ASSERT_EQ(m_disk->release(PathOf("random.bin")), 0);
}

}  // namespace
}  // namespace drivetest
