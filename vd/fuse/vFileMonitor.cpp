// The editing-process monitor: documents opened for writing by an editor are attached to that
// process; once it has exited the document's record is brought in line with the server's file
// at its path and queued for upload. A second thread drops the opened files of exited processes.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <glog/logging.h>

#include "base/Common/Common.h"
#include "base/Common/GLogEx.h"
#include "psdk/sdk/pfile.h"
#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/db/ServerPath.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/fuse/vFileTables.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace {

// IsDocumentFile lower-cases the name's extension and compares it whole with these entries, so an
// entry has to be written in lower case with its dot or it would not match.
const char* const kDocumentExtensions[] = {
    ".bat",  ".cpp", ".cxx",  ".dsw", ".dot",  ".doc",  ".docx", ".dwg",  ".dwt", ".dxf", ".pub",  ".accdb", ".go",
    ".hpp",  ".htm", ".html", ".htt", ".md",   ".mmap", ".js",   ".htx",  ".ipt", ".iam", ".idw",  ".ipj",   ".java",
    ".leg",  ".prj", ".psd",  ".ppt", ".pptx", ".pps",  ".rp",   ".rtf",  ".sit", ".slk", ".txt",  ".vss",   ".vsd",
    ".vsdx", ".vsw", ".wpf",  ".wps", ".xlm",  ".xlt",  ".xls",  ".xlsx", ".xlv", ".xlw", ".xmind"};

// Guards g_mapAttached, whose key is the path as pbase::ToWindowsPath returns it. One path has one
// entry, and so one process it waits for.
std::mutex g_mutexAttached;
std::map<std::string, AttachedFile> g_mapAttached;

// Stays 0 until StartVFileThreads has run.
std::atomic<int32_t> g_nServicePid{0};

// What the two threads share with their callers. The mutex covers bStop and both periods, which
// WaitPeriod reads under it; the thread objects are started under it too, but joined without it.
struct VFileThreads {
    std::mutex mutex;
    std::condition_variable cond;
    bool bStop = false;
    int64_t llPurgeMs = 15000;
    int64_t llMonitorMs = 3000;
    std::thread threadPurge;
    std::thread threadMonitor;
};

// Allocated and not deleted: destroying a std::thread that is still joinable ends the process with
// std::terminate, which an exit without StopVFileThreads would otherwise run into.
VFileThreads& Threads() {
    static VFileThreads* s_pThreads = new VFileThreads();
    return *s_pThreads;
}

// Waits one period; false when the threads are to stop.
bool WaitPeriod(bool bPurge) {
    VFileThreads& threads = Threads();
    std::unique_lock<std::mutex> lock(threads.mutex);
    // The period is read anew for each wait, so a changed one counts from the next wait on.
    int64_t llMs = bPurge ? threads.llPurgeMs : threads.llMonitorMs;
    // The predicate is checked before sleeping as well, so a stop requested while a pass was
    // running ends the loop without another wait, and a spurious wake-up doesn't cut the period
    // short.
    threads.cond.wait_for(lock, std::chrono::milliseconds(llMs), [&] { return threads.bStop; });
    return !threads.bStop;
}

// The opened files of a process that has exited end as a last release would end them, then the
// process's map is removed. Its descriptors are closed: a release still on its way finds nothing
// left to do, so a file manager's file is queued as that release would have queued it. The caller
// holds the table's lock, and runs StoreAndQueue once it has let it go.
void DropProcessLocked(vfile::OpenedTable& table, std::map<int32_t, vfile::FileMap>::iterator itPid,
                       std::vector<CVFile::Ended>& vecEnded) {
    for (auto& entry : itPid->second) {
        vecEnded.push_back(entry.second->EndOpening(true));
    }
    // Erasing invalidates itPid, so a caller walking the table must have taken the next iterator
    // beforehand.
    table.mapByPid.erase(itPid);
}

// Each ended opening's file flushed when modified, and the uploads that asks for queued.
void StoreAndQueue(const std::vector<CVFile::Ended>& vecEnded) {
    for (const CVFile::Ended& ended : vecEnded) {
        CVFile::QueuePending(CVFile::StoreEnded(ended));
    }
}

}  // namespace

// For example "Plan.DOCX" gives ".docx" and matches, while ".docm" is not in the list and gives
// false.
bool IsDocumentFile(const std::string& strName) {
    std::string strExt = pbase::ToLower(pbase::GetFileExtension(strName));
    for (const char* szExt : kDocumentExtensions) {
        if (strExt == szExt) {
            return true;
        }
    }
    return false;
}

int32_t GetServicePid() { return g_nServicePid; }

void StartVFileThreads() {
    g_nServicePid = static_cast<int32_t>(getpid());
    VFileThreads& threads = Threads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    // A second start while the threads run changes nothing here. After StopVFileThreads has joined
    // them they are no longer joinable, so they can be started again; that is why bStop is reset
    // below.
    if (threads.threadPurge.joinable()) {
        return;
    }
    threads.bStop = false;
    threads.threadPurge = std::thread(PurgeExitedProcessFiles);
    threads.threadMonitor = std::thread(AttachedProcessMonitor);
}

void StopVFileThreads() {
    VFileThreads& threads = Threads();
    {
        // The lock is held just to set the flag. Holding it during the joins would deadlock, since
        // a thread waking in WaitPeriod needs the same mutex to return.
        std::lock_guard<std::mutex> lock(threads.mutex);
        threads.bStop = true;
    }
    threads.cond.notify_all();
    if (threads.threadPurge.joinable()) {
        // A pass already under way is finished first, so this can take as long as its flushes and
        // server calls do.
        threads.threadPurge.join();
    }
    if (threads.threadMonitor.joinable()) {
        threads.threadMonitor.join();
    }
    StopReadAhead();
}

// Doesn't wake the threads: a wait already begun runs out with its old length.
void SetVFileThreadPeriods(int64_t llPurgeMs, int64_t llMonitorMs) {
    VFileThreads& threads = Threads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    threads.llPurgeMs = llPurgeMs;
    threads.llMonitorMs = llMonitorMs;
}

// Waits before its first pass, unlike AttachedProcessMonitor, which makes one pass at once and
// then waits. In both, the period counts from the end of a pass, so a slow pass delays the next
// one and passes don't overlap.
void PurgeExitedProcessFiles() {
    while (WaitPeriod(true)) {
        PurgeExitedProcessFilesOnce();
    }
}

void AttachedProcessMonitor() {
    do {
        AttachedProcessMonitorOnce();
    } while (WaitPeriod(false));
}

void PurgeExitedProcessFilesOnce() {
    std::vector<CVFile::Ended> vecEnded;
    {
        vfile::OpenedTable& table = vfile::Opened();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto it = table.mapByPid.begin(); it != table.mapByPid.end();) {
            // Taken before DropProcessLocked can erase the current entry; the other iterators of a
            // std::map stay valid.
            auto itNext = std::next(it);
            if (IsProcessExited(it->first)) {
                DropProcessLocked(table, it, vecEnded);
            }
            it = itNext;
        }
    }
    // Runs after the block above has released the table's lock, so storing a file doesn't hold up
    // others who need the table.
    StoreAndQueue(vecEnded);
}

// Doesn't check that the process has exited; that is up to the caller. For a process without
// opened files nothing is stored or queued.
void RemoveProcessFiles(int32_t nPid) {
    std::vector<CVFile::Ended> vecEnded;
    {
        vfile::OpenedTable& table = vfile::Opened();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.mapByPid.find(nPid);
        if (it != table.mapByPid.end()) {
            DropProcessLocked(table, it, vecEnded);
        }
    }
    StoreAndQueue(vecEnded);
}

// ---- attached documents ----

void AttachProcessFile(const std::string& strPath, const std::string& strStoreId, const std::string& strFileId,
                       int32_t nPid) {
    if (pbase::IsTempFile(strPath)) {
        return;
    }
    std::string strKey = pbase::ToWindowsPath(strPath);
    PBASE_LOG_INFO << "Attach process :" << strKey << " , " << strStoreId << " , " << strFileId << " , " << nPid;
    std::lock_guard<std::mutex> lock(g_mutexAttached);
    auto it = g_mapAttached.find(strKey);
    // The first attachment sets the ids and the time; a later one for the same path changes the
    // process alone. If process 100 attaches a path and then process 200 does, the monitor waits
    // for 200.
    if (it == g_mapAttached.end()) {
        AttachedFile attached;
        attached.strStoreId = strStoreId;
        attached.strFileId = strFileId;
        attached.strPath = strKey;
        attached.nAttachTime = CVFile::NowSec();
        attached.nPid = nPid;
        g_mapAttached[strKey] = attached;
    } else {
        it->second.nPid = nPid;
    }
}

bool IsAttachedPath(const std::string& strPath) {
    std::string strKey = pbase::ToWindowsPath(strPath);
    std::lock_guard<std::mutex> lock(g_mutexAttached);
    return g_mapAttached.count(strKey) != 0;
}

// Gives 0 for a path that is not attached.
int32_t AttachedPidOf(const std::string& strPath) {
    std::string strKey = pbase::ToWindowsPath(strPath);
    std::lock_guard<std::mutex> lock(g_mutexAttached);
    auto it = g_mapAttached.find(strKey);
    return it == g_mapAttached.end() ? 0 : it->second.nPid;
}

// Takes the key as stored (AttachedFile::strPath) and, unlike the lookups above, doesn't convert
// the path.
void RemoveFromAttachProcessFiles(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(g_mutexAttached);
    g_mapAttached.erase(strPath);
}

// Returns a copy, so the monitor can remove entries and make slow calls while going through it
// without holding the lock.
std::vector<AttachedFile> GetAttachedFiles() {
    std::lock_guard<std::mutex> lock(g_mutexAttached);
    std::vector<AttachedFile> vecFiles;
    for (const auto& entry : g_mapAttached) {
        vecFiles.push_back(entry.second);
    }
    return vecFiles;
}

// An entry whose store or disk can't be found, or whose process still runs, stays attached and is
// looked at again in the next pass.
void AttachedProcessMonitorOnce() {
    for (const AttachedFile& entry : GetAttachedFiles()) {
        CMetaStore* pMetaStore = nullptr;
        if (FindMetaStore(entry.strStoreId, pMetaStore) != 0) {
            LOG(ERROR) << "Store id " << entry.strStoreId << " get meta store object error!";
            continue;
        }
        CVDisk* pDisk = SCVDiskManager::instance()->GetRootDisk();
        if (pDisk == nullptr) {
            LOG(ERROR) << "Store id " << entry.strStoreId << " get vdisk object  error!";
            continue;
        }
        if (!IsProcessExited(entry.nPid)) {
            PBASE_LOG_INFO << "PID " << entry.nPid << " is running!";
            continue;
        }
        // Must come before the record is read below: ending the openings stores what the process
        // left modified, and that can change the record's sync status and size.
        RemoveProcessFiles(entry.nPid);
        PBASE_LOG_INFO << "PID " << entry.nPid << " is exited!";

        // The id is looked up by path again, because an editor that saves by replacing the file
        // leaves another id there than the one attached.
        std::string strNowId;
        if (pDisk->GetFileIdForPath(entry.strPath, strNowId) != 0) {
            LOG(ERROR) << "RemoveFromAttachProcessFiles, Beacuse GetFileIdForPath error, strFileAllPath="
                       << entry.strPath << ", strNowFileId = " << strNowId;
            RemoveFromAttachProcessFiles(entry.strPath);
            continue;
        }
        pbase::CPFileInfo fileInfo = pMetaStore->GetFileInfo(strNowId);
        if (!fileInfo.IsValid()) {
            LOG(ERROR) << "File id " << entry.strFileId << " get file info error!";
        } else if (fileInfo.syncStatus == pbase::kSyncWaitUpload) {
            // The local id is the fallback: when the server can't give a location, no ids are
            // exchanged and the file is still queued under the id it has.
            std::string strServerId = strNowId;
            psdk::PathLocation location;
            psdk::Result result = psdk::CRemoteFile::GetPathLocation(serverpath::OfDrivePath(entry.strPath), location);
            if (!result.IsOK()) {
                LOG(ERROR) << result.m_strCode << "  " << result.m_strMessage;
            } else if (location.type != "file") {
                LOG(ERROR) << "Lock file path location type must is file , but is " << location.type;
                continue;
            } else {
                strServerId = location.fileId;
            }
            // The server's id is tried on a copy of the record first. If DropParentCycles returns
            // anything for it, the local id is kept.
            std::vector<pbase::CPFileInfo> vecServer{fileInfo};
            vecServer.front().strID = strServerId;
            if (strServerId != strNowId && !pMetaStore->DropParentCycles(vecServer, entry.strPath).empty()) {
                strServerId = strNowId;
            }
            if (strServerId != strNowId) {
                // Saved through a temporary file: the document keeps the server's id.
                fileInfo.strID = strServerId;
                // With local id B and server id A, the record is saved as A and flushed before B
                // is deleted. In the reverse order a stop in between could leave the document
                // without a record.
                pMetaStore->SaveFileInfo(fileInfo);
                CMetaStore::FlushAll();
                pMetaStore->DeleteIdList({strNowId});
            }
            UpdateReadOnlyAttr(0, entry.strStoreId, entry.strFileId, true);
            // The upload manager clears the read-only bit once the upload has ended (else the
            // document would stay read-only for good); no server lock was taken for this edit, so
            // none is released: one the user took stays.
            SCUpload::instance()->AddTask(fileInfo, false, true);
        }
        // Also reached when the record is invalid or not waiting for upload: the entry has then
        // served its purpose and goes without an upload.
        RemoveFromAttachProcessFiles(entry.strPath);
        if (CEditLock::Instance()->IsOpen()) {
            CEditLock::Instance()->Delete(entry.strFileId);
        }
    }
}

void UpdateReadOnlyAttr(int32_t nPid, const std::string& strStoreId, const std::string& strFileId, bool bReadOnly) {
    CMetaStore* pMetaStore = nullptr;
    if (FindMetaStore(strStoreId, pMetaStore) != 0) {
        LOG(ERROR) << "Store id " << strStoreId << " get meta store object error!";
        return;
    }
    // Process 0 stands for no process: the stored record alone is changed. Otherwise the file that
    // process has open, if there is one, changes its mode too, and the record is set in either
    // case.
    if (nPid != 0) {
        std::shared_ptr<CVFile> pFile;
        if (GetOpenedFile(nPid, strStoreId, strFileId, pFile) == 0) {
            pFile->SetOpenMode(bReadOnly ? OPEN_MODE_READ : OPEN_MODE_READ_WRITE);
        }
    }
    pMetaStore->SetReadOnly(strFileId, bReadOnly);
}
