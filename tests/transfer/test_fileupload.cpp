// The first-generation upload (checker, queue, uploaders, batching writer) against the test server.
#include <boost/thread/thread.hpp>

#include "TransferFixture.h"
#include "base/Common/ReadFileObject.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pfileupload.h"

namespace fileuploadtest {
namespace {

using namespace transfertest;
using peertest::PeerServer;
using peertest::PeerTest;
using psdk::CFileUpload;
using psdk::Result;

// Each test works with a logged-in SDK, an uploader whose callbacks land in m_rec, and a local
// folder inside a temporary directory. Tests add a record, wait until the uploader is through with
// it, then compare the callbacks with what the server stored and was asked.
class FileUploadTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        peer().SetConfig({{"max_recorded_body", 65536}});
        LoginSdk();
        m_up = std::make_unique<CFileUpload>();
        m_up->Init(m_rec.Func());
        m_local = m_dir.PathOf("local");
        fs::create_directories(m_local);
    }
    void TearDown() override {
        // The uploader goes before the base fixture, so it is not left running against a server
        // that is being taken down.
        m_up.reset();
        PeerTest::TearDown();
    }
    std::shared_ptr<pbase::CPFileInfo> FileRecord(const std::string& path, const std::string& parent = kRoot) {
        return std::make_shared<pbase::CPFileInfo>(path, parent, "1", "1");
    }
    // The scan runs here, so the tree holds what is on disk at the time of the call. Write the
    // files first; whatever happens to the folder later does not change the tree.
    std::shared_ptr<pbase::CProDirInfo> DirRecord(const std::string& path) {
        auto tree = std::make_shared<pbase::CProDirInfo>(path, kRoot, "1", "1");
        tree->ScanLocal("/", true);
        return tree;
    }
    // Gives back a null json when the parent has no such child, which callers test with is_null.
    // Passing the "id" of a missing node on as a parent throws, because null does not convert to a
    // string.
    static json Child(const std::string& parent, const std::string& name) {
        json nodes = peer().State()["nodes"]["1"];
        for (const auto& [k, n] : nodes.items())
            if (n["parentId"] == parent && n["name"] == name) return n;
        return nullptr;
    }
    // The node's last callback came (done or failed) and nothing of it is left pending or unwritten.
    bool Settled(const std::string& id) {
        // A failure ends the wait just as 100 percent does, so a true result says nothing about
        // success and callers check Failures as well. A node that fails but stays pending never
        // settles; tests of that kind wait on their own condition.
        return WaitUntil([&] {
            bool bDone = false;
            for (const auto& c : m_rec.Of(id))
                if (!c.result.IsOK() || c.info.nPercent == 100) bDone = true;
            return bDone && !m_up->IsPending(id) && m_up->GetUploader().Size() == 0;
        });
    }
    // One element per commit request, in the order the server lists them. Each element is the
    // array of rows that travelled in that batch.
    static std::vector<json> Commits() {
        std::vector<json> out;
        for (const auto& r : peer().Requests(".*/BatchFileMeta"))
            out.push_back(json::parse(r["body"].get<std::string>()));
        return out;
    }

    TempDir m_dir{"velto-fileupload"};
    std::string m_local;
    // Declared before m_up, so the recorder outlives the uploader that holds its callback.
    Recorder m_rec;
    std::unique_ptr<CFileUpload> m_up;
};

TEST_F(FileUploadTest, AFileSendsOnlyTheBlocksTheServerLacks) {
    const std::string path = m_local + "/big.bin";
    // 12 MiB makes two blocks: a full one of 10 MiB and a rest of 2 MiB.
    const std::string data = Bytes(12 * MiB, 1);
    WriteFile(path, data);
    const std::string block0 = pbase::GetStringMd5(data.substr(0, 10 * MiB));
    const std::string block1 = pbase::GetStringMd5(data.substr(10 * MiB));
    // Block 0 is put on the server ahead of the upload. Clearing the requests afterwards drops
    // this PUT from the record, so the count below covers the uploader alone.
    ASSERT_TRUE(psdk::CRemoteFile::PutBlock(block0, data.data(), 10 * MiB, psdk::NoProgress).IsOK());
    peer().ClearRequests();

    auto rec = FileRecord(path);
    LogCapture log;
    m_up->AddFile(rec);
    ASSERT_TRUE(Settled(rec->strID));
    EXPECT_TRUE(m_rec.Failures(rec->strID).empty());
    EXPECT_EQ(m_rec.Of(rec->strID).back().info.nPercent, 100);
    EXPECT_TRUE(log.Has("Add file ID: " + rec->strID + " Name: big.bin"));

    json puts = peer().Requests("/oss/.*", "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"], "/oss/" + block1);
    EXPECT_EQ(PeerServer::HeaderOf(puts[0], "Content-MD5"), block1);
    json node = Child(kRoot, "big.bin");
    ASSERT_FALSE(node.is_null());
    // The committed node keeps the id of the local record, so callbacks and server nodes can be
    // matched by it.
    EXPECT_EQ(node["id"], rec->strID);
    EXPECT_EQ(node["size"], 12 * MiB);
    EXPECT_EQ(node["cluster"], pbase::GetFileObjectId(path));
}

TEST_F(FileUploadTest, AFolderCommitsItsFoldersParentsFirstThenItsFiles) {
    const std::string root = m_local + "/proj";
    // 1 root + 22 folders + 22 inner ones = 45, which takes three slices of at most 20. That is
    // why the loop below reads exactly the first three commits and a fourth must exist for the
    // files.
    for (int i = 0; i < 22; ++i) fs::create_directories(root + "/d" + std::to_string(i) + "/inner");
    WriteFile(root + "/a.txt", "alpha");
    WriteFile(root + "/d3/inner/b.bin", Bytes(300000, 2));
    WriteFile(root + "/empty.txt", "");
    auto tree = DirRecord(root);
    const std::string rootId = tree->GetRootInfo().strID;

    m_up->AddDir(tree);
    ASSERT_TRUE(Settled(rootId));
    EXPECT_TRUE(m_rec.Failures(rootId).empty());

    // 45 folders (the root, 22, 22 inner) in slices of at most 20, each parent before its children,
    // then the three files.
    std::vector<json> commits = Commits();
    ASSERT_GE(commits.size(), 4u);
    // Seeded with the root node, the parent of "proj", which exists before any commit.
    std::set<std::string> committed = {kRoot};
    size_t folders = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_LE(commits[i].size(), 20u);
        for (const auto& r : commits[i]) {
            EXPECT_EQ(r["type"], 0);
            EXPECT_TRUE(committed.count(r["parentId"])) << r.dump();
            // Added only after its own parent was checked, so a parent may stand earlier in the
            // same batch but not after its child.
            committed.insert(r["id"].get<std::string>());
            ++folders;
        }
    }
    EXPECT_EQ(folders, 45u);
    json proj = Child(kRoot, "proj");
    ASSERT_FALSE(proj.is_null());
    EXPECT_EQ(Child(proj["id"], "a.txt")["size"], 5);
    // An empty file has no bytes to send and must still get its node.
    EXPECT_EQ(Child(proj["id"], "empty.txt")["size"], 0);
    json inner = Child(Child(proj["id"], "d3")["id"], "inner");
    EXPECT_EQ(Child(inner["id"], "b.bin")["cluster"], pbase::GetFileObjectId(root + "/d3/inner/b.bin"));
}

TEST_F(FileUploadTest, ARefusedBlockIsReportedUnderItsNodeAndTheFileIsNotCommitted) {
    const std::string path = m_local + "/f.bin";
    WriteFile(path, Bytes(5000, 3));
    peer().Fail("/oss/.*", "json",
                {{"status", 507}, {"code", "NoSpace"}, {"message", "bucket full"}, {"method", "PUT"}});
    auto rec = FileRecord(path);
    LogCapture log;
    m_up->AddFile(rec);
    // Waits for both the failure and the end of the pending state: a refused block takes the node
    // out of the uploader, unlike the failed checks in the next test.
    ASSERT_TRUE(WaitUntil([&] { return !m_rec.Failures(rec->strID).empty() && !m_up->IsPending(rec->strID); }));
    auto failures = m_rec.Failures(rec->strID);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].result.m_strCode, "NoSpace");
    EXPECT_EQ(failures[0].result.m_strMessage, "bucket full");
    EXPECT_TRUE(
        log.Has("http code result 507 , pfs error code NoSpace bucket full, file name f.bin", google::GLOG_ERROR));
    // Forces out anything still waiting for a batch. Without it an empty commit list could merely
    // mean that the writer had not got round to the file yet.
    m_up->FlushCommits();
    EXPECT_TRUE(Commits().empty());
    EXPECT_TRUE(Child(kRoot, "f.bin").is_null());
}

TEST_F(FileUploadTest, PendingNodesAreFoundByRecordAndByName) {
    // Files gone from the disk: the checks fail, the nodes stay pending.
    auto file = FileRecord(m_local + "/Report.DOCX");
    // The path does not exist on disk, so the fields are set by hand.
    file->strName = "Report.DOCX";
    file->llSize = 10;
    file->type = pbase::TYPE_FILE;
    file->strLocalDir = m_local;
    m_up->AddFile(file);
    ASSERT_TRUE(WaitUntil([&] { return !m_rec.Failures(file->strID).empty(); }));
    EXPECT_EQ(m_rec.Failures(file->strID)[0].result.m_strCode, "FileNotExist");
    EXPECT_EQ(m_rec.Failures(file->strID)[0].result.m_strMessage, m_local + "/Report.DOCX No such file or directory");

    const std::string root = m_local + "/Proj";
    WriteFile(root + "/f.txt", "eff");
    auto tree = DirRecord(root);
    const std::string rootId = tree->GetRootInfo().strID;
    std::string fileId;
    // The scan gives the file its id, so it is looked up by name while the tree is at hand; the
    // folder is deleted only after that.
    for (const auto& [id, n] : tree->GetChildMap())
        if (n.strName == "f.txt") fileId = id;
    fs::remove_all(root);
    m_up->AddDir(tree);
    ASSERT_TRUE(WaitUntil([&] { return !m_rec.Failures(fileId).empty(); }));
    // The one checker has finished with the first file by now: its missing file was told once.
    EXPECT_EQ(m_rec.Failures(file->strID).size(), 1u);
    EXPECT_EQ(m_rec.Failures(fileId).size(), 1u);

    // The single file and the folder are one node each; the file inside the folder is not counted
    // by itself.
    EXPECT_EQ(m_up->PendingCount(), 2u);
    // Names match without regard to case, but the parent must match too, as the "elsewhere" lookup
    // shows.
    EXPECT_EQ(m_up->FindPendingByName("report.docx", kRoot), file->strID);
    EXPECT_EQ(m_up->FindPendingByName("proj", kRoot), rootId);
    EXPECT_EQ(m_up->FindPendingByName("report.docx", "elsewhere"), "");
    // An id inside a folder leads to the folder's node, a top-level id leads to itself, and an
    // unknown id gives an empty string.
    EXPECT_EQ(m_up->FindPendingNode(fileId), rootId);
    EXPECT_EQ(m_up->FindPendingNode(rootId), rootId);
    EXPECT_EQ(m_up->FindPendingNode(file->strID), file->strID);
    EXPECT_EQ(m_up->FindPendingNode("unknown"), "");
    std::vector<pbase::CPFileInfo> records;
    std::string dirId;
    ASSERT_TRUE(m_up->GetNodeFiles(rootId, records, dirId));
    EXPECT_EQ(dirId, rootId);
    EXPECT_EQ(records.size(), 2u);  // the folder and its file

    m_up->RemoveNode(rootId);
    EXPECT_FALSE(m_up->IsPending(rootId));
    EXPECT_FALSE(m_up->GetTransNotify().IsExist(rootId));
    EXPECT_EQ(m_up->PendingCount(), 1u);
}

TEST(UploadQueueTest, EntriesLeaveByFileOrFolderAndAFullQueueWaitsInterruptibly) {
    psdk::CUploadQueue queue;
    // With a limit of 2 the third push still goes through, because only two entries are queued
    // when it arrives. The next one finds three and has to wait.
    queue.SetLimit(2);
    queue.SetFullWaitMs(5);
    auto entry = [](const std::string& id, const std::string& dir) {
        psdk::UploadEntry e;
        e.fileInfo.strID = id;
        e.fileInfo.strName = id + ".txt";
        e.strDirId = dir;
        return e;
    };
    LogCapture log;
    queue.Push(entry("a", ""));
    queue.Push(entry("b", "D"));
    queue.Push(entry("c", "D"));
    EXPECT_TRUE(queue.IsFull());

    // Over the limit a push waits until it is interrupted (a node withdrawn while it is checked).
    boost::thread blocked([&] { queue.Push(entry("x", "")); });
    // The log line proves that the push is already waiting when the interruption comes. The
    // interrupted entry is not queued, so the size stays at 3.
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Upload queue is full"); }));
    blocked.interrupt();
    blocked.join();
    EXPECT_EQ(queue.Size(), 3u);

    // Takes out both b and c, which share the folder id, and leaves a, which has none.
    queue.RemoveDir("D");
    EXPECT_TRUE(log.Has("Upload queue remove dir b.txt"));
    EXPECT_EQ(queue.Size(), 1u);
    psdk::UploadEntry out;
    EXPECT_TRUE(queue.TakeFile("a", out));
    EXPECT_EQ(out.fileInfo.strName, "a.txt");
    EXPECT_TRUE(log.Has("Upload queue remove file a.txt"));
    // Taking removes the entry, so a second take of the same id finds nothing.
    EXPECT_FALSE(queue.TakeFile("a", out));
    queue.Push(entry("e", ""));
    queue.RemoveFile("e");
    EXPECT_TRUE(log.Has("Upload queue delete file e.txt"));
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_FALSE(queue.IsFull());
}

// One byte of size with an empty strFileObject breaks the queue's precondition and ends the
// process. The push runs inside the death test's child process, so the test program itself
// survives.
TEST(UploadQueueDeathTest, AFileWithBytesButNoObjectIsFatal) {
    auto push = [] {
        psdk::CUploadQueue queue;
        psdk::UploadEntry e;
        e.fileInfo.llSize = 1;
        queue.Push(e);
    };
    EXPECT_DEATH(push(), "Check failed: !Info.fileInfo.strFileObject.empty\\(\\) ");
}

}  // namespace
}  // namespace fileuploadtest
