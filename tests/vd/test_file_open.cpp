// Opening files (access modes, the opened-file table) and the disk's operations on nodes:
// getattr, truncate, times and attributes, and directory listings merged with the server's.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FileFixture.h"
#include "common/Wait.h"
#include "vd/net/Upload.h"

namespace drivetest {
namespace {

using peertest::PeerServer;

class FileOpenTest : public FileTest {
protected:
    // Makes the sender believe the server is gone (a failed heartbeat), then stops the heartbeat.
    void Disconnect() {
        peer().Fail(".*/HeartBeat", "html");
        auto* send = psdk::SCHttpSend::instance();
        send->StartHeartBeat();
        testwait::WaitFor([&] { return !send->IsConnected(); });
        send->StopHeartBeat();
        ASSERT_FALSE(send->IsConnected());
        peer().ClearFailures();
    }
    std::vector<std::string> Names(const std::vector<VFileAttr>& v) {
        std::vector<std::string> out;
        for (const auto& a : v) out.push_back(a.strName);
        return out;
    }
};

// The open's questions (is the file on the server, may the user download it, create in its place)
// all go out before any is answered: the server holds each one until the test lets them through.
// "edit" follows only once "createFile" was refused. The mode is the table's for every row.
TEST_F(FileOpenTest, AccessModeFromServerPermissions) {
    struct Case {
        bool download, createFile, edit;
        int32_t mode;
    };
    const Case cases[] = {
        {true, true, true, OPEN_MODE_READ_WRITE}, {true, false, true, OPEN_MODE_READ_WRITE},
        {true, false, false, OPEN_MODE_READ},     {false, true, true, OPEN_MODE_NO_READ},
        {false, false, true, OPEN_MODE_NO_READ},  {false, false, false, OPEN_MODE_NONE},
    };
    const std::string asked = ".*/(File|CheckPermissions)";
    auto permissionsAsked = [&](const char* permission) {
        int n = 0;
        for (const auto& r : peer().Requests(".*/CheckPermissions"))
            if (PeerServer::HeaderOf(r, "X-PFS-Permission") == permission) ++n;
        return n;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        const std::string gate = "open" + std::to_string(n);
        std::string store = MakeStore("store" + std::to_string(n++), "cooperative");
        json node = MakeNode(store, kRoot, "doc.txt", 1);
        for (auto p : {std::make_pair("download", c.download), std::make_pair("createFile", c.createFile),
                       std::make_pair("edit", c.edit)})
            if (!p.second)
                peer().Control("POST", "deny", {{"account", "alice"}, {"storeId", store}, {"permission", p.first}});
        CPFileInfo info;
        info.FromJson(node);
        VFileAttr attr(info);
        peer().ClearRequests();
        peer().Fail(asked, "delay", {{"gate", gate}});
        CVFile f;
        std::thread opener([&] { f.CheckAccessMode(attr, attr.strId); });
        EXPECT_TRUE(testwait::WaitFor([&] {
            return peer().Requests(".*/File", "HEAD").size() == 1 && permissionsAsked("download") == 1 &&
                   permissionsAsked("createFile") == 1;
        }));
        EXPECT_EQ(permissionsAsked("edit"), 0);
        peer().Control("POST", "gate", {{"name", gate}});
        opener.join();
        // The answer (handed on, should the first caller have stopped waiting for it) is cached.
        EXPECT_EQ(f.CheckAccessMode(attr, attr.strId), c.mode);
        const int requests = c.createFile ? 3 : 4;
        EXPECT_EQ(permissionsAsked("edit"), c.createFile ? 0 : 1);
        EXPECT_EQ(static_cast<int>(peer().Requests(asked).size()), requests);
        peer().ClearFailures();
        // Asked again within 16 s the cache answers; later the server is asked again.
        m_ms.Advance(15000);
        EXPECT_EQ(f.CheckAccessMode(attr, attr.strId), c.mode);
        EXPECT_EQ(static_cast<int>(peer().Requests(asked).size()), requests);
        m_ms.Advance(1000);
        EXPECT_EQ(f.CheckAccessMode(attr, attr.strId), c.mode);
        EXPECT_EQ(static_cast<int>(peer().Requests(asked).size()), 2 * requests);
    }
    // Read-only attribute: mode 0 without asking; a file the server does not know: mode 2.
    VFileAttr readOnly;
    readOnly.strStoreId = m_strPrivate;
    readOnly.strId = "0123456789ABCDEF0123456789ABCDE1";
    readOnly.strName = "ro.txt";
    readOnly.nAttr = 0x21;
    peer().ClearRequests();
    CVFile f;
    EXPECT_EQ(f.CheckAccessMode(readOnly, readOnly.strId), OPEN_MODE_READ);
    EXPECT_EQ(peer().Requests().size(), 0u);
    readOnly.nAttr = 0;
    readOnly.strId = "0123456789ABCDEF0123456789ABCDE2";
    EXPECT_EQ(f.CheckAccessMode(readOnly, readOnly.strId), OPEN_MODE_READ_WRITE);
}

// A reader's open of a file whose blocks are not here asks for its block list beside the access
// questions, before any answer; its first read takes that answer instead of asking again.
TEST_F(FileOpenTest, TheBlockListIsAskedBesideTheOpensQuestions) {
    const std::string content = RandomText(3000, 4);
    ServerFile("cold.txt", content, 1024 * 1024);
    ListStore();
    peer().ClearRequests();
    peer().Fail(".*/(File|CheckPermissions|BlockCluster)", "delay", {{"gate", "cold"}});
    std::thread opener([&] {
        ScopedFuseCaller caller(static_cast<int32_t>(getpid()));
        EXPECT_EQ(m_disk->open(PathOf("cold.txt"), O_RDONLY), 0);
    });
    EXPECT_TRUE(testwait::WaitFor([&] {
        return peer().Requests(".*/File", "HEAD").size() == 1 && peer().Requests(".*/CheckPermissions").size() == 2 &&
               peer().Requests(".*/BlockCluster").size() == 1;
    }));
    peer().Control("POST", "gate", {{"name", "cold"}});
    opener.join();
    peer().ClearFailures();
    std::shared_ptr<CVFile> f;
    ASSERT_EQ(m_disk->FindOpenedFile(PathOf("cold.txt"), f), 0);
    EXPECT_EQ(ReadAll(*f), content);
    EXPECT_EQ(peer().Requests(".*/BlockCluster").size(), 1u);
    f.reset();
    EXPECT_EQ(m_disk->release(PathOf("cold.txt")), 0);
    // A writer's open asks nothing of the kind.
    ServerFile("written.txt", content, 1024 * 1024);
    ListStore();
    peer().ClearRequests();
    ASSERT_EQ(m_disk->open(PathOf("written.txt"), O_WRONLY), 0);
    EXPECT_TRUE(peer().Requests(".*/BlockCluster").empty());
    EXPECT_EQ(m_disk->release(PathOf("written.txt")), 0);
}

TEST_F(FileOpenTest, ModesDecideReadsAndWrites) {
    const std::string content = RandomText(200, 3);
    json node = ServerFile("ro.txt", content, 1024 * 1024);
    ListStore();
    Meta()->SetAttr(node["id"], 1);
    std::shared_ptr<CVFile> f = Open(PathOf("ro.txt"));
    EXPECT_EQ(f->GetOpenMode(), OPEN_MODE_READ);
    char buf[10];
    EXPECT_EQ(f->read(buf, 10, 0), 10);
    EXPECT_EQ(f->write("x", 1, 0), -13);
    // truncate refuses and leaves the reference count as it was.
    EXPECT_EQ(m_disk->truncate(PathOf("ro.txt"), 5), -13);
    EXPECT_EQ(f->GetRefCount(), 1);
    f->SetOpenMode(OPEN_MODE_NO_READ);
    EXPECT_EQ(f->read(buf, 10, 0), -13);
    f->SetOpenMode(OPEN_MODE_NONE);
    EXPECT_EQ(f->read(buf, 10, 0), -13);
    EXPECT_EQ(m_disk->release(PathOf("ro.txt")), 0);
}

TEST_F(FileOpenTest, OpenedFileTable) {
    CPFileInfo rec = LocalFile("t.txt");
    const std::string path = PathOf("t.txt");
    const int32_t me = static_cast<int32_t>(getpid());
    const int32_t other = static_cast<int32_t>(getppid());
    std::shared_ptr<CVFile> a = Open(path);
    ASSERT_EQ(m_disk->open(path, 0), 0);
    EXPECT_EQ(a->GetRefCount(), 2);
    std::shared_ptr<CVFile> b;
    {
        ScopedFuseCaller caller(other);
        b = Open(path);
    }
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(IsOpenedByPid(other, rec.strID));

    // Every process sees the live size, whether it has the file open or not.
    ASSERT_EQ(a->write("12345", 5, 0), 5);
    EXPECT_EQ(SizeSeen(path), 5);
    for (const int32_t pid : {other, 4242}) {
        ScopedFuseCaller caller(pid);
        EXPECT_EQ(SizeSeen(path), 5) << pid;
    }
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_FALSE(IsOpenedByPid(4242, rec.strID));

    std::shared_ptr<CVFile> found;
    EXPECT_EQ(GetOpenedFile(me, "", rec.strID, found), -22);
    EXPECT_EQ(GetOpenedFile(me, "rootStoreId", "", found), -22);
    LogCapture log;
    EXPECT_EQ(GetOpenedFile(4243, "rootStoreId", rec.strID, found), -2);
    EXPECT_TRUE(log.Has("File id " + rec.strID + " not exist in pid 4243", google::GLOG_ERROR));
    EXPECT_EQ(GetOpenedFile(me, "rootStoreId", "NOPE", found), -2);
    EXPECT_EQ(GetOpenedFile(me, "rootStoreId", rec.strID, found), 0);
    EXPECT_EQ(found.get(), a.get());

    ASSERT_EQ(m_disk->release(path), 0);
    EXPECT_TRUE(IsOpenedByPid(me, rec.strID));
    ASSERT_EQ(m_disk->release(path), 0);
    EXPECT_FALSE(IsOpenedByPid(me, rec.strID));
    EXPECT_EQ(Meta()->GetFileInfo(rec.strID).llSize, 5);
    {
        ScopedFuseCaller caller(other);
        ASSERT_EQ(m_disk->release(path), 0);
    }
    EXPECT_EQ(CVFile::ReleaseHandle(4244, rec.strID, true), -2);
}

TEST_F(FileOpenTest, OpensDoNotWaitForAnotherOpensServerCalls) {
    CPFileInfo slow = LocalFile("slow.txt");
    CPFileInfo quick = LocalFile("quick.txt");
    // The quick file's access mode is known already; the slow one waits for the server.
    VFileAttr quickAttr(quick);
    CVFile probe;
    probe.CheckAccessMode(quickAttr, quick.strID);
    peer().Fail(".*/File", "delay", {{"delay_ms", 3000}, {"method", "HEAD"}, {"times", 1}});
    std::atomic<bool> slowDone{false};
    std::thread t([&] {
        ScopedFuseCaller caller(static_cast<int32_t>(getpid()));
        EXPECT_EQ(m_disk->open(PathOf("slow.txt"), 0), 0);
        slowDone = true;
    });
    // Wait until the slow open is inside its server call.
    testwait::WaitFor([&] { return !peer().Requests(".*/File", "HEAD").empty(); });
    ASSERT_EQ(m_disk->open(PathOf("quick.txt"), 0), 0);
    EXPECT_FALSE(slowDone.load());
    t.join();
    EXPECT_EQ(m_disk->release(PathOf("quick.txt")), 0);
    EXPECT_EQ(m_disk->release(PathOf("slow.txt")), 0);
}

TEST_F(FileOpenTest, AttributesAndTimes) {
    CPFileInfo rec = LocalFile("attr.txt");
    const std::string path = PathOf("attr.txt");
    ListStore();
    MakeNode(m_strPrivate, kRoot, "dir", 0);
    ListStore();
    uint32_t attr = 0;
    ASSERT_EQ(m_disk->win_getattr(path, attr), 0);
    EXPECT_EQ(attr, 0x20u);
    ASSERT_EQ(m_disk->win_getattr(PathOf("dir"), attr), 0);
    EXPECT_EQ(attr, 0x10u);
    uint32_t untouched = 0x77;
    EXPECT_EQ(m_disk->win_getattr(PathOf("none"), untouched), -2);
    EXPECT_EQ(untouched, 0x77u);

    ASSERT_EQ(m_disk->win_setattr(path, 0x81), 0);
    ASSERT_EQ(m_disk->win_getattr(path, attr), 0);
    EXPECT_EQ(attr, 0x01u);
    LogCapture log;
    ASSERT_EQ(m_disk->win_setattr(path, 0x10), 0);  // a file never becomes a folder
    EXPECT_TRUE(log.Has("win_setattr error , The folder and file type cannot be modified!", google::GLOG_WARNING));
    ASSERT_EQ(m_disk->win_getattr(path, attr), 0);
    EXPECT_EQ(attr, 0x01u);

    ASSERT_EQ(m_disk->win_settimes(path, 1111, 0, 3333), 0);
    CPFileInfo now = Meta()->GetFileInfo(rec.strID);
    EXPECT_EQ(now.nCTime, 1111);
    EXPECT_EQ(now.nATime, rec.nATime);
    EXPECT_EQ(now.nMTime, 3333);

    // utimens reaches the store and the caller's opened file.
    std::shared_ptr<CVFile> f = Open(path);
    ASSERT_EQ(m_disk->utimens(path, 5555, 6666), 0);
    EXPECT_EQ(Meta()->GetFileInfo(rec.strID).nATime, 5555);
    EXPECT_EQ(f->Content().GetAttr().nMTime, 6666);
    EXPECT_EQ(f->GetRefCount(), 1);
    ASSERT_EQ(m_disk->release(path), 0);

    // Store folders and the root report the disk's total size.
    VFileAttr va;
    ASSERT_EQ(m_disk->getattr(m_strStorePath, va), 0);
    EXPECT_EQ(va.llSize, 0x10000000000LL);
    EXPECT_TRUE(va.IsDir());
    ASSERT_EQ(m_disk->getattr("/", va), 0);
    EXPECT_EQ(va.llSize, 0x10000000000LL);
    EXPECT_EQ(m_disk->getattr(PathOf("none"), va), -2);
}

TEST_F(FileOpenTest, DirectoryListingsMergeServerAndPendingFiles) {
    MakeNode(m_strPrivate, kRoot, "server-a.txt", 1);
    MakeNode(m_strPrivate, kRoot, "shared-name.txt", 1);
    CPFileInfo pending = LocalFile("zz-local.txt");
    CPFileInfo sameName = LocalFile("shared-name.txt");
    std::vector<VFileAttr> v;
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    EXPECT_EQ(Names(v), (std::vector<std::string>{"server-a.txt", "shared-name.txt", "zz-local.txt"}));
    for (const auto& a : v) {
        if (a.strName == "shared-name.txt") {
            EXPECT_EQ(a.strId, sameName.strID);
        }
    }
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 1u);

    // Within 16 s the store answers; after that the server is asked again.
    MakeNode(m_strPrivate, kRoot, "later.txt", 1);
    m_ms.Advance(15000);
    v.clear();
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 1u);
    EXPECT_EQ(v.size(), 3u);
    m_ms.Advance(1000);
    v.clear();
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 2u);
    EXPECT_EQ(v.size(), 4u);
    v.clear();
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, true), 0);
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 3u);

    // A failed listing is an input/output error and leaves the store as it was.
    peer().Fail(".*/DirectSubFiles", "json", {{"status", 500}, {"times", 1}});
    v.clear();
    EXPECT_EQ(m_disk->readdir(m_strStorePath, v, true), -EIO);
    v.clear();
    m_ms.Advance(1000);
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    EXPECT_EQ(v.size(), 4u);

    // Disconnected: never asked unless the refresh flag says so.
    m_ms.Advance(60000);
    std::vector<VFileAttr> stores;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", stores));  // the store folder resolves locally
    Disconnect();
    peer().ClearRequests();
    v.clear();
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 0u);
    EXPECT_EQ(v.size(), 4u);
    v.clear();
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, true), 0);
    EXPECT_EQ(peer().Requests(".*/DirectSubFiles").size(), 1u);

    // A file's path lists nothing.
    v.clear();
    ASSERT_EQ(m_disk->readdir(PathOf("server-a.txt"), v, true), 0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(m_disk->readdir(PathOf("nothing"), v, true), -2);
}

// A node the server renamed answers, once its folder is listed again, to its new name only: the
// old name, looked up before, leads nowhere (and not to the renamed node).
TEST_F(FileOpenTest, ANodeRenamedOnTheServerAnswersToItsNewNameOnceListed) {
    json node = ServerFile("before.txt", RandomText(100, 9), 1024 * 1024);
    ListStore();
    VFileAttr va;
    ASSERT_EQ(m_disk->getattr(PathOf("before.txt"), va), 0);
    ASSERT_EQ(SCProtocol::instance()->RenameFile(m_strPrivate, node["id"], "after.txt"), psdk::CODE_OK);
    ListStore();
    EXPECT_EQ(m_disk->getattr(PathOf("before.txt"), va), -2) << va.strName;
    ASSERT_EQ(m_disk->getattr(PathOf("after.txt"), va), 0);
    EXPECT_EQ(va.strId, node["id"]);
    EXPECT_EQ(va.strName, "after.txt");
}

TEST_F(FileOpenTest, ListingMarksFilesWhoseObjectIsLocalAsSynced) {
    std::string content = RandomText(3000, 5);
    json node = ServerFile("cached.txt", content, 1024 * 1024);
    ListStore();
    std::shared_ptr<CVFile> f = Open(PathOf("cached.txt"));
    EXPECT_EQ(ReadAll(*f), content);
    ASSERT_EQ(m_disk->release(PathOf("cached.txt")), 0);
    // The server changes the node's time: the new listing writes it again, as synced.
    Meta()->DeleteIdList({node["id"]});
    std::vector<VFileAttr> v;
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, true), 0);
    EXPECT_EQ(Meta()->GetFileInfo(node["id"]).syncStatus, 1);
    json fresh = ServerFile("meta-only.txt", RandomText(10, 6), 1024 * 1024);
    ASSERT_EQ(m_disk->readdir(m_strStorePath, v, true), 0);
    EXPECT_EQ(Meta()->GetFileInfo(fresh["id"]).syncStatus, 4);
}

// A listing asked of the server before the commit of a file written here and answered after it
// leaves the file as committed: the older version in the answer is not put back (an append then
// went on from the older bytes, and the server got bytes nobody wrote).
TEST_F(FileOpenTest, AListingAnsweredAfterACommitKeepsTheCommittedVersion) {
    json node = ServerFile("doc.bin", RandomText(3000, 7), 1024 * 1024);
    const std::string id = node["id"];
    ListStore();
    const std::string newer = RandomText(5000, 8);
    {
        ASSERT_EQ(m_disk->open(PathOf("doc.bin"), O_WRONLY | O_TRUNC), 0);
        std::shared_ptr<CVFile> f;
        ASSERT_EQ(m_disk->FindOpenedFile(PathOf("doc.bin"), f), 0);
        ASSERT_EQ(f->write(newer.data(), static_cast<int64_t>(newer.size()), 0), static_cast<int32_t>(newer.size()));
        ASSERT_EQ(m_disk->release(PathOf("doc.bin")), 0);
    }
    // Its blocks on the server, the commit's record with their list (as the upload sends it).
    CPFileInfo written = Meta()->GetFileInfo(id);
    ASSERT_EQ(written.llSize, static_cast<int64_t>(newer.size()));
    ASSERT_EQ(UploadAndReadBack(written.strFileObject), newer);
    ASSERT_TRUE(SFileSystem::SCObjectDb::instance()->GetObjectBlocks(written.strFileObject, written.mapBlk));

    // The listing is due; its answer, made before the commit, arrives after it.
    m_ms.Advance(16000);
    peer().ClearRequests();
    peer().Fail(".*/DirectSubFiles", "delay", {{"delay_ms", 1500}, {"after", true}, {"times", 1}});
    std::thread lister([this] {
        std::vector<VFileAttr> v;
        EXPECT_EQ(m_disk->readdir(m_strStorePath, v, false), 0);
    });
    EXPECT_TRUE(testwait::WaitFor([] { return !peer().Requests(".*/DirectSubFiles").empty(); }));
    CUpload upload;
    UploadDrive drive;
    drive.pChanges = SCVDiskManager::instance();
    upload.SetDrive(drive);
    EXPECT_TRUE(upload.CommitFileMetas({written}, m_strPrivate, Meta()).IsHttpOK());
    lister.join();

    const CPFileInfo after = Meta()->GetFileInfo(id);
    EXPECT_EQ(after.strFileObject, written.strFileObject);
    EXPECT_EQ(after.llSize, written.llSize);
    EXPECT_EQ(after.syncStatus, 1);
}

}  // namespace
}  // namespace drivetest
