// Small files merged into shared blocks, with one worker on a clock the test moves: the size,
// count and age limits of a merged block, where the merged files' records point afterwards, and
// a merged block the object service refuses.
#include "UploadFixture.h"
#include "common/LogCapture.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"

namespace uploadtest {
namespace {

class MergeTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        StartUpload(1);
    }
    // Sizes of the blocks put, in order.
    static std::vector<int> PutSizes() {
        std::vector<int> out;
        for (const auto& r : Puts()) out.push_back(r["size"]);
        return out;
    }
    // Records per /BatchFileMeta request, in order.
    static std::vector<size_t> BatchSizes() {
        std::vector<size_t> out;
        for (const auto& b : Batches()) out.push_back(b.size());
        return out;
    }
    // Written now and taken by the worker (its merged block stays open while the clock stands).
    CPFileInfo WriteTaken(const std::string& strName, const std::string& strBytes) {
        CPFileInfo info = WriteFile(strName, strBytes);
        EXPECT_TRUE(WaitStatus(info.strID, 3)) << strName;
        return info;
    }
    // Written now and put into the worker's merged block (its age was judged on the clock as it is).
    CPFileInfo WriteMerged(const std::string& strName, const std::string& strBytes) {
        CPFileInfo info = WriteFile(strName, strBytes);
        EXPECT_TRUE(WaitFor([&] {
            return m_log.Has("Small file meta batch merge to wait upload list , Id = " + info.strID);
        })) << strName;
        return info;
    }
    // The bytes the local block store gives for the record, as the drive reads them.
    static std::string LocalBytes(const CPFileInfo& info) {
        std::map<int32_t, BlockInfo> mapBlk;
        if (!SFileSystem::SCObjectDb::instance()->GetObjectBlocks(info.strFileObject, mapBlk) || mapBlk.size() != 1)
            return "<no object>";
        std::string out(static_cast<size_t>(info.llSize), '\0');
        int n = static_cast<int>(info.llSize);
        if (!SFileSystem::SCMetaStorager::instance()->GetMeta(mapBlk.begin()->second.strBlk, &out[0], n,
                                                              info.nFileObjectOffset))
            return "<no block>";
        out.resize(static_cast<size_t>(n));
        return out;
    }

    LogCapture m_log;
};

TEST_F(MergeTest, OneMiBIsMergedAndOneByteMoreTravelsAlone) {
    const std::string exact = Bytes(kMiB, 1);
    const std::string over = Bytes(kMiB + 1, 2);
    CPFileInfo a = WriteTaken("exact", exact);
    CPFileInfo b = WriteFile("over", over);
    // The larger file is committed at once; the merged one waits for a quiet queue.
    ASSERT_TRUE(WaitStatus(b.strID, 1));
    EXPECT_EQ(Status(a.strID), 3);
    EXPECT_EQ(PutSizes(), std::vector<int>{kMiB + 1});
    m_clock.Advance(5);
    ASSERT_TRUE(WaitStatus(a.strID, 1));
    EXPECT_EQ(PutSizes(), (std::vector<int>{kMiB + 1, kMiB}));
    EXPECT_TRUE(ServerFile(a.strID)["isMergeCluster"].get<bool>());
    EXPECT_FALSE(ServerFile(b.strID)["isMergeCluster"].get<bool>());
    EXPECT_TRUE(OnServer(a, exact));
    EXPECT_TRUE(OnServer(b, over));
}

TEST_F(MergeTest, TenFilesOfOneMiBFillNineAndOpenTheNext) {
    std::vector<CPFileInfo> files;
    std::vector<std::string> bytes;
    for (int i = 0; i < 10; ++i) {
        bytes.push_back(Bytes(kMiB, 100 + i));
        files.push_back(WriteTaken("f" + std::to_string(i), bytes.back()));
    }
    // The tenth would have brought the block to 10 MiB: the nine went first.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(WaitStatus(files[i].strID, 1)) << i;
    EXPECT_EQ(Status(files[9].strID), 3);
    EXPECT_EQ(PutSizes(), std::vector<int>{9 * kMiB});
    EXPECT_EQ(BatchSizes(), std::vector<size_t>{9});
    m_clock.Advance(5);
    ASSERT_TRUE(WaitStatus(files[9].strID, 1));
    EXPECT_EQ(PutSizes(), (std::vector<int>{9 * kMiB, kMiB}));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(OnServer(files[i], bytes[i])) << i;

    // Each record now names the merged object and its place in it, and reads back locally.
    for (int i = 0; i < 10; ++i) {
        CPFileInfo local = Meta()->GetFileInfo(files[i].strID);
        json server = ServerFile(files[i].strID);
        EXPECT_EQ(local.strFileObject, server["cluster"]) << i;
        EXPECT_EQ(local.nFileObjectOffset, i < 9 ? i * kMiB : 0) << i;
        EXPECT_EQ(LocalBytes(local), bytes[i]) << i;
    }
}

TEST_F(MergeTest, AMergedBlockHoldsAtMostFiftyFiles) {
    std::vector<CPFileInfo> files;
    std::vector<std::string> bytes;
    for (int i = 0; i < 51; ++i) {
        bytes.push_back(Bytes(100 + i, 300 + i));
        files.push_back(WriteTaken("s" + std::to_string(i), bytes.back()));
    }
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(WaitStatus(files[i].strID, 1)) << i;
    EXPECT_EQ(Status(files[50].strID), 3);
    EXPECT_EQ(BatchSizes(), std::vector<size_t>{50});
    EXPECT_EQ(PutSizes().size(), 1u);
    m_clock.Advance(5);
    ASSERT_TRUE(WaitStatus(files[50].strID, 1));
    for (int i = 0; i < 51; ++i) EXPECT_TRUE(OnServer(files[i], bytes[i])) << i;
    // A merged block of one file is a merged block all the same.
    json last = ServerFile(files[50].strID);
    EXPECT_TRUE(last["isMergeCluster"].get<bool>());
    EXPECT_EQ(last["offset"], 0);
    EXPECT_EQ(last["blocks"].size(), 1u);
}

TEST_F(MergeTest, AMergedBlockGoesOnceItIsFifteenSecondsOld) {
    // Files keep arriving three seconds apart, so the queue is never quiet for four.
    std::vector<CPFileInfo> files;
    for (int i = 0; i <= 6; ++i) {
        if (i > 0) m_clock.Advance(3);
        files.push_back(WriteMerged("t" + std::to_string(i), Bytes(10, 400 + i)));
    }
    // The seventh came 18 s after the worker's first task: the six before it went.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(WaitStatus(files[i].strID, 1)) << i;
    EXPECT_EQ(Status(files[6].strID), 3);
    EXPECT_EQ(BatchSizes(), std::vector<size_t>{6});
}

// A merged block refused while a file waits to join it is given up whole: its files and the one
// at hand wait in 6 and are queued again, and nothing of them is committed meanwhile.
TEST_F(MergeTest, ARefusedMergedBlockSendsItsFilesBackToTheErrorWalk) {
    std::vector<CPFileInfo> files;
    std::vector<std::string> bytes;
    for (int i = 0; i < 50; ++i) {
        bytes.push_back(Bytes(200, 500 + i));
        files.push_back(WriteTaken("m" + std::to_string(i), bytes.back()));
    }
    peer().Fail("/oss/.*", "json", {{"method", "PUT"}, {"status", 500}, {"code", "Unknown"}, {"gate", "refusal"}});
    bytes.push_back(Bytes(200, 600));
    files.push_back(WriteFile("m50", bytes.back()));
    // Offline before the refusal comes back: the error walk, which runs on its own time, would
    // rightly queue again the files already in 6 while the others are still being set.
    ASSERT_TRUE(WaitFor([&] { return !peer().Requests("/oss/.*", "PUT").empty(); }));
    m_bOnline = false;
    peer().Control("POST", "gate", {{"name", "refusal"}});
    for (const CPFileInfo& f : files) ASSERT_TRUE(WaitStatus(f.strID, 6)) << f.strName;
    // Nothing of the refused block is left to go out behind the walk's back, even once the
    // queue is quiet and the object service takes blocks again.
    peer().ClearFailures();
    m_clock.Advance(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Batches().empty());
    for (const CPFileInfo& f : files) EXPECT_EQ(Status(f.strID), 6) << f.strName;
    m_bOnline = true;
    for (const CPFileInfo& f : files) {
        ASSERT_TRUE(WaitFor([&] {
            if (Status(f.strID) == 1) return true;
            m_clock.Advance(5);
            return false;
        })) << f.strName;
    }
    for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(OnServer(files[i], bytes[i])) << i;
    // Every file was committed once, after the refusal.
    size_t nRecords = 0;
    for (const auto& b : Batches()) nRecords += b.size();
    EXPECT_EQ(nRecords, files.size());
}

// A copy of a file queued again after the file's merged commit (a walk listed it while its first
// task ran) goes nowhere: the record keeps its commit and status 1, nothing is put or sent again.
TEST_F(MergeTest, ACopyQueuedAgainAfterItsMergedCommitIsDropped) {
    const std::string bytes = Bytes(300, 700);
    CPFileInfo a = WriteTaken("again", bytes);
    CPFileInfo b = WriteTaken("beside", Bytes(200, 701));
    m_clock.Advance(5);
    ASSERT_TRUE(WaitStatus(a.strID, 1));
    ASSERT_TRUE(WaitStatus(b.strID, 1));
    ASSERT_EQ(Batches().size(), 1u);
    a.syncStatus = 6;
    m_upload->AddTasks({a});
    ASSERT_TRUE(WaitFor([&] {
        m_clock.Advance(5);
        return !m_upload->IsBusy();
    }));
    EXPECT_EQ(Status(a.strID), 1);
    EXPECT_EQ(Batches().size(), 1u);
    EXPECT_EQ(PutSizes(), std::vector<int>{500});
    EXPECT_TRUE(OnServer(a, bytes));
}

// A copy older than its record, queued while the record's newer content waits unqueued (a close
// that queued its copy late), carries the newer content up in its place.
TEST_F(MergeTest, ACopyOlderThanAWaitingRecordTakesTheRecordsContent) {
    CPFileInfo old = WriteFile("late", Bytes(300, 800), kRoot, false);
    const std::string newer = Bytes(400, 801);
    CPFileInfo now = Rewrite(old, newer, false);
    m_upload->AddTask(old, false);
    ASSERT_TRUE(WaitFor([&] {
        if (Status(now.strID) == 1) return true;
        m_clock.Advance(5);
        return false;
    }));
    EXPECT_TRUE(OnServer(now, newer));
    EXPECT_EQ(PutSizes(), std::vector<int>{400});
}

}  // namespace
}  // namespace uploadtest
