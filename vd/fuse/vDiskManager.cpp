/*
 * Keeps the registry of drive disks by store id and runs the background threads that refresh
 * file-manager windows and keep the pipe servers up. Mounting swaps a new disk into the registry
 * before it is mounted and puts the old one back on failure; each registry change then passes the
 * current root disk to the upload manager. Change notices turn a store id and node id into a local
 * path, and the shell is told only if that path is in the list of watched windows. Four mutexes
 * guard disks, watched paths, pipe servers and thread state; the code here takes them one at a
 * time, and none is recursive.
 */
#include "vd/fuse/vDiskManager.h"

#include <algorithm>
#include <chrono>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "platform/Drives.h"
#include "platform/LocalPipe.h"
#include "platform/ShellNotifier.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskPipes.h"
#include "vd/fuse/vFile.h"
#include "vd/fuse/vFileTables.h"
#include "vd/net/Upload.h"

namespace {

// Each entry is appended to kStatusPipePrefix to form the name of one status pipe, so adding or
// removing an entry changes how many servers StartPipeServers creates.
const char* const kStatusKinds[] = {"-add", "-error", "-lock", "-meta", "-synced", "-syncing"};

// Accepts "X:" alone or followed by a separator. "x:\Docs" fails on its letter case and "X:Docs"
// on its third character; such paths go through CanonicalLocalPath without having their drive
// replaced.
bool IsUpperLetterDrive(const std::string& strPath) {
    return strPath.size() >= 2 && strPath[0] >= 'A' && strPath[0] <= 'Z' && strPath[1] == ':' &&
           (strPath.size() == 2 || strPath[2] == '\\' || strPath[2] == '/');
}

// A local path in the one form the file managers' windows and the drive's notices are compared
// in: a drive letter becomes the folder it stands for, separators become single "/", and no
// trailing separator remains. Letter case counts.
std::string CanonicalLocalPath(const std::string& strPath) {
    std::string strOut = strPath;
    if (IsUpperLetterDrive(strPath)) {
        std::string strFolder = platform::DriveFolder(strPath.substr(0, 1));
        // With X standing for /home/u/drive, "X:\Docs\" becomes "/home/u/drive/\Docs\" here, and
        // the steps below turn that into "/home/u/drive/Docs". The added "/" may double a
        // separator because the collapse follows. If the letter has no folder, the path keeps its
        // drive letter.
        if (!strFolder.empty()) strOut = strFolder + "/" + strPath.substr(2);
    }
    std::replace(strOut.begin(), strOut.end(), '\\', '/');
    std::string strCollapsed;
    for (char c : strOut) {
        // Runs at the start collapse too, so "//host/a" becomes "/host/a". The trim that follows
        // stops at one character, which keeps the root "/" from becoming empty.
        if (c == '/' && !strCollapsed.empty() && strCollapsed.back() == '/') continue;
        strCollapsed.push_back(c);
    }
    while (strCollapsed.size() > 1 && strCollapsed.back() == '/') strCollapsed.pop_back();
    return strCollapsed;
}

}  // namespace

CVDiskManager::CVDiskManager() = default;

// A std::thread destroyed while still joinable ends the process, so the threads have to be joined
// before the members go.
CVDiskManager::~CVDiskManager() { StopThreads(); }

bool CVDiskManager::SetModulePath(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    m_strModulePath = strPath;
    return true;
}

std::string CVDiskManager::GetModulePath() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    return m_strModulePath;
}

// Returns a snapshot, so callers can run slow disk calls such as an unmount without holding
// m_mutexDisks. The shared pointers keep the listed disks alive even if the registry changes
// meanwhile.
std::vector<std::shared_ptr<CVDisk>> CVDiskManager::Disks() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    std::vector<std::shared_ptr<CVDisk>> vecDisks;
    for (const auto& entry : m_mapDisks) vecDisks.push_back(entry.second);
    return vecDisks;
}

namespace {

// Far beyond a mount's moment (a few milliseconds; a kill's stale drive ended first): a mount not
// made by then is answered as failed.
const int64_t kMountOutcomeMs = 20000;

}  // namespace

bool CVDiskManager::Mount(const VDiskInfo& diskInfo, std::string* pWhy) {
    // What programs were told was written before a kill is in the files' records before any
    // program sees the drive again.
    ReplayWriteLogs(pbase::CFileStore::GetDbPath().string());
    std::shared_ptr<CVDisk> pDisk = std::make_shared<CVDisk>();
    // The disk this mount displaces is held here until the outcome is known: put back on failure,
    // retired on success.
    std::shared_ptr<CVDisk> pPrevious;
    std::string strModulePath;
    {
        // Registered before its mount starts: the file system's first calls already find it.
        std::lock_guard<std::mutex> lock(m_mutexDisks);
        strModulePath = m_strModulePath;
        auto it = m_mapDisks.find(diskInfo.strStoreId);
        if (it != m_mapDisks.end()) pPrevious = it->second;
        m_mapDisks[diskInfo.strStoreId] = pDisk;
    }
    // Has to stay outside the block above: it reaches GetRootDisk, which locks m_mutexDisks again.
    HandToUploads();
    bool bMounted = pDisk->Init(strModulePath, diskInfo);
    // An empty string means the drive is serving; otherwise it is the reason it is not. Init only
    // starts the mount thread, so its true result alone does not prove a mount.
    std::string strWhy = bMounted ? pDisk->WaitMountOutcome(kMountOutcomeMs) : "the mount could not be started";
    if (bMounted && !strWhy.empty()) {
        bMounted = false;
        // After a timeout the mount thread may still be trying. The unmount sets its stop flag, so
        // it does not go on to a further attempt for a disk already reported as failed.
        pDisk->UnmountDisk();
    }
    if (!bMounted) {
        LOG(ERROR) << "Mount of " << diskInfo.strMountName << " failed: " << strWhy;
        if (pWhy != nullptr) *pWhy = strWhy;
        {
            std::lock_guard<std::mutex> lock(m_mutexDisks);
            auto it = m_mapDisks.find(diskInfo.strStoreId);
            // The lock was released during the wait, so another call may have changed this entry.
            // Only an entry that still holds this disk is rolled back.
            if (it != m_mapDisks.end() && it->second == pDisk) {
                if (pPrevious) {
                    it->second = pPrevious;
                } else {
                    m_mapDisks.erase(it);
                }
            }
            // The failed disk was findable while it was mounting, so a plain pointer to it may be
            // in use; the retired list keeps it alive.
            m_vecRetired.push_back(pDisk);
        }
        HandToUploads();
        return false;
    }
    if (pPrevious) {
        std::lock_guard<std::mutex> lock(m_mutexDisks);
        m_vecRetired.push_back(pPrevious);
    }
    const std::string& strMount = diskInfo.strMountName;
    // A one-character mount name such as "X" is a drive and is refreshed as "X:\"; a longer one is
    // passed on as a folder path.
    RefreshShellPath(strMount.size() == 1 ? strMount + ":\\" : strMount);
    return true;
}

// Neither initialises nor mounts the disk. Its disk info must be set beforehand, because the store
// id in it becomes the registry key.
void CVDiskManager::RegisterDisk(const std::shared_ptr<CVDisk>& pDisk) {
    const std::string strStoreId = pDisk->GetDiskInfo().strStoreId;
    {
        std::lock_guard<std::mutex> lock(m_mutexDisks);
        auto it = m_mapDisks.find(strStoreId);
        if (it != m_mapDisks.end()) m_vecRetired.push_back(it->second);
        m_mapDisks[strStoreId] = pDisk;
    }
    HandToUploads();
}

void CVDiskManager::ServeUploads() {
    m_bServesUploads = true;
    HandToUploads();
}

void CVDiskManager::HandToUploads() {
    // Until ServeUploads has been called, registry changes leave the upload manager alone, so a
    // separately constructed manager does not replace the drive it works with.
    if (!m_bServesUploads) return;
    CVDisk* pRoot = GetRootDisk();
    // The root is null while no root disk is registered, for instance after ForgetDisks, and is
    // handed on as such.
    SCUpload::instance()->SetDrive({this, &vfile::Opened(), pRoot, pRoot});
}

// The plain pointer is used after the lock is gone. That holds only because disks leaving the
// registry go to m_vecRetired instead of being freed.
CVDisk* CVDiskManager::GetRootDisk() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    auto it = m_mapDisks.find(ROOT_STORE_ID);
    return it == m_mapDisks.end() ? nullptr : it->second.get();
}

CVDisk* CVDiskManager::FindDiskByPath(const std::string& strLocalPath) {
    if (strLocalPath.empty()) return nullptr;
    // Disks are asked in store id order, and the first one that can translate the path wins.
    for (const std::shared_ptr<CVDisk>& pDisk : Disks()) {
        std::string strDrivePath;
        if (pDisk->GetPathForLocal(strLocalPath, strDrivePath)) return pDisk.get();
    }
    return nullptr;
}

std::vector<std::string> CVDiskManager::GetMountNames() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    std::vector<std::string> vecNames;
    for (const auto& entry : m_mapDisks) vecNames.push_back(entry.first);
    return vecNames;
}

int32_t CVDiskManager::RootSyncMode() {
    CVDisk* pDisk = GetRootDisk();
    return pDisk ? pDisk->GetDiskInfo().nSyncMode : 0;
}

// True says only that a root disk was there to ask, not that a sync ran or finished.
bool CVDiskManager::SyncRootMeta() {
    CVDisk* pDisk = GetRootDisk();
    if (pDisk == nullptr) return false;
    pDisk->SyncMeta();
    return true;
}

void CVDiskManager::UnmountAll() {
    // Metadata is flushed while the drives are still mounted, before the first unmount.
    CMetaStore::FlushAll();
    for (const std::shared_ptr<CVDisk>& pDisk : Disks()) {
        pDisk->UnmountDisk();
        const std::string strMount = pDisk->GetDiskInfo().strMountName;
        // The mount name may be a drive letter or a folder, so both forms are tried;
        // RefreshShellPath ignores a form that no watched window shows.
        RefreshShellPath(strMount + ":\\");
        RefreshShellPath(strMount);
    }
}

void CVDiskManager::ForgetDisks() {
    // Has to come before the registry is cleared, since UnmountAll finds its disks there.
    UnmountAll();
    {
        std::lock_guard<std::mutex> lock(m_mutexDisks);
        for (auto& entry : m_mapDisks) m_vecRetired.push_back(entry.second);
        m_mapDisks.clear();
    }
    HandToUploads();
}

// Both sides are brought to canonical form, so a window listed as "X:\Docs" matches a request for
// the folder X stands for plus "/Docs". The shell is notified after m_mutexWatch is released, and
// at most once per call.
void CVDiskManager::RefreshShellPath(const std::string& strLocalPath) {
    const std::string strPath = CanonicalLocalPath(strLocalPath);
    bool bShown = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexWatch);
        for (const std::string& strWatch : m_vecWatchPaths) {
            if (CanonicalLocalPath(strWatch) == strPath) {
                bShown = true;
                break;
            }
        }
    }
    if (bShown) {
        platform::ShellNotifier::ChangeNotify(platform::SHCNE_UPDATEITEM,
                                              platform::SHCNF_PATHW | platform::SHCNF_FLUSHNOWAIT, strPath);
    }
}

void CVDiskManager::NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds) {
    for (const std::shared_ptr<CVDisk>& pDisk : Disks()) pDisk->NoteLocalChange(strStoreId, vecIds);
}

// Resolves the parent through the root disk, whichever store is named. With mount name "x" and
// disk path "/Docs", the name becomes "X:" and "X:/Docs" goes to ToWindowsPath. An id the disk
// can't resolve to a path ends the call without a refresh.
void CVDiskManager::NotifyChanged(const std::string& strStoreId, const std::string& strPId) {
    if (strStoreId.empty()) {
        LOG(ERROR) << "strStoreId can't is empty!";
        return;
    }
    if (strPId.empty()) {
        LOG(ERROR) << "strPId can't is empty!";
        return;
    }
    CVDisk* pDisk = GetRootDisk();
    if (pDisk == nullptr) return;
    std::string strMount = pDisk->GetDiskInfo().strMountName;
    bool bDriveLetter = false;
    if (strMount.size() == 1) {
        const std::string strUpper = pbase::ToUpper(strMount);
        // Of the one-character names only a letter or "/" is accepted; "7", for example, is logged
        // and dropped. Longer names are taken as folders without this check.
        if (strUpper[0] >= 'A' && strUpper[0] <= 'Z') {
            strMount = strUpper + ":";
            bDriveLetter = true;
        } else if (strMount != "/") {
            LOG(ERROR) << "Error mount path " << strMount;
            return;
        }
    }
    std::string strDiskPath;
    if (!pDisk->GetPathForId(strStoreId, strPId, strDiskPath)) return;
    std::string strLocal;
    if (strDiskPath == "/") {
        // A drive's root needs its separator, "X:\"; a folder mount is already the whole path.
        strLocal = bDriveLetter ? strMount + "\\" : strMount;
    } else {
        strLocal = pbase::ToWindowsPath(strMount + strDiskPath);
    }
    RefreshShellPath(strLocal);
}

void CVDiskManager::RequestWatchRefresh() {
    // Set before the thread check, so a loop that is already running picks the request up at a
    // later tick. Repeated requests before then merge into one listing.
    m_bWatchRefresh = true;
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    // A thread stays joinable until StopThreads joins it, so there is never a second loop. While a
    // stop is under way no new thread starts, which the joins there rely on.
    if (m_threadWatchLoop.joinable() || m_bStop) return;
    m_threadWatchLoop = std::thread([this] { WatchedPathsLoop(); });
}

void CVDiskManager::StartRefreshLoop() {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    if (m_threadRenotifyLoop.joinable() || m_bStop) return;
    m_threadRenotifyLoop = std::thread([this] { RenotifyLoop(); });
}

void CVDiskManager::StartPipeServers() {
    {
        std::lock_guard<std::mutex> lock(m_mutexPipes);
        if (!m_vecPipeServers.empty()) return;
        for (const char* szKind : kStatusKinds) {
            // The servers are only created here; the keeper thread starts them, so the caller
            // doesn't wait for a pipe that can't be opened yet.
            m_vecPipeServers.push_back(StatusPipeServer(std::string(kStatusPipePrefix) + szKind));
        }
        m_vecPipeServers.push_back(RpcPipeServer());
    }
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    if (m_threadPipeKeeper.joinable() || m_bStop) return;
    m_threadPipeKeeper = std::thread([this] { PipeKeeperLoop(); });
}

bool CVDiskManager::PipeServersRunning() {
    std::lock_guard<std::mutex> lock(m_mutexPipes);
    if (m_vecPipeServers.empty()) return false;
    for (const auto& pServer : m_vecPipeServers) {
        if (!pServer->Running()) return false;
    }
    return true;
}

void CVDiskManager::PipeKeeperLoop() {
    // A pipe that can't be created now is tried again a little later, so that it is not lost
    // for the rest of the run.
    do {
        bool bAllRunning = true;
        {
            std::lock_guard<std::mutex> lock(m_mutexPipes);
            for (const auto& pServer : m_vecPipeServers) {
                // Later rounds touch only the servers that are still down.
                if (pServer->Running()) continue;
                if (!pServer->Start()) {
                    LOG(ERROR) << "CreateNamedPipe error code " << errno << " , " << pServer->Path();
                    bAllRunning = false;
                }
            }
        }
        // The keeper ends once every server runs; it does not watch for one that stops afterwards.
        if (bAllRunning) return;
    } while (Pause(Periods().llPipeRetryMs));
}

// Must not be called from one of the three threads it joins, as a thread can't join itself.
void CVDiskManager::StopThreads() {
    {
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        // Set under the mutex Pause waits with, so a thread about to sleep can't miss the wake-up.
        m_bStop = true;
    }
    m_condStop.notify_all();
    for (std::thread* pThread : {&m_threadWatchLoop, &m_threadRenotifyLoop, &m_threadPipeKeeper}) {
        // Joined without m_mutexThreads held: the loops take it in Pause and Periods and could not
        // finish otherwise. The keeper is gone before the servers are stopped below, so it can't
        // start one again.
        if (pThread->joinable()) pThread->join();
    }
    std::vector<std::unique_ptr<platform::LocalPipeServer>> vecServers;
    {
        std::lock_guard<std::mutex> lock(m_mutexPipes);
        // Swapped out so that Stop runs without m_mutexPipes, and so that the empty list lets
        // StartPipeServers build new servers.
        vecServers.swap(m_vecPipeServers);
    }
    for (auto& pServer : vecServers) pServer->Stop();
    // The threads may be started again (tests do).
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    m_bStop = false;
}

void CVDiskManager::SetPeriods(const DiskManagerPeriods& periods) {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    m_periods = periods;
}

// Returns a copy, so new periods take effect the next time a loop asks. Don't call it with
// m_mutexThreads held.
DiskManagerPeriods CVDiskManager::Periods() {
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    return m_periods;
}

bool CVDiskManager::Pause(int64_t llMs) {
    std::unique_lock<std::mutex> lock(m_mutexThreads);
    // The predicate ignores spurious wake-ups and returns at once if the stop was set before the
    // wait began. The mutex is free during the sleep.
    m_condStop.wait_for(lock, std::chrono::milliseconds(llMs), [this] { return m_bStop; });
    return !m_bStop;
}

std::vector<std::string> CVDiskManager::GetWatchPaths() {
    std::lock_guard<std::mutex> lock(m_mutexWatch);
    return m_vecWatchPaths;
}

void CVDiskManager::WatchedPathsLoop() {
    do {
        for (const std::shared_ptr<CVDisk>& pDisk : Disks()) pDisk->ReturnIdleMemory();
        const int64_t llNow = pbase::SCTimeEx::instance()->GetUTCMs();
        // A listing needs both a request and enough time since the last one. With the default
        // periods, a request 2 s after a listing waits until the first tick more than 6 s after
        // it. The zero start time lets the first pass list at once.
        if (m_bWatchRefresh && llNow - m_llLastWatchTime > Periods().llWatchMinMs) {
            std::vector<std::string> vecMounts;
            for (const std::shared_ptr<CVDisk>& pDisk : Disks()) {
                const std::string strMount = pDisk->GetDiskInfo().strMountName;
                if (!strMount.empty()) vecMounts.push_back(strMount);
                const std::string strFolder = platform::DriveFolder(strMount);
                // A mount is looked for under its name and under the folder it stands for; a
                // window path containing either is kept. The names are gathered before
                // m_mutexWatch is taken, so the disk lock is not nested in it.
                if (!strFolder.empty() && strFolder != strMount) vecMounts.push_back(strFolder);
            }
            // Held from the clearing through the filtering, so GetWatchPaths and RefreshShellPath
            // never see a list that is empty or unfiltered halfway through.
            std::lock_guard<std::mutex> lock(m_mutexWatch);
            m_vecWatchPaths.clear();
            GetExplorerWindowPaths(m_vecWatchPaths);
            m_vecWatchPaths.erase(std::remove_if(m_vecWatchPaths.begin(), m_vecWatchPaths.end(),
                                                 [&vecMounts](const std::string& strPath) {
                                                     for (const std::string& strMount : vecMounts) {
                                                         if (strPath.find(strMount) != std::string::npos) {
                                                             return false;
                                                         }
                                                     }
                                                     return true;
                                                 }),
                                  m_vecWatchPaths.end());
            m_llLastWatchTime = llNow;
            m_bWatchRefresh = false;
        }
    } while (Pause(Periods().llWatchTickMs));
}

void CVDiskManager::RenotifyLoop() {
    do {
        // Works on a copy because RefreshShellPath locks m_mutexWatch itself. It also looks each
        // path up again, so one dropped from the list meanwhile is not notified.
        std::vector<std::string> vecPaths = GetWatchPaths();
        for (const std::string& strPath : vecPaths) RefreshShellPath(strPath);
    } while (Pause(Periods().llRenotifyMs));
}

CVDiskManager* SCVDiskManager::instance() {
    // The static's initialiser runs once even when threads race for it, and ServeUploads finishes
    // before any caller gets the pointer. Nothing ServeUploads reaches may call instance() on the
    // same thread, since re-entering the initialiser is undefined.
    static CVDiskManager* s_pManager = [] {
        CVDiskManager* pManager = new CVDiskManager();
        pManager->ServeUploads();
        return pManager;
    }();
    return s_pManager;
}
