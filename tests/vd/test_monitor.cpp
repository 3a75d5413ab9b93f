// The editing-process monitor and the purge of exited processes, on a scripted process list and
// the test clock, with a real editor process (its name decides it is not a file manager).

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileFixture.h"
#include "base/Common/Common.h"
#include "common/Wait.h"
#include "platform/Process.h"

namespace drivetest {
namespace {

class MonitorTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        // sleep under a name of its own: sleep itself is a coreutils program, which counts as a
        // file manager.
        const std::string editor = m_home.PathOf("editor");
        boost::filesystem::copy_file("/bin/sleep", editor, boost::filesystem::copy_options::overwrite_existing);
        m_editor = platform::SpawnProcess({editor, "120"});
        ASSERT_TRUE(m_editor);
        m_nEditor = static_cast<int32_t>(m_editor->Id());
        SetProcessStateProbe([this](int32_t pid) {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_states.find(pid);
            return it == m_states.end() ? 0 : it->second;
        });
    }
    void TearDown() override {
        // The files the editor left open go with the test: their unlogged bytes would be logged
        // later, into a folder made anew after the test's was removed.
        RemoveProcessFiles(m_nEditor);
        FileTest::TearDown();
        ::kill(m_editor->Id(), SIGKILL);
        m_editor->Wait();
    }
    void SetState(int32_t pid, int state) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[pid] = state;
    }
    // The editor opens (and writes when asked) the document.
    std::shared_ptr<CVFile> EditorOpens(const std::string& name) {
        ScopedFuseCaller caller(m_nEditor);
        return Open(PathOf(name));
    }
    void EditorReleases(const std::string& name) {
        ScopedFuseCaller caller(m_nEditor);
        ASSERT_EQ(m_disk->release(PathOf(name)), 0);
    }
    std::string KeyOf(const std::string& name) { return pbase::ToWindowsPath(PathOf(name)); }
    bool Attached(const std::string& name) { return IsAttachedPath(PathOf(name)); }

    platform::ProcessHandle m_editor;
    int32_t m_nEditor = 0;
    std::mutex m_mutex;
    std::map<int32_t, int> m_states;
};

TEST_F(MonitorTest, WhoIsAttached) {
    for (const char* name : {"report.DOCX", "notes.txt", "~$report.docx", "scratch.tmp", "image.png"}) LocalFile(name);
    for (const char* name : {"report.DOCX", "notes.txt", "~$report.docx", "scratch.tmp", "image.png"}) {
        std::shared_ptr<CVFile> f = EditorOpens(name);
        EditorReleases(name);
    }
    EXPECT_TRUE(Attached("report.DOCX"));
    EXPECT_TRUE(Attached("notes.txt"));
    EXPECT_FALSE(Attached("~$report.docx"));
    EXPECT_FALSE(Attached("scratch.tmp"));
    EXPECT_FALSE(Attached("image.png"));

    // Not by a file manager, not by the service itself, not while disconnected, not read-only.
    LocalFile("fm.docx");
    {
        m_env.Set("VELTO_FILE_MANAGERS", "editor");
        std::shared_ptr<CVFile> f = EditorOpens("fm.docx");
        EditorReleases("fm.docx");
        m_env.Unset("VELTO_FILE_MANAGERS");
    }
    EXPECT_FALSE(Attached("fm.docx"));
    LocalFile("self.docx");
    SetVFileThreadPeriods(3600000, 3600000);
    StartVFileThreads();
    std::shared_ptr<CVFile> self = Open(PathOf("self.docx"));
    EXPECT_FALSE(Attached("self.docx"));
    ASSERT_EQ(m_disk->release(PathOf("self.docx")), 0);
    StopVFileThreads();
    json node = ServerFile("ro.docx", "x", 1024);
    ListStore();
    Meta()->SetAttr(node["id"], 1);
    std::shared_ptr<CVFile> ro = EditorOpens("ro.docx");
    EXPECT_FALSE(Attached("ro.docx"));
    EditorReleases("ro.docx");

    // A second editor of the same path replaces the pid.
    AttachProcessFile(PathOf("notes.txt"), m_strPrivate, "ANY", 777);
    for (const AttachedFile& a : GetAttachedFiles()) {
        if (a.strPath == KeyOf("notes.txt")) {
            EXPECT_EQ(a.nPid, 777);
        }
    }
}

TEST_F(MonitorTest, EditorExitsAfterSaving) {
    json node = ServerFile("plan.docx", "version one", 1024);
    ListStore();
    const std::string id = node["id"];
    CEditLock::Instance()->Add(m_strPrivate, id, KeyOf("plan.docx"));
    std::shared_ptr<CVFile> f = EditorOpens("plan.docx");
    ASSERT_TRUE(Attached("plan.docx"));
    ASSERT_EQ(f->write("version two", 11, 0), 11);
    f.reset();
    EditorReleases("plan.docx");
    EXPECT_EQ(Meta()->GetFileInfo(id).syncStatus, 2);

    LogCapture log;
    AttachedProcessMonitorOnce();
    EXPECT_TRUE(log.Has("PID " + std::to_string(m_nEditor) + " is running!"));
    EXPECT_TRUE(Attached("plan.docx"));

    SetState(m_nEditor, 1);
    AttachedProcessMonitorOnce();
    EXPECT_TRUE(log.Has("PID " + std::to_string(m_nEditor) + " is exited!"));
    EXPECT_FALSE(Attached("plan.docx"));
    int32_t attr = 0;
    ASSERT_TRUE(Meta()->GetAttr(id, attr));
    EXPECT_EQ(attr & 1, 1);
    // Queued once, to be made writable again once uploaded; no server lock was taken for this
    // edit, so none is released.
    EXPECT_EQ(log.Count(Queued(id, "plan.docx")), 1);
    EXPECT_FALSE(log.Has("Unlock after upload , Id = " + id));
    std::vector<EditLockInfo> locks;
    CEditLock::Instance()->GetAll(locks);
    for (const auto& l : locks) EXPECT_NE(l.strOrgFileId, id);
}

TEST_F(MonitorTest, SavedThroughATemporaryFileKeepsTheServersId) {
    json node = ServerFile("budget.xlsx", "old", 1024);
    ListStore();
    const std::string serverId = node["id"];
    std::shared_ptr<CVFile> f = EditorOpens("budget.xlsx");
    f.reset();
    EditorReleases("budget.xlsx");
    ASSERT_TRUE(Attached("budget.xlsx"));
    // The editor wrote a new file and renamed it over the document: a new local id at the path.
    CPFileInfo renamed = Meta()->GetFileInfo(serverId);
    Meta()->DeleteIdList({serverId});
    renamed.strID = "0123456789ABCDEF0123456789ABCDEF";
    renamed.strPathId = renamed.strID;
    renamed.syncStatus = 2;
    ASSERT_TRUE(Meta()->SaveFileInfo(renamed));
    peer().Fail(
        ".*/path/location", "json",
        {{"status", 200},
         {"code", "OK"},
         {"data",
          {{"type", "file"}, {"storeGroupId", 1}, {"storeId", std::stoi(m_strPrivate)}, {"fileId", serverId}}}});
    SetState(m_nEditor, 1);
    LogCapture log;
    AttachedProcessMonitorOnce();
    json located = peer().Requests(".*/path/location");
    ASSERT_EQ(located.size(), 1u);
    // The server's path of the document: its space, store and name joined by "/".
    EXPECT_EQ(peertest::PeerServer::HeaderOf(located[0], "X-PFS-Path"), "/My%20Space/alice%20private/budget.xlsx");
    EXPECT_FALSE(Meta()->IsExist(renamed.strID));
    CPFileInfo now = Meta()->GetFileInfo(serverId);
    ASSERT_TRUE(now.IsValid());
    EXPECT_EQ(now.syncStatus, 2);
    EXPECT_EQ(now.attr & 1, 1);
    EXPECT_TRUE(log.Has(Queued(serverId, "budget.xlsx")));
    EXPECT_FALSE(Attached("budget.xlsx"));
}

TEST_F(MonitorTest, OutcomesOfAPass) {
    // Unchanged document: removed, nothing uploaded.
    json same = ServerFile("same.docx", "same", 1024);
    ListStore();
    EditorOpens("same.docx");
    EditorReleases("same.docx");
    // A location that is not a file keeps the entry for the next pass.
    LocalFile("odd.docx");
    EditorOpens("odd.docx");
    EditorReleases("odd.docx");
    // A path that no longer resolves drops the entry.
    CPFileInfo gone = LocalFile("gone.docx");
    EditorOpens("gone.docx");
    EditorReleases("gone.docx");
    Meta()->DeleteIdList({gone.strID});
    m_disk->DeleteIdMap(PathOf("gone.docx"), false);

    peer().Fail(".*/path/location", "json",
                {{"status", 200},
                 {"code", "OK"},
                 {"data", {{"type", "dir"}, {"storeGroupId", 1}, {"fileId", "X"}, {"storeId", 1}}}});
    SetState(m_nEditor, 1);
    LogCapture log;
    AttachedProcessMonitorOnce();
    EXPECT_FALSE(Attached("same.docx"));
    EXPECT_EQ(log.Count(" , Name = same.docx, Size"), 0);
    EXPECT_TRUE(Attached("odd.docx"));
    EXPECT_TRUE(log.Has("Lock file path location type must is file , but is dir", google::GLOG_ERROR));
    EXPECT_FALSE(Attached("gone.docx"));
    EXPECT_TRUE(log.Has("Beacuse GetFileIdForPath error", google::GLOG_ERROR));
}

TEST_F(MonitorTest, AProcessThatCannotBeQueriedCountsAsRunning) {
    LocalFile("kept.docx");
    std::shared_ptr<CVFile> f = EditorOpens("kept.docx");
    ASSERT_EQ(f->write("unsaved", 7, 0), 7);
    SetState(m_nEditor, -1);
    AttachedProcessMonitorOnce();
    PurgeExitedProcessFilesOnce();
    EXPECT_TRUE(Attached("kept.docx"));
    EXPECT_TRUE(IsOpenedByPid(m_nEditor, f->Content().GetAttr().strId));
    EXPECT_EQ(f->Content().GetBufferedBytes(), 7u);
    EXPECT_FALSE(IsProcessExited(m_nEditor));
    EXPECT_TRUE(IsProcessExited(0));
}

TEST_F(MonitorTest, PurgeFlushesTheFilesOfExitedProcessesBeforeDroppingThem) {
    CPFileInfo rec = LocalFile("left-open.txt");
    std::shared_ptr<CVFile> f = EditorOpens("left-open.txt");
    ASSERT_EQ(f->write("written, never released", 23, 0), 23);
    PurgeExitedProcessFilesOnce();
    EXPECT_TRUE(IsOpenedByPid(m_nEditor, rec.strID));
    SetState(m_nEditor, 1);
    PurgeExitedProcessFilesOnce();
    EXPECT_FALSE(IsOpenedByPid(m_nEditor, rec.strID));
    CPFileInfo now = Meta()->GetFileInfo(rec.strID);
    EXPECT_EQ(now.llSize, 23);
    EXPECT_EQ(now.syncStatus, 2);
    EXPECT_EQ(UploadAndReadBack(now.strFileObject), "written, never released");
}

// A file manager (cp) that has closed its copy and exited before the file system's release of it
// is handled: the purge finishes the file as that release would, and queues it.
TEST_F(MonitorTest, AFileManagerThatExitedBeforeItsReleaseHasItsFileQueued) {
    // sleep is a coreutils program: a file manager.
    platform::ProcessHandle copier = platform::SpawnProcess({"/bin/sleep", "120"});
    ASSERT_TRUE(copier);
    const int32_t nCopier = static_cast<int32_t>(copier->Id());
    CPFileInfo rec = LocalFile("copied.txt");
    std::shared_ptr<CVFile> f;
    {
        ScopedFuseCaller caller(nCopier);
        f = Open(PathOf("copied.txt"));
    }
    ASSERT_TRUE(f->IsShell());
    ASSERT_EQ(f->write("copied, then the copier left", 28, 0), 28);
    ASSERT_EQ(f->Content().fsync(), 0);  // the flush of its close()
    LogCapture log;
    SetState(nCopier, 1);
    PurgeExitedProcessFilesOnce();
    EXPECT_FALSE(IsOpenedByPid(nCopier, rec.strID));
    EXPECT_EQ(log.Count(Queued(rec.strID, "copied.txt")), 1) << "an exited file manager's file was not queued";
    // Its release, late: nothing is left to do, and nothing is queued twice.
    {
        ScopedFuseCaller caller(nCopier);
        m_disk->release(PathOf("copied.txt"));
    }
    EXPECT_EQ(log.Count(Queued(rec.strID, "copied.txt")), 1);
    CPFileInfo now = Meta()->GetFileInfo(rec.strID);
    EXPECT_EQ(now.llSize, 28);
    EXPECT_EQ(UploadAndReadBack(now.strFileObject), "copied, then the copier left");
    ::kill(copier->Id(), SIGKILL);
    copier->Wait();
}

TEST_F(MonitorTest, ThreadsRunOnTheirPeriodsAndStop) {
    LocalFile("bg.docx");
    EditorOpens("bg.docx");
    EditorReleases("bg.docx");
    SetVFileThreadPeriods(10, 10);
    StartVFileThreads();
    SetState(m_nEditor, 1);
    testwait::WaitFor([&] { return !Attached("bg.docx"); });
    EXPECT_FALSE(Attached("bg.docx"));
    StopVFileThreads();
    SetVFileThreadPeriods(15000, 3000);
    EXPECT_EQ(GetServicePid(), static_cast<int32_t>(getpid()));
}

TEST_F(MonitorTest, UnlockAndReadOnlyBit) {
    json node = ServerFile("locked.docx", "data", 1024);
    ListStore();
    const std::string id = node["id"];
    ASSERT_EQ(SCProtocol::instance()->LockFile(m_strPrivate, id).m_strCode, "OK");
    Meta()->SetShareStatusValue(id, 5);
    UnlockFileOnServer(m_strPrivate, id, SCVDiskManager::instance());
    int32_t share = 0;
    ASSERT_TRUE(Meta()->GetShareStatus(id, share));
    EXPECT_EQ(share, 4);
    EXPECT_TRUE(peer().State()["locks"].empty());
    // Not locked on the server: nothing changes here.
    Meta()->SetShareStatusValue(id, 5);
    UnlockFileOnServer(m_strPrivate, id, SCVDiskManager::instance());
    ASSERT_TRUE(Meta()->GetShareStatus(id, share));
    EXPECT_EQ(share, 5);

    std::shared_ptr<CVFile> f = EditorOpens("locked.docx");
    UpdateReadOnlyAttr(m_nEditor, m_strPrivate, id, true);
    EXPECT_EQ(f->GetOpenMode(), OPEN_MODE_READ);
    int32_t attr = 0;
    ASSERT_TRUE(Meta()->GetAttr(id, attr));
    EXPECT_EQ(attr & 1, 1);
    LogCapture log;
    UpdateReadOnlyAttr(0, m_strPrivate, id, true);
    EXPECT_TRUE(log.Has("Jump update only read status, nAttr=1"));
    UpdateReadOnlyAttr(m_nEditor, m_strPrivate, id, false);
    EXPECT_EQ(f->GetOpenMode(), OPEN_MODE_READ_WRITE);
    ASSERT_TRUE(Meta()->GetAttr(id, attr));
    EXPECT_EQ(attr & 1, 0);
    EditorReleases("locked.docx");
}

}  // namespace
}  // namespace drivetest
