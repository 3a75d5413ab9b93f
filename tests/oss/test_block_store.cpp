// Block store: puts and gets of every size class, piece masks, reopening, crash
// leftovers at start-up, short writes, failed index inserts and the space reserve.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <snappy-c.h>
#include <sqlite3.h>

#include "base/Common/Common.h"
#include "common/Wait.h"
#include "oss_test_util.h"
#include "poss/oss/MetaStorager.h"

using namespace SFileSystem;
using osstest::Md5;
using osstest::RandomBytes;

namespace {

class StoreTest : public ::testing::Test {
protected:
    std::string Data() const { return m_dir.PathOf(m_strCase + "data"); }
    std::string Db() const { return m_dir.PathOf(m_strCase + "db"); }

    std::string Open(int64_t llReserve = 0) {
        boost::filesystem::create_directories(Db());
        m_store.reset();
        m_store.reset(new CMetaStorager());
        m_store->SetReserveSpace(llReserve);
        return m_store->Init({Data()}, Db(), false);
    }
    void Close() { m_store.reset(); }

    std::string Put(const std::vector<char>& v) {
        std::string md5 = Md5(v);
        EXPECT_EQ(POSS_OK, m_store->PutMeta(md5, v.data(), static_cast<int>(v.size())));
        return md5;
    }

    // Reads [offset, offset + n) and compares it with the source bytes.
    ::testing::AssertionResult ReadsBack(const std::string& md5, const std::vector<char>& v, int offset = 0,
                                         int n = -1) {
        if (n < 0) n = static_cast<int>(v.size()) - offset;
        std::vector<char> buf(std::max(n, 1));
        int nSize = n;
        if (!m_store->Get(md5, buf.data(), nSize, offset)) return ::testing::AssertionFailure() << "Get false";
        if (nSize != n) return ::testing::AssertionFailure() << "size " << nSize << " != " << n;
        if (memcmp(buf.data(), v.data() + offset, static_cast<size_t>(n)) != 0)
            return ::testing::AssertionFailure() << "bytes differ";
        return ::testing::AssertionSuccess();
    }

    CMetaStorager::MetaIndex_ Row(const std::string& md5) {
        CMetaStorager::MetaIndex_ row;
        EXPECT_TRUE(m_store->GetMetaIndex().GetIndex(pbase::CMd5Blob(md5), row));
        return row;
    }

    std::string PutBucketPath() {
        BucketInfo info;
        EXPECT_TRUE(m_store->FindBucket(m_store->GetPutBucketId(), info));
        return info.strAllPath;
    }

    TempDir m_dir{"oss-test"};
    // Prefix of the folders, for a test that runs several stores one after the other.
    std::string m_strCase;
    std::unique_ptr<CMetaStorager> m_store;
};

TEST_F(StoreTest, PutAndGetEverySizeClassAlsoAfterReopen) {
    ASSERT_EQ(POSS_OK, Open());
    // Around a piece, and around the most one write call takes (a block goes in several).
    const int sizes[] = {1, 4095, 4096, 524287, 524288, 524289, 1 << 20, (1 << 20) + 1, (2 << 20) + 3, 10 * 1024 * 1024};
    std::vector<std::pair<std::string, std::vector<char>>> blocks;
    for (int n : sizes) {
        auto v = RandomBytes(static_cast<size_t>(n), static_cast<uint32_t>(n));
        std::string md5 = Put(v);
        blocks.emplace_back(md5, v);
        EXPECT_TRUE(m_store->IsExistMeta(md5)) << n;
        EXPECT_TRUE(m_store->IsExistPiece(md5, 0)) << n;
        EXPECT_TRUE(m_store->IsExistPiece(md5, 63)) << n;
    }
    std::string strBucket = PutBucketPath();
    auto bytes = osstest::ReadFileBytes(strBucket);
    for (auto& [md5, v] : blocks) {
        int n = static_cast<int>(v.size());
        EXPECT_TRUE(ReadsBack(md5, v)) << n;
        EXPECT_TRUE(ReadsBack(md5, v, n / 2, std::min(1000, n - n / 2))) << n;
        EXPECT_TRUE(ReadsBack(md5, v, n - 1, 1)) << n;
        // Asking for more than is left gives what is left.
        std::vector<char> buf(v.size() + 100);
        int nSize = n + 100;
        ASSERT_TRUE(m_store->Get(md5, buf.data(), nSize, 0));
        EXPECT_EQ(n, nSize);
        // Nothing lies at or past the end of the block.
        nSize = 10;
        EXPECT_FALSE(m_store->Get(md5, buf.data(), nSize, n));

        auto row = Row(md5);
        EXPECT_EQ(0, row.llOffset % 4096);
        EXPECT_EQ(STATUS_COMPLETE, row.falg.GetStatus());
        EXPECT_EQ(-1, row.llMask);
        ASSERT_LT(static_cast<size_t>(row.llOffset + 40), bytes.size());
        EXPECT_EQ('M', bytes[row.llOffset]);
        EXPECT_EQ('T', bytes[row.llOffset + 1]);
        EXPECT_EQ(STATUS_COMPLETE, bytes[row.llOffset + 18]) << "flag rewritten once indexed";
    }

    Close();
    ASSERT_EQ(POSS_OK, Open());
    for (auto& [md5, v] : blocks) {
        EXPECT_TRUE(m_store->IsExistMeta(md5));
        EXPECT_TRUE(ReadsBack(md5, v)) << v.size();
    }
}

TEST_F(StoreTest, NewBucketLayoutAndClusterAlignment) {
    ASSERT_EQ(POSS_OK, Open());
    std::string strBucket = PutBucketPath();
    EXPECT_EQ("1.bkt", boost::filesystem::path(strBucket).filename().string());
    EXPECT_EQ(200, pbase::GetFileSizeByPath(strBucket));
    BucketHead_ head;
    ASSERT_TRUE(CMetaStorager::ReadBucketHead(strBucket, head));
    EXPECT_EQ(m_store->GetPutBucketId(), head.id);

    auto a = RandomBytes(5000, 1);
    auto b = RandomBytes(10, 2);
    std::string ma = Put(a), mb = Put(b);
    EXPECT_EQ(4096, Row(ma).llOffset);
    EXPECT_EQ(12288, Row(mb).llOffset);

    // Storing a block again appends a second copy, which reads serve from then on.
    Put(a);
    EXPECT_EQ(16384, Row(ma).llOffset);
    EXPECT_TRUE(ReadsBack(ma, a));
}

TEST_F(StoreTest, ErrorsOfPutAndGet) {
    ASSERT_EQ(POSS_OK, Open());
    LogCapture logs;
    std::vector<char> buf(16);
    int n = 16;
    EXPECT_FALSE(m_store->Get("0123456789ABCDEF0123456789ABCDEF", buf.data(), n, 0));
    EXPECT_TRUE(logs.Has("0123456789ABCDEF0123456789ABCDEF meta not exist!"));

    EXPECT_EQ(POSS_PARAM_ERROR, m_store->PutMeta("0123456789ABCDEF0123456789ABCDEF", buf.data(), 0));
    EXPECT_EQ(POSS_PARAM_ERROR, m_store->PutMeta("short", buf.data(), 16));

    // A bucket that is not open receives nothing.
    BucketId unknown;
    unknown.Set(std::string(32, 'F'));
    Meta_ meta;
    meta.head.md5.FromHex(Md5(buf));
    meta.head.falg = MetaFalg(STATUS_WRITING);
    meta.head.nSize = 16;
    meta.head.llOffset = 4096;
    meta.pBuff = buf.data();
    auto before = osstest::ReadFileBytes(PutBucketPath());
    EXPECT_EQ(POSS_BKT_LACK, m_store->WriteMeta(meta, unknown, true));
    EXPECT_EQ(before, osstest::ReadFileBytes(PutBucketPath()));
    EXPECT_TRUE(logs.Has("Meta file id " + std::string(32, 'F') + " not exist!"));

    // With the MD5 check on, data that does not match its name is refused.
    Close();
    m_store.reset(new CMetaStorager());
    m_store->SetReserveSpace(0);
    ASSERT_EQ(POSS_OK, m_store->Init({Data()}, Db(), true));
    auto v = RandomBytes(100, 3);
    EXPECT_EQ(POSS_CHECKMD5_ERROR, m_store->PutMeta(Md5(RandomBytes(100, 4)), v.data(), 100));
    EXPECT_EQ(POSS_OK, m_store->PutMeta(pbase::ToLower(Md5(v)), v.data(), 100));
}

TEST_F(StoreTest, PiecesFillABlockUntilItIsComplete) {
    ASSERT_EQ(POSS_OK, Open());
    const int nBlock = 2000000;
    auto v = RandomBytes(nBlock, 7);
    std::string md5 = Md5(v);
    const int P = 524288;
    auto piece = [&](unsigned i) {
        int nOff = static_cast<int>(i) * P;
        int nLen = std::min(P, nBlock - nOff);
        return m_store->PutPiece(md5, i, v.data() + nOff, nLen, nBlock);
    };

    EXPECT_EQ(POSS_OK, piece(1));
    EXPECT_TRUE(m_store->IsExistPiece(md5, 1));
    EXPECT_FALSE(m_store->IsExistPiece(md5, 0));
    EXPECT_FALSE(m_store->IsExistMeta(md5));
    EXPECT_TRUE(ReadsBack(md5, v, P, 1000));
    {
        LogCapture logs;
        std::vector<char> buf(1000);
        int n = 1000;
        EXPECT_FALSE(m_store->Get(md5, buf.data(), n, 0));
        n = 1000;
        EXPECT_FALSE(m_store->Get(md5, buf.data(), n, P - 288));  // pieces 0 and 1
        EXPECT_TRUE(logs.Has("Piece not exist, read blk " + md5));
    }
    auto row = Row(md5);
    EXPECT_EQ(STATUS_PIECE, row.falg.GetStatus());
    EXPECT_EQ(2, row.llMask);

    EXPECT_EQ(POSS_OK, piece(0));
    EXPECT_EQ(POSS_OK, piece(3));  // 427136 bytes at head + 40 + 1572864
    EXPECT_EQ(STATUS_PIECE, Row(md5).falg.GetStatus());
    EXPECT_EQ(POSS_OK, piece(2));
    row = Row(md5);
    EXPECT_EQ(STATUS_COMPLETE, row.falg.GetStatus());
    EXPECT_EQ(15, row.llMask);
    EXPECT_TRUE(m_store->IsExistMeta(md5));
    EXPECT_TRUE(ReadsBack(md5, v));
    // The head in the bucket file keeps its piece status.
    EXPECT_EQ(STATUS_PIECE, osstest::ReadFileBytes(PutBucketPath())[row.llOffset + 18]);

    // A piece already there is not written again.
    auto before = osstest::ReadFileBytes(PutBucketPath());
    std::vector<char> junk(P, 'x');
    EXPECT_EQ(POSS_OK, m_store->PutPiece(md5, 1, junk.data(), P, nBlock));
    EXPECT_EQ(before, osstest::ReadFileBytes(PutBucketPath()));

    struct Bad {
        unsigned idx;
        int size;
        int block;
    } bad[] = {{0, 0, nBlock}, {0, 10, 0}, {64, 10, 40000000}, {3, P, nBlock}, {4, 10, nBlock}};
    for (const auto& b : bad) {
        EXPECT_EQ(POSS_PARAM_ERROR,
                  m_store->PutPiece(Md5(RandomBytes(8, b.idx + 100)), b.idx, junk.data(), b.size, b.block))
            << b.idx << " " << b.size;
    }
    EXPECT_EQ(POSS_PARAM_ERROR, m_store->PutPiece(md5, 0, nullptr, 10, nBlock));
}

// The first piece of a block makes the block's room in the bucket without writing it: a 10 MiB
// block whose one piece came takes the disk space of that piece, and the next block lands behind
// the room all the same.
TEST_F(StoreTest, FirstPieceOfABlockWritesNoZerosForTheOthers) {
    ASSERT_EQ(POSS_OK, Open());
    const int nBlock = 10 * 1024 * 1024;
    const int P = 524288;
    auto v = RandomBytes(nBlock, 17);
    const std::string md5 = Md5(v);
    struct stat before;
    ASSERT_EQ(0, ::stat(PutBucketPath().c_str(), &before));
    ASSERT_EQ(POSS_OK, m_store->PutPiece(md5, 7, v.data() + 7 * P, P, nBlock));
    const CMetaStorager::MetaIndex_ row = Row(md5);
    struct stat after;
    ASSERT_EQ(0, ::stat(PutBucketPath().c_str(), &after));
    EXPECT_EQ(after.st_size, row.llOffset + 40 + nBlock);
    EXPECT_LT((after.st_blocks - before.st_blocks) * 512, 2 * P);
    EXPECT_TRUE(ReadsBack(md5, v, 7 * P, P));
    std::vector<char> buf(100);
    int n = 100;
    EXPECT_FALSE(m_store->Get(md5, buf.data(), n, 0));

    auto other = RandomBytes(5000, 18);
    const std::string otherMd5 = Put(other);
    EXPECT_EQ(Row(otherMd5).llOffset, (row.llOffset + 40 + nBlock + 4095) / 4096 * 4096);
    for (unsigned i = 0; i < 20; ++i) {
        if (i != 7) ASSERT_EQ(POSS_OK, m_store->PutPiece(md5, i, v.data() + i * P, P, nBlock));
    }
    EXPECT_EQ(STATUS_COMPLETE, Row(md5).falg.GetStatus());
    EXPECT_TRUE(ReadsBack(md5, v));
    EXPECT_TRUE(ReadsBack(otherMd5, other));
    Close();
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(ReadsBack(md5, v));
}

TEST_F(StoreTest, PieceMaskTestsOfARangeRead) {
    ASSERT_EQ(POSS_OK, Open());
    auto v = RandomBytes(1500000, 9);
    std::string md5 = Put(v);
    auto row = Row(md5);
    row.llMask = 1;  // only piece 0
    std::vector<char> buf(600000);
    auto read = [&](uint32_t n, uint32_t off) {
        uint32_t nSize = n;
        bool b = m_store->ReadMetaChecked(row, buf.data(), nSize, false, off);
        return std::make_pair(b, nSize);
    };
    EXPECT_EQ(std::make_pair(true, 1000u), read(1000, 0));
    EXPECT_FALSE(read(1000, 524288).first);
    EXPECT_FALSE(read(1000, 524000).first);
    EXPECT_FALSE(read(0, 0).first);
    EXPECT_EQ(std::make_pair(true, 0u), read(0, 100));

    auto small = RandomBytes(500000, 10);
    auto smallRow = Row(Put(small));
    uint32_t nSize = 600000;
    EXPECT_TRUE(m_store->ReadMetaChecked(smallRow, buf.data(), nSize, false, 0));
    EXPECT_EQ(500000u, nSize);
    // A row whose size differs from the head still reads.
    smallRow.nSize = 12;
    nSize = 100;
    EXPECT_TRUE(m_store->ReadMetaChecked(smallRow, buf.data(), nSize, false, 0));
    // Rows of other statuses are refused.
    smallRow.falg = MetaFalg(STATUS_FREE);
    EXPECT_FALSE(m_store->ReadMetaChecked(smallRow, buf.data(), nSize, false, 0));
}

TEST_F(StoreTest, CompressedBlocksNeedTheDecompressor) {
    ASSERT_EQ(POSS_OK, Open());
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "block store " + std::to_string(i % 50) + "\n";
    std::vector<char> original(text.begin(), text.end());
    size_t nComp = snappy_max_compressed_length(original.size());
    std::vector<char> comp(nComp);
    ASSERT_EQ(SNAPPY_OK, snappy_compress(original.data(), original.size(), comp.data(), &nComp));
    comp.resize(nComp);

    Meta_ meta;
    meta.head.md5.FromHex(Md5(original));
    meta.head.falg = MetaFalg(STATUS_COMPLETE | COMPRESS_SNAPPY);
    meta.head.nSize = static_cast<uint32_t>(nComp);
    meta.pBuff = comp.data();
    BucketId id;
    ASSERT_EQ(POSS_OK, m_store->AllocMeta(meta, false, &id));
    std::vector<CMetaStorager::MetaIndex_> rows{CMetaStorager::MetaIndex_(meta.head, id)};
    ASSERT_TRUE(m_store->GetMetaIndex().InsertBatch(rows).at(0));

    std::string md5 = Md5(original);
    EXPECT_TRUE(ReadsBack(md5, original));

    // Read without decompression: the stored bytes as they are.
    uint32_t n = 10 * 1024 * 1024;
    std::vector<char> buf(n);
    ASSERT_TRUE(m_store->ReadMetaChecked(rows[0], buf.data(), n, false, 0));
    EXPECT_EQ(nComp, n);
    EXPECT_EQ(0, memcmp(buf.data(), comp.data(), nComp));

    LogCapture logs;
    SnappyUncompressFn saved = g_fun_uncompress;
    g_fun_uncompress = nullptr;
    int nSize = static_cast<int>(buf.size());
    EXPECT_FALSE(m_store->Get(md5, buf.data(), nSize, 0));
    g_fun_uncompress = saved;
    EXPECT_TRUE(logs.Has("No snappy decompressor"));
}

// ---- start-up after crashes ----

TEST_F(StoreTest, TornBlockHeadAtTheEndIsPassedOver) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(70000, 11), b = RandomBytes(3000, 12);
    std::string ma = Put(a), mb = Put(b);
    std::string strBucket = PutBucketPath();
    Close();

    // A head cut off after 20 bytes at the next cluster.
    auto bytes = osstest::ReadFileBytes(strBucket);
    size_t nTorn = (bytes.size() + 4095) / 4096 * 4096;
    bytes.resize(nTorn, 0);
    MetaHead_ head;
    head.md5.FromHex(Md5(RandomBytes(5, 13)));
    head.falg = MetaFalg(STATUS_WRITING);
    head.llOffset = static_cast<int64_t>(nTorn);
    head.nSize = 5;
    uint8_t buf[40];
    head.Serialize(buf);
    bytes.insert(bytes.end(), buf, buf + 20);
    osstest::WriteFileBytes(strBucket, bytes);

    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(ReadsBack(ma, a));
    EXPECT_TRUE(ReadsBack(mb, b));
    auto c = RandomBytes(4000, 14);
    std::string mc = Put(c);
    EXPECT_GT(Row(mc).llOffset, static_cast<int64_t>(nTorn));
    EXPECT_TRUE(ReadsBack(mc, c));
}

TEST_F(StoreTest, BlockReportedStoredSurvivesAProcessCrashRightAfterThePut) {
    ASSERT_EQ(POSS_OK, Open());
    Close();
    auto a = RandomBytes(1 << 20, 81), b = RandomBytes(3000, 82);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child stores two blocks and dies without any clean-up.
        CMetaStorager* pStore = new CMetaStorager();
        pStore->SetReserveSpace(0);
        if (pStore->Init({Data()}, Db(), false) != POSS_OK) _exit(2);
        if (pStore->PutMeta(Md5(a), a.data(), static_cast<int>(a.size())) != POSS_OK) _exit(3);
        if (pStore->PutMeta(Md5(b), b.data(), static_cast<int>(b.size())) != POSS_OK) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));

    LogCapture logs;
    ASSERT_EQ(POSS_OK, Open());
    // The run did not end cleanly: its recent blocks were checked and kept.
    EXPECT_TRUE(logs.Has("was not closed cleanly"));
    EXPECT_TRUE(ReadsBack(Md5(a), a));
    EXPECT_TRUE(ReadsBack(Md5(b), b));
}

TEST_F(StoreTest, BlockWhoseDataWasLostBehindItsRowReadsAsMissing) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(200000, 91), b = RandomBytes(300000, 92), c = RandomBytes(1 << 20, 93);
    std::string ma = Put(a), mb = Put(b), mc = Put(c);
    // A block filled piece by piece, not yet complete.
    auto d = RandomBytes(1500000, 94);
    std::string md = Md5(d);
    ASSERT_EQ(POSS_OK, m_store->PutPiece(md, 0, d.data(), 524288, 1500000));
    CMetaStorager::MetaIndex_ rowB = Row(mb), rowC = Row(mc);
    std::string strBucket = PutBucketPath();
    Close();
    LogCapture quiet;
    ASSERT_EQ(POSS_OK, Open());  // a clean end: nothing to check
    EXPECT_FALSE(quiet.Has("was not closed cleanly"));
    Close();

    // A power cut: b's head reached the disk but its data did not, and the file
    // lost the second half of c; the index rows of both survived.
    auto bytes = osstest::ReadFileBytes(strBucket);
    std::fill(bytes.begin() + rowB.llOffset + 40, bytes.begin() + rowB.llOffset + 40 + 300000, 0);
    bytes.resize(static_cast<size_t>(rowC.llOffset + 40 + (1 << 19)));
    osstest::WriteFileBytes(strBucket, bytes);
    // The last sync recorded before the cut is older than every block.
    osstest::WriteFileBytes(Db() + "/MetaIndex.state", {'o', 'p', 'e', 'n', ' ', '1', '\n'});

    LogCapture logs;
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(logs.Has("was not closed cleanly"));
    EXPECT_TRUE(ReadsBack(ma, a));
    for (const std::string& m : {mb, mc}) {
        std::vector<char> buf(1 << 20);
        int n = 1 << 20;
        EXPECT_FALSE(m_store->Get(m, buf.data(), n, 0)) << m;
        EXPECT_FALSE(m_store->IsExistMeta(m)) << m;
    }
    // The half-filled block is fetched again from scratch.
    EXPECT_FALSE(m_store->IsExistPiece(md, 0));
    // Stored again, the lost blocks read back.
    EXPECT_TRUE(ReadsBack(Put(b), b));
    EXPECT_TRUE(ReadsBack(Put(c), c));
    CMetaStorager::MetaIndex_ rowA = Row(ma);
    Close();
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(ReadsBack(mb, b));
    EXPECT_TRUE(ReadsBack(mc, c));
    Close();

    // Damage found by a read after a clean start: the block turns missing, so the
    // caller that fetches it again can store it again.
    bytes = osstest::ReadFileBytes(strBucket);
    std::fill(bytes.begin() + rowA.llOffset, bytes.begin() + rowA.llOffset + 40, 0);
    osstest::WriteFileBytes(strBucket, bytes);
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(m_store->IsExistMeta(ma));
    std::vector<char> buf(200000);
    int n = 200000;
    EXPECT_FALSE(m_store->Get(ma, buf.data(), n, 0));
    EXPECT_FALSE(m_store->IsExistMeta(ma));
    EXPECT_TRUE(ReadsBack(Put(a), a));
}

TEST_F(StoreTest, BlockStillMarkedAsBeingWrittenIsNotServed) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(9000, 21);
    std::string ma = Put(a);
    // Head and data written, then the process died before the index row.
    auto d = RandomBytes(8000, 22);
    Meta_ meta;
    meta.head.md5.FromHex(Md5(d));
    meta.head.falg = MetaFalg(STATUS_WRITING);
    meta.head.nSize = 8000;
    meta.pBuff = d.data();
    ASSERT_EQ(POSS_OK, m_store->AllocMeta(meta, false));
    std::string strBucket = PutBucketPath();
    Close();
    EXPECT_EQ(STATUS_WRITING, osstest::ReadFileBytes(strBucket)[meta.head.llOffset + 18]);

    // And a block whose row was committed but whose flag rewrite never happened.
    auto bytes = osstest::ReadFileBytes(strBucket);
    bytes[4096 + 18] = STATUS_WRITING;
    osstest::WriteFileBytes(strBucket, bytes);

    ASSERT_EQ(POSS_OK, Open());
    EXPECT_FALSE(m_store->IsExistMeta(Md5(d)));
    std::vector<char> buf(8000);
    int n = 8000;
    EXPECT_FALSE(m_store->Get(Md5(d), buf.data(), n, 0));
    EXPECT_TRUE(ReadsBack(ma, a));
    auto e = RandomBytes(100, 23);
    EXPECT_TRUE(ReadsBack(Put(e), e));
}

TEST_F(StoreTest, ZeroByteBucketIsSkippedAndTheOthersOpen) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(12345, 31);
    std::string ma = Put(a);
    Close();
    // A crash while creating bucket 1 left it empty; the block lives in 2.bkt.
    boost::filesystem::rename(Data() + "/1.bkt", Data() + "/2.bkt");
    osstest::WriteFileBytes(Data() + "/1.bkt", {});

    LogCapture logs;
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_TRUE(logs.Has("1.bkt get head error!"));
    EXPECT_TRUE(ReadsBack(ma, a));
    EXPECT_EQ("2.bkt", boost::filesystem::path(PutBucketPath()).filename().string());

    // A new bucket does not take the name of the skipped file.
    m_store->SetBucketSizeLimit(1);
    auto b = RandomBytes(100, 32);
    std::string mb = Put(b);
    EXPECT_EQ("3.bkt", boost::filesystem::path(PutBucketPath()).filename().string());
    EXPECT_EQ(0, pbase::GetFileSizeByPath(Data() + "/1.bkt"));
    EXPECT_TRUE(ReadsBack(mb, b));
    EXPECT_TRUE(ReadsBack(ma, a));
}

// Rows of a bucket that start-up skips (a zeroed head, a file cut to nothing) name bytes nobody
// can read: the blocks read as missing, so they are fetched again, and a read drops their rows.
TEST_F(StoreTest, RowsOfASkippedBucketReadAsMissing) {
    for (bool bCut : {false, true}) {
        SCOPED_TRACE(bCut ? "cut to 0 bytes" : "zeroed head");
        Close();
        m_strCase = bCut ? "cut-" : "zeroed-";
        ASSERT_EQ(POSS_OK, Open());
        auto a = RandomBytes(7000, 33);
        std::string ma = Put(a);
        std::string strFirst = PutBucketPath();
        m_store->SetBucketSizeLimit(1);
        auto b = RandomBytes(8000, 34);
        std::string mb = Put(b);
        ASSERT_NE(strFirst, PutBucketPath());
        Close();
        auto bytes = osstest::ReadFileBytes(strFirst);
        if (bCut) {
            bytes.clear();
        } else {
            std::fill(bytes.begin(), bytes.begin() + BUCKET_HEAD_SIZE, 0);
        }
        osstest::WriteFileBytes(strFirst, bytes);

        {
            LogCapture logs;
            EXPECT_EQ(POSS_BKT_LACK, Open());
            EXPECT_TRUE(logs.Has("Bucket file lack "));
        }
        EXPECT_FALSE(m_store->IsExistMeta(ma));
        EXPECT_FALSE(m_store->IsExistPiece(ma, 0));
        std::list<std::string> listLack;
        m_store->FindLackMetas({ma, mb}, listLack);
        EXPECT_EQ(std::list<std::string>{ma}, listLack);
        std::vector<char> buf(a.size());
        int n = static_cast<int>(a.size());
        EXPECT_FALSE(m_store->Get(ma, buf.data(), n, 0));
        CMetaStorager::MetaIndex_ row;
        EXPECT_FALSE(m_store->GetMetaIndex().GetIndex(pbase::CMd5Blob(ma), row));
        EXPECT_TRUE(ReadsBack(mb, b));
        // Stored again, the block reads back.
        Put(a);
        EXPECT_TRUE(ReadsBack(ma, a));
    }
}

// A damaged MetaIndex.db is moved aside and started anew, and it or a missing one is built again
// from the buckets; when it cannot be moved aside the caller is told.
TEST_F(StoreTest, DamagedOrMissingIndexIsBuiltAgainFromTheBuckets) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(70000, 35);
    std::string ma = Put(a);
    m_store->SetBucketSizeLimit(1);
    auto b = RandomBytes(3 * 1024 * 1024, 36);
    std::string mb = Put(b);
    Close();
    const std::string strIndex = Db() + "/MetaIndex.db";
    auto dropIndex = [&]() {
        for (const char* suffix : {"", "-wal", "-shm"}) boost::filesystem::remove(strIndex + suffix);
    };

    // Not a database.
    dropIndex();
    osstest::WriteFileBytes(strIndex, std::vector<uint8_t>(8192, 'Z'));
    {
        LogCapture logs;
        ASSERT_EQ(POSS_OK, Open());
        EXPECT_TRUE(logs.Has("MetaIndex.db is damaged, it is moved aside and started anew"));
    }
    EXPECT_EQ(std::vector<uint8_t>(8192, 'Z'), osstest::ReadFileBytes(strIndex + ".damaged"));
    EXPECT_TRUE(m_store->IsExistMeta(ma));
    EXPECT_TRUE(ReadsBack(ma, a));
    EXPECT_TRUE(ReadsBack(mb, b));
    auto c = RandomBytes(5000, 37);
    std::string mc = Put(c);
    Close();

    // Missing, while the buckets hold blocks.
    dropIndex();
    ASSERT_EQ(POSS_OK, Open());
    for (auto& [md5, v] : {std::make_pair(ma, a), std::make_pair(mb, b), std::make_pair(mc, c)}) {
        EXPECT_TRUE(m_store->IsExistMeta(md5));
        EXPECT_TRUE(ReadsBack(md5, v));
    }
    Close();

    // Damaged, and it cannot be moved aside: the store reports it.
    dropIndex();
    boost::filesystem::remove(strIndex + ".damaged");
    osstest::WriteFileBytes(strIndex, std::vector<uint8_t>(8192, 'Z'));
    boost::filesystem::create_directories(strIndex + ".damaged/occupied");
    EXPECT_EQ(POSS_SYSTEM_ERROR, Open());
}

// Bytes changed inside a block on the disk are never served: a whole-block read checks the MD5
// and drops the row, so the block is fetched again.
TEST_F(StoreTest, FlippedByteInABlockFailsTheWholeReadAndDropsTheRow) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(300000, 38);
    std::string ma = Put(a);
    auto row = Row(ma);
    {
        auto bytes = osstest::ReadFileBytes(PutBucketPath());
        bytes[row.llOffset + META_HEAD_SIZE + 123456] ^= 0x01;
        osstest::WriteFileBytes(PutBucketPath(), bytes);
    }
    // A part of the block cannot be checked on its own.
    EXPECT_TRUE(ReadsBack(ma, a, 0, 1000));
    {
        LogCapture logs;
        std::vector<char> buf(META_DEFAULT_SIZE);
        int n = static_cast<int>(META_DEFAULT_SIZE);
        EXPECT_FALSE(m_store->Get(ma, buf.data(), n, 0));
        EXPECT_TRUE(logs.Has(ma + " is damaged in its bucket, its index row is dropped"));
    }
    EXPECT_FALSE(m_store->IsExistMeta(ma));
    Put(a);
    EXPECT_TRUE(ReadsBack(ma, a));
}

// A piece's bit and the row's time land in one statement: no commit can hold one without the
// other.
TEST_F(StoreTest, PiecePutCommitsItsBitAndTimeTogether) {
    ASSERT_EQ(POSS_OK, Open());
    const int P = static_cast<int>(PIECE_DEFAULT_SIZE);
    auto v = RandomBytes(2 * P, 39);
    std::string md5 = Md5(v);
    ASSERT_EQ(POSS_OK, m_store->PutPiece(md5, 0, v.data(), P, 2 * P));
    sqlite3* pDb = m_store->GetMetaIndex().GetDb();
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(pDb, "update MetaIndex set CTime = 1", nullptr, nullptr, nullptr));
    int nCommits = 0;
    sqlite3_commit_hook(
        pDb, [](void* p) { return ++*static_cast<int*>(p), 0; }, &nCommits);
    ASSERT_EQ(POSS_OK, m_store->PutPiece(md5, 1, v.data() + P, P, 2 * P));
    sqlite3_commit_hook(pDb, nullptr, nullptr);
    EXPECT_EQ(1, nCommits);
    std::list<CMetaStorager::MetaIndex_> listRecent;
    ASSERT_TRUE(m_store->GetMetaIndex().ListSince(2, listRecent));
    ASSERT_EQ(1u, listRecent.size());
    EXPECT_EQ(3, listRecent.front().llMask);
    EXPECT_EQ(STATUS_COMPLETE, listRecent.front().falg.GetStatus());
}

TEST_F(StoreTest, LeftoverTemporaryAndDeletedBucketsAndDuplicateIdsAtStartUp) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(5000, 41);
    std::string ma = Put(a);
    Close();
    osstest::WriteFileBytes(Data() + "/3.bkt.bkt-tmp", {1, 2, 3});
    osstest::WriteFileBytes(Data() + "/4.bkt-del", {4, 5});
    boost::filesystem::copy_file(Data() + "/1.bkt", Data() + "/5.bkt");  // same bucket id

    ASSERT_EQ(POSS_OK, Open());
    EXPECT_EQ((std::vector<std::string>{"1.bkt", "5.bkt"}), osstest::ListNames(Data()));
    EXPECT_EQ(1u, m_store->ListBuckets().size());
    EXPECT_EQ("1.bkt", boost::filesystem::path(PutBucketPath()).filename().string());
    EXPECT_TRUE(ReadsBack(ma, a));
}

TEST_F(StoreTest, NewBucketNamesAndTheIndexNamingAMissingBucket) {
    ASSERT_EQ(POSS_OK, Open());
    BucketId id2, id3, idTmp;
    ASSERT_TRUE(m_store->CreateBucketFile(Data(), id2, false));  // 2.bkt
    ASSERT_TRUE(m_store->CreateBucketFile(Data(), id3, false));  // 3.bkt
    m_store->SetReserveSpace(0);
    m_store->DeleteBucketFile(id2);
    EXPECT_EQ("2.bkt", m_store->GetNewBucketName());
    ASSERT_TRUE(m_store->CreateBucketFile(Data(), idTmp, true));
    BucketInfo info;
    ASSERT_TRUE(m_store->FindBucket(idTmp, info));
    EXPECT_EQ("2.bkt.bkt-tmp", boost::filesystem::path(info.strAllPath).filename().string());
    EXPECT_EQ("4.bkt", m_store->GetNewBucketName());

    auto a = RandomBytes(100, 51);
    Put(a);
    std::string strBucket = PutBucketPath();
    Close();
    boost::filesystem::remove(strBucket);
    LogCapture logs;
    EXPECT_EQ(POSS_BKT_LACK, Open());
    EXPECT_TRUE(logs.Has("Bucket file lack "));
}

// ---- faults of the write path ----

TEST_F(StoreTest, ShortWriteFailsThePutAndLeavesNoRow) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(1 << 20, 61);
    std::string ma = Put(a);
    int64_t llBucket = pbase::GetFileSizeByPath(PutBucketPath());

    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit lim = saved;
    lim.rlim_cur = static_cast<rlim_t>(llBucket + 65536);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    auto b = RandomBytes(1 << 20, 62);
    std::string strRet = m_store->PutMeta(Md5(b), b.data(), static_cast<int>(b.size()));
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));

    EXPECT_NE(POSS_OK, strRet);
    EXPECT_FALSE(m_store->IsExistMeta(Md5(b)));
    CMetaStorager::MetaIndex_ row;
    EXPECT_FALSE(m_store->GetMetaIndex().GetIndex(pbase::CMd5Blob(Md5(b)), row));
    EXPECT_TRUE(ReadsBack(ma, a));
    // The torn block is cut off again: the next block takes its place.
    int64_t llTornAt = CMetaStorager::AlignCluster(llBucket);
    EXPECT_LE(pbase::GetFileSizeByPath(PutBucketPath()), llTornAt);
    auto c = RandomBytes(1000, 63);
    std::string mc = Put(c);
    EXPECT_TRUE(ReadsBack(mc, c));
    EXPECT_EQ(llTornAt, Row(mc).llOffset);
    Close();
    ASSERT_EQ(POSS_OK, Open());
    EXPECT_FALSE(m_store->IsExistMeta(Md5(b)));
    EXPECT_TRUE(ReadsBack(ma, a));
}

TEST_F(StoreTest, FailedIndexInsertFailsThePut) {
    ASSERT_EQ(POSS_OK, Open());
    auto a = RandomBytes(4000, 71);
    std::string ma = Put(a);

    // While the store is closed, the index gets a trigger that refuses rows of 4000 bytes.
    Close();
    {
        sqlite3* pOther = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((Db() + "/MetaIndex.db").c_str(), &pOther));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(pOther,
                                          "create trigger Refuse before insert on MetaIndex when new.Size = 4000 "
                                          "begin select raise(ABORT, 'refused'); end;",
                                          nullptr, nullptr, nullptr));
        sqlite3_close(pOther);
    }
    ASSERT_EQ(POSS_OK, Open());
    auto c = RandomBytes(4001, 73);
    const std::string mc = Put(c);
    // The index is the store's alone while it is open: no other connection writes beside it.
    {
        sqlite3* pOther = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((Db() + "/MetaIndex.db").c_str(), &pOther));
        sqlite3_busy_timeout(pOther, 0);
        EXPECT_NE(SQLITE_OK, sqlite3_exec(pOther, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
        sqlite3_close(pOther);
    }
    auto b = RandomBytes(4000, 72);
    std::string strRet = m_store->PutMeta(Md5(b), b.data(), 4000);
    EXPECT_EQ(POSS_SYSTEM_ERROR, strRet);
    EXPECT_FALSE(m_store->IsExistMeta(Md5(b)));
    std::vector<char> buf(4000);
    int n = 4000;
    EXPECT_FALSE(m_store->Get(Md5(b), buf.data(), n, 0));
    EXPECT_TRUE(ReadsBack(ma, a));
    EXPECT_TRUE(ReadsBack(mc, c));
}

// Below the reserve every put is refused (a read of the drive puts each block it fetches), and the
// log says so once each time the store runs out of room and once each time it has room again.
TEST_F(StoreTest, SpaceReserveRefusesPutsAsAnError) {
    {
        CMetaStorager store;
        EXPECT_EQ(1024LL * 1024 * 1024, store.GetReserveSpace());
    }
    LogCapture logs;
    const std::string kNoRoom = "No other free space partition";
    const std::string kRoomAgain = "Free space partition found again";
    EXPECT_EQ(POSS_NO_ENOUGH_SPACE, Open(std::numeric_limits<int64_t>::max() / 2));
    EXPECT_TRUE(logs.Has("Need at least one storage path with enough space"));
    auto a = RandomBytes(3000, 81);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(POSS_NO_ENOUGH_SPACE, m_store->PutMeta(Md5(a), a.data(), 3000));
        EXPECT_EQ(POSS_NO_ENOUGH_SPACE, m_store->PutPiece(Md5(a), 0, a.data(), 3000, 3000));
    }
    EXPECT_EQ(logs.CountAt(kNoRoom, google::GLOG_ERROR), 1);
    EXPECT_FALSE(m_store->IsExistMeta(Md5(a)));

    // Once the volume has room again, puts go through without a restart.
    m_store->SetReserveSpace(0);
    EXPECT_TRUE(ReadsBack(Put(a), a));
    EXPECT_TRUE(ReadsBack(Put(RandomBytes(3000, 83)), RandomBytes(3000, 83)));
    EXPECT_EQ(logs.Count(kRoomAgain), 1);
    int64_t llSize = pbase::GetFileSizeByPath(PutBucketPath());
    m_store->SetReserveSpace(std::numeric_limits<int64_t>::max() / 2);
    auto b = RandomBytes(3000, 82);
    EXPECT_EQ(POSS_NO_ENOUGH_SPACE, m_store->PutMeta(Md5(b), b.data(), 3000));
    EXPECT_EQ(POSS_NO_ENOUGH_SPACE, m_store->PutPiece(Md5(b), 0, b.data(), 3000, 3000));
    EXPECT_EQ(llSize, pbase::GetFileSizeByPath(PutBucketPath()));
    EXPECT_EQ(logs.CountAt(kNoRoom, google::GLOG_ERROR), 2);
    EXPECT_EQ(logs.Count(kRoomAgain), 1);
}

TEST_F(StoreTest, FullBucketsRollOverToNewOnes) {
    ASSERT_EQ(POSS_OK, Open());
    m_store->SetBucketSizeLimit(3 * 4096);
    std::vector<std::pair<std::string, std::vector<char>>> blocks;
    for (uint32_t i = 0; i < 6; ++i) {
        auto v = RandomBytes(5000, 90 + i);
        blocks.emplace_back(Put(v), v);
    }
    EXPECT_GE(m_store->ListBuckets().size(), 3u);
    Close();
    ASSERT_EQ(POSS_OK, Open());
    for (auto& [md5, v] : blocks) EXPECT_TRUE(ReadsBack(md5, v));
}

TEST_F(StoreTest, ConcurrentPutsAndGetsWhileBucketsChange) {
    ASSERT_EQ(POSS_OK, Open());
    m_store->SetBucketSizeLimit(256 * 1024);
    const int kThreads = 4, kPerThread = 25;
    std::vector<std::vector<std::pair<std::string, std::vector<char>>>> puts(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto v = RandomBytes(20000 + 977 * i, 1000 + t * 100 + i);
                std::string md5 = Md5(v);
                if (m_store->PutMeta(md5, v.data(), static_cast<int>(v.size())) != POSS_OK) ++failures;
                puts[t].emplace_back(md5, v);
                // Read back one of this thread's earlier blocks.
                auto& [m, w] = puts[t][static_cast<size_t>(i) / 2];
                std::vector<char> buf(w.size());
                int n = static_cast<int>(w.size());
                if (!m_store->Get(m, buf.data(), n, 0) || buf != w) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    for (auto& list : puts)
        for (auto& [md5, v] : list) EXPECT_TRUE(ReadsBack(md5, v));
}

// A buffer whose last page the kernel cannot read until Release: a write from it stops inside
// the system call, holding whatever the writer holds, for as long as the test wants.
class StalledBuffer {
public:
    explicit StalledBuffer(const std::vector<char>& bytes) : m_bytes(bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_size = (bytes.size() + page - 1) / page * page;
        m_uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (m_uffd < 0) return;
        uffdio_api api{};
        api.api = UFFD_API;
        void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ioctl(m_uffd, UFFDIO_API, &api) != 0 || p == MAP_FAILED) return;
        m_p = static_cast<char*>(p);
        uffdio_register reg{};
        reg.range.start = reinterpret_cast<uintptr_t>(m_p);
        reg.range.len = m_size;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(m_uffd, UFFDIO_REGISTER, &reg) != 0) return;
        // Every page but the last is there from the start.
        m_last = m_size - page;
        if (m_last > 0 && !Fill(0, m_last)) return;
        m_ok = true;
        m_thread = std::thread([this] { Serve(); });
    }
    ~StalledBuffer() {
        Release();
        if (m_thread.joinable()) m_thread.join();
        if (m_p) munmap(m_p, m_size);
        if (m_uffd >= 0) close(m_uffd);
    }
    bool Ok() const { return m_ok; }
    const char* Data() const { return m_p; }
    // Set once a reader has reached the last page and waits there.
    std::shared_future<void> Reached() const { return m_reached; }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
    }

private:
    bool Fill(size_t from, size_t len) {
        std::vector<char> src(len, 0);
        memcpy(src.data(), m_bytes.data() + from, std::min(len, m_bytes.size() - from));
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<uintptr_t>(m_p + from);
        copy.src = reinterpret_cast<uintptr_t>(src.data());
        copy.len = len;
        return ioctl(m_uffd, UFFDIO_COPY, &copy) == 0;
    }
    void Serve() {
        bool bFaulted = false;
        for (;;) {
            pollfd pfd{m_uffd, POLLIN, 0};
            poll(&pfd, 1, 10);
            uffd_msg msg{};
            if (read(m_uffd, &msg, sizeof(msg)) == static_cast<ssize_t>(sizeof(msg)) &&
                msg.event == UFFD_EVENT_PAGEFAULT && !bFaulted) {
                bFaulted = true;
                m_promise.set_value();
            }
            bool bReleased = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                bReleased = m_released;
            }
            if (bReleased) {
                Fill(m_last, m_size - m_last);
                if (!bFaulted) m_promise.set_value();
                return;
            }
        }
    }

    std::vector<char> m_bytes;
    size_t m_size = 0, m_last = 0;
    int m_uffd = -1;
    char* m_p = nullptr;
    bool m_ok = false;
    std::promise<void> m_promise;
    std::shared_future<void> m_reached = m_promise.get_future().share();
    std::mutex m_mutex;
    bool m_released = false;
    std::thread m_thread;
};

// Puts at the same time are written side by side into buckets of their own: one stopped inside its
// write holds up none of the others, no bucket being grown is deleted, and every bucket stays readable
// block by block, after a reopen and when the index is built again from the buckets.
TEST_F(StoreTest, PutsAtTheSameTimeGrowBucketsSideBySide) {
    ASSERT_EQ(POSS_OK, Open());
    auto slow = RandomBytes(3 << 20, 301);
    StalledBuffer stalled(slow);
    if (!stalled.Ok()) GTEST_SKIP() << "userfaultfd is not available: " << strerror(errno);
    const BucketId first = m_store->GetPutBucketId();
    auto slowPut = std::async(std::launch::async, [&] {
        return m_store->PutMeta(Md5(slow), stalled.Data(), static_cast<int>(slow.size()));
    });
    ASSERT_EQ(std::future_status::ready, stalled.Reached().wait_for(testwait::kPatience));

    // Meanwhile blocks, pieces and rooms of other threads go to the other lanes' buckets.
    std::vector<std::pair<std::string, std::vector<char>>> others;
    auto piece = RandomBytes(PIECE_DEFAULT_SIZE, 302);
    auto quick = std::async(std::launch::async, [&] {
        std::vector<std::future<std::pair<std::string, std::vector<char>>>> puts;
        for (uint32_t t = 0; t < 6; ++t) {
            puts.push_back(std::async(std::launch::async, [&, t] {
                auto v = RandomBytes(200000 + 4096 * t, 310 + t);
                EXPECT_EQ(POSS_OK, m_store->PutMeta(Md5(v), v.data(), static_cast<int>(v.size())));
                return std::make_pair(Md5(v), v);
            }));
        }
        for (auto& put : puts) others.push_back(put.get());
        EXPECT_EQ(POSS_OK, m_store->PutPiece(Md5(piece), 1, piece.data(), static_cast<int>(piece.size()),
                                             static_cast<int>(2 * PIECE_DEFAULT_SIZE)));
    });
    const bool bQuick = quick.wait_for(testwait::kPatience) == std::future_status::ready;
    std::set<BucketId> setUsed;
    if (bQuick) {
        for (auto& [md5, v] : others) {
            EXPECT_TRUE(ReadsBack(md5, v));
            setUsed.insert(Row(md5).bucketId);
        }
        EXPECT_EQ(0u, setUsed.count(first)) << "a block waited for the stopped put's bucket";
        for (const auto& id : setUsed) {
            // A bucket being grown is neither compacted nor deleted.
            m_store->DeleteBucketFile(id);
            EXPECT_TRUE(m_store->HasBucket(id));
        }
    }
    stalled.Release();
    ASSERT_EQ(POSS_OK, slowPut.get());
    quick.wait();
    ASSERT_TRUE(bQuick) << "the other puts waited for the stopped one";
    EXPECT_EQ(first, Row(Md5(slow)).bucketId);
    EXPECT_LE(m_store->ListBuckets().size(), PUT_LANES);

    others.emplace_back(Md5(slow), slow);
    auto check = [&] {
        for (auto& [md5, v] : others) EXPECT_TRUE(ReadsBack(md5, v));
        EXPECT_TRUE(m_store->IsExistPiece(Md5(piece), 1));
    };
    check();
    Close();
    ASSERT_EQ(POSS_OK, Open());
    check();
    Close();
    boost::filesystem::remove(CMetaStorager::CMetaIndex::FilePath(Db()));
    ASSERT_EQ(POSS_OK, Open());
    for (auto& [md5, v] : others) EXPECT_TRUE(ReadsBack(md5, v));
}

// A kill during puts at the same time: every block reported stored reads back after the next
// start, the others are whole or missing.
TEST_F(StoreTest, BlocksReportedStoredByPutsAtTheSameTimeSurviveAKill) {
    ASSERT_EQ(POSS_OK, Open());
    Close();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const uint32_t kThreads = 6, kPerThread = 40;
    auto bytesOf = [](uint32_t t, uint32_t i) { return RandomBytes(100000 + 8192 * (i % 7), 5000 + t * 100 + i); };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        CMetaStorager* pStore = new CMetaStorager();
        pStore->SetReserveSpace(0);
        if (pStore->Init({Data()}, Db(), false) != POSS_OK) _exit(2);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0;; i = (i + 1) % kPerThread) {
                    auto v = bytesOf(t, i);
                    if (pStore->PutMeta(Md5(v), v.data(), static_cast<int>(v.size())) != POSS_OK) _exit(3);
                    uint32_t n[2] = {t, i};
                    if (write(fds[1], n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) _exit(4);
                }
            });
        }
        for (auto& th : threads) th.join();
        _exit(0);
    }
    close(fds[1]);
    // The kill comes once many puts are reported, while the threads go on putting.
    std::set<std::pair<uint32_t, uint32_t>> reported;
    uint32_t nReports = 0;
    while (nReports < kThreads * kPerThread) {
        uint32_t n[2];
        if (read(fds[0], n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) break;
        reported.emplace(n[0], n[1]);
        ++nReports;
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Reports written before the kill are still in the pipe.
    uint32_t n[2];
    while (read(fds[0], n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) reported.emplace(n[0], n[1]);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill: " << status;
    ASSERT_EQ(kThreads * kPerThread, nReports);

    ASSERT_EQ(POSS_OK, Open());
    EXPECT_GT(m_store->ListBuckets().size(), 0u);
    for (uint32_t t = 0; t < kThreads; ++t) {
        for (uint32_t i = 0; i < kPerThread; ++i) {
            auto v = bytesOf(t, i);
            if (reported.count({t, i})) {
                EXPECT_TRUE(ReadsBack(Md5(v), v)) << t << "/" << i;
            } else {
                std::vector<char> buf(v.size());
                int nSize = static_cast<int>(v.size());
                if (m_store->Get(Md5(v), buf.data(), nSize, 0)) EXPECT_EQ(v, buf) << t << "/" << i;
            }
        }
    }
}

}  // namespace
