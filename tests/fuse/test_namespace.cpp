// Creating, writing, renaming, moving and deleting on the mounted drive with ordinary tools, what
// the server and the local stores hold afterwards, and the error answers of the drive.
#include <cstring>
#include <thread>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "fuse/FuseFixture.h"
#include "platform/UserPrompt.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "vd/net/Upload.h"

namespace fusetest {
namespace {

class NamespaceTest : public FuseTest {
protected:
    void SetUp() override {
        FuseTest::SetUp();
        // The drive knows a folder's nodes once it has been listed.
        ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
        peer().ClearRequests();
    }
    // The store's record of a node in the store root, by name.
    CPFileInfo Local(const std::string& name, const std::string& parent = kRoot) {
        CPFileInfo info;
        Meta()->GetChildByName(name, parent, info);
        return info;
    }
    // The bytes the server holds for a file node: its cluster's blocks in order.
    std::string ServerBytes(const json& node) {
        if (node.is_null() || node.value("cluster", "").empty()) return "";
        const json state = peer().State();
        std::string out;
        for (const json& block : state["clusters"][node["cluster"].get<std::string>()]) {
            json data = peer().Control("GET", "block?name=" + block["block"].get<std::string>());
            if (data.is_string()) out += pbase::Base64Decode(data.get<std::string>());
        }
        return out;
    }
    // The upload manager, on a clock the test moves.
    CUpload* StartUpload(std::atomic<int32_t>& now) {
        CUpload* pUpload = SCUpload::instance();
        pUpload->SetClock([&now] { return now.load(); });
        UploadPeriods periods;
        periods.llTickMs = 10;
        periods.llDeletedIdleMs = 10;
        pUpload->SetPeriods(periods);
        pUpload->Init(m_home.PathOf("users/alice"));
        return pUpload;
    }
    // Whether the server's node holds these bytes (small files travel packed into one block: the
    // server's own reader cuts the file out).
    bool ServerHas(const std::string& id, const std::string& content) {
        json got;
        try {
            got = peer().Control("POST", "filecontent", {{"storeId", m_strPrivate}, {"id", id}});
        } catch (const std::exception&) {
            return false;
        }
        return strcasecmp(got.value("md5", "").c_str(), pbase::GetStringMd5(content).c_str()) == 0;
    }
    std::string ServerId(const std::string& name, const std::string& parent = kRoot) {
        json n = ServerNode(m_strPrivate, parent, name);
        return n.is_null() ? std::string() : n.value("id", "");
    }
};

TEST_F(NamespaceTest, ACopyOntoTheDriveIsCreatedOnTheServerAndStoredInBlocks) {
    const std::string content = drivetest::RandomText(2 * 1024 * 1024 + 777, 7);
    const std::string local = m_home.PathOf("in.bin");
    WriteLocal(local, content);

    ASSERT_EQ(Tool({WindowedCopier(m_home.path().string()), local, OnDrive("in.bin")}).exitCode, 0);
    // A file manager with windows: the server made the node, the drive keeps it waiting for upload.
    const std::string id = ServerId("in.bin");
    ASSERT_FALSE(id.empty());
    // The last release (after cp has ended) stores the written file.
    ASSERT_TRUE(Eventually([&] { return !Local("in.bin").strFileObject.empty(); }));
    CPFileInfo record = Local("in.bin");
    EXPECT_EQ(record.strID, id);
    EXPECT_EQ(record.syncStatus, 2);
    EXPECT_EQ(record.llSize, static_cast<int64_t>(content.size()));
    ASSERT_FALSE(record.strFileObject.empty());
    EXPECT_TRUE(Tool({"cat", OnDrive("in.bin")}).out == content);

    // The upload manager takes the waiting file to the server (on a clock the test moves).
    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    EXPECT_TRUE(Eventually([&] {
        now += 1;
        json node = ServerNode(m_strPrivate, kRoot, "in.bin");
        return !node.is_null() && node.value("size", 0) == static_cast<int64_t>(content.size()) &&
               Local("in.bin").syncStatus == 1;
    }));
    EXPECT_TRUE(ServerBytes(ServerNode(m_strPrivate, kRoot, "in.bin")) == content);
    pUpload->Stop();
}

// A copy goes in calls of 1 MiB, each one request of the kernel: no round trip per 128 KiB.
TEST_F(NamespaceTest, ACopyWritesInCallsOfAMebibyte) {
    const std::string content = drivetest::RandomText(4 * 1024 * 1024 + 777, 11);
    const std::string local = m_home.PathOf("big.bin");
    WriteLocal(local, content);
    LogCapture log;
    ASSERT_EQ(Tool({"cp", local, OnDrive("big.bin")}).exitCode, 0);
    EXPECT_EQ(Tool({"stat", "-c", "%o", OnDrive("big.bin")}).out, "1048576\n");
    int nWrites = 0, nMebibyte = 0;
    for (const std::string& line : log.Lines(google::GLOG_INFO)) {
        const bool bWrite = line.find("p_fuse_write ") != std::string::npos;
        if (!bWrite || line.find("big.bin, offset") == std::string::npos) continue;
        ++nWrites;
        nMebibyte += line.find(" , size 1048576") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(nMebibyte, 4) << log.Text();
    EXPECT_EQ(nWrites, 5);
    EXPECT_TRUE(Tool({"cat", OnDrive("big.bin")}).out == content);
    ASSERT_TRUE(Eventually([&] { return !Local("big.bin").strFileObject.empty(); }));
    EXPECT_EQ(Local("big.bin").llSize, static_cast<int64_t>(content.size()));
}

TEST_F(NamespaceTest, AnApplicationsFileStaysLocalUntilItsUpload) {
    // sh is no file manager: the file is made in the local store alone.
    ASSERT_EQ(Tool({"sh", "-c", "printf 'draft' > \"$1\"", "sh", OnDrive("draft.txt")}).exitCode, 0);
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "draft.txt").is_null());
    ASSERT_TRUE(Eventually([&] { return Local("draft.txt").llSize == 5; }));
    CPFileInfo record = Local("draft.txt");
    ASSERT_TRUE(record.IsValid());
    EXPECT_EQ(record.syncStatus, 2);
    EXPECT_EQ(record.strCUserId, SCProtocol::instance()->GetUserId());
    EXPECT_EQ(record.llSize, 5);
    EXPECT_EQ(Tool({"cat", OnDrive("draft.txt")}).out, "draft");
    EXPECT_EQ(peer().Requests(".*/File/Create").size(), 0u);
}

// A file just made is opened without asking the server about it: a copy by a file manager with
// windows sends the create's own calls (the folder's head and right, the create), an application's
// file the first two (or none, when the folder was checked a moment ago) and the question for the
// server's node of its name, a command-line tool's copy nothing of its own; what the opens would
// ask is answered by the create.
TEST_F(NamespaceTest, AFileJustCreatedIsOpenedWithoutAskingTheServerAgain) {
    const std::string local = m_home.PathOf("one.txt");
    WriteLocal(local, "one");
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        const char* name;
        size_t checks;
        size_t creates;
        size_t nameQuestions;
    };
    const Case cases[] = {
        {"copy by a file manager with windows",
         {WindowedCopier(m_home.path().string()), local, OnDrive("copied.txt")},
         "copied.txt",
         1,
         1,
         0},
        {"copy by a command-line tool", {"cp", local, OnDrive("cp.txt")}, "cp.txt", 0, 0, 0},
        {"an application's file",
         {"sh", "-c", "printf 'one' > \"$1\"", "sh", OnDrive("written.txt")},
         "written.txt",
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer().ClearRequests();
        ASSERT_EQ(Tool(c.argv).exitCode, 0);
        EXPECT_EQ(peer().Requests(".*/File", "HEAD").size(), c.checks);
        EXPECT_EQ(peer().Requests(".*/CheckPermissions").size(), c.checks);
        EXPECT_EQ(peer().Requests(".*/File/Create").size(), c.creates);
        EXPECT_EQ(peer().Requests(".*/RepeatFile").size(), c.nameQuestions);
        EXPECT_EQ(Tool({"cat", OnDrive(c.name)}).out, "one");
    }
}

// cp -r of a folder of small files is a command-line tool's copy: the folder is made on the server
// (as any program's mkdir), its files here with ids of their own and nothing asked of the server
// per file; their upload takes every file there with its bytes, under the ids made here.
TEST_F(NamespaceTest, ACommandLineCopyOfManyFilesAsksNothingPerFileAndReachesTheServer) {
    const int kFiles = 40;
    const std::string source = m_home.PathOf("many");
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    for (int i = 0; i < kFiles; ++i) WriteLocal(source + "/f" + std::to_string(i), "bytes of " + std::to_string(i));
    ASSERT_EQ(Tool({"cp", "-r", source, OnDrive("many")}).exitCode, 0);
    const std::string folderId = ServerId("many");
    ASSERT_FALSE(folderId.empty());
    EXPECT_EQ(peer().Requests(".*/File/Create").size(), 0u);
    EXPECT_EQ(peer().Requests(".*/RepeatFile").size(), 0u);
    // The folder's checks, once.
    EXPECT_EQ(peer().Requests(".*/CheckPermissions").size(), 1u);
    std::vector<std::string> vecIds;
    for (int i = 0; i < kFiles; ++i) {
        const CPFileInfo record = Local("f" + std::to_string(i), folderId);
        ASSERT_TRUE(record.IsValid()) << i;
        EXPECT_EQ(record.syncStatus, 2) << i;
        vecIds.push_back(record.strID);
    }
    EXPECT_TRUE(peer().Control("POST", "children", {{"storeId", m_strPrivate}, {"parentId", folderId}}).empty());

    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(Eventually([&] {
            now += 1;
            return ServerHas(vecIds[i], "bytes of " + std::to_string(i));
        })) << i;
        EXPECT_EQ(ServerId("f" + std::to_string(i), folderId), vecIds[i]);
    }
    pUpload->Stop();
}

// A command-line tool's copy onto a name another client made after the folder was listed ends as
// any program's file of that name does: made here, its upload refused for the name (status 6) and
// the person told; the other client's file keeps its bytes.
TEST_F(NamespaceTest, ACommandLineCopyOntoANameAnotherClientMadeFailsItsUpload) {
    platform::UserPrompt::Reset();
    // The folder's listing stays the one of a moment ago, however slow the machine.
    const int32_t nListed = pbase::SCTimeEx::instance()->GetUTC();
    m_root->SetClock([nListed] { return nListed; });
    const std::string theirs = ServerFile("clash.txt", "their bytes", 1024)["id"];
    const std::string local = m_home.PathOf("clash.txt");
    WriteLocal(local, "my bytes");
    ToolRun cp = Tool({"cp", local, OnDrive("clash.txt")});
    ASSERT_EQ(cp.exitCode, 0) << cp.out;
    EXPECT_NE(Local("clash.txt").strID, theirs);

    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    EXPECT_TRUE(Eventually([&] {
        now += 1;
        return Local("clash.txt").syncStatus == 6;
    }));
    pUpload->Stop();
    const std::vector<platform::PromptRecord> asked = platform::UserPrompt::Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().text.find("clash.txt"), std::string::npos) << asked.back().text;
    EXPECT_TRUE(ServerHas(theirs, "their bytes"));
    EXPECT_EQ(Tool({"cat", OnDrive("clash.txt")}).out, "my bytes");
}

// Every new file's name is looked up before it is made: a name that does not exist yet is an
// answer, not a warning, whoever makes the file.
TEST_F(NamespaceTest, ANewNameLookedUpIsNoWarning) {
    LogCapture log;
    const std::string local = m_home.PathOf("new.txt");
    WriteLocal(local, "new");
    ASSERT_EQ(Tool({"cp", local, OnDrive("by-cp.txt")}).exitCode, 0);
    ASSERT_EQ(Tool({WindowedCopier(m_home.path().string()), local, OnDrive("by-manager.txt")}).exitCode, 0);
    ASSERT_EQ(Tool({"sh", "-c", "printf 'new' > \"$1\"", "sh", OnDrive("by-sh.txt")}).exitCode, 0);
    ASSERT_EQ(Tool({"mkdir", OnDrive("by-mkdir")}).exitCode, 0);
    EXPECT_GE(log.CountAt("not exist, GetFileInfoForPath", google::GLOG_INFO), 4);
    for (const char* text : {"GetFileInfoForPath", "Get file id error code", "p_fuse_getattr"}) {
        EXPECT_EQ(log.Count(text, google::GLOG_WARNING), 0) << text << "\n" << log.Text();
    }
}

// A document an application creates is watched with its editor from the first open, by its path.
TEST_F(NamespaceTest, ADocumentAnApplicationCreatesIsWatchedFromItsFirstOpen) {
    LogCapture log;
    ASSERT_EQ(Tool({"sh", "-c", "printf 'text' > \"$1\"", "sh", OnDrive("report.docx")}).exitCode, 0);
    CPFileInfo record = Local("report.docx");
    ASSERT_TRUE(record.IsValid());
    bool bAttached = false;
    for (const AttachedFile& a : GetAttachedFiles()) bAttached = bAttached || a.strFileId == record.strID;
    EXPECT_TRUE(bAttached);
    EXPECT_EQ(log.Count("get path for file id error"), 0);
    EXPECT_EQ(log.Count("not exist,  GetFileInfoForPath"), 0);
}

TEST_F(NamespaceTest, WritesOfAChildGoIntoTheFileItsParentOpened) {
    // The shell opens the file, cat writes through the inherited descriptor: the bytes belong to the
    // shell's opened file and are stored when the shell closes it.
    const std::string local = m_home.PathOf("src.txt");
    WriteLocal(local, "written by a child\n");
    ASSERT_EQ(Tool({"sh", "-c", "exec 3>\"$1\"; cat \"$2\" >&3", "sh", OnDrive("shared.txt"), local}).exitCode, 0);
    EXPECT_EQ(Tool({"cat", OnDrive("shared.txt")}).out, "written by a child\n");
    EXPECT_TRUE(Eventually([&] { return Local("shared.txt").llSize == 19; }));
}

// rename() over a name that is taken replaces it, as programs expect when they save through a
// temporary file: one entry stays, with the new bytes, and the server ends with them too.
TEST_F(NamespaceTest, ARenameOverATakenNameReplacesIt) {
    ServerFile("doc.txt", "old text", 1024);
    ServerFile("kept.txt", "kept", 1024);
    std::vector<VFileAttr> list;
    ASSERT_EQ(m_root->readdir(m_strStorePath, list, true), 0);
    const std::string docId = ServerId("doc.txt");

    // An application (python) saves: a temporary file renamed over the document.
    ASSERT_EQ(Tool({"python3", "-c",
                    "import os, sys\n"
                    "open(sys.argv[1], 'w').write('new text, longer than before')\n"
                    "os.replace(sys.argv[1], sys.argv[2])",
                    OnDrive("doc.txt.tmp1"), OnDrive("doc.txt")})
                  .exitCode,
              0);
    EXPECT_EQ(Tool({"cat", OnDrive("doc.txt")}).out, "new text, longer than before");
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "doc.txt\nkept.txt\n");
    CPFileInfo record = Local("doc.txt");
    EXPECT_EQ(record.strID, docId);  // the server's node, not a second one
    EXPECT_EQ(record.syncStatus, 2);

    // The upload takes the new bytes to that node.
    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    EXPECT_TRUE(Eventually([&] {
        now += 1;
        return ServerHas(docId, "new text, longer than before");
    }));
    pUpload->Stop();
    int nNamed = 0;
    const json state = peer().State();
    for (auto& n : state["nodes"][m_strPrivate]) nNamed += n.value("name", "") == "doc.txt" ? 1 : 0;
    EXPECT_EQ(nNamed, 1);

    // mv (a file manager) over a file: the old node leaves for the recycle bin, the moved one is renamed.
    const std::string keptId = ServerId("kept.txt");
    WriteLocal(m_home.PathOf("m.txt"), "moved");
    ASSERT_EQ(Tool({"cp", m_home.PathOf("m.txt"), OnDrive("m.txt")}).exitCode, 0);
    const std::string movedId = ServerId("m.txt");
    ASSERT_EQ(Tool({"mv", OnDrive("m.txt"), OnDrive("kept.txt")}).exitCode, 0);
    EXPECT_EQ(ServerId("kept.txt"), movedId);
    EXPECT_NE(ServerId("kept.txt"), keptId);
    EXPECT_EQ(Tool({"cat", OnDrive("kept.txt")}).out, "moved");
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "doc.txt\nkept.txt\n");

    // Folders: an empty one is replaced, a full one refused; a file and a folder never replace each other.
    ASSERT_EQ(Tool({"mkdir", OnDrive("d1"), OnDrive("d2"), OnDrive("full")}).exitCode, 0);
    ASSERT_EQ(Tool({"cp", m_home.PathOf("m.txt"), OnDrive("full/x.txt")}).exitCode, 0);
    const std::string d1 = OnDrive("d1"), d2 = OnDrive("d2"), full = OnDrive("full"), doc = OnDrive("doc.txt");
    EXPECT_EQ(ChildErrno([&] { return rename(d1.c_str(), full.c_str()); }), ENOTEMPTY);
    EXPECT_EQ(ChildErrno([&] { return rename(doc.c_str(), d2.c_str()); }), EISDIR);
    EXPECT_EQ(ChildErrno([&] { return rename(d2.c_str(), doc.c_str()); }), ENOTDIR);
    EXPECT_EQ(ChildErrno([&] { return rename(d1.c_str(), d2.c_str()); }), 0);
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "d2\ndoc.txt\nfull\nkept.txt\n");
    EXPECT_EQ(Tool({"cat", OnDrive("doc.txt")}).out, "new text, longer than before");
}

// A file an application made is on this drive alone until its upload; mv moves and renames it here,
// and the upload takes it to its new folder under its new name.
TEST_F(NamespaceTest, AFileNotUploadedYetIsMovedAndRenamedHere) {
    ASSERT_EQ(Tool({"mkdir", OnDrive("into")}).exitCode, 0);
    const std::string intoId = ServerId("into");
    ASSERT_EQ(Tool({"sh", "-c", "printf 'local' > \"$1\"", "sh", OnDrive("made.txt")}).exitCode, 0);
    ASSERT_TRUE(ServerNode(m_strPrivate, kRoot, "made.txt").is_null());

    ASSERT_EQ(Tool({"mv", OnDrive("made.txt"), OnDrive("into/")}).exitCode, 0);
    EXPECT_EQ(Tool({"cat", OnDrive("into/made.txt")}).out, "local");
    ASSERT_EQ(Tool({"mv", OnDrive("into/made.txt"), OnDrive("into/renamed.txt")}).exitCode, 0);
    EXPECT_EQ(Tool({"ls", OnDrive("into")}).out, "renamed.txt\n");
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "into\n");

    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    EXPECT_TRUE(Eventually([&] {
        now += 1;
        json node = ServerNode(m_strPrivate, intoId, "renamed.txt");
        return !node.is_null() && ServerHas(node.value("id", ""), "local");
    }));
    pUpload->Stop();
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "made.txt").is_null());
    EXPECT_TRUE(ServerNode(m_strPrivate, intoId, "made.txt").is_null());
}

// A local block store that refuses the bytes (a full disk): the writer hears of it, and the file
// keeps its last good version instead of being recorded and uploaded without those bytes.
TEST_F(NamespaceTest, AFileWhoseBlocksCannotBeStoredFailsAndKeepsItsLastVersion) {
    ServerFile("keep.txt", "server version", 1024);
    std::vector<VFileAttr> list;
    ASSERT_EQ(m_root->readdir(m_strStorePath, list, true), 0);
    const CPFileInfo before = Local("keep.txt");
    ASSERT_TRUE(before.IsValid());

    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    const int64_t llReserve = pStore->GetReserveSpace();
    pStore->SetReserveSpace(int64_t(1) << 60);  // more free space than any disk has
    ToolRun run = Tool({"python3", "-c",
                        "import sys\n"
                        "f = open(sys.argv[1], 'r+')\n"
                        "f.write('new bytes that find no room')\n"
                        "try:\n"
                        "    f.close()\n"
                        "except OSError as e:\n"
                        "    print(e.errno)\n"
                        "    sys.exit(3)",
                        OnDrive("keep.txt")});
    pStore->SetReserveSpace(llReserve);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, std::to_string(ENOSPC) + "\n");

    CPFileInfo after = Local("keep.txt");
    EXPECT_EQ(after.strFileObject, before.strFileObject);
    EXPECT_EQ(after.llSize, before.llSize);
    EXPECT_EQ(after.syncStatus, before.syncStatus);
    EXPECT_EQ(Tool({"cat", OnDrive("keep.txt")}).out, "server version");
}

// A file made while the local block store has no room for its bytes: the program hears of it at
// its close, and no empty stand-in of it stays, neither on the drive nor on the server (where a
// file manager's copy has it made at once), nor goes up later.
TEST_F(NamespaceTest, ACreateWhoseBytesFindNoRoomLeavesNothing) {
    const std::string local = m_home.PathOf("in.bin");
    WriteLocal(local, drivetest::RandomText(300 * 1024, 9));
    struct Case {
        const char* szWhat;
        std::string name;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"a file manager's copy", "copied.bin", {"cp", local, OnDrive("copied.bin")}},
        {"an application's file",
         "written.txt",
         {"python3", "-c", "import sys\nwith open(sys.argv[1], 'w') as f:\n    f.write('x' * 5000)",
          OnDrive("written.txt")}},
    };
    SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
    const int64_t llReserve = pStore->GetReserveSpace();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        pStore->SetReserveSpace(int64_t(1) << 60);  // more free space than any disk has
        const ToolRun run = Tool(c.argv);
        pStore->SetReserveSpace(llReserve);
        EXPECT_NE(run.exitCode, 0);
        // The kernel sends the close's release once the program has gone on: the stand-in goes
        // with it.
        EXPECT_TRUE(Eventually([&] { return Tool({"ls", m_storeDir}).out.empty(); }));
        EXPECT_FALSE(Local(c.name).IsValid());
    }
    // The deletion of what the server made goes with the upload manager's deletions; nothing is
    // left waiting to go up.
    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    for (const Case& c : cases) {
        EXPECT_TRUE(Eventually([&] {
            now += 1;
            return ServerNode(m_strPrivate, kRoot, c.name).is_null() && !pUpload->IsBusy();
        })) << c.name;
    }
    EXPECT_EQ(peer().Requests(".*/BatchFileMeta").size(), 0u);
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "");
    pUpload->Stop();
}

// A folder moved to another store while a file in it waits for its upload: the server could move
// only what it has, so mv is told to copy and delete (EXDEV), and everything arrives.
TEST_F(NamespaceTest, AFolderWithAFileWaitingForUploadMovesToAnotherStoreByCopy) {
    const std::string team = MakeStore("team", "cooperative");
    const std::string teamDir = m_mnt + "/Shared Space/team";
    ASSERT_EQ(Tool({"ls", teamDir}).exitCode, 0);
    ASSERT_EQ(Tool({"mkdir", OnDrive("moving")}).exitCode, 0);
    ASSERT_EQ(Tool({"sh", "-c", "printf 'waiting' > \"$1\"", "sh", OnDrive("moving/wait.txt")}).exitCode, 0);
    ASSERT_TRUE(ServerNode(m_strPrivate, ServerId("moving"), "wait.txt").is_null());

    ASSERT_EQ(Tool({"mv", OnDrive("moving"), teamDir + "/"}).exitCode, 0);
    EXPECT_EQ(Tool({"cat", teamDir + "/moving/wait.txt"}).out, "waiting");
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "");
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "moving").is_null());
    EXPECT_FALSE(ServerNode(team, kRoot, "moving").is_null());

    // A folder the server has whole moves there on the server and leaves no record behind.
    ASSERT_EQ(Tool({"mkdir", OnDrive("plain")}).exitCode, 0);
    const std::string plainId = ServerId("plain");
    ASSERT_EQ(Tool({"mv", OnDrive("plain"), teamDir + "/"}).exitCode, 0);
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "");
    EXPECT_FALSE(Local("plain").IsValid());
}

TEST_F(NamespaceTest, FoldersStoresRenamesMovesAndDeletes) {
    ASSERT_EQ(Tool({"mkdir", OnDrive("docs")}).exitCode, 0);
    const std::string docsId = ServerId("docs");
    ASSERT_FALSE(docsId.empty());
    EXPECT_EQ(Local("docs").strID, docsId);

    // A folder made directly in a space folder is a new store of the space's kind.
    ASSERT_EQ(Tool({"mkdir", m_mnt + "/My Space/newstore"}).exitCode, 0);
    bool bFound = false;
    const json state = peer().State();
    for (auto& s : state["stores"]) bFound |= s.value("name", "") == "newstore" && s.value("type", "") == "private";
    EXPECT_TRUE(bFound);
    EXPECT_NE(Tool({"ls", m_mnt + "/My Space"}).out.find("newstore"), std::string::npos);

    WriteLocal(m_home.PathOf("a.txt"), "aaa");
    ASSERT_EQ(Tool({WindowedCopier(m_home.path().string()), m_home.PathOf("a.txt"), OnDrive("a.txt")}).exitCode, 0);
    const std::string fileId = ServerId("a.txt");
    ASSERT_FALSE(fileId.empty());

    // A rename in place reaches the server as a rename.
    ASSERT_EQ(Tool({"mv", OnDrive("a.txt"), OnDrive("b.txt")}).exitCode, 0);
    EXPECT_EQ(ServerId("b.txt"), fileId);
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "a.txt").is_null());

    // A move that also renames: both happen.
    ASSERT_EQ(Tool({"mv", OnDrive("b.txt"), OnDrive("docs/c.txt")}).exitCode, 0);
    EXPECT_EQ(ServerId("c.txt", docsId), fileId);
    EXPECT_EQ(Local("c.txt", docsId).strID, fileId);
    EXPECT_EQ(Tool({"cat", OnDrive("docs/c.txt")}).out, "aaa");
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "docs\n");

    // rm is a file manager: removed on the server for good (not into the recycle bin).
    ASSERT_EQ(Tool({"rm", OnDrive("docs/c.txt")}).exitCode, 0);
    EXPECT_TRUE(ServerNode(m_strPrivate, docsId, "c.txt").is_null());
    EXPECT_EQ(peer().Requests(".*/RemoveFiles").size(), 1u);
    EXPECT_FALSE(Local("c.txt", docsId).IsValid());
    ASSERT_EQ(Tool({"rmdir", OnDrive("docs")}).exitCode, 0);
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "docs").is_null());
    EXPECT_EQ(Tool({"ls", m_storeDir}).out, "");
}

TEST_F(NamespaceTest, ErrorAnswers) {
    json dir = MakeNode(m_strPrivate, kRoot, "full", 0);
    MakeNode(m_strPrivate, dir["id"], "inside.txt", 1);
    ServerFile("remote.txt", "not fetched yet", 1024);
    WriteLocal(m_home.PathOf("x.txt"), "x");
    ASSERT_EQ(Tool({"cp", m_home.PathOf("x.txt"), OnDrive("x.txt")}).exitCode, 0);
    // Listed from the server again now (a listing is reused for 16 s).
    std::vector<VFileAttr> list;
    ASSERT_EQ(m_root->readdir(m_strStorePath, list, true), 0);
    ASSERT_EQ(Tool({"ls", OnDrive("full")}).exitCode, 0);
    const std::string space = m_mnt + "/My Space";

    struct Case {
        const char* what;
        std::function<int()> fnCall;
        int nErrno;
    };
    struct stat st;
    // Made here: the child that makes the call allocates nothing.
    const std::string nothing = OnDrive("nothing"), full = OnDrive("full"), spaceFile = space + "/f.txt",
                      rootFile = m_mnt + "/f.txt", rootDir = m_mnt + "/d", mine = m_mnt + "/Mine";
    const std::vector<Case> cases = {
        {"stat of a name the drive does not know", [&] { return stat(nothing.c_str(), &st); }, ENOENT},
        {"rmdir of a folder that holds a file", [&] { return rmdir(full.c_str()); }, ENOTEMPTY},
        {"a file in a space folder", [&] { return open(spaceFile.c_str(), O_CREAT | O_WRONLY, 0644); }, EACCES},
        {"a file in the drive's root", [&] { return open(rootFile.c_str(), O_CREAT | O_WRONLY, 0644); }, EACCES},
        {"a folder in the drive's root", [&] { return mkdir(rootDir.c_str(), 0755); }, EACCES},
        {"removing a store folder", [&] { return rmdir(m_storeDir.c_str()); }, EACCES},
        {"removing a space folder", [&] { return rmdir(space.c_str()); }, EACCES},
        {"renaming a space folder", [&] { return rename(space.c_str(), mine.c_str()); }, EACCES},
    };
    for (const Case& c : cases) EXPECT_EQ(ChildErrno(c.fnCall), c.nErrno) << c.what;

    // The object service fails: a read of a file whose blocks are not here yet fails with EIO.
    peer().Fail("/oss/.*", "html", {{"status", 500}});
    char buf[16];
    const std::string remote = OnDrive("remote.txt");
    EXPECT_EQ(ChildErrno([&] {
                  int fd = open(remote.c_str(), O_RDONLY);
                  return fd < 0 ? -1 : static_cast<int>(read(fd, buf, sizeof buf));
              }),
              EIO);
    // The server fails a file manager's removal (rm's): EIO. (The environment is not changed while
    // the drive's threads run: setenv beside their getenv is a crash.)
    peer().Fail(".*/RemoveFiles", "json", {{"status", 503}, {"code", "NoConnectServer"}});
    ToolRun removal = Tool({"sh", "-c", "rm \"$1\" 2>&1", "sh", OnDrive("x.txt")});
    EXPECT_NE(removal.exitCode, 0);
    EXPECT_NE(removal.out.find(std::strerror(EIO)), std::string::npos) << removal.out;
    peer().ClearFailures();
    // Refused by the server: EACCES, the local record stays.
    peer().Fail(".*/RemoveFiles", "json", {{"status", 403}, {"code", "PermissionDenied"}});
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
    ToolRun refused = Tool({"sh", "-c", "rm \"$1\" 2>&1", "sh", OnDrive("remote.txt")});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.out.find(std::strerror(EACCES)), std::string::npos) << refused.out;
    EXPECT_TRUE(Local("remote.txt").IsValid());
    EXPECT_EQ(platform::UserPrompt::Asked().back().text, "权限拒绝！");
}

// While the server cannot be reached a rename is kept here, and the upload's commit carries the
// new name there once it can.
TEST_F(NamespaceTest, ARenameWhileOfflineIsKeptAndCommittedLater) {
    WriteLocal(m_home.PathOf("keep.txt"), "k");
    ASSERT_EQ(Tool({WindowedCopier(m_home.path().string()), m_home.PathOf("keep.txt"), OnDrive("keep.txt")}).exitCode,
              0);
    const std::string id = ServerId("keep.txt");
    ASSERT_FALSE(id.empty());
    // A fresh sender has not reached the server yet: it does not count as connected.
    const std::string api = psdk::SCHttpSend::instance()->GetApiUrl();
    const std::string oss = psdk::SCHttpSend::instance()->GetOssUrl();
    const std::string token = psdk::SCHttpSend::instance()->GetToken();
    psdk::SCHttpSend::destroy();
    psdk::SCHttpSend::instance()->SetApiUrl(api);
    psdk::SCHttpSend::instance()->SetOssUrl(oss);
    psdk::SCHttpSend::instance()->SetToken(token);
    ASSERT_FALSE(psdk::SCHttpSend::instance()->IsConnected());
    peer().ClearRequests();

    const std::string keep = OnDrive("keep.txt"), renamed = OnDrive("renamed.txt");
    EXPECT_EQ(ChildErrno([&] { return rename(keep.c_str(), renamed.c_str()); }), 0);
    EXPECT_FALSE(Local("keep.txt").IsValid());
    EXPECT_EQ(Local("renamed.txt").strID, id);
    EXPECT_EQ(Tool({"cat", OnDrive("renamed.txt")}).out, "k");
    EXPECT_TRUE(peer().Requests(".*/RenameFile").empty());
    EXPECT_EQ(ServerId("keep.txt"), id);

    // Heard again: the commit renames the server's node (the same node, not a second one).
    CPFileInfo probe;
    psdk::SCSdkContext::instance()->GetRemoteStore(m_strPrivate)->GetRemoteFile()->GetFileInfo(id, probe);
    ASSERT_TRUE(psdk::SCHttpSend::instance()->IsConnected());
    std::atomic<int32_t> now{1700000000};
    CUpload* pUpload = StartUpload(now);
    EXPECT_TRUE(Eventually([&] {
        now += 1;
        return ServerId("renamed.txt") == id;
    }));
    pUpload->Stop();
    EXPECT_TRUE(ServerNode(m_strPrivate, kRoot, "keep.txt").is_null());
    EXPECT_TRUE(ServerHas(id, "k"));
}

// A file manager's create asks whether the server has the folder and whether the caller may create
// in it at once, not one after the other; creates in the same folder a moment later ask neither.
TEST_F(NamespaceTest, ACreatesFolderChecksGoOutAtOnceAndAreAskedOnce) {
    // Empty files copied by a file manager with windows.
    const std::string manager = WindowedCopier(m_home.path().string());
    const std::string empty = m_home.PathOf("empty");
    WriteLocal(empty, "");
    peer().Fail("(/api)?/File", "delay", {{"method", "HEAD"}, {"gate", "checks"}});
    peer().Fail("(/api)?/CheckPermissions", "delay", {{"gate", "checks"}});
    ToolRun first;
    std::thread toucher([&] { first = Tool({manager, empty, OnDrive("first.txt")}); });
    // Both are at the server while neither is answered.
    const bool bBoth = Eventually([&] {
        return peer().Requests("(/api)?/File", "HEAD").size() == 1 && peer().Requests("(/api)?/CheckPermissions").size() == 1;
    });
    peer().Control("POST", "gate", {{"name", "checks"}});
    toucher.join();
    peer().ClearFailures();
    EXPECT_TRUE(bBoth) << peer().Requests("(/api)?/(File|CheckPermissions)").dump();
    EXPECT_EQ(first.exitCode, 0);

    const std::string dirId = MakeNode(m_strPrivate, kRoot, "many", 0)["id"];
    std::vector<VFileAttr> list;
    ASSERT_EQ(m_root->readdir(m_strStorePath, list, true), 0);
    ASSERT_EQ(Tool({"ls", OnDrive("many")}).exitCode, 0);
    peer().ClearRequests();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        ASSERT_EQ(Tool({manager, empty, OnDrive(std::string("many/") + name)}).exitCode, 0) << name;
        EXPECT_FALSE(ServerId(name, dirId).empty()) << name;
    }
    EXPECT_EQ(peer().Requests("(/api)?/File", "HEAD").size(), 1u);
    EXPECT_EQ(peer().Requests("(/api)?/CheckPermissions").size(), 1u);
    EXPECT_EQ(peer().Requests("(/api)?/File/Create").size(), 3u);
}

}  // namespace
}  // namespace fusetest
