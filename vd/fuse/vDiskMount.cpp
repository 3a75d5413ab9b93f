// The mount of a disk: the mount thread runs the file system until the unmount, the mount wait
// watches for the drive and tells the desktop UI the outcome.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Common/Common.h"
#include "base/Common/GLogEx.h"
#include "platform/Drives.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/storemetasync.h"
#include "vd/db/MetaStore.h"
#include "vd/db/MsgNotify.h"
#include "vd/fuse/FuseChannel.h"
#include "vd/fuse/fuse_hander.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskPipes.h"
#include "vd/fuse/vFile.h"

namespace fs = boost::filesystem;

// Ends the mount wait early (the disk is unmounted), and tells the first outcome of the mount.
struct DiskMountControl {
    std::mutex mutex;
    std::condition_variable cond;
    bool bStop = false;
    // Why the mount failed, once it has ("" while it has not).
    std::string strFailure;

    // Sleeps up to llMs; false once stopped.
    bool Pause(int64_t llMs) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::milliseconds(llMs), [this] { return bStop; });
        return !bStop;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex);
        bStop = true;
        cond.notify_all();
    }
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return bStop;
    }
    void NoteFailure(const std::string& strWhy) {
        std::lock_guard<std::mutex> lock(mutex);
        if (strFailure.empty()) strFailure = strWhy;
        cond.notify_all();
    }
};

namespace {

const char* const kMountNotice = "mountVirualDisk";
const size_t kStoreIdMax = 32;
const int32_t kNoticeCount = 7;

std::atomic<int64_t> g_llWaitStepMs{500};
std::atomic<int32_t> g_nWaitTests{13};
std::atomic<int64_t> g_llSendGapMs{1000};
// A mount that failed is made again this many times, this long apart (a kill's stale drive is
// ended before each).
const int32_t kMountAttempts = 3;
const int64_t kMountRetryMs = 1000;
// A drive another program unmounted is mounted again after this long.
const int64_t kRemountMs = 2000;

nlohmann::json MountNotice(const std::string& strCode, const std::string& strMessage) {
    return MakeResultJson(psdk::HttpResult(200, strCode, strMessage, nullptr));
}

// What the folder shows that keeps a mount from it, for the log ("" when nothing does).
std::string FolderHindrance(const std::string& strFolder) {
    boost::system::error_code ec;
    fs::file_status status = fs::status(strFolder, ec);
    if (ec) return "its folder " + strFolder + " can't be reached: " + ec.message();
    if (!fs::is_directory(status)) return strFolder + " is no folder";
    if (platform::IsMountPoint(strFolder)) return "another file system is mounted at " + strFolder;
    if (!fs::is_empty(strFolder, ec)) return "its folder " + strFolder + " is not empty";
    return "";
}

}  // namespace

void CVDisk::SetMountWaitPeriods(int64_t llStepMs, int32_t nTests, int64_t llSendGapMs) {
    g_llWaitStepMs = llStepMs;
    g_nWaitTests = nTests;
    g_llSendGapMs = llSendGapMs;
}

bool CVDisk::Init(const std::string& strModulePath, const VDiskInfo& diskInfo) {
    boost::system::error_code ec;
    if (!fs::exists(strModulePath, ec)) {
        LOG(FATAL) << strModulePath << " not exist!";
    }
    if (diskInfo.strMountName.empty()) return false;
    if (diskInfo.strStoreId.size() > kStoreIdMax) {
        LOG(ERROR) << "Store id " << diskInfo.strStoreId << " is longer than " << kStoreIdMax << " bytes";
        return false;
    }
    SetDiskInfo(diskInfo);
    m_strModulePath = strModulePath;
    PBASE_LOG_INFO << "Modul name " << strModulePath;
    PBASE_LOG_INFO << "Mount name " << diskInfo.strMountName;

    UnmountDisk();

    const std::string strFolder = platform::DriveFolder(diskInfo.strMountName);
    if (strFolder.empty()) {
        LOG(ERROR) << "Mount name " << diskInfo.strMountName << " names no folder";
        return false;
    }
    if (diskInfo.strMountName.size() == 3 && platform::IsMountPoint(strFolder)) {
        LOG(ERROR) << "Drive " << diskInfo.strMountName << " is in use";
        return false;
    }
    if (!fs::exists(strFolder, ec)) {
        fs::create_directories(strFolder, ec);
        if (ec) {
            LOG(ERROR) << "Create " << strFolder << " error: " << ec.message();
            return false;
        }
    }

    m_pMountControl = std::make_shared<DiskMountControl>();
    m_futMount = std::async(std::launch::async, [this] { MountThread(); });
    m_futMountWait = std::async(std::launch::async, [this] { MountWait(); });
    m_bReady = true;
    return true;
}

void CVDisk::MountThread() {
    std::shared_ptr<DiskMountControl> pControl = m_pMountControl;
    const VDiskInfo info = GetDiskInfo();
    const std::string strFolder = platform::DriveFolder(info.strMountName);
    for (int32_t nFailures = 0;;) {
        const int nResult = FuseMount(m_strModulePath, info.strMountName, info.strVolumeName, m_szStoreId);
        const bool bStopped = pControl->Stopped();
        if (nResult == 0) {
            MsgNotify(kMountNotice, MountNotice("OK", "Mount " + info.strMountName + " exit!"));
            if (bStopped) return;
            // Not by this disk's unmount: another program took the drive away, and it comes back.
            LOG(ERROR) << "The drive at " << strFolder << " was unmounted by another program: it is mounted again";
            nFailures = 0;
            if (!pControl->Pause(kRemountMs)) return;
            continue;
        }
        const std::string strHindrance = FolderHindrance(strFolder);
        const std::string strWhy =
            FuseMountErrorText(nResult) + (strHindrance.empty() ? std::string() : " (" + strHindrance + ")");
        const bool bRetry = !bStopped && ++nFailures < kMountAttempts;
        LOG(ERROR) << "Mount " << info.strMountName << " failed: " << strWhy << (bRetry ? ", tried again" : "");
        if (!bRetry) {
            pControl->NoteFailure(strWhy);
            MsgNotify(kMountNotice,
                      MountNotice("Unknown", "Mount " + info.strMountName + " error!\n" + FuseMountErrorText(nResult)));
            return;
        }
        if (!pControl->Pause(kMountRetryMs)) return;
        // A drive left by a process that is gone (a kill during its mount) ends first.
        FuseUnmount(info.strMountName);
    }
}

std::string CVDisk::WaitMountOutcome(int64_t llMs) {
    std::shared_ptr<DiskMountControl> pControl = m_pMountControl;
    if (!pControl) return "the mount was not started";
    const std::string strMountName = GetDiskInfo().strMountName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(llMs);
    std::unique_lock<std::mutex> lock(pControl->mutex);
    // The library tells no moment the mount is made: looked at every few milliseconds.
    while (pControl->strFailure.empty() && !IsFuseMountServing(strMountName)) {
        if (pControl->bStop) return "the mount was ended";
        if (std::chrono::steady_clock::now() >= deadline) {
            return "the mount was not made in " + std::to_string(llMs / 1000) + " s";
        }
        pControl->cond.wait_for(lock, std::chrono::milliseconds(10));
    }
    return pControl->strFailure;
}

void CVDisk::MountWait() {
    std::shared_ptr<DiskMountControl> pControl = m_pMountControl;
    // The drive is there once its folder is a mount point, not merely a folder.
    const std::string strFolder = platform::DriveFolder(GetDiskInfo().strMountName);
    bool bMounted = false;
    const int32_t nTests = g_nWaitTests;
    for (int32_t i = 0; i < nTests; ++i) {
        if (platform::IsMountPoint(strFolder)) {
            bMounted = true;
            break;
        }
        if (i + 1 < nTests && !pControl->Pause(g_llWaitStepMs)) return;
    }
    const nlohmann::json data = bMounted ? MountNotice("OK", "OK") : MountNotice("Unknown", "Mount is timeout!");
    for (int32_t i = 0; i < kNoticeCount; ++i) {
        MsgNotify(kMountNotice, data);
        if (!pControl->Pause(g_llSendGapMs)) return;
    }
}

void CVDisk::UnmountDisk() {
    const std::string strMountName = GetDiskInfo().strMountName;
    PBASE_LOG_INFO << "unmount name " << strMountName;
    if (m_pMountControl) m_pMountControl->Stop();
    FuseUnmount(strMountName);
}

void CVDisk::SyncMeta() {
    // A switch of the build: the store mirror stays off in this client.
    constexpr bool kOpenSyncMeta = false;
    if (!kOpenSyncMeta) {
        PBASE_LOG_INFO << "Config item OpenSyncMeta is closed!";
        return;
    }
    m_bReady = false;
    const std::string strStoreId = GetDiskInfo().strStoreId;
    if (strStoreId.empty()) {
        LOG(ERROR) << "Share store id is empty!";
        return;
    }
    CMetaStore* pMetaStore = CMetaStore::GetMetaStore(strStoreId);
    if (pMetaStore == nullptr) {
        LOG(ERROR) << "meta store " << strStoreId << " get object is null!";
        return;
    }
    psdk::SCStoreMetaSync::instance()->Start(
        pMetaStore, true,
        [this](const std::string&, const TransInfo& info, const psdk::Result&) { SyncMetaProgress(info.nPercent); },
        pbase::ROOT_NODE_ID);
}

void CVDisk::SyncMetaProgress(int32_t nPercent) {
    MsgNotify("SyncMeta", {{"Percent", nPercent}, {"Synced", 0}, {"Total", 0}});
    if (nPercent == 100) {
        MsgNotify("Synced", nullptr);
        m_bReady = true;
    }
}

// ---- the kernel's names of large folders ----

void CVDisk::NoteLargeFolder(const std::string& strPath, uint64_t nKernelNode) {
    if (nKernelNode == 0) return;
    std::lock_guard<std::mutex> lock(m_mutexLargeFolders);
    for (const auto& folder : m_vecLargeFolders) {
        if (folder.first == strPath && folder.second == nKernelNode) return;
    }
    m_vecLargeFolders.emplace_back(strPath, nKernelNode);
}

size_t CVDisk::ForgetLargeFolders() {
    std::vector<std::pair<std::string, uint64_t>> vecFolders;
    {
        std::lock_guard<std::mutex> lock(m_mutexLargeFolders);
        vecFolders.swap(m_vecLargeFolders);
    }
    const std::string strMount = GetDiskInfo().strMountName;
    const uint64_t nForgetsBefore = FuseForgetsSoFar();
    size_t nDropped = 0;
    size_t nAllHeld = 0;
    for (const auto& [strPath, nNode] : vecFolders) {
        const std::string strDirId = FindIdByPath(strPath);
        CMetaStore* pMetaStore = strDirId.empty() ? nullptr : GetStoreObjForPath(strPath);
        if (pMetaStore == nullptr) continue;
        std::vector<std::string> vecNames;
        {
            std::vector<pbase::CPFileInfo> vecChildren;
            pMetaStore->ListChildren(strDirId, vecChildren);
            // The pages the children were read into go back with the rest.
            pMetaStore->ReleaseCacheMemory();
            vecNames.reserve(vecChildren.size());
            for (const pbase::CPFileInfo& child : vecChildren) {
                // A folder stays: unhooked, it would lose its path for a program whose current
                // folder it is. So does an open file: its path would read as removed.
                if (child.IsDir() || !pbase::IsLocalNodeName(child.strName) || IsOpenedByAny(child.strID)) continue;
                vecNames.push_back(child.strName);
            }
        }
        // Out of the map first: a listing meanwhile maps them again, and its lookups find them.
        const std::string strDirKey = ToKeyPath(strPath);
        {
            std::lock_guard<std::mutex> lock(m_mutexPathId);
            for (const std::string& strName : vecNames) m_mapPathId.Erase(strDirKey + "\\" + strName);
            m_mapPathId.Compact();
        }
        const size_t nHeld = FuseForgetNames(strMount, nNode, vecNames);
        nAllHeld += nHeld;
        nDropped += vecNames.size();
        PBASE_LOG_INFO << strPath << ": the kernel forgot " << nHeld << " of the names of its " << vecNames.size()
                       << " files not open";
    }
    m_nForgetsAwaited = nForgetsBefore + nAllHeld;
    m_nForgetTicks = 0;
    return nDropped;
}

bool CVDisk::ForgetsArrived() { return FuseForgetsSoFar() >= m_nForgetsAwaited || ++m_nForgetTicks >= kForgetTicksMax; }
