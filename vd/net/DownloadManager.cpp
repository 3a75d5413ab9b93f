/*
 * Runs the background download: one thread per mounted store asks the server for changed pages and
 * merges them, workers fetch file content, and a session thread refreshes permission and
 * organization. Metadata threads and store scans feed m_downloadQueue through AddFile, and the
 * workers empty it through TakeNext and DownloadFile. Start sets the queue's direction before
 * filling it and creates the threads last; Stop ends them by interruption. File status in the
 * metadata store moves from meta-only to downloading, then to synced, or back to meta-only when a
 * download fails.
 */
#include <algorithm>

#include <glog/logging.h>
#include <boost/chrono.hpp>

#include "base/Vendor/md5.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/storemetasync.h"
#include "vd/db/DriveStores.h"
#include "vd/db/MetaStore.h"
#include "vd/db/MsgNotify.h"
#include "vd/db/User.h"
#include "vd/db/veltoconf.h"
#include "vd/net/Download.h"
#include "vd/net/protocol.h"

namespace {

constexpr int kDownloadWorkers = 3;

// An interruption point of boost: Stop cuts a pause short here, and boost::thread_interrupted
// unwinds the loop that called it.
void Sleep(int64_t llMs) { boost::this_thread::sleep_for(boost::chrono::milliseconds(llMs)); }

}  // namespace

CDownload::CDownload(IDriveStores* pStores) : m_pStores(pStores) {}

// The threads use this object's members through the captured this, so they must be joined before
// the members are destroyed.
CDownload::~CDownload() { Stop(); }

bool CDownload::IsConnected() { return m_fnConnected ? m_fnConnected() : psdk::SCHttpSend::instance()->IsConnected(); }

int32_t CDownload::RootSyncMode() {
    return m_pStores ? m_pStores->RootSyncMode() : 0;
}

void CDownload::Start() {
    // Must come before the first InitStore: the queue gives each added task its waiting status by
    // this direction.
    m_downloadQueue.SetDownload(1);
    const std::vector<std::string> vecStores = m_pStores ? m_pStores->GetMountNames() : std::vector<std::string>();
    for (const auto& strStoreId : vecStores) InitStore(strStoreId);
    m_sessionThread = std::make_shared<boost::thread>([this] { SessionThread(); });
    for (const auto& strStoreId : vecStores) {
        // The id is captured by value, since vecStores ends with Start while the thread goes on
        // using it.
        m_downloadThreads.push_back(
            std::make_shared<boost::thread>([this, strStoreId] { MetaSyncThread(strStoreId); }));
    }
    for (int i = 0; i < kDownloadWorkers; ++i) {
        m_downloadThreads.push_back(std::make_shared<boost::thread>([this] { DownloadThread(); }));
    }
}

void CDownload::Stop() {
    std::vector<std::shared_ptr<boost::thread>> vecThreads = m_downloadThreads;
    if (m_sessionThread) vecThreads.push_back(m_sessionThread);
    // All threads are interrupted before the first join, so they wind down side by side and the
    // wait is not the sum of their pauses.
    for (auto& t : vecThreads) t->interrupt();
    for (auto& t : vecThreads) {
        if (t->joinable()) t->join();
    }
    // With the lists emptied, a second call, such as the destructor's after an explicit Stop,
    // finds nothing to join.
    m_downloadThreads.clear();
    m_sessionThread.reset();
}

void CDownload::InitStore(const std::string& strStoreId) {
    // The mode is asked for on each call, so a change of it takes effect at the next scan.
    // Repeated scans do not pile up tasks: the queue replaces a waiting entry of the same file.
    if (RootSyncMode() != SyncMode_All) return;
    std::vector<pbase::CPFileInfo> vecFiles;
    CMetaStore::GetMetaStore(strStoreId)->ListWaitDownload(vecFiles);
    for (const auto& file : vecFiles) AddFile(file);
}

bool CDownload::HasTasks() { return !m_downloadQueue.IsEmpty(); }

void CDownload::GetTasks(std::vector<TaskInfo>& vecTasks) { m_downloadQueue.GetTasks(vecTasks); }

void CDownload::AddFile(const pbase::CPFileInfo& fileInfo) { m_downloadQueue.AddFile(fileInfo); }

void CDownload::NotifySyncMeta(int32_t nTotal, int32_t nSynced) {
    // Capped so that the percentage stays at 100 or below: 250 of 200 is reported as 200 and 100
    // percent. Fractions are cut off, 1 of 3 giving 33, and a total of 0 gives 0 instead of a
    // division by zero.
    nSynced = std::min(nSynced, nTotal);
    const int32_t nPercent =
        nTotal == 0 ? 0 : static_cast<int32_t>(static_cast<double>(nSynced) / static_cast<double>(nTotal) * 100);
    MsgNotify("SyncMeta", {{"Percent", nPercent}, {"Synced", nSynced}, {"Total", nTotal}});
    LOG(INFO) << "Sync file meta : "
              << "percent: " << nPercent << " , Total " << nTotal << " , Synced " << nSynced;
}

bool CDownload::SyncStorePages(const std::string& strStoreId, int32_t nServerTime, uint32_t& nStamp,
                               uint32_t& nDeleteStamp) {
    CProtocol* pProtocol = SCProtocol::instance();
    CMetaStore* pMetaStore = CMetaStore::GetMetaStore(strStoreId);
    int32_t nCount = 0;
    pProtocol->GetFileCountByTimestamp(strStoreId, nStamp, nCount);

    bool bApplied = true;
    while (nStamp < static_cast<uint32_t>(nServerTime)) {
        // The request works on a copy of the stamp, and nStamp takes it over only after the merge.
        // From stamp 100 with server time 250, a page that moves nNext to 180 is merged and leaves
        // nStamp at 180; if the next page fails, the following pass starts again at 180.
        uint32_t nNext = nStamp;
        std::vector<pbase::CPFileInfo> vecFiles;
        if (!pProtocol->GetFilesByTimestamp(strStoreId, nNext, vecFiles)) {
            bApplied = false;
            break;
        }
        // An empty page means no changes are left, not a failure: bApplied stays true and the
        // stamp moves on to the server time.
        if (vecFiles.empty()) break;
        try {
            MergeFileMetas(pMetaStore, vecFiles);
        } catch (const std::exception& e) {
            // A failed merge counts like a failed fetch: nStamp still stands before this page, so
            // the page is asked for again.
            LOG(ERROR) << e.what();
            bApplied = false;
            break;
        }
        if (RootSyncMode() == SyncMode_All) {
            for (const auto& file : vecFiles) {
                // Folders and empty files have no content to fetch, and a file whose object is
                // already in the local block store needs none.
                if (!file.IsDir() && file.llSize > 0 &&
                    !SFileSystem::SCObjectDb::instance()->IsExistObject(file.strFileObject)) {
                    AddFile(file);
                }
            }
        }
        // A page the server repeats would never end the loop: the stamp must move.
        if (nNext <= nStamp) break;
        nStamp = nNext;
    }
    // Up to the server time only when every page up to it was applied: a failed page is asked
    // for again on the next pass instead of being skipped.
    if (bApplied) nStamp = static_cast<uint32_t>(nServerTime);

    std::vector<std::string> vecIds;
    // Asked for even after a page failed, with a stamp of its own; the result of this step does
    // not enter the return value.
    if (pProtocol->GetDeletedFilesByTimestamp(strStoreId, nDeleteStamp, vecIds) && !vecIds.empty()) {
        ApplyServerRemovals(pMetaStore, vecIds);
    }
    return bApplied;
}

void CDownload::MetaSyncThread(const std::string& strStoreId) {
    try {
        CMetaStore* pMetaStore = CMetaStore::GetMetaStore(strStoreId);
        // LOG(FATAL) ends the process. Without a drive Start has no store names and creates no
        // such thread, so in practice SyncRootMeta decides here.
        if (m_pStores == nullptr || !m_pStores->SyncRootMeta()) LOG(FATAL) << "'pvDisk' Must be non NULL";
        // The wait comes before the sync time is read, because that time becomes the starting
        // point of both stamps.
        psdk::SCStoreMetaSync::instance()->Wait(strStoreId);

        uint32_t nStamp = static_cast<uint32_t>(pMetaStore->GetStoreSyncTime());
        uint32_t nDeleteStamp = nStamp;
        int64_t llIdle = 0;
        for (;;) {
            // One pause per pass, not a wait for the mirror's end: the pass goes on afterwards.
            if (psdk::SCStoreMetaSync::instance()->IsRunning(strStoreId)) Sleep(m_periods.llMirrorMs);
            int32_t nServerTime = 0;
            const bool bHasTime = m_fnStoreTime ? m_fnStoreTime(strStoreId, nServerTime)
                                                : psdk::SCHttpSend::instance()->GetStoreMTime(strStoreId, nServerTime);
            if (!IsConnected() || !bHasTime || nServerTime == 0 || nStamp >= static_cast<uint32_t>(nServerTime)) {
                Sleep(m_periods.llIdleMs);
                ++llIdle;
                // Idle passes are counted over the thread's whole life, busy ones in between not
                // resetting them. With the default periods, 20 passes of 3000 ms make a scan about
                // every 60 seconds of idling, which also picks up files whose download failed.
                if (llIdle % m_periods.nInitStoreEvery == 0) InitStore(strStoreId);
                continue;
            }
            // A page that failed is tried again after a pause, not at once.
            if (!SyncStorePages(strStoreId, nServerTime, nStamp, nDeleteStamp)) Sleep(m_periods.llIdleMs);
            // After a successful pass no pause follows, so this gives Stop a sure place to end the
            // thread.
            boost::this_thread::interruption_point();
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

void CDownload::DownloadFile(TaskInfo& task) {
    pbase::CPFileInfo& file = task.fileInfo;
    CMetaStore* pMetaStore = CMetaStore::GetMetaStore(file.strStoreId);
    pMetaStore->SetSyncStatus(file.strID, pbase::kSyncDownloading);
    bool bSynced = false;

    std::vector<BlockInfo> vecBlocks;
    if (SCProtocol::instance()->GetBlockCluster(file.strFileObject, vecBlocks)) {
        SFileSystem::CMetaStorager* pStore = SFileSystem::SCMetaStorager::instance();
        size_t nCounted = 0;
        for (const BlockInfo& block : vecBlocks) {
            // Blocks already stored count as done without a transfer, so a repeated attempt
            // fetches just the missing ones.
            if (pStore->IsExistMeta(block.strBlk)) {
                ++nCounted;
                continue;
            }
            int64_t llReported = 0;
            psdk::ProgressFunc fnProgress = [this, &llReported](void*, double, double dNow, double, double) {
                // dNow is the running total of this block, while the queue wants increments:
                // reports of 1000, 1000 and 4096 add 1000, nothing and 3096.
                const int64_t llNow = static_cast<int64_t>(dNow);
                if (llNow > llReported) {
                    m_downloadQueue.AddTransferred(static_cast<int32_t>(llNow - llReported));
                    llReported = llNow;
                }
                OnDownloadProgress();
                return 0;
            };
            std::string strData;
            if (!SCProtocol::instance()->GetBlock(file.strName, block.strBlk, strData,
                                                  static_cast<uint64_t>(block.nBlkSize), fnProgress)) {
                LOG(ERROR) << "Download block " << block.strBlk << " error, file name " << file.strName;
                // The remaining blocks are still fetched and kept, which shortens the next
                // attempt; the missing count alone keeps the file from being marked synced.
                continue;
            }
            // A block's name is the MD5 of its content, so damaged data is caught before it is
            // stored under that name.
            if (pbase::GetStringMd5(strData) != block.strBlk) {
                LOG(ERROR) << "File block " << block.strBlk << " hash check error after download!";
                continue;
            }
            pStore->PutMeta(block.strBlk, strData.data(), static_cast<int>(strData.size()));
            // Has to follow PutMeta, as the move gives strData away.
            psdk::KeepReplyBody(std::move(strData));
            ++nCounted;
        }
        std::map<int32_t, BlockInfo> mapBlocks;
        for (const BlockInfo& block : vecBlocks) mapBlocks[block.nBlkIndex] = block;
        // An empty block list passes the count as 0 of 0, which leaves the decision to
        // BlocksHoldFile.
        if (nCounted == vecBlocks.size() &&
            !pbase::CPFileInfo::BlocksHoldFile(mapBlocks, file.llSize, file.nFileObjectOffset)) {
            // Bytes of the file are in none of its blocks: it is not complete here, whatever is local.
            LOG(ERROR) << "The blocks of " << file.strName << " do not hold its " << file.llSize
                       << " bytes, it is not downloaded";
        } else if (nCounted == vecBlocks.size()) {
            std::list<SFileSystem::ObjectInfo> listObjects;
            listObjects.emplace_back(file.strFileObject, file.strFileObject, file.llSize, mapBlocks);
            // Written only once every block is local: MergeWrite and SyncStorePages take an
            // existing object as proof that the content need not be fetched.
            SFileSystem::SCObjectDb::instance()->InsertObjects(listObjects);
            pMetaStore->SetSyncStatusByObject(file.strFileObject, pbase::kSyncSynced);
            bSynced = true;
            OnDownloadProgress();
        }
    }
    // Covers a failed block list, a missing block and blocks that do not hold the file; the record
    // must not stay in the downloading state.
    if (!bSynced) pMetaStore->SetSyncStatus(file.strID, pbase::kSyncMetaOnly);
    // Reached on success and failure alike, so a failed file waits for a later scan or changed
    // page to queue it again.
    m_downloadQueue.Finish(file.strID);
}

void CDownload::DownloadThread() {
    try {
        for (;;) {
            TaskInfo task;
            // The connection is tested first because TakeNext already marks the task as running.
            if (IsConnected() && m_downloadQueue.TakeNext(task)) {
                try {
                    DownloadFile(task);
                } catch (const boost::thread_interrupted&) {
                    throw;
                } catch (const std::exception& e) {
                    LOG(ERROR) << e.what();
                    // The exception skipped DownloadFile's own Finish. Left in the list as
                    // running, the entry would hold back later tasks of the same file.
                    m_downloadQueue.Finish(task.fileInfo.strID);
                }
            } else {
                Sleep(m_periods.llIdleMs);
            }
        }
    } catch (const boost::thread_interrupted&) {}
}

void CDownload::SessionThread() {
    try {
        for (;;) {
            if (IsConnected()) {
                int32_t nPermission = 0;
                // A failed request leaves the user's permission as it was; the organization is
                // updated either way.
                if (psdk::SCHttpSend::instance()->GetPermission(nPermission)) {
                    psdk::SCAuth::instance()->SyncUserPermission(nPermission);
                }
                SCUser::instance()->Update(psdk::SCHttpSend::instance()->GetOrganization());
            }
            Sleep(m_periods.llIdleMs);
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}
