// Maintenance of the block store: freeing, compaction and the rebuilds from bucket
// files keep every live block readable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "oss_test_util.h"
#include "poss/oss/DataCenter.h"

using namespace SFileSystem;
using osstest::Md5;
using osstest::RandomBytes;

namespace {

typedef std::vector<std::pair<std::string, std::vector<char>>> Blocks;

::testing::AssertionResult ReadsBack(CMetaStorager* pStore, const std::string& md5, const std::vector<char>& v) {
    std::vector<char> buf(v.size());
    int n = static_cast<int>(v.size());
    if (!pStore->Get(md5, buf.data(), n, 0)) return ::testing::AssertionFailure() << md5 << " Get false";
    if (n != static_cast<int>(v.size()) || buf != v) return ::testing::AssertionFailure() << md5 << " differs";
    return ::testing::AssertionSuccess();
}

bool Absent(CMetaStorager* pStore, const std::string& md5) {
    std::vector<char> buf(16);
    int n = 16;
    return !pStore->Get(md5, buf.data(), n, 0) && !pStore->IsExistMeta(md5);
}

void MakeOld(const std::string& path) { boost::filesystem::last_write_time(path, std::time(nullptr) - 1000); }

std::string FileName(const std::string& path) { return boost::filesystem::path(path).filename().string(); }

class MaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directories(Db());
        boost::filesystem::create_directories(Data());
        SCDataCenter::instance()->Init(Db(), {Data()});
        m_pStore = SCMetaStorager::instance();
        m_pStore->SetReserveSpace(0);
    }
    void TearDown() override { SCDataCenter::release(); }

    std::string Data() const { return m_dir.PathOf("data"); }
    std::string Db() const { return m_dir.PathOf("db"); }

    std::string Put(const std::vector<char>& v) {
        std::string md5 = Md5(v);
        EXPECT_EQ(POSS_OK, m_pStore->PutMeta(md5, v.data(), static_cast<int>(v.size())));
        return md5;
    }
    std::string BucketOf(const std::string& md5) {
        CMetaStorager::MetaIndex_ row;
        EXPECT_TRUE(m_pStore->GetMetaIndex().GetIndex(pbase::CMd5Blob(md5), row));
        BucketInfo info;
        EXPECT_TRUE(m_pStore->FindBucket(row.bucketId, info));
        return info.strAllPath;
    }
    // Puts the blocks into the current put bucket and moves new puts to a fresh one.
    std::string FillAndLeaveBucket(Blocks& blocks, uint32_t seed, int count, size_t size) {
        for (int i = 0; i < count; ++i) {
            auto v = RandomBytes(size, seed + static_cast<uint32_t>(i));
            blocks.emplace_back(Put(v), v);
        }
        std::string strPath = BucketOf(blocks.back().first);
        m_pStore->SetBucketSizeLimit(pbase::GetFileSizeByPath(strPath));
        auto v = RandomBytes(100, seed + 1000);
        blocks.emplace_back(Put(v), v);
        m_pStore->SetBucketSizeLimit(DEFAULT_BUCKET_SIZE_LIMIT);
        EXPECT_NE(strPath, BucketOf(blocks.back().first));
        return strPath;
    }

    TempDir m_dir{"oss-test"};
    CMetaStorager* m_pStore = nullptr;
};

TEST_F(MaintTest, ReorderCompactsABucketAndKeepsItsLiveBlocksReadable) {
    Blocks blocks;
    std::string strOld = FillAndLeaveBucket(blocks, 10, 4, 100000);
    EXPECT_EQ("1.bkt", FileName(strOld));
    m_pStore->FreeMetas({blocks[1].first});
    MakeOld(strOld);

    int nLast = -1;
    int64_t llFreed = 0;
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([&](int n) { nLast = n; }, 5, llFreed));
    EXPECT_EQ(100, nLast);
    EXPECT_GT(llFreed, 100000);
    EXPECT_FALSE(boost::filesystem::exists(strOld));
    EXPECT_EQ((std::vector<std::string>{"2.bkt", "3.bkt"}), osstest::ListNames(Data()));
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i == 1) {
            EXPECT_TRUE(Absent(m_pStore, blocks[i].first));
            continue;
        }
        EXPECT_TRUE(ReadsBack(m_pStore, blocks[i].first, blocks[i].second)) << i;
    }
    EXPECT_EQ("3.bkt", FileName(BucketOf(blocks[0].first)));

    // Nothing qualifies now: the new bucket is too young, the put bucket never counts.
    LogCapture logs;
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 0, llFreed));
    EXPECT_EQ(0, llFreed);
    EXPECT_TRUE(logs.Has("Not exist reorder buckets!"));

    // A bucket whose blocks are all free goes without a copy.
    std::string strCompacted = BucketOf(blocks[0].first);
    m_pStore->FreeMetas({blocks[0].first, blocks[2].first, blocks[3].first});
    MakeOld(strCompacted);
    int64_t llSize = pbase::GetFileSizeByPath(strCompacted);
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
    EXPECT_EQ(llSize, llFreed);
    EXPECT_EQ((std::vector<std::string>{"2.bkt"}), osstest::ListNames(Data()));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[4].first, blocks[4].second));

    // The put bucket is never deleted.
    BucketId putId = m_pStore->GetPutBucketId();
    m_pStore->DeleteBucketFile(putId);
    EXPECT_TRUE(logs.Has("to be deleted equal put bucket file id, jump...."));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[4].first, blocks[4].second));
}

TEST_F(MaintTest, ReadsDuringACompactionNeverFailNorServeWrongBytes) {
    Blocks blocks;
    std::string strOld = FillAndLeaveBucket(blocks, 500, 40, 30000);
    std::list<std::string> listFree;
    for (size_t i = 0; i < 40; i += 4) listFree.push_back(blocks[i].first);
    m_pStore->FreeMetas(listFree);
    MakeOld(strOld);

    std::atomic<bool> bDone{false};
    std::atomic<int> nFailures{0}, nReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::vector<char> buf(30000);
            size_t i = static_cast<size_t>(t);
            // Reads go on while the compaction runs, and a little beyond.
            while (!bDone.load() || nReads.load() < 600) {
                i = (i + 7) % 40;
                if (i % 4 == 0) continue;  // freed
                int n = 30000;
                if (!m_pStore->Get(blocks[i].first, buf.data(), n, 0) || n != 30000 ||
                    memcmp(buf.data(), blocks[i].second.data(), 30000) != 0) {
                    ++nFailures;
                }
                ++nReads;
            }
        });
    }
    int64_t llFreed = 0;
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
    bDone = true;
    for (auto& th : readers) th.join();
    EXPECT_FALSE(boost::filesystem::exists(strOld));
    EXPECT_EQ(0, nFailures.load());
    for (size_t i = 0; i < 40; ++i) {
        if (i % 4 == 0)
            EXPECT_TRUE(Absent(m_pStore, blocks[i].first)) << i;
        else
            EXPECT_TRUE(ReadsBack(m_pStore, blocks[i].first, blocks[i].second)) << i;
    }
}

// Runs an action, once, on the thread that logs a line holding the text.
class OnLogLine : public google::LogSink {
public:
    OnLogLine(const std::string& text, std::function<void()> fn) : m_text(text), m_fn(std::move(fn)) {
        google::AddLogSink(this);
    }
    ~OnLogLine() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t message_len) override {
        if (m_done || std::string(message, message_len).find(m_text) == std::string::npos) return;
        m_done = true;
        m_fn();
    }

private:
    std::string m_text;
    std::function<void()> m_fn;
    bool m_done = false;
};

TEST_F(MaintTest, BlocksPutWhileACompactionCopiesNeverGoIntoTheBucketBeingCopied) {
    Blocks blocks;
    std::string strOld = FillAndLeaveBucket(blocks, 600, 4, 30000);
    m_pStore->FreeMetas({blocks[0].first});
    // The put bucket grows larger than the old one.
    auto big = RandomBytes(300000, 610);
    std::string mBig = Put(big);
    std::string strPut = BucketOf(mBig);
    ASSERT_NE(strOld, strPut);
    // One block of the old bucket cannot be read: the copy logs it half-way.
    CMetaStorager::MetaIndex_ row;
    ASSERT_TRUE(m_pStore->GetMetaIndex().GetIndex(pbase::CMd5Blob(blocks[2].first), row));
    {
        std::fstream f(strOld, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(row.llOffset);
        f.write("XX", 2);
    }
    MakeOld(strOld);

    // Half-way through the copy the put bucket fills up and a block is put: only the
    // old bucket would still take it by size, but it is about to go.
    auto late = RandomBytes(5000, 620);
    std::string mLate = Md5(late);
    std::string strRet;
    int minlevel = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_ERROR;  // the put logs nothing from inside the log sink
    {
        OnLogLine trigger("read meta head invalid!", [&] {
            m_pStore->SetBucketSizeLimit(pbase::GetFileSizeByPath(strPut));
            strRet = m_pStore->PutMeta(mLate, late.data(), static_cast<int>(late.size()));
        });
        int64_t llFreed = 0;
        EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
    }
    FLAGS_minloglevel = minlevel;
    m_pStore->SetBucketSizeLimit(DEFAULT_BUCKET_SIZE_LIMIT);
    EXPECT_EQ(POSS_OK, strRet);
    EXPECT_FALSE(boost::filesystem::exists(strOld));
    EXPECT_TRUE(ReadsBack(m_pStore, mLate, late));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[1].first, blocks[1].second));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[3].first, blocks[3].second));
    EXPECT_TRUE(ReadsBack(m_pStore, mBig, big));
}

TEST_F(MaintTest, InterruptedCompactionLeavesTheOldBucketServing) {
    Blocks blocks;
    std::string strOld = FillAndLeaveBucket(blocks, 20, 3, 50000);
    // A compaction that died after its copy: the temporary bucket is a leftover.
    BucketId tmpId;
    ASSERT_TRUE(m_pStore->CreateBucketFile(Data(), tmpId, true));
    SCDataCenter::release();
    EXPECT_TRUE(boost::filesystem::exists(Data() + "/3.bkt.bkt-tmp"));

    SCDataCenter::instance()->Init(Db(), {Data()});
    m_pStore = SCMetaStorager::instance();
    EXPECT_FALSE(boost::filesystem::exists(Data() + "/3.bkt.bkt-tmp"));
    for (auto& [md5, v] : blocks) EXPECT_TRUE(ReadsBack(m_pStore, md5, v));
}

TEST_F(MaintTest, FreeOldMetasFreesOnlyUnreferencedUntouchedBlocks) {
    auto a = RandomBytes(3000, 31), b = RandomBytes(3000, 32);
    std::string ma = Put(a), mb = Put(b);
    std::map<std::string, ObjectInfo> objects;
    BlockMap blk{{0, {ma, 3000}}};
    std::string name = pbase::MakeClusterId(blk);
    objects[name] = ObjectInfo(name, name, 3000, blk);
    SCObjectDb::instance()->InsertObjects(objects);

    auto status = [&](const std::string& md5) {
        CMetaStorager::MetaIndex_ row;
        m_pStore->GetMetaIndex().GetIndex(pbase::CMd5Blob(md5), row);
        return row.falg.GetStatus();
    };
    uint32_t nNow = static_cast<uint32_t>(std::time(nullptr));
    m_pStore->FreeOldMetas(nullptr, nNow - 1000);  // both touched later
    EXPECT_EQ(STATUS_COMPLETE, status(mb));
    m_pStore->FreeOldMetas([](int) {}, nNow + 10);
    EXPECT_EQ(STATUS_COMPLETE, status(ma));
    EXPECT_EQ(STATUS_FREE, status(mb));
    EXPECT_TRUE(Absent(m_pStore, mb));

    // Asking for a freed block whose bytes are intact brings it back.
    std::list<std::string> lack;
    std::string missing = Md5(RandomBytes(10, 33));
    {
        // Not while a compaction holds the reorder lock.
        std::lock_guard<std::mutex> lock(m_pStore->GetReorderMutex());
        std::thread([&] { m_pStore->FindLackMetas({mb}, lack); }).join();
    }
    EXPECT_EQ(std::list<std::string>{mb}, lack);
    lack.clear();
    m_pStore->FindLackMetas({mb, missing, ma}, lack);
    EXPECT_EQ(std::list<std::string>{missing}, lack);
    EXPECT_EQ(STATUS_COMPLETE, status(mb));
    EXPECT_TRUE(ReadsBack(m_pStore, mb, b));
    EXPECT_EQ(2u, m_pStore->GetMetaIndex().TouchPending());
}

// A block completed piece by piece keeps its piece mask; every reader asks with a buffer bound
// (10 or 20 MiB), not the block's size. Such a block is whole for all of them, compaction carries
// it over, and a bucket still holding a block it could not carry over is kept.
TEST_F(MaintTest, BlocksBuiltFromPiecesAreWholeForEveryReaderAndSurviveCompaction) {
    const int P = static_cast<int>(PIECE_DEFAULT_SIZE);
    auto putPieces = [&](const std::vector<char>& v, std::initializer_list<unsigned> pieces) {
        std::string md5 = Md5(v);
        for (unsigned i : pieces) {
            int nOff = static_cast<int>(i) * P;
            int nLen = std::min(P, static_cast<int>(v.size()) - nOff);
            EXPECT_EQ(POSS_OK, m_pStore->PutPiece(md5, i, v.data() + nOff, nLen, static_cast<int>(v.size())));
        }
        return md5;
    };
    auto readWithBound = [&](const std::string& md5, uint32_t nBound, const std::vector<char>& v) {
        std::vector<char> buf(nBound);
        int n = static_cast<int>(nBound);
        return m_pStore->Get(md5, buf.data(), n, 0) && n == static_cast<int>(v.size()) &&
               std::equal(v.begin(), v.end(), buf.begin());
    };

    // Bucket 1: a block built from its two pieces, a block still missing a piece, a block to free.
    Blocks blocks;
    auto whole = RandomBytes(P + 1000, 90);
    std::string mWhole = putPieces(whole, {1, 0});
    auto partial = RandomBytes(P + 2000, 91);
    std::string mPartial = putPieces(partial, {0});
    std::string strOld = FillAndLeaveBucket(blocks, 92, 1, 300000);
    ASSERT_EQ(strOld, BucketOf(mWhole));
    EXPECT_TRUE(m_pStore->IsExistMeta(mWhole));
    EXPECT_TRUE(readWithBound(mWhole, META_DEFAULT_SIZE, whole));
    EXPECT_TRUE(readWithBound(mWhole, META_HEAD_SIZE_BOUND, whole));

    // The object reader and the tuple check read blocks with the 10 MiB buffer.
    ObjectInfo object("obj-pieces", "hash", static_cast<int64_t>(whole.size()),
                      BlockMap{{0, {mWhole, static_cast<int32_t>(whole.size())}}});
    SCObjectDb::instance()->InsertObjects(std::list<ObjectInfo>{object});
    auto reader = SCObjectDb::instance()->GetReadObjectObj(object.strObject, 0);
    char* pBlock = nullptr;
    EXPECT_EQ(static_cast<int32_t>(whole.size()), reader->ReadNextBlock(&pBlock));

    m_pStore->FreeMetas({blocks[0].first});
    MakeOld(strOld);
    int64_t llFreed = 0;
    {
        // The block still filled piece by piece cannot be copied: the bucket stays.
        LogCapture logs;
        EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
        EXPECT_TRUE(logs.Has(strOld + " kept: 1 of its blocks were not copied"));
    }
    EXPECT_TRUE(boost::filesystem::exists(strOld));
    EXPECT_NE(strOld, BucketOf(mWhole));
    EXPECT_TRUE(readWithBound(mWhole, META_DEFAULT_SIZE, whole));
    EXPECT_TRUE(m_pStore->IsExistPiece(mPartial, 0));
    EXPECT_FALSE(m_pStore->IsExistPiece(mPartial, 1));

    // Once its last piece is there the block is carried over and the old bucket goes.
    putPieces(partial, {1});
    EXPECT_TRUE(m_pStore->IsExistMeta(mPartial));
    MakeOld(strOld);
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
    EXPECT_FALSE(boost::filesystem::exists(strOld));
    EXPECT_TRUE(readWithBound(mPartial, META_DEFAULT_SIZE, partial));
    EXPECT_TRUE(readWithBound(mWhole, META_DEFAULT_SIZE, whole));
    EXPECT_TRUE(Absent(m_pStore, blocks[0].first));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[1].first, blocks[1].second));
}

TEST_F(MaintTest, IndexAndBucketsRebuiltFromBucketFiles) {
    Blocks blocks;
    FillAndLeaveBucket(blocks, 40, 3, 70000);
    auto big = RandomBytes(2000000, 45);
    blocks.emplace_back(Put(big), big);
    // A block that never reached the index, and one whose data got damaged.
    auto unindexed = RandomBytes(6000, 46);
    Meta_ meta;
    meta.head.md5.FromHex(Md5(unindexed));
    meta.head.falg = MetaFalg(STATUS_WRITING);
    meta.head.nSize = 6000;
    meta.pBuff = unindexed.data();
    ASSERT_EQ(POSS_OK, m_pStore->AllocMeta(meta, false));
    auto damaged = RandomBytes(9000, 47);
    std::string mDamaged = Put(damaged);
    CMetaStorager::MetaIndex_ row;
    ASSERT_TRUE(m_pStore->GetMetaIndex().GetIndex(pbase::CMd5Blob(mDamaged), row));
    std::string strDamagedBucket = BucketOf(mDamaged);
    auto after = RandomBytes(5000, 48);
    blocks.emplace_back(Put(after), after);
    SCDataCenter::release();

    auto bytes = osstest::ReadFileBytes(strDamagedBucket);
    bytes[row.llOffset + 40 + 4500] ^= 0xFF;
    // A torn head at the end of the file.
    bytes.resize((bytes.size() + 4095) / 4096 * 4096 + 25, 'M');
    osstest::WriteFileBytes(strDamagedBucket, bytes);

    TempDir other{"oss-test"};
    {
        LogCapture logs;
        CMetaStorager store;
        ASSERT_TRUE(store.BuildIndexFromBuckets(Data(), other.path().string()));
        for (auto& [md5, v] : blocks) EXPECT_TRUE(ReadsBack(&store, md5, v));
        EXPECT_TRUE(Absent(&store, mDamaged));
        EXPECT_TRUE(Absent(&store, Md5(unindexed)));
        EXPECT_TRUE(logs.Has("Meta index " + mDamaged + " Md5 check error"));
    }
    TempDir rebuilt{"oss-test"}, rebuiltDb{"oss-test"};
    {
        CMetaStorager store;
        ASSERT_TRUE(store.RebuildBuckets(Data(), rebuilt.path().string()));
    }
    EXPECT_EQ((std::vector<std::string>{"1.bkt", "2.bkt"}), osstest::ListNames(rebuilt.path().string()));
    {
        CMetaStorager store;
        ASSERT_TRUE(store.BuildIndexFromBuckets(rebuilt.path().string(), rebuiltDb.path().string()));
        for (auto& [md5, v] : blocks) EXPECT_TRUE(ReadsBack(&store, md5, v));
        EXPECT_TRUE(Absent(&store, mDamaged));
    }
    // The rebuilt buckets open as a store of their own.
    {
        CMetaStorager store;
        store.SetReserveSpace(0);
        EXPECT_EQ(POSS_OK, store.Init({rebuilt.path().string()}, rebuiltDb.path().string(), false));
        for (auto& [md5, v] : blocks) EXPECT_TRUE(ReadsBack(&store, md5, v));
    }
}

// A head allows blocks up to 20 MiB: compaction and the rebuilds keep one above the
// usual 10 MiB whole instead of cutting it to their buffer.
TEST_F(MaintTest, BlockAboveTheUsualSizeSurvivesCompactionAndRebuilds) {
    Blocks blocks;
    auto big = RandomBytes(META_DEFAULT_SIZE + 2 * 1024 * 1024, 70);
    blocks.emplace_back(Put(big), big);
    std::string strOld = FillAndLeaveBucket(blocks, 71, 1, 2 * 1024 * 1024);
    m_pStore->FreeMetas({blocks[1].first});
    MakeOld(strOld);
    int64_t llFreed = 0;
    EXPECT_EQ(POSS_OK, m_pStore->Reorder([](int) {}, 5, llFreed));
    EXPECT_FALSE(boost::filesystem::exists(strOld));
    EXPECT_TRUE(ReadsBack(m_pStore, blocks[0].first, big));
    SCDataCenter::release();

    TempDir db{"oss-test"}, rebuilt{"oss-test"}, rebuiltDb{"oss-test"};
    {
        CMetaStorager store;
        ASSERT_TRUE(store.BuildIndexFromBuckets(Data(), db.path().string()));
        EXPECT_TRUE(ReadsBack(&store, blocks[0].first, big));
    }
    {
        CMetaStorager store;
        ASSERT_TRUE(store.RebuildBuckets(Data(), rebuilt.path().string()));
    }
    {
        CMetaStorager store;
        ASSERT_TRUE(store.BuildIndexFromBuckets(rebuilt.path().string(), rebuiltDb.path().string()));
        EXPECT_TRUE(ReadsBack(&store, blocks[0].first, big));
    }
}

TEST_F(MaintTest, RebuildFindsBlocksPlacedInsideATornBlock) {
    auto a = RandomBytes(10000, 71);
    std::string ma = Put(a);
    std::string strBucket = BucketOf(ma);
    SCDataCenter::release();

    // A process died while writing a 3 MB block: its head made it, 100 bytes of data did.
    auto bytes = osstest::ReadFileBytes(strBucket);
    bytes.resize((bytes.size() + 4095) / 4096 * 4096, 0);
    MetaHead_ head;
    head.md5.FromHex(Md5(RandomBytes(3000000, 72)));
    head.falg = MetaFalg(STATUS_WRITING);
    head.llOffset = static_cast<int64_t>(bytes.size());
    head.nSize = 3000000;
    uint8_t buf[40];
    head.Serialize(buf);
    bytes.insert(bytes.end(), buf, buf + 40);
    bytes.resize(bytes.size() + 100, 'x');
    osstest::WriteFileBytes(strBucket, bytes);

    // The next run appends behind the file's end, inside what the torn head claims.
    SCDataCenter::instance()->Init(Db(), {Data()});
    m_pStore = SCMetaStorager::instance();
    m_pStore->SetReserveSpace(0);
    auto b = RandomBytes(20000, 73);
    std::string mb = Put(b);
    CMetaStorager::MetaIndex_ row;
    ASSERT_TRUE(m_pStore->GetMetaIndex().GetIndex(pbase::CMd5Blob(mb), row));
    EXPECT_LT(row.llOffset, head.llOffset + 3000000);
    SCDataCenter::release();

    TempDir other{"oss-test"};
    CMetaStorager store;
    ASSERT_TRUE(store.BuildIndexFromBuckets(Data(), other.path().string()));
    EXPECT_TRUE(ReadsBack(&store, ma, a));
    EXPECT_TRUE(ReadsBack(&store, mb, b));
}

TEST_F(MaintTest, BackupBucketsMustCoverTheIndex) {
    Blocks blocks;
    std::string strFirst = FillAndLeaveBucket(blocks, 50, 1, 1000);
    std::string strSecond = BucketOf(blocks.back().first);
    m_pStore->FlushIndex();
    TempDir backup{"oss-test"};
    boost::filesystem::copy_file(strFirst, backup.PathOf("1.bak"));
    int64_t llTotal = 0;
    EXPECT_FALSE(SCDataCenter::instance()->CheckBackupBuckets({backup.path().string()}, llTotal));
    boost::filesystem::copy_file(strSecond, backup.PathOf("2.bak"));
    llTotal = 0;
    EXPECT_TRUE(SCDataCenter::instance()->CheckBackupBuckets({backup.path().string()}, llTotal));
    EXPECT_EQ(pbase::GetFileSizeByPath(strFirst) + pbase::GetFileSizeByPath(strSecond), llTotal);
    // An index that cannot be read names no bucket, which proves no backup complete.
    const std::string strNoTable = backup.PathOf("other.db");
    sqlite3* pDb = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(strNoTable.c_str(), &pDb));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(pDb, "create table T(x)", nullptr, nullptr, nullptr));
    sqlite3_close(pDb);
    llTotal = 0;
    EXPECT_FALSE(m_pStore->CheckBackupBuckets(strNoTable, {backup.path().string()}, llTotal));
    osstest::WriteFileBytes(backup.PathOf("3.bak"), {1, 2, 3});
    EXPECT_FALSE(SCDataCenter::instance()->CheckBackupBuckets({backup.path().string()}, llTotal));
}

}  // namespace
