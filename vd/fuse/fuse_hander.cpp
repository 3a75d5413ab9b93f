#include "vd/fuse/fuse_hander.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <glog/logging.h>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/GLogEx.h"
#include "base/DB/PFileInfo.h"
#include "platform/Drives.h"
#include "platform/MemoryStatus.h"
#include "platform/Mounts.h"
#include "platform/SysError.h"
#include "platform/ThreadOwner.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/ServerWait.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/FuseChannel.h"
#include "vd/fuse/FuseGuard.h"
#include "vd/fuse/ReadAhead.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"

namespace {

// The source every mount of the drive shows in the mount table.
const char* const kFsName = "PFS";
std::atomic<int> g_nCacheSeconds{1};
// How long an unmount waits for the loop of its mount to end, waking it this often.
const auto kUnmountWait = std::chrono::seconds(30);
const auto kLoopWakeRepeat = std::chrono::milliseconds(100);
// The block size the statistics count in.
const int64_t kStatBlockSize = 4096;
// The longest name of a node, in bytes, as statfs reports it and creations enforce it.
const size_t kNameMax = pbase::kMaxNodeName;
// The largest file of a drive that reports no size.
const int64_t kDefaultMaxFileSize = 1LL << 40;

// ---- mounts of this process ----

struct FuseSession {
    struct fuse* pFuse = nullptr;
    // The loop's channel, for notices to the kernel: held with mutexNotify while one is sent, so
    // that the loop's end does not take it away meanwhile; bNoMoreNotices ends a run of them
    // (EndNotices).
    std::mutex mutexNotify;
    struct fuse_chan* pChan = nullptr;
    std::atomic<bool> bNoMoreNotices{false};
    bool bUnmountAsked = false;
    bool bEnded = false;
    bool bReadAheadSet = false;
    // The thread that runs the loop while pFuse is set.
    pthread_t loopThread{};
};

// Wakes the loop's thread from its wait for the end of its workers, which a busy drive never
// brings: a drive detached while a program's folder is on it sends no request any more, so no
// worker sees that the loop was told to end. The loop looks again when the wait is interrupted.
const int kLoopWakeSignal = SIGUSR1;

// No notice to the kernel is sent from now on, and none is under way once this returns. A notice
// waits for its folder's lock, which a lookup in it holds until a worker answers it: the loop is
// told to end only after this, while its workers still answer.
void EndNotices(FuseSession& session) {
    session.bNoMoreNotices = true;
    std::lock_guard<std::mutex> lockNotify(session.mutexNotify);
}

void WakeLoop(FuseSession& session) {
    static std::once_flag s_installed;
    std::call_once(s_installed, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(kLoopWakeSignal, &action, nullptr);  // no SA_RESTART: the wait returns
    });
    pthread_kill(session.loopThread, kLoopWakeSignal);
}

// Stale drives ended on one folder at most (each detach uncovers the one below).
const int kStaleMountsMax = 8;

std::mutex g_mutexSessions;
std::condition_variable g_condSessions;
std::map<std::string, std::shared_ptr<FuseSession>> g_mapSessions;
// A mount of this process whose kernel read-ahead is not set yet.
std::atomic<bool> g_bReadAheadPending{false};

// Sets the kernel's read-ahead of the mount the calling handler serves, once per mount. The
// library can only lower it at INIT, and the kernel applies the INIT reply after the init
// handler returns: any later request comes after it.
void RaiseKernelReadAhead() {
    if (!g_bReadAheadPending.load(std::memory_order_relaxed)) return;
    struct fuse_context* pContext = fuse_get_context();
    if (pContext == nullptr || pContext->fuse == nullptr) return;
    std::string strFolder;
    {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        bool bPending = false;
        for (auto& entry : g_mapSessions) {
            if (entry.second->pFuse == pContext->fuse && !entry.second->bReadAheadSet) {
                entry.second->bReadAheadSet = true;
                strFolder = entry.first;
            }
            bPending = bPending || (!entry.second->bReadAheadSet && !entry.second->bEnded);
        }
        g_bReadAheadPending = bPending;
    }
    if (strFolder.empty()) return;
    const int nError = platform::SetMountReadAhead(strFolder, kKernelReadAheadKiB);
    if (nError == 0) {
        PBASE_LOG_INFO << "Kernel read-ahead of " << strFolder << " set to " << kKernelReadAheadKiB << " KiB";
    } else {
        LOG(WARNING) << "Kernel read-ahead of " << strFolder << " left as it is: " << std::strerror(nError);
    }
}

// ---- the file handles: who opened each one and which file it is ----

// A release comes without a caller, and a descriptor may be used by another process than the one
// that opened it (a child inherits it): calls on a handle work on its opener's file.
struct OpenHandle {
    int32_t nPid = 0;
    std::string strDiskId;
    std::string strFileId;
    // Opened for writing.
    bool bWrite = false;
};

std::mutex g_mutexHandles;
std::map<uint64_t, OpenHandle> g_mapHandles;
std::atomic<uint64_t> g_nNextHandle{1};

// ---- the page cache of opened files ----

// The record of each file at its last open: an open that finds it unchanged keeps the pages the
// kernel holds of the file (a warm read then never reaches the drive); any change drops them.
std::mutex g_mutexSeen;
std::map<std::string, std::string> g_mapSeen;  // "<disk>/<file id>" -> record at the last open
const size_t kSeenFiles = 100000;

bool KeepPageCache(const std::string& strDiskId, CVFileContent& content) {
    const VFileAttr attr = content.GetAttr();
    const std::string strRecord = attr.strFileObject + "/" + std::to_string(attr.llSize) + "/" +
                                  std::to_string(attr.nMTime) + "/" + std::to_string(attr.nFileObjectOffset);
    // Bytes written since the file was last recorded are not in the record yet.
    const bool bWritten = content.IsModified();
    std::lock_guard<std::mutex> lock(g_mutexSeen);
    if (g_mapSeen.size() >= kSeenFiles) g_mapSeen.clear();
    std::string& strSeen = g_mapSeen[strDiskId + "/" + attr.strId];
    const bool bKeep = !bWritten && strSeen == strRecord;
    strSeen = bWritten ? std::string() : strRecord;
    return bKeep;
}

void RememberHandle(CVDisk* pDisk, const char* path, struct fuse_file_info* fi, bool bMayKeepCache) {
    if (fi == nullptr) return;
    OpenHandle handle;
    handle.nPid = GetFuseCallerPid();
    handle.strDiskId = pDisk->GetDiskInfo().strStoreId;
    handle.bWrite = (fi->flags & O_ACCMODE) != O_RDONLY;
    std::shared_ptr<CVFile> pFile;
    if (pDisk->FindOpenedFile(path, pFile) == 0) {
        handle.strFileId = pFile->Content().GetAttr().strId;
        fi->keep_cache = bMayKeepCache && KeepPageCache(handle.strDiskId, pFile->Content()) ? 1 : 0;
    }
    fi->fh = g_nNextHandle++;
    std::lock_guard<std::mutex> lock(g_mutexHandles);
    g_mapHandles[fi->fh] = handle;
}

// The handles of a file removed while open go on with the key its openings now have.
void RekeyHandles(const std::string& strDiskId, const std::string& strFileId, const std::string& strKey) {
    std::lock_guard<std::mutex> lock(g_mutexHandles);
    for (auto& entry : g_mapHandles) {
        if (entry.second.strFileId == strFileId && entry.second.strDiskId == strDiskId) entry.second.strFileId = strKey;
    }
}

// Whether a handle holds the file of the path open.
bool IsHeldOpen(CVDisk* pDisk, const char* path) {
    pbase::CPFileInfo info;
    if (pDisk->GetFileInfoForPath(path, info) != 0 || info.strID.empty()) return false;
    const std::string strDiskId = pDisk->GetDiskInfo().strStoreId;
    std::lock_guard<std::mutex> lock(g_mutexHandles);
    for (const auto& entry : g_mapHandles) {
        if (entry.second.strFileId == info.strID && entry.second.strDiskId == strDiskId) return true;
    }
    return false;
}

OpenHandle FindHandle(const struct fuse_file_info* fi, bool bForget) {
    if (fi == nullptr) return OpenHandle();
    std::lock_guard<std::mutex> lock(g_mutexHandles);
    auto it = g_mapHandles.find(fi->fh);
    if (it == g_mapHandles.end()) return OpenHandle();
    OpenHandle handle = it->second;
    if (bForget) g_mapHandles.erase(it);
    return handle;
}

// The process behind a call, for the disk and file layers (GetFuseCallerPid): the opener of the
// handle when there is one, else the library's context, which names a thread (mapped to its
// process only when asked). The context is read only on the library's own threads.
class CallerScope {
public:
    explicit CallerScope(int32_t nOpener = 0, bool bContext = true) {
        if (bContext) m_pCall.reset(new ScopedFuseCall());
        if (nOpener != 0) m_pCaller.reset(new ScopedFuseCaller(nOpener));
    }

private:
    std::unique_ptr<ScopedFuseCall> m_pCall;
    std::unique_ptr<ScopedFuseCaller> m_pCaller;
    // The call's waits for the server end when its program is interrupted.
    serverwait::ScopedInterruption m_interruption{FuseCallInterrupted};
};

// ---- the frame shared by the handlers ----

// Logs how long the handler took ("PastTime: <name> <path> , <n> ms"); with INFO lines off it
// neither reads the clock nor builds the line.
class HandlerTimer {
public:
    HandlerTimer(const char* szName, const char* szPath, const char* szInfix = "", const char* szPath2 = "")
        : m_szName(szName),
          m_szPath(szPath),
          m_szInfix(szInfix),
          m_szPath2(szPath2),
          m_bOn(FLAGS_minloglevel <= google::GLOG_INFO),
          m_llStart(m_bOn ? pbase::SCTimeEx::instance()->GetUTCMs() : 0) {}
    ~HandlerTimer() {
        if (m_bOn) {
            PBASE_LOG_INFO << "PastTime: " << m_szName << " " << m_szPath << m_szInfix << m_szPath2 << " , "
                           << pbase::SCTimeEx::instance()->GetUTCMs() - m_llStart << " ms";
        }
    }
    HandlerTimer(const HandlerTimer&) = delete;
    HandlerTimer& operator=(const HandlerTimer&) = delete;

private:
    const char* m_szName;
    const char* m_szPath;
    const char* m_szInfix;
    const char* m_szPath2;
    bool m_bOn;
    int64_t m_llStart;
};

// The path of a call on a handle for its log lines: "(removed)" when the file's name is gone with
// its folder.
const char* PathOrRemoved(const char* path) { return path != nullptr ? path : "(removed)"; }

std::string ErrorPattern(int nCode) {
    return " Error code: " + std::to_string(nCode) + " , Error message: " + platform::ErrorText(std::abs(nCode)) + " ";
}

// The mounted disk; its absence logged as "<name> <path> Error code: ...".
CVDisk* DiskOrLog(const char* szName, const char* szPath) {
    CVDisk* pDisk = GetFuseDisk();
    if (pDisk == nullptr) LOG(ERROR) << szName << " " << szPath << ErrorPattern(ENODEV);
    return pDisk;
}

// The mounting user, asked once: every stat of the drive shows it.
uid_t MountUid() {
    static const uid_t s_uid = ::getuid();
    return s_uid;
}

gid_t MountGid() {
    static const gid_t s_gid = ::getgid();
    return s_gid;
}

void FillStat(const VFileAttr& attr, struct stat* stbuf, bool bPermissions) {
    stbuf->st_mode = attr.nType == VFileAttr::TYPE_DIR ? S_IFDIR : S_IFREG;
    // A read-only node shows it: no write bit.
    if (bPermissions) stbuf->st_mode |= (attr.nAttr & 1) != 0 ? (S_IRUSR | S_IXUSR) : S_IRWXU;
    stbuf->st_size = attr.llSize;
    stbuf->st_atim.tv_sec = attr.nATime;
    stbuf->st_mtim.tv_sec = attr.nMTime;
    // The status changes with the contents too: never before the modification.
    stbuf->st_ctim.tv_sec = std::max(attr.nCTime, attr.nMTime);
    // What tools expect of every file: link counts, the mounting user, the blocks a size takes
    // (a folder's size is the drive's, which no folder occupies: du would count it).
    stbuf->st_nlink = attr.nType == VFileAttr::TYPE_DIR ? 2 : 1;
    stbuf->st_uid = MountUid();
    stbuf->st_gid = MountGid();
    stbuf->st_blocks = attr.nType == VFileAttr::TYPE_DIR ? 0 : (attr.llSize + 511) / 512;
    // Copies read and write in calls of this size: one request each, not eight.
    stbuf->st_blksize = kFuseLargeRequest;
}

const char* LastName(const char* path) {
    const char* szName = std::strrchr(path, '/');
    return szName != nullptr ? szName + 1 : path;
}

// Why the last name of the path can't be given to a new node: too long, or a name the server
// can't hold (the upload would be refused); 0 when it can.
int NewNameError(const char* path) {
    switch (pbase::CheckNodeName(LastName(path))) {
        case pbase::NameFault::None:
            return 0;
        case pbase::NameFault::TooLong:
            return -ENAMETOOLONG;
        default:
            return -EINVAL;
    }
}

// The largest file the drive takes: the size statfs reports for the whole drive.
int64_t MaxFileSize(CVDisk* pDisk) {
    const int64_t llMax = pDisk->GetDiskInfo().llTotalSize / kStatBlockSize * kStatBlockSize;
    return llMax > 0 ? llMax : kDefaultMaxFileSize;
}

int64_t ResolveTime(const struct timespec& ts, int64_t llCurrent) {
    if (ts.tv_nsec == UTIME_NOW) return static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC());
    if (ts.tv_nsec == UTIME_OMIT) return llCurrent;
    return static_cast<int64_t>(ts.tv_sec);
}

// Why a change under the paths fails now: its store's database takes no change (0 when it does).
int ChangeFault(CVDisk* pDisk, const char* path, const char* path2 = nullptr) {
    int nFault = pDisk->ChangeFault(path);
    if (nFault == 0 && path2 != nullptr) nFault = pDisk->ChangeFault(path2);
    if (nFault != 0) PBASE_LOG_INFO << "Change of " << path << " refused: its store's database takes no change";
    return nFault;
}

// A change fails at the call while its store's database takes none, and when that database
// refused what the change wrote: it is never answered as done.
template <typename Change>
int RecordedChange(CVDisk* pDisk, const char* path, const char* path2, Change fnChange) {
    if (const int nFault = ChangeFault(pDisk, path, path2)) return nFault;
    const int nResult = fnChange();
    // A fault that came with this change is why it failed: the program hears that, not what the
    // record's absence looked like.
    const int nFault = ChangeFault(pDisk, path, path2);
    return nFault != 0 ? nFault : nResult;
}

struct fuse_operations MakeOperations() {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = &FuseGuard<p_fuse_getattr>::Call;
    ops.readlink = &FuseGuard<p_fuse_readlink>::Call;
    ops.mknod = &FuseGuard<p_fuse_mknod>::Call;
    ops.mkdir = &FuseGuard<p_fuse_mkdir>::Call;
    ops.unlink = &FuseGuard<p_fuse_unlink>::Call;
    ops.rmdir = &FuseGuard<p_fuse_rmdir>::Call;
    ops.symlink = &FuseGuard<p_fuse_symlink>::Call;
    ops.rename = &FuseGuard<p_fuse_rename>::Call;
    ops.link = &FuseGuard<p_fuse_link>::Call;
    ops.chmod = &FuseGuard<p_fuse_chmod>::Call;
    ops.chown = &FuseGuard<p_fuse_chown>::Call;
    ops.truncate = &FuseGuard<p_fuse_truncate>::Call;
    ops.open = &FuseGuard<p_fuse_open>::Call;
    ops.read = &FuseGuard<p_fuse_read>::Call;
    ops.write = &FuseGuard<p_fuse_write>::Call;
    ops.statfs = &FuseGuard<p_fuse_statfs>::Call;
    ops.release = &FuseGuard<p_fuse_release>::Call;
    ops.flush = &FuseGuard<p_fuse_flush>::Call;
    ops.fsync = &FuseGuard<p_fuse_fsync>::Call;
    ops.opendir = &FuseGuard<p_fuse_opendir>::Call;
    ops.readdir = &FuseGuard<p_fuse_readdir>::Call;
    ops.init = p_fuse_init;
    ops.destroy = p_fuse_destroy;
    ops.access = &FuseGuard<p_fuse_access>::Call;
    ops.create = &FuseGuard<p_fuse_create>::Call;
    // No lock handler: the kernel keeps the POSIX locks of the drive's files itself and answers
    // F_GETLK right (a handler that answers 0 reports every range locked).
    ops.utimens = &FuseGuard<p_fuse_utimens>::Call;
    // "Now" and "leave it" reach utimens as such (p_fuse_utimens resolves them): without this the
    // library drops a change of the modification time alone (tar's futimens when extracting).
    ops.flag_utime_omit_ok = 1;
    // Calls on a handle come also when its file has no path any more (removed with its folder).
    ops.flag_nullpath_ok = 1;
    return ops;
}

bool LooksLikeDriveLetter(const std::string& strMountPoint) {
    return !strMountPoint.empty() && strMountPoint.size() <= 3 && strMountPoint[0] != '/';
}

}  // namespace

// ---- mount ----

void SetFuseCacheSeconds(int nSeconds) { g_nCacheSeconds = nSeconds; }

std::string FuseLibraryOptions() {
    // Names and attributes are kept briefly (the drive's nodes also change behind the kernel:
    // listings from the server, uploads), a name that does not exist never. Large writes come in
    // calls as large as the drive's channel reads; reads stay at 128 KiB a call, whose buffers
    // the allocator keeps from call to call (a larger one is given back and faulted in afresh at
    // each). A file removed while open keeps a hidden name until its last close, so that its
    // handles, fstat included, still reach it (the drive removes the node at once).
    const std::string strSeconds = std::to_string(g_nCacheSeconds.load());
    return "big_writes,max_read=131072,attr_timeout=" + strSeconds + ",entry_timeout=" + strSeconds +
           ",negative_timeout=0";
}

std::vector<std::string> FuseMountArguments(const std::string& strProgram, const std::string& strMountPoint,
                                            const std::string& /*strVolumeName*/) {
    // The library takes neither a volume name nor a UNC name nor a daemon time-out; "-d" would
    // only switch on its debug output. The mount runs in this process, so it never forks away.
    return {strProgram,
            "-o",
            std::string("fsname=") + kFsName,
            "-o",
            FuseLibraryOptions(),
            platform::DriveFolder(strMountPoint)};
}

int FuseMount(const std::string& strProgram, const std::string& strMountPoint, const std::string& strVolumeName,
              void* pUserData) {
    const std::string strFolder = platform::DriveFolder(strMountPoint);
    if (strFolder.empty()) {
        LOG(ERROR) << "No folder for the mount point " << strMountPoint;
        return LooksLikeDriveLetter(strMountPoint) ? -2 : -6;
    }
    std::vector<std::string> vecArgs = FuseMountArguments(strProgram, strMountPoint, strVolumeName);
    vecArgs.pop_back();  // the folder goes to the mount call itself
    std::string strLine;
    for (const std::string& strArg : vecArgs) strLine += strArg + " ";
    PBASE_LOG_INFO << "FuseMount " << strLine << strFolder << " , volume " << strVolumeName;

    std::shared_ptr<FuseSession> pSession = std::make_shared<FuseSession>();
    {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        if (g_mapSessions.count(strFolder)) {
            LOG(ERROR) << "Mount point " << strFolder << " is mounted by this process already";
            return -6;
        }
        g_mapSessions[strFolder] = pSession;
    }
    auto fnEnd = [&](int nResult) {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        pSession->bEnded = true;
        pSession->pFuse = nullptr;
        g_mapSessions.erase(strFolder);
        g_condSessions.notify_all();
        return nResult;
    };

    std::vector<char*> vecArgv;
    for (std::string& strArg : vecArgs) vecArgv.push_back(&strArg[0]);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(vecArgv.size()), vecArgv.data());
    struct fuse_chan* pChan = fuse_mount(strFolder.c_str(), &args);
    if (pChan != nullptr) {
        struct fuse_chan* pLarge = FuseLargeRequestChannel(pChan);
        if (pLarge != nullptr) pChan = pLarge;
    }
    if (pChan == nullptr) {
        LOG(ERROR) << "fuse_mount " << strFolder << " failed";
        fuse_opt_free_args(&args);
        return fnEnd(-6);
    }
    const struct fuse_operations& ops = FuseOperations();
    struct fuse* pFuse = fuse_new(pChan, &args, &ops, sizeof ops, pUserData);
    fuse_opt_free_args(&args);
    if (pFuse != nullptr) SetFuseContextReady();
    if (pFuse == nullptr) {
        LOG(ERROR) << "fuse_new " << strFolder << " failed";
        fuse_unmount(strFolder.c_str(), pChan);
        return fnEnd(-1);
    }
    bool bRun = true;
    {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        pSession->pFuse = pFuse;
        pSession->loopThread = pthread_self();
        std::lock_guard<std::mutex> lockNotify(pSession->mutexNotify);
        pSession->pChan = pChan;
        bRun = !pSession->bUnmountAsked;
        g_bReadAheadPending = true;
    }
    const int nLoop = bRun ? fuse_loop_mt(pFuse) : 0;
    {
        // An unmount that comes now finds nothing left to end.
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        pSession->pFuse = nullptr;
    }
    EndNotices(*pSession);
    {
        std::lock_guard<std::mutex> lockNotify(pSession->mutexNotify);
        pSession->pChan = nullptr;
    }
    fuse_unmount(strFolder.c_str(), pChan);
    fuse_destroy(pFuse);
    PBASE_LOG_INFO << "FuseMount " << strFolder << " ended with " << nLoop;
    return fnEnd(nLoop == 0 ? 0 : -1);
}

void FuseUnmount(const std::string& strMountPoint) {
    const std::string strFolder = platform::DriveFolder(strMountPoint);
    if (strFolder.empty()) return;
    // Without the sessions' lock: a worker may wait for it while its lookup holds a folder.
    std::shared_ptr<FuseSession> pNoticing;
    {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        auto it = g_mapSessions.find(strFolder);
        if (it != g_mapSessions.end()) pNoticing = it->second;
    }
    if (pNoticing != nullptr) EndNotices(*pNoticing);
    std::unique_lock<std::mutex> lock(g_mutexSessions);
    auto it = g_mapSessions.find(strFolder);
    if (it != g_mapSessions.end()) {
        std::shared_ptr<FuseSession> pSession = it->second;
        pSession->bUnmountAsked = true;
        pSession->bNoMoreNotices = true;
        if (pSession->pFuse != nullptr) {
            // The loop ends once its threads see the mount gone; only then may it be unmounted
            // for good and destroyed, which the mount's own thread does.
            fuse_exit(pSession->pFuse);
            bool bBusy = false;
            const int nError = platform::EndMount(strFolder, &bBusy);
            if (nError != 0) LOG(ERROR) << "Detach " << strFolder << " error " << nError;
            if (nError == 0 && bBusy) {
                LOG(WARNING) << "The drive at " << strFolder
                             << " is in use (a program's folder or open file is on it): detached; its programs "
                                "get an error from now on";
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kUnmountWait;
        while (!g_condSessions.wait_for(lock, kLoopWakeRepeat, [&pSession] { return pSession->bEnded; }) &&
               std::chrono::steady_clock::now() < deadline) {
            if (pSession->pFuse != nullptr) WakeLoop(*pSession);
        }
        if (!pSession->bEnded) LOG(ERROR) << "The mount at " << strFolder << " did not end in time";
        return;
    }
    lock.unlock();
    // The drive of a process that is gone (killed, crashed): it answers nothing any more. A kill
    // during a mount may leave more than one on the folder.
    std::string strType, strSource;
    for (int i = 0; i < kStaleMountsMax && platform::FindMount(strFolder, &strType, &strSource) &&
                    strSource == kFsName && strType.compare(0, 4, "fuse") == 0;
         ++i) {
        const int nError = platform::DetachMount(strFolder);
        LOG(WARNING) << "Stale drive at " << strFolder << " ended, result " << nError;
        if (nError != 0) break;
    }
}

bool IsFuseMountServing(const std::string& strMountPoint) {
    const std::string strFolder = platform::DriveFolder(strMountPoint);
    std::lock_guard<std::mutex> lock(g_mutexSessions);
    auto it = g_mapSessions.find(strFolder);
    return it != g_mapSessions.end() && it->second->pFuse != nullptr;
}

size_t FuseForgetNames(const std::string& strMountPoint, uint64_t nFolder, const std::vector<std::string>& vecNames) {
    std::shared_ptr<FuseSession> pSession;
    {
        std::lock_guard<std::mutex> lock(g_mutexSessions);
        auto it = g_mapSessions.find(platform::DriveFolder(strMountPoint));
        if (it == g_mapSessions.end()) return 0;
        pSession = it->second;
    }
    if (nFolder == 0) return 0;
    size_t nHeld = 0;
    for (const std::string& strName : vecNames) {
        std::lock_guard<std::mutex> lockNotify(pSession->mutexNotify);
        if (pSession->pChan == nullptr || pSession->bNoMoreNotices.load()) break;
        // ENOENT: the kernel does not hold the name. A name in use is only unhooked from its
        // folder (a removed file's open handles work on), so the callers leave those out.
        if (fuse_lowlevel_notify_inval_entry(pSession->pChan, nFolder, strName.c_str(), strName.size()) == 0) ++nHeld;
    }
    return nHeld;
}

std::string FuseMountErrorText(int nCode) {
    switch (nCode) {
        case 0:
            return "Success";
        case -1:
            return "Error";
        case -2:
            return "Bad Drive letter";
        case -3:
            return "Can't install driver";
        case -4:
            return "Driver something wrong";
        case -5:
            return "Can't assign a drive letter";
        case -6:
            return "Mount point error";
        case -7:
            return "Version error";
        default:
            return "Unknown error: " + std::to_string(nCode) + "\n";
    }
}

CVDisk* GetFuseDisk() { return SCVDiskManager::instance()->GetRootDisk(); }

const struct fuse_operations& FuseOperations() {
    static const struct fuse_operations s_ops = MakeOperations();
    return s_ops;
}

// ---- handlers ----

void* p_fuse_init(struct fuse_conn_info* conn) {
    PBASE_LOG_INFO << "p_fuse_init ";
    // Reads are made in their program's call, not in the background: a program interrupted while it
    // waits for content from the server gets EINTR (a background read leaves it waiting, deaf to all
    // but a fatal signal). The kernel still reads ahead as far as it allows, and the drive too.
    conn->async_read = 0;
    // As large as the library's buffer takes (the kernel refuses a larger value): writes come
    // as large as the system issues them up to that.
    conn->max_write = std::min(0x80000000u, conn->max_write);
    conn->max_readahead = std::min(0x1000000u, conn->max_readahead);
    // An open that truncates comes as the open itself (with O_TRUNC), not as a truncation before
    // it: the drive keeps the truncation with the opened file until its close.
    if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return fuse_get_context()->private_data;
}

void p_fuse_destroy(void* /*userdata*/) {}

int p_fuse_getattr(const char* path, struct stat* stbuf) {
    HandlerTimer timer("p_fuse_getattr", path);
    CallerScope caller;
    CVDisk* pDisk = GetFuseDisk();
    if (std::strcmp(path, "/") == 0) {
        std::memset(stbuf, 0, sizeof *stbuf);
        stbuf->st_mode = S_IFDIR | S_IRWXU;
        stbuf->st_size = pDisk != nullptr ? pDisk->GetDiskInfo().llTotalSize : 0;
        stbuf->st_nlink = 2;
        stbuf->st_uid = MountUid();
        stbuf->st_gid = MountGid();
        return 0;
    }
    if (pDisk == nullptr) {
        LOG(ERROR) << "p_fuse_getattr " << path << ErrorPattern(ENODEV);
        return -ENODEV;
    }
    // A backslash is part of a name here, and no node's name holds one: the disk's paths would
    // take it for a separator and find another node.
    if (std::strchr(path, '\\') != nullptr) return -ENOENT;
    VFileAttr attr;
    const int32_t nResult = pDisk->getattr(path, attr);
    if (nResult != 0) {
        // A name that does not exist is an answer (every new file's is looked up first), not a fault.
        LOG_IF(WARNING, nResult != -ENOENT) << "p_fuse_getattr " << path << " , error " << nResult;
        return nResult;
    }
    std::memset(stbuf, 0, sizeof *stbuf);
    FillStat(attr, stbuf, true);
    return 0;
}

int p_fuse_readlink(const char* path, char* /*buf*/, size_t /*size*/) {
    PBASE_LOG_INFO << "p_fuse_readlink " << path;
    return 0;
}

int p_fuse_mknod(const char* path, mode_t /*mode*/, dev_t /*rdev*/) {
    PBASE_LOG_INFO << "p_fuse_mknod " << path;
    // The library turns a regular file's mknod into create and release: what reaches here is a
    // device, fifo or socket, and the drive holds files and folders only.
    return -EPERM;
}

// Links of either kind are not supported: the server has no such node.
int p_fuse_symlink(const char* from, const char* to) {
    PBASE_LOG_INFO << "p_fuse_symlink from " << from << " to " << to;
    return -EPERM;
}

int p_fuse_link(const char* from, const char* to) {
    PBASE_LOG_INFO << "p_fuse_link from " << from << " to " << to;
    // The drive has no hard links. Answering success would make a caller that links a finished
    // file to its name and then removes the temporary one (git does) lose it.
    return -EPERM;
}

int p_fuse_chmod(const char* path, mode_t /*mode*/) {
    PBASE_LOG_INFO << "p_fuse_chmod " << path;
    return 0;
}

int p_fuse_chown(const char* path, uid_t /*uid*/, gid_t /*gid*/) {
    PBASE_LOG_INFO << "p_fuse_chown " << path;
    return 0;
}

int p_fuse_access(const char* path, int mask) {
    PBASE_LOG_INFO << "p_fuse_access " << path;
    if ((mask & W_OK) == 0 || std::strcmp(path, "/") == 0) return 0;
    CVDisk* pDisk = GetFuseDisk();
    if (pDisk == nullptr) return 0;
    // A read-only node can't be written, as its mode bits show.
    CallerScope caller;
    VFileAttr attr;
    return pDisk->getattr(path, attr) == 0 && (attr.nAttr & 1) != 0 ? -EACCES : 0;
}

int p_fuse_statfs(const char* path, struct statvfs* stbuf) {
    HandlerTimer timer("p_fuse_statfs", path);
    PBASE_LOG_INFO << "p_fuse_statfs " << path;
    CVDisk* pDisk = DiskOrLog("p_fuse_statfs", path);
    if (pDisk == nullptr) return -ENODEV;
    const VDiskInfo info = pDisk->GetDiskInfo();
    stbuf->f_bsize = kStatBlockSize;
    stbuf->f_frsize = kStatBlockSize;
    stbuf->f_blocks = static_cast<fsblkcnt_t>(info.llTotalSize / kStatBlockSize);
    stbuf->f_bfree = static_cast<fsblkcnt_t>(info.llFreeSize / kStatBlockSize);
    stbuf->f_bavail = stbuf->f_bfree;
    stbuf->f_namemax = kNameMax;
    return 0;
}

int p_fuse_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    HandlerTimer timer("p_fuse_create", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_create " << path;
    if ((mode & S_IFDIR) == S_IFDIR) return p_fuse_mkdir(path, mode);
    if (const int nError = NewNameError(path)) return nError;
    if (CVDisk::IsHiddenName(path)) return -EINVAL;
    CVDisk* pDisk = DiskOrLog("p_fuse_create", path);
    if (pDisk == nullptr) return -ENODEV;
    const int32_t nResult = RecordedChange(pDisk, path, nullptr, [&] { return pDisk->create(path); });
    if (nResult == 0) RememberHandle(pDisk, path, fi, false);
    return nResult;
}

int p_fuse_open(const char* path, struct fuse_file_info* fi) {
    HandlerTimer timer("p_fuse_open", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_open " << path;
    RaiseKernelReadAhead();
    CVDisk* pDisk = DiskOrLog("p_fuse_open", path);
    if (pDisk == nullptr) return -ENODEV;
    const int32_t nResult = pDisk->open(path, fi != nullptr ? fi->flags : 0);
    if (nResult == 0) RememberHandle(pDisk, path, fi, true);
    return nResult;
}

int p_fuse_opendir(const char* path, struct fuse_file_info* /*fi*/) {
    HandlerTimer timer("p_fuse_opendir", path);
    if (std::strcmp(path, "/") == 0) return 0;
    CVDisk* pDisk = DiskOrLog("p_fuse_opendir", path);
    if (pDisk == nullptr) return -ENODEV;
    PBASE_LOG_INFO << "p_fuse_opendir " << path;
    return 0;
}

int p_fuse_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t /*offset*/,
                   struct fuse_file_info* /*fi*/) {
    // A folder removed while listed.
    if (path == nullptr) return -ENOENT;
    HandlerTimer timer("p_fuse_readdir", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_readdir " << path;
    CVDisk* pDisk = DiskOrLog("p_fuse_readdir", path);
    if (pDisk == nullptr) return -ENODEV;
    size_t nListed = 0;
    {
        std::vector<VFileAttr> vecList;
        const int32_t nResult = pDisk->readdir(path, vecList, false);
        if (nResult != 0) {
            LOG(ERROR) << "p_fuse_readdir " << path << " , error " << nResult;
            return nResult;
        }
        struct stat st;
        std::memset(&st, 0, sizeof st);
        for (const VFileAttr& attr : vecList) {
            FillStat(attr, &st, false);
            filler(buf, attr.strName.c_str(), &st, 0);
        }
        nListed = vecList.size();
    }
    // The entries handed over, a large folder's memory goes back too; the kernel's names of
    // them go once nobody looks them up any more.
    if (nListed >= CVDisk::kLargeListing) {
        pDisk->NoteLargeFolder(path, FuseRequestNode());
        platform::ReturnFreedMemory();
    }
    return 0;
}

int p_fuse_mkdir(const char* path, mode_t /*mode*/) {
    HandlerTimer timer("p_fuse_mkdir", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_mkdir " << path;
    if (const int nError = NewNameError(path)) return nError;
    if (CVDisk::IsHiddenName(path)) return -EINVAL;
    CVDisk* pDisk = DiskOrLog("p_fuse_mkdir", path);
    if (pDisk == nullptr) return -ENODEV;
    return RecordedChange(pDisk, path, nullptr, [&] { return pDisk->mkdir(path); });
}

namespace {

int RemoveNode(const char* szName, const char* path, bool bDirectory) {
    HandlerTimer timer(szName, path);
    CallerScope caller;
    PBASE_LOG_INFO << szName << " " << path;
    CVDisk* pDisk = DiskOrLog(szName, path);
    if (pDisk == nullptr) return -ENODEV;
    // The last close of a file removed while open: its hidden name goes.
    if (!bDirectory && CVDisk::IsHiddenName(path)) return pDisk->ForgetHidden(path);
    const int nRequest = p_win_request_delete(path);
    if (nRequest != 0) return nRequest;
    const bool bShell = HasFuseCaller() ? IsShellProcess(GetFuseCallerPid()) : true;
    bool bPermanent = bShell;
    if (bDirectory) {
        // The kernel leaves it to the file system to refuse a folder that still holds something.
        std::vector<VFileAttr> vecChildren;
        bool bUnseen = false;
        const int32_t nList = pDisk->readdir(path, vecChildren, false, &bUnseen);
        if (nList != 0) return nList;
        if (!vecChildren.empty()) return -ENOTEMPTY;
        // Never listed from the server (it is silent, down or slow): removed here, and on the
        // server into its recycle bin, with whatever it holds there that the drive never showed.
        if (bUnseen) bPermanent = false;
    }
    return RecordedChange(pDisk, path, nullptr, [&] { return pDisk->unlink(path, bPermanent); });
}

}  // namespace

int p_fuse_unlink(const char* path) { return RemoveNode("p_fuse_unlink", path, false); }

int p_fuse_rmdir(const char* path) { return RemoveNode("p_fuse_rmdir", path, true); }

int p_fuse_rename(const char* from, const char* to) {
    HandlerTimer timer("p_fuse_rename from", from, " to ", to);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_rename from " << from << " to " << to;
    // A name the node has already is kept as it is, when a move takes it along.
    if (std::strcmp(LastName(from), LastName(to)) != 0) {
        if (const int nError = NewNameError(to)) return nError;
    }
    CVDisk* pDisk = DiskOrLog("p_fuse_rename", from);
    if (pDisk == nullptr) return -ENODEV;
    if (CVDisk::IsHiddenName(to)) {
        // The library hides only a file a handle holds open; a program's own rename to such a
        // name is refused, as its create and mkdir are.
        if (!IsHeldOpen(pDisk, from)) return -EINVAL;
        // An open file is removed (or renamed over): it is removed as unlink does it and keeps
        // the hidden name for its handles until its last close.
        std::string strFileId;
        std::string strKey;
        const int32_t nResult = pDisk->HideOpened(from, to, strFileId, strKey);
        if (nResult == 0) RekeyHandles(pDisk->GetDiskInfo().strStoreId, strFileId, strKey);
        return nResult;
    }
    return RecordedChange(pDisk, from, to, [&] { return pDisk->rename(from, to); });
}

int p_fuse_truncate(const char* path, off_t size) {
    HandlerTimer timer("p_fuse_truncate", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_truncate " << path << " , size " << size;
    CVDisk* pDisk = DiskOrLog("p_fuse_truncate", path);
    if (pDisk == nullptr) return -ENODEV;
    if (size > MaxFileSize(pDisk)) return -EFBIG;
    return RecordedChange(pDisk, path, nullptr, [&] { return pDisk->truncate(path, size); });
}

namespace {

// The handle's file while its opener holds it open.
bool HandleFile(const OpenHandle& handle, std::shared_ptr<CVFile>& pFile) {
    return !handle.strFileId.empty() && IsOpenedByPid(handle.nPid, handle.strFileId) &&
           GetOpenedFile(handle.nPid, handle.strDiskId, handle.strFileId, pFile) == 0;
}

// The caller's opened file: the handle's own while its opener holds it open, else found by the
// path, and opened now when the caller has not opened it.
int32_t FindOrOpen(CVDisk* pDisk, const char* szName, const char* path, struct fuse_file_info* fi,
                   const OpenHandle& handle, std::shared_ptr<CVFile>& pFile) {
    if (HandleFile(handle, pFile)) {
        return 0;
    }
    if (path == nullptr) return -EBADF;
    int32_t nResult = pDisk->FindOpenedFile(path, pFile);
    if (nResult == -ENOENT) {
        PBASE_LOG_INFO << szName << " " << path << " , but file not open!";
        // Opened again for a handle whose opener let it go: never truncated again.
        nResult = pDisk->open(path, fi != nullptr ? (fi->flags & ~O_TRUNC) : 0);
        if (nResult == 0) nResult = pDisk->FindOpenedFile(path, pFile);
    }
    return nResult;
}

}  // namespace

int p_fuse_read(const char* szPath, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    const char* path = PathOrRemoved(szPath);
    HandlerTimer timer("p_fuse_read", path);
    PBASE_LOG_INFO << "p_fuse_read " << path << ", offset " << offset << " , size " << size;
    CVDisk* pDisk = DiskOrLog("p_fuse_read", path);
    if (pDisk == nullptr) return -ENODEV;
    const OpenHandle handle = FindHandle(fi, false);
    CallerScope caller(handle.nPid);
    // Content that is not here comes from the server, fetched beside the read (serverwait's rule of
    // a read); one fetched here gives up on a silent server, and when its program is interrupted.
    psdk::ScopedExchangeWatch watch(serverwait::kReadQuietMs, serverwait::Interrupted);
    std::shared_ptr<CVFile> pFile;
    int32_t nResult = FindOrOpen(pDisk, "p_fuse_read", szPath, fi, handle, pFile);
    if (nResult == 0 && pFile->Content().GetSize() != 0) {
        // Served whole (a read is cut only where it passes a block's length); a short piece ends it.
        CVFileContent& content = pFile->Content();
        content.InitBlockMap();  // the block size is known once the block list is
        const size_t nBlock = static_cast<size_t>(std::max<int64_t>(content.GetBlockSize(), 1));
        size_t nDone = 0;
        while (nDone < size) {
            const size_t nPiece = std::min(size - nDone, nBlock);
            const int32_t nRead = pFile->read(buf + nDone, static_cast<int64_t>(nPiece), offset + nDone);
            if (nRead < 0) {
                if (nDone == 0) nResult = nRead;
                break;
            }
            nDone += static_cast<size_t>(nRead);
            if (static_cast<size_t>(nRead) < nPiece) break;
        }
        if (nResult == 0) nResult = static_cast<int32_t>(nDone);
        PBASE_LOG_INFO << "p_fuse_read " << path << ", offset " << offset << " , size " << size << " , retsult "
                       << nResult;
    }
    // Nobody waits for the answer of a read whose program was interrupted.
    if (nResult < 0 && watch.Stopped()) nResult = -EINTR;
    if (nResult < 0) LOG(ERROR) << "p_fuse_read " << path << ErrorPattern(nResult);
    // A content the drive cannot find (no block list) is an error of the device to the reader,
    // not a bad address of its buffer.
    return nResult == -EFAULT ? -EIO : nResult;
}

int p_fuse_write(const char* szPath, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    const char* path = PathOrRemoved(szPath);
    HandlerTimer timer("p_fuse_write", path);
    PBASE_LOG_INFO << "p_fuse_write " << path << ", offset " << offset << " , size " << size;
    CVDisk* pDisk = DiskOrLog("p_fuse_write", path);
    if (pDisk == nullptr) return -ENODEV;
    // Nothing is written past the largest file the drive takes.
    const int64_t llMax = MaxFileSize(pDisk);
    if (offset >= llMax) return -EFBIG;
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), llMax - offset));
    const OpenHandle handle = FindHandle(fi, false);
    CallerScope caller(handle.nPid);
    std::shared_ptr<CVFile> pFile;
    int32_t nResult = FindOrOpen(pDisk, "p_fuse_write", szPath, fi, handle, pFile);
    if (nResult == 0) nResult = pFile->write(buf, static_cast<int64_t>(size), offset);
    if (nResult < 0) LOG(ERROR) << "p_fuse_write " << path << ErrorPattern(nResult);
    return nResult;
}

int p_fuse_release(const char* szPath, struct fuse_file_info* fi) {
    const char* path = PathOrRemoved(szPath);
    HandlerTimer timer("p_fuse_release", path);
    PBASE_LOG_INFO << "p_fuse_release " << path << " , fi->fh=" << (fi != nullptr ? fi->fh : 0);
    const OpenHandle handle = FindHandle(fi, true);
    CVDisk* pDisk = DiskOrLog("p_fuse_release", path);
    if (pDisk == nullptr) return -ENODEV;
    CallerScope caller(handle.nPid, false);
    // The handle's own file, known since its open: the path, looked up again now, may not lead to
    // it (a listing or a rename under way), and an opening never released is never queued.
    if (!handle.strFileId.empty()) {
        const int32_t nResult = CVFile::ReleaseHandle(handle.nPid, handle.strFileId, true);
        // A file removed while open is gone with its last handle (its hidden name may have gone
        // with its folder, and then no unlink of it comes).
        if (IsUnlinkedKey(handle.strFileId) && !IsOpenedByAny(handle.strFileId)) {
            pDisk->ForgetHiddenKey(handle.strFileId);
        }
        return nResult;
    }
    if (szPath == nullptr) return 0;
    return pDisk->release(path);
}

// Every close() of a descriptor opened for writing: what was written through it is stored and the
// file queued for upload before close returns. The release comes later and on its own, so a
// service killed in between would otherwise lose a file its writer saw closed. A reader's close
// stores nothing: another process may be halfway through rewriting the file.
int p_fuse_flush(const char* path, struct fuse_file_info* fi) {
    const OpenHandle handle = FindHandle(fi, false);
    std::shared_ptr<CVFile> pFile;
    if (!handle.bWrite || !HandleFile(handle, pFile) || pFile->GetOpenMode() != OPEN_MODE_READ_WRITE) return 0;
    HandlerTimer timer("p_fuse_flush", PathOrRemoved(path));
    CallerScope caller(handle.nPid);
    return pFile->Content().fsync();
}

int p_fuse_fsync(const char* szPath, int /*isdatasync*/, struct fuse_file_info* fi) {
    const char* path = PathOrRemoved(szPath);
    HandlerTimer timer("p_fuse_fsync", path);
    PBASE_LOG_INFO << "p_fuse_fsync " << path;
    CVDisk* pDisk = DiskOrLog("p_fuse_fsync", path);
    if (pDisk == nullptr) return -ENODEV;
    const OpenHandle handle = FindHandle(fi, false);
    CallerScope caller(handle.nPid);
    std::shared_ptr<CVFile> pFile;
    const int32_t nResult =
        HandleFile(handle, pFile) ? 0 : (szPath == nullptr ? -EBADF : pDisk->FindOpenedFile(path, pFile));
    if (nResult != 0) {
        LOG(ERROR) << "p_fuse_fsync " << path << ErrorPattern(nResult);
        return 0;
    }
    return pFile->Content().fsync();
}

int p_fuse_utimens(const char* path, const struct timespec tv[2]) {
    HandlerTimer timer("p_fuse_utimens", path);
    CallerScope caller;
    PBASE_LOG_INFO << "p_fuse_utimens " << path << ", atime=" << tv[0].tv_sec << ", mtime=" << tv[1].tv_sec;
    CVDisk* pDisk = DiskOrLog("p_fuse_utimens", path);
    if (pDisk == nullptr) return -ENODEV;
    int64_t llATime = static_cast<int64_t>(tv[0].tv_sec);
    int64_t llMTime = static_cast<int64_t>(tv[1].tv_sec);
    if (tv[0].tv_nsec == UTIME_NOW || tv[0].tv_nsec == UTIME_OMIT || tv[1].tv_nsec == UTIME_NOW ||
        tv[1].tv_nsec == UTIME_OMIT) {
        // "Now" and "leave it" are markers, not times.
        VFileAttr attr;
        const int32_t nResult = pDisk->getattr(path, attr);
        if (nResult != 0) return nResult;
        llATime = ResolveTime(tv[0], attr.nATime);
        llMTime = ResolveTime(tv[1], attr.nMTime);
    }
    return RecordedChange(pDisk, path, nullptr, [&] { return pDisk->utimens(path, llATime, llMTime); });
}

// ---- the file-manager operations ----

uint32_t p_win_get_attributes(const char* path) {
    HandlerTimer timer("p_win_get_attributes", path);
    if (std::strcmp(path, "/") == 0) return 16;
    uint32_t nAttr = 32;
    CVDisk* pDisk = DiskOrLog("p_win_get_attributes", path);
    if (pDisk == nullptr) return nAttr;
    const int32_t nResult = pDisk->win_getattr(path, nAttr);
    if (nResult != 0) LOG(ERROR) << "CVDisk::win_getattr error " << nResult << " , path = " << path;
    return nAttr;
}

int p_win_set_attributes(const char* path, uint32_t attr) {
    HandlerTimer timer("p_win_set_attributes", path);
    PBASE_LOG_INFO << "p_win_set_attributes " << path << " , attr = " << attr;
    CVDisk* pDisk = DiskOrLog("p_win_set_attributes", path);
    if (pDisk == nullptr) return -ENODEV;
    return pDisk->win_setattr(path, attr);
}

int p_win_set_times(const char* path, const pbase::FILETIME* creation, const pbase::FILETIME* access,
                    const pbase::FILETIME* write) {
    HandlerTimer timer("p_win_set_times", path);
    const int32_t nCTime = static_cast<int32_t>(pbase::FileTimeToUTC(creation));
    const int32_t nATime = static_cast<int32_t>(pbase::FileTimeToUTC(access));
    const int32_t nMTime = static_cast<int32_t>(pbase::FileTimeToUTC(write));
    PBASE_LOG_INFO << "p_win_set_times " << path << " , nCTime = " << nCTime << " , nATime = " << nATime
                   << " , nMTime = " << nMTime;
    CVDisk* pDisk = DiskOrLog("p_win_set_times", path);
    if (pDisk == nullptr) return -ENODEV;
    return pDisk->win_settimes(path, nCTime, nATime, nMTime);
}

int p_win_request_delete(const char* path) {
    HandlerTimer timer("p_win_request_delete", path);
    CVDisk* pDisk = DiskOrLog("p_win_request_delete", path);
    if (pDisk == nullptr) return -ENODEV;
    return pDisk->IsVirtualLevel(path) ? -EACCES : 0;
}
