/*
 * Brings a store's local file metadata up to the server's state on one background thread per
 * store. Start registers a task and its thread; the thread loads the server's mirror pages in bulk
 * where allowed, then applies additions and deletions by timestamp, and last inserts the root's
 * direct children. The stages hand over through times kept in the local store: a finished mirror
 * sets the point where the timestamp stage begins, a failed one sets it to 0. The task map is
 * shared under m_mutex, which must not be held while joining, since a sync thread takes it to find
 * and to erase its task.
 */
#include "psdk/sdk/storemetasync.h"

#include <glog/logging.h>
#include <zlib.h>

#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/Common/JsonParse.h"
#include "base/DB/FileStoreSyncEx.h"
#include "base/DB/PFileInfo.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace {

// Local-modification tracking is off while a sync writes, and back on however the sync ends.
class TrackingOff {
public:
    explicit TrackingOff(pbase::CFileStoreSyncEx* p) : m_p(p) { m_p->StopModifyTracking(); }
    ~TrackingOff() { m_p->StartModifyTracking(); }

private:
    pbase::CFileStoreSyncEx* m_p;
};

// The mirror stage's one transaction is committed on every way out, exceptions included.
class CommitOnExit {
public:
    explicit CommitOnExit(pbase::CFileStoreSyncEx* p) : m_p(p) { m_p->Begin(); }
    ~CommitOnExit() { m_p->Commit(); }

private:
    pbase::CFileStoreSyncEx* m_p;
};

// SyncThread erases its own task at the end, so the last reference may be dropped on the very
// thread that the object describes. It can't join itself, so a thread still joinable is detached
// before the delete. If Wait or Stop still holds a copy, the delete happens there after the join.
void ThreadDeleter(boost::thread* p) {
    if (p->joinable()) p->detach();
    delete p;
}

// Opens its own transaction, so it is called after MirrorSync has returned and committed. A failed
// record doesn't stop the rest: with three records and the second failing, the third is still
// inserted, the commit still runs, and the result is false.
bool InsertAll(pbase::CFileStoreSyncEx* pFileStore, const std::vector<pbase::CPFileInfo>& vecFiles) {
    bool bOk = pFileStore->Begin();
    // The insert stands left of &&; the other way round, one failure would short-circuit all later
    // inserts.
    for (const auto& info : vecFiles) bOk = pFileStore->InsertFileMeta(info) && bOk;
    return pFileStore->Commit() && bOk;
}

}  // namespace

// The object is created at the first call and not deleted, so its destructor doesn't run during
// static teardown at exit.
CStoreMetaSync* SCStoreMetaSync::instance() {
    static CStoreMetaSync* p = new CStoreMetaSync();
    return p;
}

CStoreMetaSync::~CStoreMetaSync() {
    // The thread pointers are copied out and the lock released before joining: a sync thread needs
    // m_mutex for its last step, so joining under the lock would deadlock. The copies also keep
    // the thread objects alive when the tasks are erased meanwhile.
    std::vector<std::shared_ptr<boost::thread>> vecThreads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& kv : m_mapTask)
            if (kv.second.pThread) vecThreads.push_back(kv.second.pThread);
    }
    for (auto& t : vecThreads) {
        t->interrupt();
        if (t->joinable()) t->join();
    }
}

// Does nothing if the store already has a joinable thread; the new callback and root folder are
// then ignored. The file store is kept as a plain pointer, so it must outlive the sync. A null
// pointer aborts the process.
void CStoreMetaSync::Start(pbase::CFileStoreSyncEx* pFileStore, bool bAllowMirror, TransNotifyFunc fnNotify,
                           const std::string& strRootDirId) {
    CHECK_NOTNULL(pFileStore);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string strStoreId = pFileStore->GetStoreId();
    auto it = m_mapTask.find(strStoreId);
    // A task left behind by Stop has a thread that is already joined, hence not joinable, so it is
    // overwritten below and the store can be started again.
    if (it != m_mapTask.end() && it->second.pThread && it->second.pThread->joinable()) return;

    SyncTask& task = m_mapTask[strStoreId];
    task.pFileStore = pFileStore;
    task.pNotify = std::make_shared<CTransNotity>();
    task.pNotify->SetNotify(std::move(fnNotify));
    // The thread first waits for the mutex held here, so it sees the complete task.
    task.pThread.reset(new boost::thread([this, strStoreId, bAllowMirror, strRootDirId] {
                           SyncThread(strStoreId, bAllowMirror, strRootDirId);
                       }),
                       ThreadDeleter);
}

// Blocks until the store's sync has ended, and returns at once for a store without a task. The
// join runs on a copy of the pointer, outside the lock, so that the thread can erase its task.
void CStoreMetaSync::Wait(const std::string& strStoreId) {
    std::shared_ptr<boost::thread> pThread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapTask.find(strStoreId);
        if (it == m_mapTask.end()) return;
        pThread = it->second.pThread;
    }
    if (pThread && pThread->joinable()) pThread->join();
}

// The interrupt takes effect at the thread's next interruption point, so this call can block until
// a running request or insert is done. It must not run on the sync thread itself, which would then
// join itself.
void CStoreMetaSync::Stop(const std::string& strStoreId) {
    std::shared_ptr<boost::thread> pThread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapTask.find(strStoreId);
        if (it == m_mapTask.end()) return;
        pThread = it->second.pThread;
    }
    if (!pThread) return;
    pThread->interrupt();
    if (pThread->joinable()) pThread->join();
}

// A thread that was interrupted but not yet joined still counts as running.
bool CStoreMetaSync::IsRunning(const std::string& strStoreId) {
    if (strStoreId.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTask.find(strStoreId);
    return it != m_mapTask.end() && it->second.pThread && it->second.pThread->joinable();
}

// The notifier is handed out as a shared copy and outlives the task's erasure; the file store is a
// borrowed pointer. False means no task, or one without either of the two.
bool CStoreMetaSync::GetTask(const std::string& strStoreId, std::shared_ptr<CTransNotity>& pNotify,
                             pbase::CFileStoreSyncEx*& pFileStore) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTask.find(strStoreId);
    if (it == m_mapTask.end()) return false;
    pNotify = it->second.pNotify;
    pFileStore = it->second.pFileStore;
    return pNotify && pFileStore;
}

// Progress is counted in 100 units: 80 for the mirror and 19 for the increment, or 99 for the
// increment alone, so either way one unit is left for the finish. The do/while(false) lets a
// failed step break out to the erase at the end.
void CStoreMetaSync::SyncThread(const std::string& strStoreId, bool bAllowMirror, const std::string& strRootDirId) {
    try {
        CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
        std::shared_ptr<CTransNotity> pNotify;
        pbase::CFileStoreSyncEx* pFileStore = nullptr;
        if (GetTask(strStoreId, pNotify, pFileStore)) {
            do {
                StoreInfo storeInfo;
                Result res = pStore->GetStore(storeInfo);
                if (res.m_strCode != CODE_OK) {
                    pNotify->Error(strStoreId,
                                   Result(res.m_strCode, "Get file store info error, store id " + strStoreId), false);
                    break;
                }

                // A new permission version can change which nodes the user sees: every page is fetched again.
                if (m_nLastAuthVersion == 0)
                    m_nLastAuthVersion = static_cast<int32_t>(pFileStore->GetExtraInfoUInt(SYNC_AUTH_TIME));
                int32_t nPermission = 0;
                SCHttpSend::instance()->GetPermission(nPermission);
                if (nPermission != m_nLastAuthVersion) {
                    uint32_t nMaxPage = pFileStore->GetMaxPage();
                    // A page marked as modified is neither skipped by PagesToFetch nor spared by
                    // DropPagesToReplace, even if its creation time still matches.
                    for (uint32_t nPage = 0; nPage <= nMaxPage; ++nPage) pFileStore->SetPageModifyStatus(nPage, true);
                    pFileStore->SetModifyStatusAfterSync(true);
                }

                pNotify->Add(strStoreId, "", "", 100, 1);
                pNotify->AddFinishedBytes(strStoreId, 0, true);
                try {
                    TrackingOff tracking(pFileStore);
                    // The mirror covers the whole store, so it is of use when the sync starts at
                    // the root; a sync of one subfolder goes by timestamps alone.
                    const bool bMirror = bAllowMirror && (strRootDirId.empty() || strRootDirId == pbase::ROOT_NODE_ID);
                    if (bMirror && !MirrorSync(strStoreId, 80)) {
                        LOG(ERROR) << "Store id " << strStoreId << " mirror sync error!";
                        // Without a complete mirror there is no time to continue from. 0 makes the
                        // next stage ask for all additions and deletions from the start, which
                        // also makes up for pages that MirrorSync had dropped before it failed.
                        pFileStore->SetSyncAddTime(0);
                        pFileStore->SetSyncDeleteTime(0);
                    }
                    IncrementalSync(storeInfo, bMirror ? 19 : 99, strRootDirId);

                    std::vector<pbase::CPFileInfo> vecTop;
                    res = pStore->GetRemoteFile()->GetDirectSubFiles(pbase::ROOT_NODE_ID, false, vecTop);
                    if (res.m_strCode != CODE_OK) {
                        pNotify->Error(strStoreId, res, false);
                        break;
                    }
                    // These nodes come from a plain listing and are inserted whatever their
                    // timestamps, so also when the stage before found no change.
                    InsertAll(pFileStore, vecTop);

                    pFileStore->SetModifyStatusAfterSync(false);
                    // The time was read before the stages began, so a change made on the server
                    // during the sync is later than the time stored here.
                    pFileStore->SetStoreSyncTime(storeInfo.modifiedTime);
                    pNotify->SetFinished(strStoreId);
                    // The version is stored last. A run that breaks off, throws or is stopped
                    // before this keeps the old one, so the next run sees the difference again and
                    // marks every page anew.
                    m_nLastAuthVersion = nPermission;
                    pFileStore->SetExtraInfoUInt(SYNC_AUTH_TIME, static_cast<uint32_t>(nPermission));
                } catch (const std::exception& e) {
                    pNotify->Error(strStoreId, Result(CODE_Unknown, e.what()), false);
                }
            } while (false);
        }
    } catch (const boost::thread_interrupted&) {
        // Stopped: no report, and the task stays with its joined thread.
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here IsRunning gives false and Wait returns at once. This may drop the last reference
    // to the running thread, which ThreadDeleter allows for.
    m_mapTask.erase(strStoreId);
}

namespace {

// The mirror's pages to fetch: those the server has made anew since they were fetched, or whose
// nodes changed here, and that have a block; and how many files they hold.
std::vector<MirrorPage> PagesToFetch(pbase::CFileStoreSyncEx* pFileStore, const MirrorInfo& mirror,
                                     const std::map<uint32_t, bool>& mapLocalModified, int64_t& llFileTotal) {
    std::vector<MirrorPage> vecDownload;
    llFileTotal = 0;
    for (const auto& kv : mirror.pages) {
        const MirrorPage& page = kv.second;
        auto itLocal = mapLocalModified.find(static_cast<uint32_t>(page.sn));
        if (itLocal != mapLocalModified.end() && !itLocal->second &&
            pFileStore->GetMirrorPageCTime(static_cast<uint32_t>(page.sn)) == page.createTime)
            continue;
        if (page.block.empty()) continue;
        vecDownload.push_back(page);
        llFileTotal += page.totalFileCount;
    }
    return vecDownload;
}

// The path elements the user may see below ("/" for the whole store, else a folder's path id),
// once the heartbeat has brought the permission version.
std::set<std::string> PermittedPathIds(const std::string& strStoreId) {
    int32_t nPermission = 0;
    while (!SCHttpSend::instance()->GetPermission(nPermission)) {
        LOG(INFO) << "Wait auth sync 1 seconds...";
        boost::this_thread::sleep_for(boost::chrono::seconds(1));
    }
    std::set<std::string> setPermitted;
    std::map<std::string, AuthInfo> mapAuth = SCAuth::instance()->GetAll();
    if (mapAuth.empty()) LOG(ERROR) << "Store id " << strStoreId << " auth is empty, jump file meta infomation sync!";
    for (const auto& kv : mapAuth) {
        // An entry with the value 0 grants nothing and adds no path.
        if (kv.second.authValue == 0) continue;
        if (kv.second.strFileId == pbase::ROOT_NODE_ID)
            setPermitted.insert("/");
        else
            setPermitted.insert(std::to_string(static_cast<uint32_t>(kv.second.nPathId)));
    }
    return setPermitted;
}

// The synced records of range 0 go, and those of every page fetched again.
void DropPagesToReplace(pbase::CFileStoreSyncEx* pFileStore, const MirrorInfo& mirror, uint32_t nMaxPage,
                        std::map<uint32_t, bool>& mapLocalModified) {
    // Range 0 is cleared on every run, which is why the map of modified pages starts at 1.
    pFileStore->DeleteSyncedInRange(0);
    for (uint32_t nPage = 1; nPage <= nMaxPage; ++nPage) {
        auto itMirror = mirror.pages.find(static_cast<int32_t>(nPage));
        // A page that the mirror no longer lists is deleted too, although nothing is fetched in
        // its place.
        if (mapLocalModified[nPage] || itMirror == mirror.pages.end() ||
            pFileStore->GetMirrorPageCTime(nPage) != itMirror->second.createTime) {
            pFileStore->DeleteSyncedInRange(nPage);
            boost::this_thread::interruption_point();
        }
    }
}

// A page's block, fetched and inflated into pBuf (made at the first page), then read as JSON.
Result FetchPage(CRemoteFile* pFile, const MirrorPage& page, std::unique_ptr<Bytef[]>& pBuf, nlohmann::json& content) {
    std::string strBlock;
    Result res = pFile->GetBlock("", page.block, strBlock, NoProgress);
    if (res.m_strCode != CODE_OK) return res;
    // The nothrow form turns a failed allocation into a null pointer, reported as a result code
    // and not as an exception.
    if (!pBuf) pBuf.reset(new (std::nothrow) Bytef[CStoreMetaSync::MAX_PAGE_BYTES]);
    if (!pBuf) return Result(CODE_MemoryNoEnough, "new memory byte " + std::to_string(CStoreMetaSync::MAX_PAGE_BYTES));
    // Goes in as the buffer's capacity and comes out as the inflated length, so it must be set
    // anew for each page. A page that inflates beyond MAX_PAGE_BYTES makes uncompress fail.
    uLongf nLen = CStoreMetaSync::MAX_PAGE_BYTES;
    int nZ = uncompress(pBuf.get(), &nLen, reinterpret_cast<const Bytef*>(strBlock.data()), strBlock.size());
    if (nZ != Z_OK) return Result(CODE_Unknown, "Uncompress error code " + std::to_string(nZ));
    content = pbase::ParseJson(reinterpret_cast<const char*>(pBuf.get()),
                               reinterpret_cast<const char*>(pBuf.get()) + nLen);
    return Result(CODE_OK);
}

// The page's own figures, logged where they differ from the mirror's list; its number and
// creation time.
void ReadPageHeader(const nlohmann::json& content, const MirrorPage& page, int32_t& nPageSn, int32_t& nCTime) {
    nPageSn = pbase::JsonNumberAt<int32_t>(content, "pageSn");
    const std::string strPageHash = content.at("pageHash").get<std::string>();
    const int64_t llFileTotalSize = pbase::JsonNumberAt<int64_t>(content, "totalFileSize");
    const int32_t nTotalFileCount = pbase::JsonNumberAt<int32_t>(content, "totalFileCount");
    const int32_t nFileMaxMTime = pbase::JsonNumberAt<int32_t>(content, "lastFileMTime");
    nCTime = pbase::JsonNumberAt<int32_t>(content, "createTime");
    LOG_IF(ERROR, nPageSn != page.sn) << "condition nPageSn == mrrorPage.nSn is FALSE";
    LOG_IF(ERROR, strPageHash != page.hash) << "condition strPageHash == mrrorPage.strHash is FALSE";
    LOG_IF(ERROR, llFileTotalSize != page.totalFileSize)
        << "condition llFileTotalSize == mrrorPage.llFileTotalSize is FALSE";
    LOG_IF(ERROR, nTotalFileCount != page.totalFileCount)
        << "condition nTotalFileCount == mrrorPage.nTotalFileCount is FALSE";
    LOG_IF(ERROR, nFileMaxMTime != page.lastFileMTime)
        << "condition nFileMaxMTime == mrrorPage.nFileMaxMTime is FALSE";
    LOG_IF(ERROR, nCTime != page.createTime) << "condition nCTime == mrrorPage.nCTime is FALSE";
    LOG(INFO) << "Downloaded page " << nPageSn << " , include file total " << nTotalFileCount;
}

// The mirror stage's share of the progress, reported a whole unit at a time as the files go by.
class MirrorProgress {
public:
    MirrorProgress(std::shared_ptr<CTransNotity> pNotify, std::string strStoreId, int32_t nShare, int64_t llFileTotal)
        : m_pNotify(std::move(pNotify)),
          m_strStoreId(std::move(strStoreId)),
          m_nShare(nShare),
          m_dStep(llFileTotal > 0 ? static_cast<double>(nShare) / static_cast<double>(llFileTotal) : 0.0) {}
    // Collects fractions until they make a unit. With a share of 80 and 200 files the step is 0.4:
    // two files report nothing, the third brings 1.2, so 1 is reported and about 0.2 is carried
    // on.
    void FileDone() {
        m_dAcc += m_dStep;
        const int64_t llWhole = static_cast<int64_t>(m_dAcc);
        if (llWhole > 0) {
            m_pNotify->AddFinishedBytes(m_strStoreId, llWhole, true);
            m_dAcc -= static_cast<double>(llWhole);
            m_llReported += llWhole;
        }
    }
    // What is left of the share.
    void Finish() { m_pNotify->AddFinishedBytes(m_strStoreId, m_nShare - m_llReported, true); }

private:
    std::shared_ptr<CTransNotity> m_pNotify;
    std::string m_strStoreId;
    int32_t m_nShare;
    double m_dStep;
    double m_dAcc = 0;
    int64_t m_llReported = 0;
};

// The page's records below a permitted path go into the store.
void InsertPermitted(pbase::CFileStoreSyncEx* pFileStore, const nlohmann::json& content,
                     const std::set<std::string>& setPermitted, MirrorProgress& progress) {
    for (const auto& item : content.at("files")) {
        pbase::CPFileInfo info(true);
        info.FromJson(item);
        std::vector<std::string> vecPieces;
        pbase::SplitString(info.strNPath, vecPieces, "/");
        // Puts the root in front of each path, so a permission on "/" matches every record. The
        // path "12/34" is tested as "/", "12" and "34", so a permission on folder 12 also covers
        // what lies below it.
        vecPieces.insert(vecPieces.begin(), "/");
        for (const auto& piece : vecPieces) {
            if (setPermitted.count(piece)) {
                pFileStore->InsertFileMeta(info);
                break;
            }
        }
        // Counts skipped records as well, since the step was worked out from the pages' full file
        // counts.
        progress.FileDone();
    }
}

}  // namespace

// Compares the server's pages with the local ones, drops the outdated records and loads the new
// pages. On false the caller has to reset the sync times, as pages may already be gone while the
// times are unchanged.
bool CStoreMetaSync::MirrorSync(const std::string& strStoreId, int32_t nShare) {
    CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
    CRemoteFile* pFile = pStore->GetRemoteFile();
    std::shared_ptr<CTransNotity> pNotify;
    pbase::CFileStoreSyncEx* pFileStore = nullptr;
    if (!GetTask(strStoreId, pNotify, pFileStore)) return false;

    MirrorInfo mirror;
    Result res = pStore->GetStoreMirror(mirror);
    if (res.m_strCode != CODE_OK) {
        // A store without a mirror is a normal case: no error is reported, and the timestamp stage
        // does the whole work.
        if (res.m_strCode != CODE_StoreMirrorNotExist) pNotify->Error(strStoreId, res, false);
        return false;
    }

    const uint32_t nMaxPage = pFileStore->GetMaxPage();
    pFileStore->LoadPageModifyStatus(nMaxPage);
    std::map<uint32_t, bool> mapLocalModified;
    for (uint32_t nPage = 1; nPage <= nMaxPage; ++nPage)
        mapLocalModified[nPage] = pFileStore->GetPageModifyStatus(nPage);

    int64_t llFileTotal = 0;
    const std::vector<MirrorPage> vecDownload = PagesToFetch(pFileStore, mirror, mapLocalModified, llFileTotal);
    // With local pages present the run goes on even if nothing is to be fetched, because outdated
    // pages may still have to be dropped.
    if (vecDownload.empty() && nMaxPage == 0) {
        pNotify->AddFinishedBytes(strStoreId, nShare, true);
        pFileStore->SetSyncAddTime(mirror.mirrorMTime);
        pFileStore->SetSyncDeleteTime(mirror.mirrorMTime);
        return true;
    }
    // This can wait long, so it comes before the transaction is opened.
    const std::set<std::string> setPermitted = PermittedPathIds(strStoreId);

    CommitOnExit transaction(pFileStore);
    DropPagesToReplace(pFileStore, mirror, nMaxPage, mapLocalModified);

    MirrorProgress progress(pNotify, strStoreId, nShare, llFileTotal);
    // One inflate buffer for all pages, made when the first page arrives.
    std::unique_ptr<Bytef[]> pBuf;
    for (const MirrorPage& page : vecDownload) {
        nlohmann::json content;
        res = FetchPage(pFile, page, pBuf, content);
        if (res.m_strCode != CODE_OK) {
            pNotify->Error(strStoreId, res, false);
            return false;
        }
        int32_t nPageSn = 0;
        int32_t nCTime = 0;
        ReadPageHeader(content, page, nPageSn, nCTime);
        InsertPermitted(pFileStore, content, setPermitted, progress);
        // The mark and the time change after the page's records are in. If the run stops earlier,
        // the page still counts as outdated and is fetched again next time.
        pFileStore->SetPageModifyStatus(static_cast<uint32_t>(nPageSn), false);
        pFileStore->SetMirrorPageCTime(static_cast<uint32_t>(nPageSn), nCTime);
        boost::this_thread::interruption_point();
    }

    progress.Finish();
    // Reached when all pages are in; the timestamp stage then asks for changes after the mirror's
    // own time.
    pFileStore->SetSyncAddTime(mirror.mirrorMTime);
    pFileStore->SetSyncDeleteTime(mirror.mirrorMTime);
    return true;
}

// Adds first and deletes afterwards, so a node that the first part inserts and the server lists as
// deleted ends up removed. An error is reported and ends the stage; pages already applied keep
// their stored times.
void CStoreMetaSync::IncrementalSync(const StoreInfo& storeInfo, int32_t nShare, const std::string& strDirId) {
    const std::string& strStoreId = storeInfo.id;
    CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
    std::shared_ptr<CTransNotity> pNotify;
    pbase::CFileStoreSyncEx* pFileStore = nullptr;
    if (!GetTask(strStoreId, pNotify, pFileStore)) return;

    uint32_t nAddTime = static_cast<uint32_t>(pFileStore->GetSyncAddTime());
    int32_t nCount = 0;
    // The count serves to divide the progress share; 0 skips the additions and avoids a division
    // by zero.
    Result res = pStore->GetFileCountByTimestamp(strDirId, nAddTime, nCount, false);
    if (res.m_strCode != CODE_OK) {
        pNotify->Error(strStoreId, res, false);
        return;
    }
    if (nCount == 0) {
        pNotify->AddFinishedBytes(strStoreId, nShare, true);
    } else {
        const double dStep = static_cast<double>(nShare) / nCount;
        double dAcc = 0;
        while (nAddTime < static_cast<uint32_t>(storeInfo.modifiedTime)) {
            // The request raises this copy, while nAddTime keeps the old value for the check on
            // whether time moved on.
            uint32_t nTimestamp = nAddTime;
            std::vector<pbase::CPFileInfo> vecFiles;
            res = pStore->GetFilesByTimestamp(strDirId, nTimestamp, vecFiles, false);
            if (res.m_strCode != CODE_OK) {
                pNotify->Error(strStoreId, res, false);
                return;
            }
            if (vecFiles.empty()) break;
            // A stop here leaves the records and the stored time as they were, so the next run
            // asks for the same page again.
            boost::this_thread::interruption_point();
            InsertAll(pFileStore, vecFiles);
            for (size_t i = 0; i < vecFiles.size(); ++i) {
                // A step can be more than one unit: a share of 99 over 5 files gives 19.8, so the
                // first file reports 19 and carries 0.8, and the second reaches 20.6 and reports
                // 20.
                dAcc += dStep;
                const int64_t llWhole = static_cast<int64_t>(dAcc);
                if (llWhole > 0) {
                    pNotify->AddFinishedBytes(strStoreId, llWhole, true);
                    dAcc -= static_cast<double>(llWhole);
                }
            }
            // Stored after each page, so a stopped run continues from the last page inserted.
            pFileStore->SetSyncAddTime(static_cast<int32_t>(nTimestamp));
            // A page that does not move the time on would be fetched again forever.
            if (nTimestamp == nAddTime) break;
            nAddTime = nTimestamp;
        }
    }

    uint32_t nDeleteTime = static_cast<uint32_t>(pFileStore->GetSyncDeleteTime());
    for (;;) {
        // The request changes nDeleteTime itself, so the old value is kept here; if the time
        // hasn't moved, the loop ends after applying the page.
        uint32_t nBefore = nDeleteTime;
        std::vector<std::string> vecIds;
        res = pStore->GetDeletedFilesByTimestamp(strDirId, nDeleteTime, vecIds, false);
        if (res.m_strCode != CODE_OK) {
            pNotify->Error(strStoreId, res, false);
            return;
        }
        if (vecIds.empty()) break;
        pFileStore->DeleteList(vecIds);
        // Stored after the deletion: a run cut off in between repeats the page and doesn't miss
        // it.
        pFileStore->SetSyncDeleteTime(static_cast<int32_t>(nDeleteTime));
        if (nDeleteTime == nBefore) break;
    }
}

}  // namespace psdk
