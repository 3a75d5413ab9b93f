// The upload manager: its start and stop, the two ways tasks enter, the scheduler that moves
// them from the pre-queue to the workers in store groups, the thread that commits empty files,
// and the walks that queue waiting and failed files again.
#include "vd/net/Upload.h"
#include "base/Common/GLogEx.h"

#include <algorithm>
#include <chrono>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/DB/DbSalvage.h"
#include "base/DB/FileStore.h"
#include "psdk/sdk/ExchangeOutcomes.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/ServerProbe.h"
#include "vd/db/MetaStore.h"
#include "vd/db/MsgNotify.h"

namespace fs = boost::filesystem;
using pbase::CPFileInfo;

namespace {

// Tasks a scheduler round takes from the pre-queue.
const int kRoundTasks = 50;
// Idle ticks between two walks of the failed files.
const uint32_t kErrorWalkTicks = 60;
// Idle ticks between two questions to a server that failed the uploads.
const uint32_t kProbeTicks = 2;
// An empty file is committed once its access time is this many seconds old.
const uint32_t kEmptyFileQuietSec = 3;

}  // namespace

// Both defaults look their singleton up at each call, so building the manager touches neither the
// clock nor the sender.
CUpload::CUpload()
    : m_fnClock([] { return pbase::SCTimeEx::instance()->GetUTC(); }),
      m_fnConnected([] { return psdk::SCHttpSend::instance()->IsConnected(); }) {}

CUpload::~CUpload() { Stop(); }

void CUpload::SetClock(std::function<int32_t()> fnClock) { m_fnClock = std::move(fnClock); }

void CUpload::SetConnectedProbe(std::function<bool()> fnConnected) { m_fnConnected = std::move(fnConnected); }

// ---- start and stop ----

void CUpload::Init(const std::string& strDbPath) {
    // Held to the end of Init, so a second caller waits here and then leaves through the check of
    // m_bInit.
    std::lock_guard<std::mutex> lock(m_mutexInit);
    if (m_bInit) {
        LOG(WARNING) << "Upload module is running already";
        return;
    }
    boost::system::error_code ec;
    // A missing folder ends the process here; the ec overload only keeps exists() from throwing.
    CHECK(fs::exists(strDbPath, ec)) << strDbPath;
    const fs::path dbFile = fs::path(strDbPath) / "deletedFiles.db";
    if (IsOpen() && GetDbPath() != dbFile.generic_string()) {
        // Another user's folder since the last start.
        std::lock_guard<std::mutex> lockDb(m_mutexDb);
        CloseConnection();
    }
    if (!IsOpen()) {
        // Stop leaves the connection open, so a new start in the same folder skips this and goes
        // on with the old connection.
        Open(dbFile);
    }
    // Deletions a kill left unsent: their nodes stay out of listings until they are sent.
    LoadPendingDeletions();
    m_uploadQueue.SetDownload(0);
    // Only the upload queue gets a callback: a Finish in the pre-queue drops its task unasked.
    // Both settings must be made before the threads below share the queues.
    m_uploadQueue.SetCallback([this](const TaskInfo& taskInfo) { return OnUploadTaskFinished(taskInfo); });
    m_preQueue.SetDownload(0);

    // The stores are put right before any worker runs: a worker that took a file the drive
    // queued meanwhile would see it set back to waiting and queued a second time.
    ReplayEditLocks();
    for (const std::string& strStoreId : ListStoreIds()) {
        if (CMetaStore* pMetaStore = MetaStoreOf(strStoreId)) {
            pMetaStore->ResetSyncStatus();
        }
    }
    // No queueing of waiting files here, since the next call queues those of every store, the
    // damaged ones included.
    TakeDamagedStores(false, false);
    QueueWaitUploadFiles();

    // Cleared before the threads start: each loop tests it first, and the value left by an earlier
    // Stop would end them at once.
    m_bStop = false;
    m_bInit = true;
    m_schedulerThread = std::make_shared<boost::thread>([this] { SchedulerThread(); });
    for (int i = 0; i < m_nWorkers; ++i) {
        m_uploadThreads.push_back(std::make_shared<boost::thread>([this] { UploadThread(); }));
    }
    m_changeThread = std::make_shared<boost::thread>([this] { ChangeDebounceThread(); });
    m_deletedSyncThread = std::make_shared<boost::thread>([this] { DeletedFilesSyncThread(); });
}

// Ends the threads first and only then touches what they share: the deletions, both queues and the
// changed files. It may run without an Init or a second time, as null threads are skipped and a
// database that is not open is not written.
void CUpload::Stop() {
    {
        // The flag changes under the lock Pause waits with. Otherwise a thread that had just
        // tested it and was about to sleep would miss the notify and sleep its whole period.
        std::lock_guard<std::mutex> lock(m_mutexPause);
        m_bStop = true;
    }
    m_condPause.notify_all();
    std::vector<std::shared_ptr<boost::thread>> vecThreads = m_uploadThreads;
    vecThreads.push_back(m_schedulerThread);
    vecThreads.push_back(m_changeThread);
    vecThreads.push_back(m_deletedSyncThread);
    for (auto& pThread : vecThreads) {
        if (pThread && pThread->joinable()) {
            pThread->join();
        }
    }
    m_uploadThreads.clear();
    m_schedulerThread.reset();
    m_changeThread.reset();
    m_deletedSyncThread.reset();
    {
        std::lock_guard<std::mutex> lock(m_deletedLock);
        if (IsOpen()) {
            SaveDeletedFiles();
        }
    }
    for (CTaskQueue* pQueue : {&m_preQueue, &m_uploadQueue}) {
        // GetTasks lists at most 100 tasks, so a longer queue takes several turns: 250 tasks go as
        // 100, 100 and 50. Remove does not ask the finish callback, so dropping a task releases no
        // server lock.
        while (!pQueue->IsEmpty()) {
            std::vector<TaskInfo> vecTasks;
            pQueue->GetTasks(vecTasks);
            for (const TaskInfo& taskInfo : vecTasks) {
                pQueue->Remove(taskInfo.fileInfo.strID);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_changedLock);
        m_changedFiles.clear();
    }
    m_nUploadLastAdd = 0;
    std::lock_guard<std::mutex> lock(m_mutexInit);
    // Cleared last: an Init that comes while the threads are still being joined finds the manager
    // running and returns.
    m_bInit = false;
}

void CUpload::Exit() {
    std::lock_guard<std::mutex> lock(m_deletedLock);
    SaveDeletedFiles();
}

// Returns false only when the manager is stopping; a timeout and a wake for work both give true,
// so the caller must look at its queue again.
bool CUpload::Pause(int64_t llMs, bool bWakeOnWork) {
    std::unique_lock<std::mutex> lock(m_mutexPause);
    // Only work counted after this moment cuts the pause short. Tasks queued just before it are
    // found when llMs is over at the latest.
    const uint64_t nWork = m_nWork;
    m_condPause.wait_for(lock, std::chrono::milliseconds(llMs),
                         [&] { return m_bStop.load() || (bWakeOnWork && m_nWork != nWork); });
    return !m_bStop;
}

void CUpload::WakeForWork() {
    {
        // Counted under the lock so that a sleeper testing its condition cannot miss it. The
        // notify also reaches threads that did not ask for work; their condition stays false and
        // they sleep on.
        std::lock_guard<std::mutex> lock(m_mutexPause);
        ++m_nWork;
    }
    m_condPause.notify_all();
}

// The order of the two questions matters: DispatchStoreTasks adds a file to the upload queue
// before it finishes the pre-queue's task, so a file passing over is seen in one of them. Empty
// files waiting in m_changedFiles count in neither.
bool CUpload::IsBusy() { return !m_preQueue.IsEmpty() || !m_uploadQueue.IsEmpty(); }

// ---- helpers ----

CMetaStore* CUpload::MetaStoreOf(const std::string& strStoreId) {
    // An Err becomes null here, so that one store that cannot be opened does not stop a walk over
    // the others. Callers must test the pointer.
    try {
        return CMetaStore::GetMetaStore(strStoreId);
    } catch (const pbase::Err& e) {
        LOG(ERROR) << "Open metadata store " << strStoreId << " error: " << e.what();
    }
    return nullptr;
}

void CUpload::SetStatus(const CPFileInfo& fileInfo, int32_t nStatus) {
    if (CMetaStore* pMetaStore = MetaStoreOf(fileInfo.strStoreId)) {
        pMetaStore->SetSyncStatus(fileInfo.strID, nStatus);
    }
}

std::vector<std::string> CUpload::ListStoreIds() {
    std::vector<std::string> vecIds;
    const fs::path folder = pbase::CFileStore::GetDbPath();
    boost::system::error_code ec;
    // With the error code overloads nothing is thrown for an unreadable folder: the walk ends and
    // the ids found so far, perhaps none, are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string strId = path.stem().string();
        if (path.extension() != ".db" || !pbase::CFileStore::IsValidStoreId(strId)) {
            continue;
        }
        if (pbase::CFileStore::IsStoreDatabase(path.string(), strId)) {
            vecIds.push_back(strId);
        }
    }
    // A directory is listed in no fixed order; sorting lets every walk visit the stores in the
    // same one.
    std::sort(vecIds.begin(), vecIds.end());
    return vecIds;
}

void CUpload::AddToUploadQueue(const TaskInfo& taskInfo) {
    // Added before the wake, so that a worker roused by it finds the task.
    m_uploadQueue.Add(taskInfo);
    m_nUploadLastAdd = Now();
    WakeForWork();
}

// ---- tasks in ----

void CUpload::AddTask(const CPFileInfo& fileInfo, bool bUnlockAfterUpload, bool bWritableAfterUpload) {
    if (!fileInfo.IsValid()) {
        LOG(ERROR) << " file info is invalid!";
        return;
    }
    PBASE_LOG_INFO << "Add file to pre directory upload queue , Id = " << fileInfo.strID
                   << " , Name = " << fileInfo.strName << ", Size = " << fileInfo.llSize
                   << ", FileObject = " << fileInfo.strFileObject;
    if (bUnlockAfterUpload) {
        PBASE_LOG_INFO << "Unlock after upload , Id = " << fileInfo.strID;
    }
    if (IsConnected()) {
        m_preQueue.Add(TaskInfo(fileInfo, bUnlockAfterUpload, bWritableAfterUpload));
        WakeForWork();
    } else {
        // Offline nothing is queued: the record waits in status 6, and the flag lets an early walk
        // fetch it once the server answers again.
        SetStatus(fileInfo, pbase::kSyncUploadFailed);
        m_bFailedSinceWalk = true;
    }
}

// Queues the folders level by level, from the top down, then the files. The pre-queue hands out
// its oldest tasks first, so a parent is never taken after its child. Given C in B in A, listed as
// C, B, A, the first loop queues A, and the next two levels add B and then C.
void CUpload::AddTasks(const std::vector<CPFileInfo>& vecFileInfo) {
    if (vecFileInfo.empty()) {
        return;
    }
    std::set<std::string> setIds;
    for (const CPFileInfo& fileInfo : vecFileInfo) {
        setIds.insert(fileInfo.strID);
    }
    std::set<std::string> setLevel;
    for (const CPFileInfo& fileInfo : vecFileInfo) {
        // A folder starts a tree when its parent is not in this batch; that parent is not queued
        // here.
        if (fileInfo.IsDir() && setIds.count(fileInfo.strParentID) == 0) {
            m_preQueue.AddFile(fileInfo);
            setLevel.insert(fileInfo.strID);
        }
    }
    // Each turn queues the folders directly inside the last level and ends when a level holds no
    // more. Every turn reads the whole list, so the cost grows with the depth of the tree.
    while (!setLevel.empty()) {
        std::set<std::string> setNext;
        for (const CPFileInfo& fileInfo : vecFileInfo) {
            if (fileInfo.IsDir() && setLevel.count(fileInfo.strParentID) != 0) {
                m_preQueue.AddFile(fileInfo);
                setNext.insert(fileInfo.strID);
            }
        }
        setLevel = std::move(setNext);
    }
    for (const CPFileInfo& fileInfo : vecFileInfo) {
        if (!fileInfo.IsDir()) {
            m_preQueue.AddFile(fileInfo);
        }
    }
    WakeForWork();
}

// ---- the walks ----

void CUpload::QueueWaitUploadFiles() {
    for (const std::string& strStoreId : ListStoreIds()) {
        CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
        if (pMetaStore == nullptr) {
            continue;
        }
        std::vector<CPFileInfo> vecFiles;
        pMetaStore->ListWaitUpload(vecFiles);
        if (!vecFiles.empty()) {
            AddTasks(vecFiles);
        }
    }
}

void CUpload::QueueUploadErrorFiles() {
    for (const std::string& strStoreId : ListStoreIds()) {
        CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
        if (pMetaStore == nullptr) {
            continue;
        }
        std::vector<CPFileInfo> vecFiles;
        pMetaStore->ListUploadError(vecFiles);
        if (!vecFiles.empty()) {
            AddTasks(vecFiles);
        }
    }
}

// ---- the scheduler ----

bool CUpload::ServerCameBack() const {
    const psdk::ExchangeOutcomes outcomes = psdk::GetExchangeOutcomes();
    // The values are positions in the count of exchanges, not times. Walked at 10, last failure
    // 12, last success 15 gives true; with the last success at 11 the server is still failing, and
    // with the last failure at 9 the walk already came after it.
    return m_bFailedSinceWalk && outcomes.nLastFailed > m_nWalkedAt && outcomes.nLastServed > outcomes.nLastFailed;
}

// Gives 1, 2, 4, 8, 16 and 32 ticks for 0 to 5 early walks and 60 from the sixth on. The cap also
// keeps the shift within the width of the type.
uint32_t CUpload::EarlyWalkTicks() const { return m_nEarlyWalks >= 6 ? kErrorWalkTicks : 1u << m_nEarlyWalks; }

namespace {

// The probe under way (one for the process), and whether the last one found the server failing.
struct Probe {
    std::atomic<bool> bBusy{false};
    std::atomic<bool> bFailed{false};
};
Probe& TheProbe() {
    // Never freed, and the question below captures nothing of the manager, so an answer that
    // arrives late still has a place to be written to.
    static Probe* s_pProbe = new Probe();
    return *s_pProbe;
}

}  // namespace

void CUpload::ProbeWhileFailing(uint32_t nTick) {
    Probe& probe = TheProbe();
    // Reads and clears in one step, so each failure found by a question resets the pace of the
    // early walks once.
    if (probe.bFailed.exchange(false)) {
        // An outage: the first answer after it deserves an early walk.
        m_nEarlyWalks = 0;
    }
    const psdk::ExchangeOutcomes outcomes = psdk::GetExchangeOutcomes();
    // The busy flag must be tested last: the exchange also takes it, and a later condition that
    // returned would leave it set with no question under way. Asked at tick 7, tick 8 is too early
    // (8 - 7 < 2) and tick 9 may ask again.
    if (!m_bFailedSinceWalk || outcomes.nLastServed > outcomes.nLastFailed ||
        nTick - m_nProbedAtTick < kProbeTicks || probe.bBusy.exchange(true)) {
        return;
    }
    m_nProbedAtTick = nTick;
    servercalls::Run([] {
        Probe& probe = TheProbe();
        try {
            const psdk::HttpResult res = psdk::AskHeartBeat();
            // Status 0 means no answer came. A refusal such as 404 still shows a server that
            // serves and does not count as failing.
            probe.bFailed = res.m_nHttpStatus == 0 || res.m_nHttpStatus >= 500;
        } catch (const std::exception& e) {
            LOG(WARNING) << "GET /HeartBeat: " << e.what();
        }
        // Reached after a caught exception as well; while the flag stays set no further question
        // is asked.
        probe.bBusy = false;
    });
}

void CUpload::WalkUploadErrors() {
    // The count is noted and the flag cleared before the files are queued, so a failure that
    // happens during the walk is kept for the next one.
    m_nWalkedAt = psdk::GetExchangeOutcomes().nEnded;
    m_bFailedSinceWalk = false;
    if (!m_bCreatesSettled) m_bCreatesSettled = SettleAllCutOffCreates();
    QueueUploadErrorFiles();
}

void CUpload::SchedulerThread() {
    // Starts at 1, so that the regular walk comes with the 60th pause and not with the first.
    // Every walk sets it back to 1.
    uint32_t nTick = 1;
    // Ticks since the thread started, for the probe's pace.
    uint32_t nTicks = 0;
    m_nWalkedAt = psdk::GetExchangeOutcomes().nEnded;
    while (!IsStopping()) {
        if (IsConnected()) {
            // Before any commit: a node made here for a create a kill cut off may take the server's
            // (what the server does not tell yet is asked again by the error walks).
            if (!m_bCreatesSwept.exchange(true)) m_bCreatesSettled = SettleAllCutOffCreates();
            std::vector<CPFileInfo> vecFiles;
            std::set<std::string> setUnlock;
            std::set<std::string> setWritable;
            TaskInfo taskInfo;
            // TakeNext marks each task running; it stays listed in the pre-queue until
            // DispatchStoreTasks finishes it.
            for (int i = 0; i < kRoundTasks && m_preQueue.TakeNext(taskInfo); ++i) {
                vecFiles.push_back(taskInfo.fileInfo);
                if (taskInfo.bUnlockAfterUpload) {
                    setUnlock.insert(taskInfo.fileInfo.strID);
                }
                if (taskInfo.bWritableAfterUpload) {
                    setWritable.insert(taskInfo.fileInfo.strID);
                }
            }
            if (!vecFiles.empty()) {
                std::map<std::string, CPFileInfo> mapEmpty;
                pbase::GroupFileInfosPerStore(vecFiles,
                                              [&](std::vector<CPFileInfo>& vecGroup, const std::string& strStoreId) {
                                                  return DispatchStoreTasks(vecGroup, strStoreId, setUnlock,
                                                                            setWritable, mapEmpty);
                                              });
                // No pause while tasks come: 120 of them go in rounds of 50, 50 and 20. Walks,
                // probes and damage reports wait for an idle round.
                continue;
            }
        }
        // Also reached while the server is out of reach; the tasks then stay waiting in the
        // pre-queue.
        if (!Pause(m_periods.llTickMs, true)) {
            return;
        }
        ++nTicks;
        const uint32_t nRemainder = nTick % kErrorWalkTicks;
        ++nTick;
        // With tasks still waiting no walk is made, and a regular one that falls due now is passed
        // over until the next multiple of 60.
        if (m_preQueue.IsEmpty()) {
            if (nRemainder == 0) {
                WalkUploadErrors();
                nTick = 1;
            } else if (nTick - 1 >= EarlyWalkTicks() && (ServerCameBack() || m_bAnswerUnread.exchange(false))) {
                // nTick was already raised, hence the - 1 in the test: after two early walks the
                // third needs 4 pauses. m_bAnswerUnread is tested last, so it is not used up
                // before the pauses are over.
                ++m_nEarlyWalks;
                WalkUploadErrors();
                nTick = 1;
            }
        }
        // Takes nTicks and not nTick: nTick falls back to 1 after a walk, and the unsigned
        // difference to the last probe's tick would wrap.
        ProbeWhileFailing(nTicks);
        TakeDamagedStores(true, nRemainder == 0);
    }
}

void CUpload::TakeDamagedStores(bool bQueueWaiting, bool bRetryNotices) {
    std::vector<nlohmann::ordered_json> vecNotices;
    // The undelivered notices move to the local list; those that fail again are put back by the
    // last loop, so none is sent twice in one call.
    if (bRetryNotices) vecNotices.swap(m_vecDamageNotices);
    for (const pbase::CFileStore::DamageReport& report : pbase::CFileStore::TakeDamageReports()) {
        if (bQueueWaiting) {
            if (CMetaStore* pMetaStore = MetaStoreOf(report.strStoreId)) {
                std::vector<CPFileInfo> vecFiles;
                pMetaStore->ListWaitUpload(vecFiles);
                AddTasks(vecFiles);
            }
        }
        // A store that lost nothing needs no notice, but its waiting files have been queued above.
        if (report.vecLost.empty() && !report.bMoreLost) continue;
        std::string strMessage = "Files waiting for their upload in store " + report.strStoreId +
                                 (report.bMoreLost ? " may not have been kept" : " could not be kept") +
                                 ", its database was damaged";
        const size_t kNamesShown = 20;
        for (size_t i = 0; i < report.vecLost.size() && i < kNamesShown; ++i) {
            strMessage += (i == 0 ? ": " : ", ") + report.vecLost[i];
        }
        // The message names at most 20 files: with 23 lost it ends in " ...", while the notice's
        // data carries every name.
        if (report.vecLost.size() > kNamesShown) strMessage += " ...";
        LOG(ERROR) << strMessage;
        vecNotices.push_back({{"code", psdk::CODE_Unknown},
                              {"message", strMessage},
                              {"data", {{"storeId", report.strStoreId}, {"names", report.vecLost}}}});
    }
    // Every other trouble of a database the person must hear of (each once).
    for (const std::string& strMessage : pbase::TakeDbTroubles()) {
        vecNotices.push_back({{"code", psdk::CODE_Unknown}, {"message", strMessage}, {"data", nullptr}});
    }
    for (const nlohmann::ordered_json& notice : vecNotices) {
        if (!MsgNotify("error", notice)) m_vecDamageNotices.push_back(notice);
    }
}

bool CUpload::IsSetAsideCopy(const CPFileInfo& info) {
    // The attribute alone is not enough: once the copy is given an ordinary name it goes up like
    // any other file.
    if (info.IsDir() || (info.attr & kAttrSetAside) == 0) return false;
    const std::string name = pbase::GetFileName(info.strName);
    return pbase::IsTempFile(name) || (!name.empty() && name.back() == '~');
}

bool CUpload::KeptHere(CMetaStore* pMetaStore, const CPFileInfo& fileInfo) {
    // Read anew from the store, because the copy may have been renamed since its task was queued.
    const CPFileInfo current = pMetaStore->GetFileInfo(fileInfo.strID);
    if (!current.IsValid() || !IsSetAsideCopy(current)) return false;
    PBASE_LOG_INFO << current.strName << " is a copy a program set aside, it stays here , Id = " << current.strID;
    // What a temporary file left here shows: added here, not failed.
    if (current.syncStatus != pbase::kSyncWaitUpload) pMetaStore->SetSyncStatus(current.strID, pbase::kSyncWaitUpload);
    return true;
}

// Sorts one store's tasks, commits the folders first and passes the files on only when the folders
// are settled. Files then go to the workers or to m_changedFiles, behind folders sent again, or to
// status 6. Whatever the way, each task leaves the pre-queue at the end.
bool CUpload::DispatchStoreTasks(std::vector<CPFileInfo>& vecFileInfos, const std::string& strStoreId,
                                 const std::set<std::string>& setUnlock, const std::set<std::string>& setWritable,
                                 std::map<std::string, CPFileInfo>& mapEmpty) {
    std::vector<CPFileInfo> vecDirs;
    std::vector<CPFileInfo> vecFiles;
    std::map<std::string, CPFileInfo> mapGroupEmpty;
    CMetaStore* pGroupStore = MetaStoreOf(strStoreId);
    for (const CPFileInfo& fileInfo : vecFileInfos) {
        if ((pGroupStore != nullptr && KeptHere(pGroupStore, fileInfo)) ||
            KeepBackWhileLanding(fileInfo, setUnlock.count(fileInfo.strID) != 0,
                                 setWritable.count(fileInfo.strID) != 0)) {
            // A record skipped here is still finished in the pre-queue below; a task kept back
            // goes on later from the list that holds it.
            continue;
        }
        if (pGroupStore != nullptr && KeepBackWhileCutOff(pGroupStore, fileInfo, setUnlock.count(fileInfo.strID) != 0,
                                                          setWritable.count(fileInfo.strID) != 0)) {
            continue;
        }
        if (fileInfo.IsDir()) {
            vecDirs.push_back(fileInfo);
        } else if (fileInfo.llSize != 0) {
            vecFiles.push_back(fileInfo);
        } else {
            // Entered twice: mapEmpty serves the whole round, and mapGroupEmpty tells which of its
            // entries are this group's when they must be taken out again.
            mapEmpty[fileInfo.strID] = fileInfo;
            mapGroupEmpty[fileInfo.strID] = fileInfo;
        }
    }

    // Stays true for a group without folders, whose files need no commit before them.
    bool bAccepted = true;
    // Folders the answer left out go again, and the group's files with them, behind them.
    std::vector<CPFileInfo> vecAgain;
    if (!vecDirs.empty()) {
        CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
        if (pMetaStore == nullptr) {
            bAccepted = false;
        } else {
            std::vector<CPFileInfo> vecFailed;
            psdk::HttpResult result =
                CommitFileMetas(vecDirs, strStoreId, pMetaStore, false, nullptr, &vecFailed, &vecAgain);
            // The order matters: this call and the next take the records they can help out of
            // vecFailed and may turn the result into "OK", so that only what is left gets status
            // 6.
            TakeNamesakes(strStoreId, result, vecFailed);
            RemakeGoneFolders(strStoreId, result, vecFailed, vecAgain);
            MarkFailedUploads(result.m_strCode, vecFailed);
            // Folders the server refused for their own sake hold back only what they hold.
            bAccepted = result.IsHttpOK() || RefusesSomeRecords(result);
            if (bAccepted) HoldBackContents(vecFailed, vecFiles, mapGroupEmpty, mapEmpty);
        }
    }

    if (bAccepted && !vecAgain.empty()) {
        // The folders stand first in the list and the files follow. The empty files leave
        // mapEmpty, or they would be committed without their folder.
        vecAgain.insert(vecAgain.end(), vecFiles.begin(), vecFiles.end());
        for (const auto& entry : mapGroupEmpty) {
            vecAgain.push_back(entry.second);
            mapEmpty.erase(entry.first);
        }
    } else if (bAccepted) {
        for (const CPFileInfo& fileInfo : vecFiles) {
            PBASE_LOG_INFO << "Add file to file upload queue , Id = " << fileInfo.strID
                           << " , Name = " << fileInfo.strName << ", Size = " << fileInfo.llSize
                           << ", FileObject = " << fileInfo.strFileObject;
            AddToUploadQueue(
                TaskInfo(fileInfo, setUnlock.count(fileInfo.strID) != 0, setWritable.count(fileInfo.strID) != 0));
        }
        // Held to the end of this branch, since the empty-file thread scans and erases from the
        // same map.
        std::lock_guard<std::mutex> lock(m_changedLock);
        for (const auto& entry : mapEmpty) {
            m_changedFiles.emplace(entry.first, entry.second);
        }
    } else {
        // Without their folders on the server the files cannot be committed: they wait in 6 for
        // the error walk.
        m_bFailedSinceWalk = true;
        for (const CPFileInfo& fileInfo : vecFiles) {
            SetStatus(fileInfo, pbase::kSyncUploadFailed);
        }
        for (const auto& entry : mapGroupEmpty) {
            SetStatus(entry.second, pbase::kSyncUploadFailed);
            mapEmpty.erase(entry.first);
        }
    }

    // A task left running here would keep TakeNext from ever handing out its file again.
    for (const CPFileInfo& fileInfo : vecFileInfos) {
        m_preQueue.Finish(fileInfo.strID);
    }
    SendAgain(vecAgain);
    return true;
}

// ---- empty files ----

void CUpload::ChangeDebounceThread() {
    while (!IsStopping()) {
        if (!IsConnected() && !Pause(m_periods.llTickMs)) {
            return;
        }
        std::vector<CPFileInfo> vecQuiet;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_changedLock);
                const int32_t nNow = Now();
                for (auto it = m_changedFiles.begin(); it != m_changedFiles.end();) {
                    // Record times are the server's unsigned seconds: the difference is taken
                    // in those, a time past 2038 is no signed overflow.
                    if (static_cast<uint32_t>(nNow) - static_cast<uint32_t>(it->second.nATime) > kEmptyFileQuietSec) {
                        // Quiet means more than 3 seconds: accessed at 100, a file stays at 103
                        // and is taken at 104. An access time ahead of the clock wraps to a huge
                        // difference, so the file is taken at once.
                        vecQuiet.push_back(it->second);
                        it = m_changedFiles.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (!vecQuiet.empty()) {
                break;
            }
            if (!Pause(m_periods.llTickMs)) {
                return;
            }
        }
        // Runs after the lock is released, so the scheduler can add empty files while these are
        // being committed.
        pbase::GroupFileInfosPerStore(vecQuiet,
                                      [this](std::vector<CPFileInfo>& vecGroup, const std::string& strStoreId) {
                                          return CommitZeroByteFiles(vecGroup, strStoreId);
                                      });
    }
}

void CUpload::HoldBackContents(const std::vector<CPFileInfo>& vecFailedDirs, std::vector<CPFileInfo>& vecFiles,
                               std::map<std::string, CPFileInfo>& mapGroupEmpty,
                               std::map<std::string, CPFileInfo>& mapEmpty) {
    if (vecFailedDirs.empty()) return;
    // Only the direct parent is compared with this set; what lies in a folder that was not refused
    // goes on.
    std::set<std::string> setFailed;
    for (const CPFileInfo& dir : vecFailedDirs) setFailed.insert(dir.strID);
    // The test also acts: it sets the status and the flag. It must therefore run once for each
    // file, as remove_if and the loop below do.
    auto fnHeld = [&](const CPFileInfo& fileInfo) {
        if (setFailed.count(fileInfo.strParentID) == 0) return false;
        // Its commit would be refused in turn (and the user told): it waits in 6 with its folder.
        SetStatus(fileInfo, pbase::kSyncUploadFailed);
        m_bFailedSinceWalk = true;
        return true;
    };
    vecFiles.erase(std::remove_if(vecFiles.begin(), vecFiles.end(), fnHeld), vecFiles.end());
    for (auto it = mapGroupEmpty.begin(); it != mapGroupEmpty.end();) {
        if (fnHeld(it->second)) {
            // Comes before the erase of the group's entry, which owns the key used here.
            mapEmpty.erase(it->first);
            it = mapGroupEmpty.erase(it);
        } else {
            ++it;
        }
    }
}

CUpload* SCUpload::instance() {
    // As it is never freed, its destructor does not run at exit: the threads are joined only by a
    // call of Stop.
    static CUpload* s_pUpload = new CUpload();
    return s_pUpload;
}
