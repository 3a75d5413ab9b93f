// Reads of server files through the local block store: piece and block boundaries on a cold
// and a warm store, packed small files, and pieces the server gets wrong.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileFixture.h"
#include "common/Wait.h"

namespace drivetest {
namespace {

const int64_t MiB = 1024 * 1024;
const int64_t KiB = 1024;

using peertest::PeerServer;

class FileReadTest : public FileTest {
protected:
    int RangeRequests() {
        int n = 0;
        for (const auto& r : peer().Requests("/oss/.*", "GET")) n += PeerServer::HasHeader(r, "Range") ? 1 : 0;
        return n;
    }
    std::string Read(CVFile& f, int64_t offset, int64_t size, int32_t* result = nullptr) {
        std::vector<char> buf(static_cast<size_t>(size));
        int32_t n = f.read(buf.data(), size, offset);
        if (result) *result = n;
        return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(FileReadTest, PieceAndBlockBoundariesColdThenWarm) {
    // Blocks of 1 MiB: a file of two whole blocks and a short third one.
    const std::string content = RandomText(2 * MiB + 300 * KiB, 11);
    json node = ServerFile("big.bin", content, 1 * MiB);
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("big.bin"));
    struct Case {
        const char* what;
        int64_t offset, size;
        int fetches;  // range requests this read adds on the cold store
    };
    const Case cases[] = {
        {"64 KiB across pieces 0 and 1 of block 0", 0x7F000, 64 * KiB, 2},
        {"across the end of block 0", 1 * MiB - 32 * KiB, 64 * KiB, 1},
        {"inside a piece already fetched", 0x7F100, 100, 0},
        {"past the end is cut", 2 * MiB + 300 * KiB - 100, 64 * KiB, 1},
        {"at the end", 2 * MiB + 300 * KiB, 64 * KiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int before = RangeRequests();
        int64_t expected = std::max<int64_t>(0, std::min<int64_t>(c.size, content.size() - c.offset));
        EXPECT_EQ(Read(*f, c.offset, c.size), content.substr(static_cast<size_t>(c.offset), expected));
        EXPECT_EQ(RangeRequests() - before, c.fetches);
    }
    EXPECT_EQ(f->Content().GetBlockSize(), 1 * MiB);
    // Nothing recorded while blocks are missing; the whole file read records it once.
    EXPECT_FALSE(SFileSystem::SCObjectDb::instance()->IsExistObject(node["cluster"]));
    EXPECT_EQ(ReadAll(*f), content);
    EXPECT_TRUE(SFileSystem::SCObjectDb::instance()->IsExistObject(node["cluster"]));
    EXPECT_EQ(Meta()->GetFileInfo(node["id"]).syncStatus, 1);
    ReadAll(*f);
    // The report goes out beside the reader.
    json usage;
    EXPECT_TRUE(testwait::WaitFor([&] {
        usage = peer().State()["extra"]["usage_log"];
        return !usage.empty();
    }));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["type"], "file_download");
    EXPECT_EQ(usage[0]["fileId"], node["id"]);
    ASSERT_EQ(m_disk->release(PathOf("big.bin")), 0);

    // A second open is served from the local store.
    peer().ClearRequests();
    std::shared_ptr<CVFile> g = Open(PathOf("big.bin"));
    EXPECT_EQ(ReadAll(*g), content);
    EXPECT_EQ(peer().Requests("/oss/.*").size(), 0u);
    EXPECT_EQ(peer().Requests(".*/BlockCluster").size(), 0u);
    ASSERT_EQ(m_disk->release(PathOf("big.bin")), 0);
}

// The report of a whole download goes to the server beside the reader: a server slow to take it
// holds no read.
TEST_F(FileReadTest, TheDownloadReportHoldsNoRead) {
    const std::string content = RandomText(5000, 9);
    json node = ServerFile("report.txt", content, 1 * MiB);
    ListStore();
    peer().Fail(".*/RecordLog", "delay", {{"gate", "report"}});
    std::shared_ptr<CVFile> f = Open(PathOf("report.txt"));
    std::atomic<bool> bRead{false};
    std::thread reader([&] {
        EXPECT_EQ(ReadAll(*f), content);
        bRead = true;
    });
    EXPECT_TRUE(testwait::WaitFor([&] { return bRead.load(); }));
    EXPECT_TRUE(testwait::WaitFor([&] { return !peer().Requests(".*/RecordLog").empty(); }));
    peer().Control("POST", "gate", {{"name", "report"}});
    reader.join();
    EXPECT_TRUE(testwait::WaitFor([&] { return !peer().State()["extra"]["usage_log"].empty(); }));
    f.reset();
    ASSERT_EQ(m_disk->release(PathOf("report.txt")), 0);
}

TEST_F(FileReadTest, SmallFilePackedIntoASharedBlock) {
    const std::string shared = RandomText(3000, 21) + "THE FILE'S OWN BYTES" + RandomText(2000, 22);
    json node = peer().Control("POST", "file",
                               {{"storeId", m_strPrivate},
                                {"parentId", kRoot},
                                {"name", "packed.txt"},
                                {"blocks_b64", {pbase::Base64Encode(shared)}},
                                {"offset", 3000},
                                {"size", 20}});
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("packed.txt"));
    EXPECT_EQ(ReadAll(*f), "THE FILE'S OWN BYTES");
    EXPECT_EQ(Read(*f, 4, 4), "FILE");
    // Changed, the file gets a block of its own: nothing of the other files goes with it.
    ASSERT_EQ(f->write("the", 3, 0), 3);
    EXPECT_EQ(ReadAll(*f), "the FILE'S OWN BYTES");
    ASSERT_EQ(m_disk->release(PathOf("packed.txt")), 0);
    CPFileInfo rec = Meta()->GetFileInfo(node["id"]);
    EXPECT_EQ(rec.nFileObjectOffset, 0);
    EXPECT_EQ(rec.llSize, 20);
    EXPECT_EQ(UploadAndReadBack(rec.strFileObject), "the FILE'S OWN BYTES");
}

TEST_F(FileReadTest, PiecesTheServerGetsWrongAreNeitherServedNorKept) {
    const std::string small = RandomText(1000, 31);
    json node = ServerFile("small.txt", small, 1 * MiB);
    json cluster = peer().State()["clusters"][node["cluster"].get<std::string>()];
    const std::string block = cluster[0]["block"];
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("small.txt"));
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"short piece", small.substr(0, 600)},
        {"corrupted piece", RandomText(1000, 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer().Fail("/oss/" + block, "raw", {{"status", 206}, {"body", c.body}, {"times", 1}});
        int32_t result = 0;
        Read(*f, 0, 100, &result);
        EXPECT_EQ(result, -EIO);
        EXPECT_FALSE(SFileSystem::SCMetaStorager::instance()->IsExistPiece(block, 0));
        EXPECT_FALSE(SFileSystem::SCMetaStorager::instance()->IsExistMeta(block));
    }
    EXPECT_EQ(Read(*f, 0, 100), small.substr(0, 100));
    ASSERT_EQ(m_disk->release(PathOf("small.txt")), 0);
}

// A listing whose blocks end before the file's size: the bytes between are known nowhere, so no
// read answers them (as zeros or otherwise) and no write builds on them; blocks that hold the
// file are served whatever they hold past its end.
TEST_F(FileReadTest, BlocksThatEndBeforeTheFileAreNotServed) {
    struct Case {
        const char* name;
        std::vector<int64_t> blocks;  // lengths, cut from one text
        int64_t size;
        bool served;
    };
    const Case cases[] = {
        {"one-short.bin", {1000}, 3000, false},
        {"last-short.bin", {6000, 3000}, 12000, false},
        {"middle-short.bin", {3000, 6000}, 9000, false},
        {"longer.bin", {6000, 6000}, 9000, true},
        {"exact.bin", {6000, 3000}, 9000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = RandomText(20000, 51);
        json blocks = json::array();
        int64_t at = 0;
        for (int64_t len : c.blocks) {
            blocks.push_back(pbase::Base64Encode(text.substr(static_cast<size_t>(at), static_cast<size_t>(len))));
            at += len;
        }
        peer().Control("POST", "file",
                       {{"storeId", m_strPrivate},
                        {"parentId", kRoot},
                        {"name", c.name},
                        {"blocks_b64", blocks},
                        {"size", c.size}});
        ListStore();
        std::shared_ptr<CVFile> f = Open(PathOf(c.name));
        int32_t result = 0;
        const std::string got = Read(*f, 0, 100, &result);
        if (c.served) {
            EXPECT_EQ(got, text.substr(0, 100));
            // In reads of less than a block (the blocks are small here).
            std::string all;
            for (int64_t at = 0; at < c.size; at += 1000) all += Read(*f, at, 1000);
            EXPECT_TRUE(all == text.substr(0, static_cast<size_t>(c.size)));
        } else {
            EXPECT_EQ(result, -EIO);
            Read(*f, c.size - 100, 100, &result);
            EXPECT_EQ(result, -EIO);
            EXPECT_EQ(f->write("x", 1, 0), -EIO);
        }
        ASSERT_EQ(m_disk->release(PathOf(c.name)), 0);
    }

    // A list without the file's last block: the blocks it has are served, the rest is not, and
    // the file is never recorded as complete here.
    const std::string text = RandomText(12000, 52);
    json node = peer().Control("POST", "file",
                               {{"storeId", m_strPrivate},
                                {"parentId", kRoot},
                                {"name", "no-last.bin"},
                                {"blocks_b64", {pbase::Base64Encode(text.substr(0, 6000)),
                                                pbase::Base64Encode(text.substr(6000))}},
                                {"size", 15000}});
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("no-last.bin"));
    std::string listed;
    for (int64_t at = 0; at < 12000; at += 1000) listed += Read(*f, at, 1000);
    EXPECT_TRUE(listed == text);
    int32_t result = 0;
    Read(*f, 12000, 1000, &result);
    EXPECT_LT(result, 0);
    EXPECT_FALSE(SFileSystem::SCObjectDb::instance()->IsExistObject(node["cluster"]));
    int32_t nStatus = -1;
    ASSERT_TRUE(Meta()->GetSyncStatus(node["id"], nStatus));
    EXPECT_NE(nStatus, pbase::kSyncSynced);
    ASSERT_EQ(m_disk->release(PathOf("no-last.bin")), 0);
}

TEST_F(FileReadTest, BlockListFailures) {
    const std::string content = RandomText(5000, 41);
    json node = ServerFile("list.txt", content, 1 * MiB);
    ListStore();
    // No block list: every read fails until the server answers, then reads work. (The open asks
    // first, and its answer is the first read's.)
    peer().Fail(".*/BlockCluster", "json", {{"status", 500}, {"times", 2}});
    std::shared_ptr<CVFile> f = Open(PathOf("list.txt"));
    int32_t result = 0;
    Read(*f, 0, 10, &result);
    EXPECT_EQ(result, -14);
    Read(*f, 0, 10, &result);
    EXPECT_EQ(result, -14);
    EXPECT_EQ(Read(*f, 0, 10), content.substr(0, 10));
    ASSERT_EQ(m_disk->release(PathOf("list.txt")), 0);

    // A block larger than a block can be fails the read instead of ending the process.
    json other = ServerFile("huge.txt", RandomText(100, 42), 1 * MiB);
    ListStore();
    std::string hugeBlock = peer().State()["clusters"][other["cluster"].get<std::string>()][0]["block"];
    peer().Fail(".*/BlockCluster", "json",
                {{"status", 200},
                 {"code", "OK"},
                 {"data", json::array({{{"index", 0}, {"block", hugeBlock}, {"size", 11 * MiB}}})}});
    std::shared_ptr<CVFile> g = Open(PathOf("huge.txt"));
    Read(*g, 0, 10, &result);
    EXPECT_EQ(result, -EIO);
    EXPECT_EQ(g->write("x", 1, 0), -EIO);
    peer().ClearFailures();
    ASSERT_EQ(m_disk->release(PathOf("huge.txt")), 0);
}

// Calls outside the read path's invariants end the process with the text of the broken invariant.
TEST(FileReadInvariantTest, BrokenCallsEndWithTheirCheckText) {
    CVFileContent file;
    char buf[16] = {};
    int32_t nSize = 16;
    EXPECT_DEATH(file.GetBlockData("ABC", nullptr, nSize, 0, 16), "'buf' Must be non NULL");
    EXPECT_DEATH(file.GetBlockData("", buf, nSize, 0, 16), "Check failed: !strBlkName.empty\\(\\) ");
    // A range that crosses a piece boundary is no piece.
    EXPECT_DEATH(ReadPiece("f", "ABC", buf, 16, 0x80000 - 8, 0x100000), "Check failed: !bOver ");
    int32_t nPast = 16;
    EXPECT_DEATH(file.ReadInBlock("ABC", buf, nPast, 0xA00000 - 8, 0xA00000),
                 "Check failed: nOffsetInblk \\+ nReadSize1 <= META_DEFAULT_SIZE ");
}

}  // namespace
}  // namespace drivetest
