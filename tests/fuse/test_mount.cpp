// The drive mounted for real: listings of spaces, stores and folders, reads of the server's files,
// statistics, read-only nodes, lookups beside a close that stores its file, and the mount's life
// (notices, unmount at stop, refusals, a stale mount).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/Common/Base64.h"
#include "common/LogCapture.h"
#include "fuse/FuseFixture.h"
#include "platform/Mounts.h"
#include "vd/fuse/ReadAhead.h"
#include "vd/fuse/fuse_hander.h"

namespace fusetest {
namespace {

class MountTest : public FuseTest {
protected:
    // How many mounts lie on the folder.
    static size_t MountsAt(const std::string& folder) {
        std::ifstream in("/proc/self/mountinfo");
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            fields >> id >> parent >> dev >> root >> point;
            if (point == folder) ++n;
        }
        return n;
    }
};

TEST_F(MountTest, ListsSpacesStoresAndFolders) {
    MakeNode(m_strPrivate, kRoot, "Projects", 0);
    ServerFile("notes.txt", "hello", 1024);
    const std::string team = MakeStore("team", "cooperative");
    // A second store of that name: a path finds the first one, so the space shows that one alone.
    MakeStore("team", "cooperative");

    ToolRun root = Tool({"ls", m_mnt});
    EXPECT_EQ(root.exitCode, 0);
    EXPECT_EQ(Lines(root.out), (std::vector<std::string>{"My Space", "Public Space", "Shared Space"})) << root.out;
    ToolRun space = Tool({"ls", m_mnt + "/Shared Space"});
    EXPECT_EQ(Lines(space.out), (std::vector<std::string>{"team"}));
    ToolRun store = Tool({"ls", "-l", m_storeDir});
    ASSERT_EQ(store.exitCode, 0);
    std::vector<std::string> rows = Lines(store.out);
    ASSERT_EQ(rows.size(), 3u) << store.out;  // "total", then one row each
    EXPECT_EQ(rows[1].substr(0, 1), "d");
    EXPECT_NE(rows[1].find("Projects"), std::string::npos);
    EXPECT_EQ(rows[2].substr(0, 1), "-");
    EXPECT_NE(rows[2].find(" 5 "), std::string::npos) << rows[2];
    EXPECT_NE(rows[2].find("notes.txt"), std::string::npos);

    struct stat st;
    ASSERT_EQ(ChildErrno([&] { return stat(m_mnt.c_str(), &st); }), 0);
    ASSERT_EQ(stat(m_storeDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_size, 0x10000000000LL);  // a store folder reports the drive's size
    EXPECT_EQ(st.st_blocks, 0);              // but occupies nothing (du sums blocks)
    struct statvfs vfs;
    ASSERT_EQ(statvfs(m_mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 4096u);
    EXPECT_EQ(vfs.f_blocks, 0x10000000000ULL / 4096);
    EXPECT_EQ(vfs.f_bavail, 0x10000000000ULL / 4096);
    EXPECT_EQ(vfs.f_namemax, 255u);
}

TEST_F(MountTest, ReadsTheServersFilesByteForByte) {
    const std::string small = drivetest::RandomText(3000, 1);
    // Blocks of 1 MiB: a read crosses block boundaries and the last block is short.
    const std::string large = drivetest::RandomText(3 * 1024 * 1024 + 12345, 2);
    ServerFile("small.txt", small, 10 * 1024 * 1024);
    ServerFile("large.bin", large, 1024 * 1024);
    ServerFile("empty.txt", "", 1024);
    const std::string local = m_home.PathOf("copy.bin");
    // Nodes become known to the drive through a listing of their folder.
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);

    EXPECT_EQ(Tool({"cat", OnDrive("small.txt")}).out, small);
    ASSERT_EQ(Tool({"cp", OnDrive("large.bin"), local}).exitCode, 0);
    EXPECT_TRUE(ReadLocal(local) == large) << "copied " << ReadLocal(local).size() << " bytes";
    // Once a file was opened, the kernel reads ahead of a sequential reader as far as the drive
    // asks (setting it takes root; otherwise it stays the kernel's own).
    std::vector<platform::MountEntry> mounts;
    ASSERT_TRUE(platform::ReadMounts(&mounts));
    std::string device;
    for (const platform::MountEntry& m : mounts) {
        if (m.mountPoint == m_mnt) device = m.device;
    }
    ASSERT_FALSE(device.empty());
    const std::string readAhead = ReadLocal("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (geteuid() == 0) {
        EXPECT_EQ(std::strtol(readAhead.c_str(), nullptr, 10), kKernelReadAheadKiB) << readAhead;
    }
    // A second read is served from the local block store: the object service is not asked again.
    peer().ClearRequests();
    EXPECT_TRUE(Tool({"cat", OnDrive("large.bin")}).out == large);
    EXPECT_EQ(peer().Requests("/oss/.*").size(), 0u);
    ToolRun empty = Tool({"cat", OnDrive("empty.txt")});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "");
    // A read at an offset inside the second block, by a process that never opened the file by
    // name before (dd opens it itself).
    ToolRun piece = Tool({"dd", "if=" + OnDrive("large.bin"), "bs=1000", "skip=1100", "count=3", "status=none"});
    EXPECT_EQ(piece.out, large.substr(1100000, 3000));
}

// A file read once stays in the kernel's pages while its record does not change; once the server
// has another version (same size), the next read gets the new bytes, not the kept pages.
TEST_F(MountTest, AFileChangedOnTheServerIsReadAnewNotFromKeptPages) {
    const std::string first = drivetest::RandomText(8192, 3);
    const std::string second = drivetest::RandomText(8192, 4);
    // Made long ago: the listing takes a record whose time differs as the server's newer one.
    json node = peer().Control("POST", "file",
                               {{"storeId", m_strPrivate},
                                {"parentId", kRoot},
                                {"name", "v.txt"},
                                {"blocks_b64", {pbase::Base64Encode(first)}},
                                {"editedTime", 1600000000}});
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
    EXPECT_EQ(Tool({"cat", OnDrive("v.txt")}).out, first);
    // Unchanged: the next open keeps what the kernel holds of it.
    const std::string kept = Tool({"fincore", "--bytes", "--noheadings", "--output", "RES", OnDrive("v.txt")}).out;
    EXPECT_EQ(std::strtol(kept.c_str(), nullptr, 10), 8192) << kept;

    peer().Control("POST", "file_content",
                   {{"storeId", m_strPrivate}, {"fileId", node["id"]}, {"blocks_b64", {pbase::Base64Encode(second)}}});
    ListStore();
    EXPECT_EQ(Tool({"cat", OnDrive("v.txt")}).out, second);
}

// A script that opens a path nobody listed (no file manager, no ls) still finds the server's file:
// each folder on the way is listed once, and a name the server lacks is refused without asking the
// server again within the listing period.
TEST_F(MountTest, APathNobodyListedIsFoundThroughItsFolders) {
    json outer = MakeNode(m_strPrivate, kRoot, "outer", 0);
    json inner = MakeNode(m_strPrivate, outer["id"], "inner", 0);
    ServerFile("deep.txt", "found without a listing", 1024, inner["id"]);
    peer().ClearRequests();

    ToolRun read = Tool({"cat", OnDrive("outer/inner/deep.txt")});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.out, "found without a listing");
    const size_t nListings = peer().Requests("/DirectSubFiles").size();

    struct stat st;
    const std::string missing = OnDrive("outer/inner/missing.txt"), nowhere = OnDrive("nowhere/x.txt");
    EXPECT_EQ(ChildErrno([&] { return stat(missing.c_str(), &st); }), ENOENT);
    EXPECT_EQ(ChildErrno([&] { return stat(missing.c_str(), &st); }), ENOENT);
    EXPECT_EQ(peer().Requests("/DirectSubFiles").size(), nListings);
    EXPECT_EQ(ChildErrno([&] { return stat(nowhere.c_str(), &st); }), ENOENT);
}

TEST_F(MountTest, MountNoticesAndUnmountAtStop) {
    // The wait saw the mount point appear and said so seven times.
    ASSERT_TRUE(Eventually([this] { return m_notices.Of("mountVirualDisk").size() >= 7; }));
    for (const json& notice : m_notices.Of("mountVirualDisk")) {
        EXPECT_EQ(notice, (json{{"code", "OK"}, {"data", nullptr}, {"message", "OK"}}));
    }
    SCVDiskManager::instance()->UnmountAll();
    EXPECT_FALSE(Mounted(m_mnt));
    ASSERT_TRUE(Eventually([this] { return m_notices.Of("mountVirualDisk").size() == 8; }));
    EXPECT_EQ(m_notices.Of("mountVirualDisk").back(),
              (json{{"code", "OK"}, {"data", nullptr}, {"message", "Mount Y:\\ exit!"}}));
    // The disk stays registered after the unmount.
    EXPECT_EQ(SCVDiskManager::instance()->GetMountNames(), std::vector<std::string>{ROOT_STORE_ID});
}

TEST_F(MountTest, RefusedMountsAndMountFailures) {
    CVDiskManager* pManager = SCVDiskManager::instance();
    CVDisk* pMounted = pManager->GetRootDisk();
    // A drive letter that is mounted already is taken; an empty mount path is no mount. Neither
    // registers anything: the mounted disk stays the root disk.
    EXPECT_FALSE(pManager->Mount(DiskInfo("")));
    EXPECT_EQ(pManager->GetRootDisk(), pMounted);
    ASSERT_TRUE(Eventually([this] { return m_notices.Of("mountVirualDisk").size() == 7; }));
    m_notices.Clear();
    // A letter whose folder holds another file system is taken; that file system is left alone.
    const std::string z = platform::DriveFolder("Z");
    boost::filesystem::create_directories(z);
    if (geteuid() == 0 && Tool({"mount", "-t", "tmpfs", "velto-test", z}).exitCode == 0) {
        EXPECT_FALSE(pManager->Mount(DiskInfo("Z:\\")));
        EXPECT_EQ(pManager->GetRootDisk(), pMounted);
        EXPECT_TRUE(Mounted(z));
        Tool({"umount", z});
    }
    EXPECT_TRUE(m_notices.Notices().empty());

    // A folder mount onto a folder that holds files fails in the library: one error notice from
    // the mount thread, then the wait's time-outs (the folder exists, but it never becomes a mount
    // point).
    const std::string folder = m_home.PathOf("busy");
    boost::filesystem::create_directories(folder);
    WriteLocal(folder + "/x", "x");
    std::shared_ptr<CVDisk> pDisk = std::make_shared<CVDisk>();
    ASSERT_TRUE(pDisk->Init(platform::ProcessImagePath(getpid()), DiskInfo(folder)));
    ASSERT_TRUE(Eventually([&] { return m_notices.Notices().size() == 8; }));
    std::vector<json> notices = m_notices.Of("mountVirualDisk");
    EXPECT_EQ(std::count(notices.begin(), notices.end(),
                         json{{"code", "Unknown"}, {"data", nullptr}, {"message", "Mount is timeout!"}}),
              7);
    EXPECT_EQ(std::count(notices.begin(), notices.end(),
                         json{{"code", "Unknown"},
                              {"data", nullptr},
                              {"message", "Mount " + folder + " error!\nMount point error"}}),
              1);
    EXPECT_FALSE(Mounted(folder));
    pDisk->UnmountDisk();
}

TEST_F(MountTest, TheDriveOfAKilledServiceIsCleanedAtTheNextStart) {
    SCVDiskManager::instance()->UnmountAll();
    ASSERT_FALSE(Mounted(m_mnt));
    // Another process mounts the drive and is killed: its mount stays and answers nothing.
    platform::ProcessHandle helper = platform::SpawnProcess({VELTO_MOUNT_HELPER, m_mnt});
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(Eventually([this] { return Mounted(m_mnt); }));
    kill(helper->Id(), SIGKILL);
    helper->Wait();
    ASSERT_TRUE(Mounted(m_mnt));
    EXPECT_EQ(ChildErrno([this] { return access(m_mnt.c_str(), F_OK); }), ENOTCONN);

    ASSERT_TRUE(SCVDiskManager::instance()->Mount(DiskInfo("Y:\\")));
    ASSERT_TRUE(Eventually(
        [this] { return Mounted(m_mnt) && ChildErrno([this] { return access(m_mnt.c_str(), F_OK); }) == 0; }));
    ToolRun root = Tool({"ls", m_mnt});
    EXPECT_EQ(root.exitCode, 0);
    EXPECT_NE(root.out.find("My Space"), std::string::npos);

    // A kill during a mount may leave two, one over the other: both are ended, and the drive mounts.
    SCVDiskManager::instance()->UnmountAll();
    ASSERT_FALSE(Mounted(m_mnt));
    std::vector<platform::ProcessHandle> helpers;
    for (int i = 0; i < 2; ++i) {
        const size_t nBefore = MountsAt(m_mnt);
        helpers.push_back(platform::SpawnProcess({VELTO_MOUNT_HELPER, m_mnt}));
        ASSERT_NE(helpers.back(), nullptr);
        ASSERT_TRUE(Eventually([&] { return MountsAt(m_mnt) == nBefore + 1; }));
    }
    for (platform::ProcessHandle& helper : helpers) {
        kill(helper->Id(), SIGKILL);
        helper->Wait();
    }
    ASSERT_EQ(MountsAt(m_mnt), 2u);
    std::string why;
    EXPECT_TRUE(SCVDiskManager::instance()->Mount(DiskInfo("Y:\\"), &why)) << why;
    EXPECT_EQ(MountsAt(m_mnt), 1u);
    EXPECT_EQ(Tool({"ls", m_mnt}).exitCode, 0);
}

// The names of a large folder cost the file-system library a node each, and the drive an entry of
// its path map, for as long as the kernel holds them: without memory pressure, for good. Once the
// listing's memory goes back, the kernel is told to let go of the names of its files that nobody
// has open; a folder's stays (unhooked, it would lose its path for a program inside it).
TEST_F(MountTest, ALargeFoldersNamesAreLetGoOnceItsListingsMemoryGoesBack) {
    // The kernel keeps names for an hour here: only the drive's notice makes it let one go.
    SCVDiskManager::instance()->UnmountAll();
    SetFuseCacheSeconds(3600);
    ASSERT_TRUE(SCVDiskManager::instance()->Mount(DiskInfo("Y:\\")));
    ASSERT_TRUE(Eventually(
        [this] { return Mounted(m_mnt) && ChildErrno([this] { return access(m_mnt.c_str(), F_OK); }) == 0; }));
    m_root = SCVDiskManager::instance()->GetRootDisk();
    ASSERT_NE(m_root, nullptr);
    const json dir = MakeNode(m_strPrivate, kRoot, "big", 0);
    peer().Control("POST", "many_nodes",
                   {{"storeId", m_strPrivate}, {"parentId", dir["id"]}, {"prefix", "entry"}, {"count", 1000}});
    MakeNode(m_strPrivate, dir["id"], "sub", 0);
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
    const ToolRun listed = Tool({"ls", "-l", OnDrive("big")});
    ASSERT_EQ(listed.exitCode, 0);
    ASSERT_EQ(Lines(listed.out).size(), 1002u) << "\"total\", the files and the folder";
    const int fd = open(OnDrive("big/entry00001").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat sub;
    ASSERT_EQ(stat(OnDrive("big/sub").c_str(), &sub), 0);

    ASSERT_TRUE(Eventually([this] { return !m_root->HoldsListingMemory(); }));
    const std::string folder = m_strStorePath + "/big/";
    EXPECT_EQ(m_root->FindIdByPath(folder + "entry00002"), "") << "a file's name left the path map";
    EXPECT_NE(m_root->FindIdByPath(folder + "entry00001"), "") << "an open file's stays";
    EXPECT_NE(m_root->FindIdByPath(folder + "sub"), "") << "and a folder's";
    // The kernel asks the drive for the name again: it had let it go.
    struct stat st;
    ASSERT_EQ(stat(OnDrive("big/entry00002").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(m_root->FindIdByPath(folder + "entry00002"), "");
    struct stat subAgain;
    ASSERT_EQ(stat(OnDrive("big/sub").c_str(), &subAgain), 0);
    EXPECT_EQ(subAgain.st_ino, sub.st_ino) << "the folder's node is the one the kernel held";
    const ToolRun again = Tool({"ls", "-l", OnDrive("big")});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, listed.out);
    EXPECT_EQ(close(fd), 0);
    SetFuseCacheSeconds(0);
}

TEST(MetaResyncTest, SwitchedOffButItsProgressReportsReachTheDesktopUi) {
    std::vector<std::string> sent;
    SetMsgNotifier([&sent](const std::string& id, const nlohmann::ordered_json& data) {
        sent.push_back(id + " " + data.dump());
        return true;
    });
    CVDisk disk;
    LogCapture log;
    disk.SyncMeta();
    EXPECT_TRUE(log.HasLine("Config item OpenSyncMeta is closed!"));
    EXPECT_TRUE(sent.empty());
    disk.SyncMetaProgress(40);
    disk.SyncMetaProgress(100);
    SetMsgNotifier(nullptr);
    EXPECT_EQ(sent, (std::vector<std::string>{R"(SyncMeta {"Percent":40,"Synced":0,"Total":0})",
                                              R"(SyncMeta {"Percent":100,"Synced":0,"Total":0})", "Synced null"}));
}

// A close writes its content into the record as the record is then: a folder or name the record
// took after the close read it (a rename, or its folder taking the server's id) stays.
TEST_F(MountTest, ACloseKeepsTheFolderItsRecordTookWhileItStored) {
    ASSERT_EQ(Tool({"mkdir", OnDrive("taken")}).exitCode, 0);
    const std::string strDirId = Meta()->GetFileInfoByPath("/taken").strID;
    ASSERT_FALSE(strDirId.empty());
    std::string strFileId;
    SetRecordHook([&](const std::string& strId) {
        if (!strFileId.empty()) return;
        strFileId = strId;
        pbase::CPFileInfo moved = Meta()->GetFileInfo(strId);
        moved.strParentID = strDirId;
        Meta()->SavePlace(moved, false);
    });
    const ToolRun written = Tool({"sh", "-c", "printf written > \"$1\"", "sh", OnDrive("w.bin")});
    SetRecordHook(nullptr);
    EXPECT_EQ(written.exitCode, 0);
    ASSERT_FALSE(strFileId.empty());
    const pbase::CPFileInfo record = Meta()->GetFileInfo(strFileId);
    EXPECT_EQ(record.strParentID, strDirId) << "the close put the folder it had read back";
    EXPECT_EQ(record.llSize, 7);
    EXPECT_EQ(record.syncStatus, pbase::kSyncWaitUpload);
}

// A close that stores its file holds up no lookup of another file: with a writer's last close
// held in its storing, a stat of another file answers, and the close ends as usual afterwards.
TEST_F(MountTest, AStatOfAnotherFileAnswersWhileACloseStoresItsFile) {
    ASSERT_EQ(Tool({"sh", "-c", "printf other > \"$1\"", "sh", OnDrive("other.txt")}).exitCode, 0);
    std::mutex mutex;
    std::condition_variable cond;
    bool bHeld = false;
    bool bLetGo = false;
    SetLastStoreHook([&](const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (bHeld) return;
        bHeld = true;
        cond.notify_all();
        // Bounded: a test that fails lets the close go on.
        cond.wait_for(lock, std::chrono::seconds(testwait::kPatienceSeconds), [&] { return bLetGo; });
    });
    auto letGo = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        bLetGo = true;
        cond.notify_all();
    };
    ToolRun written;
    std::thread writer([&] { written = Tool({"sh", "-c", "printf written > \"$1\"", "sh", OnDrive("w.bin")}); });
    const bool bWriterHeld = Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return bHeld;
    });
    std::atomic<bool> bStatDone{false};
    ToolRun st;
    std::thread stater([&] {
        st = Tool({"stat", "-c", "%s", OnDrive("other.txt")});
        bStatDone = true;
    });
    // Generous: the stat waits for nothing but the drive's own lookup.
    EXPECT_TRUE(testwait::WaitFor([&] { return bStatDone.load(); }, std::chrono::seconds(20)))
        << "a stat waited for another file's close";
    letGo();
    stater.join();
    writer.join();
    SetLastStoreHook(nullptr);
    ASSERT_TRUE(bWriterHeld);
    EXPECT_EQ(st.out, "5\n");
    EXPECT_EQ(written.exitCode, 0);
    EXPECT_EQ(Tool({"cat", OnDrive("w.bin")}).out, "written");
    EXPECT_TRUE(Eventually([&] { return Meta()->GetFileInfoByPath("/w.bin").llSize == 7; }));
}

// The read-only attribute as the mounted drive shows it: a read-only file or folder has no write
// bit, a check for writing is refused, and so is an open of the file for writing; cleared, the
// node is writable again.
TEST_F(MountTest, AReadOnlyFileOrFolderShowsNoWriteBit) {
    MakeNode(m_strPrivate, kRoot, "docs", 0);
    ServerFile("a.txt", "read me", 1024);
    ASSERT_EQ(Tool({"ls", m_storeDir}).exitCode, 0);
    for (const std::string name : {"a.txt", "docs"}) {
        SCOPED_TRACE(name);
        const std::string fusePath = m_strStorePath + "/" + name;
        const std::string path = OnDrive(name);
        const uint32_t attr = p_win_get_attributes(fusePath.c_str());
        ASSERT_EQ(p_win_set_attributes(fusePath.c_str(), attr | 1), 0);
        struct stat st;
        ASSERT_EQ(ChildErrno([&] { return stat(path.c_str(), &st); }), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0500u);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), W_OK); }), EACCES);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), R_OK | X_OK); }), 0);
        if (name == "a.txt") {
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_WRONLY); }), EACCES);
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_RDWR); }), EACCES);
            EXPECT_EQ(ChildErrno([&] { return truncate(path.c_str(), 0); }), EACCES);
            EXPECT_EQ(Tool({"cat", path}).out, "read me");
        }

        ASSERT_EQ(p_win_set_attributes(fusePath.c_str(), attr), 0);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(ChildErrno([&] { return access(path.c_str(), W_OK); }), 0);
        if (name == "a.txt") {
            EXPECT_EQ(ChildErrno([&] { return open(path.c_str(), O_RDWR); }), 0);
        }
    }
}

TEST(MountTextTest, ErrorTextsAndArguments) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Success"},
        {-1, "Error"},
        {-2, "Bad Drive letter"},
        {-3, "Can't install driver"},
        {-4, "Driver something wrong"},
        {-5, "Can't assign a drive letter"},
        {-6, "Mount point error"},
        {-7, "Version error"},
        {3, "Unknown error: 3\n"},
        {-8, "Unknown error: -8\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FuseMountErrorText(c.first), c.second) << c.first;
    // Only options the library knows: no debug output, no volume or UNC name, no daemon time-out.
    std::vector<std::string> args = FuseMountArguments("/opt/velto/veltoservice", "/mnt/y", "Velto Disk");
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/velto/veltoservice", "-o", "fsname=PFS", "-o", FuseLibraryOptions(),
                                              "/mnt/y"}));
}

}  // namespace
}  // namespace fusetest
