// The disk manager without a mount: finding disks by path, the registry around a failed mount,
// and the file managers' view of the drive (watched windows, change notices, re-notify loop).
#include <thread>

#include "common/LogCapture.h"
#include "common/Wait.h"
#include "platform/Drives.h"
#include "platform/FileManagerWindows.h"
#include "platform/Process.h"
#include "platform/ShellNotifier.h"
#include "vd/DriveFixture.h"
#include "vd/fuse/vDiskManager.h"

namespace {

using drivetest::json;
using drivetest::kRoot;
using pbase::CPFileInfo;

bool Eventually(const std::function<bool()>& fnCondition) { return testwait::WaitFor(fnCondition); }

// The manager, the recorded shell notifications and the window list outlive a single test, so the
// fixture empties them on both sides of each test.
class ManagerTest : public drivetest::DriveTest {
protected:
    // The base fixture runs first because m_disk comes from it. The registry is emptied before
    // that disk is registered; the other way round the disk would be dropped again.
    void SetUp() override {
        DriveTest::SetUp();
        platform::ShellNotifier::Clear();
        platform::FileManagerWindows::Reset();
        m_pManager = SCVDiskManager::instance();
        m_pManager->ForgetDisks();
        m_pManager->RegisterDisk(m_disk);
        m_pManager->SetModulePath(platform::ProcessImagePath(getpid()));
        // Periods of a few milliseconds let the manager's loops go round many times within one
        // bounded wait.
        DiskManagerPeriods periods;
        periods.llWatchTickMs = 2;
        periods.llWatchMinMs = 0;
        periods.llRenotifyMs = 5;
        m_pManager->SetPeriods(periods);
        m_drive = platform::DriveFolder("Y");
    }
    // The threads stop first, so that no loop still works with the registry, the windows or the
    // recorder while they are reset. The default periods go back because the next test gets the
    // same manager.
    void TearDown() override {
        m_pManager->StopThreads();
        m_pManager->SetPeriods(DiskManagerPeriods());
        m_pManager->ForgetDisks();
        platform::FileManagerWindows::Reset();
        platform::ShellNotifier::Clear();
        DriveTest::TearDown();
    }
    // Returns the paths in the order they were recorded and checks each event's kind and flags on
    // the way. It does not empty the recorder: a later call returns the earlier entries again
    // unless the test clears them in between.
    std::vector<std::string> Refreshed() {
        std::vector<std::string> out;
        for (const auto& e : platform::ShellNotifier::Recorded()) {
            EXPECT_EQ(e.event, platform::SHCNE_UPDATEITEM);
            EXPECT_EQ(e.flags, 0x3005u);
            out.push_back(e.path);
        }
        return out;
    }
    // The windows a file manager shows, listed by the watch loop.
    void ShowWindows(const std::vector<std::string>& folders) {
        // The folders must be in place before the request, or the loop could list the old ones.
        // The listing happens on the loop's side, so callers wait on GetWatchPaths() before they
        // rely on it.
        platform::FileManagerWindows::SetForTest(folders);
        m_pManager->RequestWatchRefresh();
    }
    void UseMountName(const std::string& mountName) {
        VDiskInfo info = m_disk->GetDiskInfo();
        info.strMountName = mountName;
        m_disk->SetDiskInfo(info);
    }

    CVDiskManager* m_pManager = nullptr;
    std::string m_drive;
};

TEST_F(ManagerTest, FindsTheDiskOfAPathByItsMountPath) {
    std::shared_ptr<CVDisk> other = std::make_shared<CVDisk>();
    VDiskInfo info;
    info.strStoreId = "77";
    info.strMountName = m_home.PathOf("mnt");
    other->SetDiskInfo(info);
    m_pManager->RegisterDisk(other);
    // The names returned here are store ids, not mount paths, and "77" comes first although its
    // disk was registered second.
    EXPECT_EQ(m_pManager->GetMountNames(), (std::vector<std::string>{"77", ROOT_STORE_ID}));

    // A disk is found by drive letter or by folder. The letter's case counts, so "y:" finds
    // nothing, and the match ends at a whole path component: "mnt/a/b" lies under "mnt", while
    // "mnt2" only begins with the same characters.
    const std::vector<std::pair<std::string, CVDisk*>> cases = {
        {"", nullptr},
        {"Y:", m_disk.get()},
        {"Y:\\My Space\\a.txt", m_disk.get()},
        {"y:\\My Space\\a.txt", nullptr},
        {m_drive, m_disk.get()},
        {m_drive + "/My Space/a.txt", m_disk.get()},
        {m_drive + "2/a.txt", nullptr},
        {m_home.PathOf("mnt/a/b"), other.get()},
        {m_home.PathOf("mnt2"), nullptr},
        {"/elsewhere/a.txt", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(m_pManager->FindDiskByPath(c.first), c.second) << c.first;
}

TEST_F(ManagerTest, AMountThatCannotStartLeavesTheRegistryAsItWas) {
    VDiskInfo info = m_disk->GetDiskInfo();
    info.strMountName = "";
    // The empty mount name makes the mount fail. It is tried with a disk registered, which must
    // stay the root disk, and again with an empty registry, which must stay empty.
    EXPECT_FALSE(m_pManager->Mount(info));
    EXPECT_EQ(m_pManager->GetRootDisk(), m_disk.get());
    m_pManager->ForgetDisks();
    EXPECT_FALSE(m_pManager->Mount(info));
    EXPECT_EQ(m_pManager->GetRootDisk(), nullptr);
    EXPECT_TRUE(m_pManager->GetMountNames().empty());

    // With no disk the stop only moves the stores' records to their databases.
    CPFileInfo f(true);
    f.strStoreId = m_strPrivate;
    f.strParentID = kRoot;
    f.strName = "x.txt";
    CMetaStore::GetMetaStore(m_strPrivate)->SaveFileInfo(f);
    // Without a record in memory first, the count of 0 after UnmountAll() would prove nothing.
    ASSERT_EQ(CMetaStore::GetMetaStore(m_strPrivate)->CountInMemory(), 1);
    m_pManager->UnmountAll();
    EXPECT_EQ(CMetaStore::GetMetaStore(m_strPrivate)->CountInMemory(), 0);
}

TEST_F(ManagerTest, ChangesRefreshOnlyFoldersAFileManagerShows) {
    const std::string store = m_drive + "/My Space/alice private";
    ShowWindows({store, "C:\\Users", "/other" + m_drive + "/x", m_home.PathOf("elsewhere")});
    // Windows off the drive are dropped; one whose path merely contains the mount path stays.
    ASSERT_TRUE(Eventually([&] { return m_pManager->GetWatchPaths().size() == 2; }));
    EXPECT_EQ(m_pManager->GetWatchPaths(), (std::vector<std::string>{store, "/other" + m_drive + "/x"}));

    std::vector<VFileAttr> stores;
    ASSERT_TRUE(m_disk->ListStoresOfKind("private", stores));
    json dir = MakeNode(m_strPrivate, kRoot, "docs", 0);
    FillFromServer(m_strPrivate);

    LogCapture log;
    // Of these four calls only the first leads to a refresh. A change inside docs does not refresh
    // the store window above it, and the two calls with an empty id are refused with one log line
    // each.
    m_pManager->NotifyChanged(m_strPrivate, kRoot);
    m_pManager->NotifyChanged(m_strPrivate, dir["id"]);  // no window shows docs
    m_pManager->NotifyChanged("", kRoot);
    m_pManager->NotifyChanged(m_strPrivate, "");
    EXPECT_EQ(Refreshed(), std::vector<std::string>{store});
    EXPECT_EQ(log.Count("strStoreId can't is empty!"), 1);
    EXPECT_EQ(log.Count("strPId can't is empty!"), 1);

    // A single letter as mount path means the same drive; a single other character is refused.
    platform::ShellNotifier::Clear();
    UseMountName("Y");
    m_pManager->NotifyChanged(m_strPrivate, kRoot);
    EXPECT_EQ(Refreshed(), std::vector<std::string>{store});
    UseMountName("1");
    m_pManager->NotifyChanged(m_strPrivate, kRoot);
    EXPECT_EQ(log.Count("Error mount path 1"), 1);
    // The recorder was not cleared after the "Y" case, so the single entry is still that one: the
    // refused mount path added nothing.
    EXPECT_EQ(Refreshed(), std::vector<std::string>{store});

    // A later listing request takes the windows as they are then.
    UseMountName("Y:\\");
    ShowWindows({m_drive + "/My Space"});
    // The list held two windows before, so a size of 1 shows that the new listing replaced it
    // instead of adding to it.
    ASSERT_TRUE(Eventually([&] { return m_pManager->GetWatchPaths().size() == 1; }));
    platform::ShellNotifier::Clear();
    // Drive-letter paths are matched to the shown folders, a trailing backslash included, and
    // recorded in the mounted folder's form. The store's folder had a window earlier but has none
    // now, so the second call records nothing.
    m_pManager->RefreshShellPath("Y:\\My Space\\");
    m_pManager->RefreshShellPath("Y:\\My Space\\alice private");
    EXPECT_EQ(Refreshed(), std::vector<std::string>{m_drive + "/My Space"});
}

TEST_F(ManagerTest, TheRenotifyLoopRefreshesEveryShownFolderAgain) {
    ShowWindows({m_drive + "/My Space", m_drive + "/Public Space"});
    ASSERT_TRUE(Eventually([&] { return m_pManager->GetWatchPaths().size() == 2; }));
    m_pManager->StartRefreshLoop();
    // Each call counts over everything recorded so far, so the number grows with every round of
    // the loop.
    auto count = [this](const std::string& path) {
        std::vector<std::string> refreshed = Refreshed();
        return std::count(refreshed.begin(), refreshed.end(), path);
    };
    // No change is reported in this test, so the refreshes come from the loop; three for each
    // folder show that it repeats.
    EXPECT_TRUE(Eventually([&] { return count(m_drive + "/My Space") >= 3 && count(m_drive + "/Public Space") >= 3; }));
}

}  // namespace
