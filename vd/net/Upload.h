// The background upload of what is written on the drive. Records arrive through AddTask and
// AddTasks and wait in a pre-queue; a scheduler takes up to 50 a round, commits each store's
// folders at once, hands the non-empty files to three workers and the empty ones to a thread
// that commits them once they have been quiet for 4 s. Workers put every block the object
// service lacks (files of one block of at most 1 MiB travel together in merged blocks) and
// commit their records per store. Deletions made while offline wait in deletedFiles.db.
//
// A record's sync status in its store says where it is: 2 waiting, 3 uploading, 6 failed
// (queued again by the error walk), 1 a committed file, 4 a committed folder (or a file committed
// while its content is not here).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/thread/thread.hpp>

#include "base/DB/DbBase.h"
#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"
#include "vd/net/TaskQueue.h"

class CMetaStore;
class INodeChanges;
class INodeIds;
class INodePaths;
class IOpenFiles;

// What the upload manager asks of the drive, handed over by the drive; a part it lacks (no drive
// in the process, no root disk yet) is done without.
struct UploadDrive {
    // Told of the nodes the upload changed.
    INodeChanges* pChanges = nullptr;
    // Whether a program holds a file open.
    IOpenFiles* pOpenFiles = nullptr;
    // The root disk's: where a node is, and a record that continues the server's node.
    INodePaths* pPaths = nullptr;
    INodeIds* pIds = nullptr;
};

// Pauses of the manager's threads; the service keeps the defaults, tests shorten them.
struct UploadPeriods {
    // The scheduler's idle tick, a worker's idle pause and the empty-file thread's scan.
    int64_t llTickMs = 1000;
    // The deleted-files thread's pause while nothing waits.
    int64_t llDeletedIdleMs = 3000;
    // Seconds before deletions the server refused are sent again.
    int32_t nDeletedRetrySec = 60;
};

class CUpload;

// A change of a node on its way to the server in a call its caller may leave running (a deletion,
// a rename, a move): while a hold of the node lives it may still land, so nothing of the node is
// sent (its commits and its deletion are kept back). Its call marks it Landed when the server did
// the change. When the last hold of the node ends: landed, its deletion is forgotten and fnLanded
// runs (the record is as the server holds it); a task kept back goes if its record still waits for
// the server (2, 3 or 6), whatever upload of it runs.
class LandingHold {
public:
    LandingHold(CUpload* pUpload, std::string strStoreId, std::string strId, std::function<void()> fnLanded)
        : m_pUpload(pUpload),
          m_strStoreId(std::move(strStoreId)),
          m_strId(std::move(strId)),
          m_fnLanded(std::move(fnLanded)) {}
    ~LandingHold();
    LandingHold(const LandingHold&) = delete;
    LandingHold& operator=(const LandingHold&) = delete;
    void Landed() { m_bLanded = true; }

private:
    friend class CUpload;
    CUpload* const m_pUpload;
    const std::string m_strStoreId;
    const std::string m_strId;
    const std::function<void()> m_fnLanded;
    std::atomic<bool> m_bLanded{false};
};

// A commit built while a node's record was here makes the node on the server again where it lands
// after a deletion of it. A watch of the node's commits, kept from before its deletion is sent until
// its record is gone here, tells whether one was on its way meanwhile: then the deletion goes once
// more (AddDeletedFile), and the deletion sender waits for the commits of the node on their way.
class CommitWatch {
public:
    CommitWatch(CUpload* pUpload, std::string strId);
    ~CommitWatch();
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;
    // A commit of the node was on its way at some moment since the watch began.
    bool Seen() const;

private:
    friend class CUpload;
    CUpload* const m_pUpload;
    const std::string m_strId;
    // Guarded by the manager's lock of commits.
    bool m_bSeen = false;
};

class CUpload : public pbase::CDbBase {
public:
    // A pending deletion: file id, remove for good, is a folder.
    using DeletedEntry = std::tuple<std::string, bool, bool>;

    CUpload();
    // Stops and joins the threads.
    ~CUpload() override;
    CUpload(const CUpload&) = delete;
    CUpload& operator=(const CUpload&) = delete;

    // The attribute of a copy a program set aside under a temporary or backup name while it saved
    // (a.docx as ~WRD0002.tmp, a.txt as a.txt~): this computer's own, as a temporary file is.
    static constexpr int32_t kAttrSetAside = 0x100;
    // Such a copy that still bears a temporary or backup name. It goes up only as a document the
    // server holds, as a temporary file does, and the server never holds its id (one of its own).
    static bool IsSetAsideCopy(const pbase::CPFileInfo& info);

    // ---- test seams, set before Init ----
    // The clock in UTC seconds.
    void SetClock(std::function<int32_t()> fnClock);
    // Whether the server can be reached (the sender's connected flag by default).
    void SetConnectedProbe(std::function<bool()> fnConnected);
    void SetPeriods(const UploadPeriods& periods) { m_periods = periods; }
    void SetWorkerCount(int nWorkers) { m_nWorkers = nWorkers; }

    // The drive the manager serves: the process's disk manager hands it over when it is made, and
    // again when its root disk changes.
    void SetDrive(const UploadDrive& drive);

    // Opens deletedFiles.db in the user folder (which must exist), starts the six threads, gives
    // documents replaced by their editor their original ids back, resets interrupted states and
    // queues the waiting files of every store. Later calls do nothing.
    void Init(const std::string& strDbPath);
    // Queues a record (sync status 6 in its store instead while the server is unreachable). With
    // bWritableAfterUpload the record's read-only bit is cleared when the task ends, and nothing
    // more: no server lock is touched.
    void AddTask(const pbase::CPFileInfo& fileInfo, bool bUnlockAfterUpload, bool bWritableAfterUpload = false);
    // Queues records, every folder after its parent, then the files; also while the server is
    // unreachable (the scheduler takes them once it is back).
    void AddTasks(const std::vector<pbase::CPFileInfo>& vecFileInfo);
    // A deletion for the server, written to deletedFiles.db at once (a kill does not lose it).
    void AddDeletedFile(const std::string& strStoreId, const std::string& strFileId, bool bRemoveRecyclebin, bool bDir);
    // A deletion of the node waits to be sent (listings leave the node out meanwhile).
    bool IsDeletionPending(const std::string& strStoreId, const std::string& strFileId);
    // The server's answer to a deletion: it no longer has the node.
    static bool IsDeletionDone(const std::string& strCode);
    // Watches the commits that carry a node (see CommitWatch).
    std::unique_ptr<CommitWatch> WatchCommits(const std::string& strFileId);
    // Holds the node's commits and deletion back while its change may still land (see LandingHold).
    std::shared_ptr<LandingHold> HoldWhileLanding(const std::string& strStoreId, const std::string& strId,
                                                  std::function<void()> fnLanded = nullptr);
    // Creates that an earlier run of the service sent and never had the answer of, in the store:
    // the server's node of the name that such a create made (LeftNode::IsMadeByCreate) is the node
    // made here for it, which takes its id wherever a program has put it since (its commit carries
    // its name and place); removed here, the server's node goes to the recycle bin. A namesake the
    // create cannot have made is left alone. False while some wait for the server; the commits of
    // their nodes, and of what those hold, wait meanwhile (KeepBackWhileCutOff) and go once settled.
    bool SettleCutOffCreates(const std::string& strStoreId);
    // The same for the folder by the server's listing of it; a node of the listing that may be
    // such a create's, which it cannot tell, leaves the listing (the scheduler asks the server), and
    // so does one that goes to the recycle bin.
    void SettleListedCutOffCreates(const std::string& strStoreId, const std::string& strDirId,
                                   std::vector<pbase::CPFileInfo>& vecListed);
    // Either queue holds a task.
    bool IsBusy();
    // Writes the pending deletions to deletedFiles.db.
    void Exit();
    // Stops the threads and waits for them; pending deletions go to the table and queued tasks
    // are dropped (their records keep their status, and the next start queues them again).
    void Stop();

    void CreateTables() override;

    // ---- the two walks: every store of the user folder ----
    void QueueWaitUploadFiles();
    void QueueUploadErrorFiles();

    // ---- commits (run by the scheduler, the workers and the empty-file thread) ----
    // Sends the records still in the store, under their current names; the records an "OK"
    // answer takes get 1 (4: a folder, or a file whose content is not here): all of them when it
    // has no data, those it names when its data lists records. An answer whose data cannot be
    // read as the commit's answer fails them. Records that a newer write of the file has replaced
    // are not sent. A batch refused for what some of its records hold is sent again in parts, so
    // that only those fail. With bFinishTasks the upload queue's tasks of the committed records
    // are finished and their ids added to *pFinished. *pAgain gets the records a listing answer
    // left out, to be sent again (without pAgain, or after answers that named none of them a few
    // times in a row, they fail); *pFailed the others that were not committed.
    psdk::HttpResult CommitFileMetas(const std::vector<pbase::CPFileInfo>& vecFileInfos, const std::string& strStoreId,
                                     CMetaStore* pMetaStore, bool bFinishTasks = false,
                                     std::multiset<std::string>* pFinished = nullptr,
                                     std::vector<pbase::CPFileInfo>* pFailed = nullptr,
                                     std::vector<pbase::CPFileInfo>* pAgain = nullptr);
    // A refusal of what some records of a batch hold (a name, a parent, a block), which the others
    // would not get; not a refusal of the whole store or session, nor a failure to answer.
    static bool RefusesSomeRecords(const psdk::HttpResult& result);
    // Queues records again at once, waiting (2) meanwhile; empties the list.
    void SendAgain(std::vector<pbase::CPFileInfo>& vecFileInfos);
    // Status 6 for every record when the code is not "OK".
    bool MarkFailedUploads(const std::string& strCode, const std::vector<pbase::CPFileInfo>& vecFileInfos);
    // A record the server took: 4 for a folder, 1 for a file (4 when its content is not here),
    // unless it was renamed, moved or written again on its way (then it goes again or waits).
    void MarkCommitted(const pbase::CPFileInfo& fileInfo, const std::string& strStoreId, CMetaStore* pMetaStore,
                       bool bContentHere);
    bool CommitUploadedFiles(std::vector<pbase::CPFileInfo>& vecFileInfos, const std::string& strStoreId);
    bool CommitZeroByteFiles(std::vector<pbase::CPFileInfo>& vecFileInfos, const std::string& strStoreId);
    // The upload queue's finish callback: releases a document's server lock.
    bool OnUploadTaskFinished(const TaskInfo& taskInfo);

    // ---- deleted files ----
    // Writes the pending deletions to the table; those written leave the map, those the table
    // refused stay for the next save or send (the caller holds m_deletedLock).
    void SaveDeletedFiles();
    void LoadDeletedFiles();
    // Forgets the deletions of these ids (map and table) and deletes their nodes from the store.
    void RemoveDeletedFiles(CMetaStore* pMetaStore_, const std::vector<std::string>& vecFileIds);

private:
    // One worker's own state.
    struct WorkerState {
        std::unique_ptr<char[]> ptrBlockBuff;
        std::unique_ptr<char[]> ptrBatchUploadBuff;
        int32_t nBatchUploadOffset = 0;
        std::vector<pbase::CPFileInfo> vecBatBlkFileMetas;
        // The file objects the members of the open merged block had before they joined it.
        std::vector<std::string> vecBatOrgObjects;
        std::vector<pbase::CPFileInfo> vecCommitFileMetas;
        int32_t nBatchStartTime = 0;
    };

    void SchedulerThread();
    bool DispatchStoreTasks(std::vector<pbase::CPFileInfo>& vecFileInfos, const std::string& strStoreId,
                            const std::set<std::string>& setUnlock, const std::set<std::string>& setWritable,
                            std::map<std::string, pbase::CPFileInfo>& mapEmpty);
    // The files of the group in folders whose commit failed leave it and wait in 6 with them.
    void HoldBackContents(const std::vector<pbase::CPFileInfo>& vecFailedDirs, std::vector<pbase::CPFileInfo>& vecFiles,
                          std::map<std::string, pbase::CPFileInfo>& mapGroupEmpty,
                          std::map<std::string, pbase::CPFileInfo>& mapEmpty);
    // A copy a program set aside and left: not sent, and shown as a temporary file is (2).
    static bool KeptHere(CMetaStore* pMetaStore, const pbase::CPFileInfo& fileInfo);
    void ChangeDebounceThread();
    void UploadThread();
    void DeletedFilesSyncThread();

    // ---- worker steps ----
    void HandleTask(WorkerState& state, TaskInfo& taskInfo);
    // false when the file was given up (its task finished).
    bool MergeSmallFile(WorkerState& state, TaskInfo& taskInfo, const BlockInfo& block, bool& bFlushed);
    // The blocks of a larger file, several at a time; true when every one is on the server.
    bool UploadFileBlocks(TaskInfo& taskInfo, const std::map<int32_t, BlockInfo>& mapBlk, char* ptrBlockBuff);
    // One block: HEAD, and when the service lacks it, the bytes from the block store and a PUT.
    bool UploadFileBlock(const pbase::CPFileInfo& fileInfo, const BlockInfo& block, char* ptrBlockBuff);
    bool UploadBatchBlock(const BlockInfo& block, const char* ptrBatchUploadBuff);
    bool FlushBatch(WorkerState& state);
    // Clears the open merged block after a failed send: its members get 6 and leave the queue.
    void AbandonBatch(WorkerState& state);
    void CommitList(WorkerState& state);
    // Status 6 for a file the worker gives up, and its task leaves the queue.
    void GiveUp(const pbase::CPFileInfo& fileInfo);
    // The file's block list when the object database lacks it (a damaged object.db started
    // anew): found again among the stored blocks, once a run.
    bool FindLostObject(const pbase::CPFileInfo& fileInfo);
    // Tells the user, once a run and file, that the file cannot go up: its content is no longer
    // known here.
    void NoticeLostContent(const pbase::CPFileInfo& fileInfo);

    // ---- changes that may still land ----
    friend class LandingHold;
    // The record as it stands while it still waits for the server (2, 3 or 6). Gone, or as the
    // server holds it (taken by a commit, or left so by a change that landed), it has nothing to
    // send: a task of it ends without a commit, which would give the server a version of nothing new.
    static std::optional<pbase::CPFileInfo> StillToSend(const pbase::CPFileInfo& fileInfo);
    bool IsLanding(const std::string& strId);
    // A pending deletion of the node is not sent yet: its own call, or a commit of the node, may
    // still land.
    bool DeletionWaits(const std::string& strId);
    // A commit that carries the node is on its way.
    bool IsCommitting(const std::string& strFileId);
    // Counts the records of a commit as on their way while it lives.
    class CommittingNodes;
    friend class CommitWatch;
    // A task of a node whose change may still land: kept back (true), to go when the hold ends.
    bool KeepBackWhileLanding(const pbase::CPFileInfo& fileInfo, bool bUnlockAfterUpload, bool bWritableAfterUpload);
    void EndLanding(const LandingHold& hold);

    // ---- creates an earlier run cut off ----
    // A task of a node made here for such a create, or of one inside it, while the create is not
    // settled (it may have made the server's node, which the node here is then to take): kept back
    // (true), its record still waiting, to go once the create is settled.
    bool KeepBackWhileCutOff(CMetaStore* pMetaStore, const pbase::CPFileInfo& fileInfo, bool bUnlockAfterUpload,
                             bool bWritableAfterUpload);
    // The store's tasks kept back that no unsettled create holds any more go.
    void ReleaseCutOffKept(const std::string& strStoreId);

    // ---- deleted files ----
    void SendDeletedFiles();
    // Sends one list; false when the server refused it (the entries stay in the table).
    bool SendDeletions(const std::string& strStoreId, CMetaStore* pMetaStore, const std::vector<std::string>& vecIds,
                       bool bRemove);
    void KeepRefusedDeletions(const std::string& strStoreId, const std::vector<std::string>& vecIds, bool bRemove);
    void DeleteDeletedRows(const std::vector<std::string>& vecIds);
    // Writes one pending deletion to the table; false when the table did not take it.
    bool WriteDeletedRow(const std::string& strStoreId, const DeletedEntry& entry);
    // The pending set from the table's rows (at start).
    void LoadPendingDeletions();

    // ---- helpers ----
    int32_t Now() const { return m_fnClock(); }
    bool IsConnected() const { return m_fnConnected(); }
    // Waits up to llMs, or (with bWakeOnWork) until tasks were queued meanwhile; false when the
    // manager is stopping.
    bool Pause(int64_t llMs, bool bWakeOnWork = false);
    // Tasks were queued: an idle scheduler or worker goes on at once.
    void WakeForWork();
    bool IsStopping() const { return m_bStop.load(); }
    // The store's metadata store; null (logged) when it cannot be opened.
    static CMetaStore* MetaStoreOf(const std::string& strStoreId);
    static void SetStatus(const pbase::CPFileInfo& fileInfo, int32_t nStatus);
    void NotifyFolder(const std::string& strStoreId, const std::string& strParentId);
    // The records the server has just taken: a listing the drive asked before, which holds their
    // older versions, leaves them alone.
    void NoteCommitted(const std::string& strStoreId, const std::vector<pbase::CPFileInfo>& vecFileInfos);
    // Records of one store the server refused ("FileNameRepeat") for a name it holds for another
    // node of their folder. One the drive left there itself (made late for a create here; a file a
    // program set aside or removed here) is taken: the record takes its id (a file's
    // upload is its next version, a folder is that folder, and what failed in it goes up again). A
    // node the drive removed here that a node of another kind takes the name of, and one whose
    // removal waits to be sent, goes to the recycle bin, and the record goes again. Those leave
    // vecFailed; an open file stays there (tried again by a later walk), and so does a record whose
    // namesake is someone else's. The result is "OK" when none is left.
    void TakeNamesakes(const std::string& strStoreId, psdk::HttpResult& result,
                       std::vector<pbase::CPFileInfo>& vecFailed);
    // Records the server refused for want of their folder ("FileNotExist"): a folder the store
    // holds and the server tells it no longer has (another client removed it) waits for its upload
    // and is queued, and the records whose folder goes up so go again behind it (into vecAgain).
    // The result is "OK" when none is left.
    void RemakeGoneFolders(const std::string& strStoreId, psdk::HttpResult& result,
                           std::vector<pbase::CPFileInfo>& vecFailed, std::vector<pbase::CPFileInfo>& vecAgain);
    // Of the records an answer left out, those that go again at once (none without bAgain): the
    // ones an answer that named others of their batch left out. The others, and those an answer
    // confirmed none of, wait in 6 for the early walks.
    std::set<std::string> LeaveUnconfirmed(const std::vector<pbase::CPFileInfo>& vecUnnamed,
                                           const std::vector<pbase::CPFileInfo>& vecUnconfirmed, CMetaStore* pMetaStore,
                                           bool bAgain);
    // Releases the document's server lock and makes the opened file writable again.
    void UnlockAfterUpload(const pbase::CPFileInfo& fileInfo);
    // Makes the file writable again.
    static void WritableAfterUpload(const pbase::CPFileInfo& fileInfo);
    // The stores with a metadata database in the current folder.
    static std::vector<std::string> ListStoreIds();
    void ReplayEditLocks();
    UploadDrive Drive();
    void AddToUploadQueue(const TaskInfo& taskInfo);
    // True when uploads failed since the last error walk, some exchange failed since (no server
    // reached, or a status of 500 or more), and the server serves again: what failed is tried
    // again at once, not at the next walk.
    bool ServerCameBack() const;
    // Idle ticks after a walk before the next early one: 1, 2, 4 ... up to the walk's own 60, so
    // that a server refusing the uploads alone, while it answers everything else, is not asked
    // again and again.
    uint32_t EarlyWalkTicks() const;
    // While uploads failed and the server's last word was a failure, asks it every few ticks
    // whether it serves again (off this thread: a silent server holds only the question).
    void ProbeWhileFailing(uint32_t nTick);
    // Queues the files in 6 again (the scheduler's thread).
    void WalkUploadErrors();
    // SettleCutOffCreates of every store; false while some wait for the server.
    bool SettleAllCutOffCreates();
    // The folder's only (with its listing), when given; the namesakes left undecided go to pUndecided,
    // those sent to the recycle bin to pRecycled.
    bool SettleCutOffCreates(const std::string& strStoreId, const std::string& strDirId,
                             const std::vector<pbase::CPFileInfo>* pListed, std::set<std::string>* pUndecided,
                             std::set<std::string>* pRecycled = nullptr);
    // The stores whose damaged databases were started anew: with bQueueWaiting their waiting
    // files are queued, and the user is told once of the waiting files they lost (told again with
    // bRetryNotices while no desktop UI listened).
    void TakeDamagedStores(bool bQueueWaiting, bool bRetryNotices);

    std::mutex m_deletedLock;
    std::multimap<std::string, DeletedEntry> m_deletedFiles;
    std::vector<std::shared_ptr<boost::thread>> m_uploadThreads;
    std::shared_ptr<boost::thread> m_schedulerThread;
    std::shared_ptr<boost::thread> m_changeThread;
    std::shared_ptr<boost::thread> m_deletedSyncThread;
    CTaskQueue m_preQueue;
    CTaskQueue m_uploadQueue;
    std::mutex m_changedLock;
    std::map<std::string, pbase::CPFileInfo> m_changedFiles;

    std::function<int32_t()> m_fnClock;
    std::function<bool()> m_fnConnected;
    UploadPeriods m_periods;
    // Set with every upload failure (status 6); cleared by the error walk, which notes how many
    // exchanges had ended by then (ServerCameBack).
    std::atomic<bool> m_bFailedSinceWalk{false};
    // A commit was answered "OK" without confirming some of its records (left out, or an answer
    // that cannot be read): the server serves, so the files go again by the early walks' pace.
    std::atomic<bool> m_bAnswerUnread{false};
    // Every store's creates an earlier run cut off are settled (the scheduler's thread).
    bool m_bCreatesSettled = false;
    std::atomic<bool> m_bCreatesSwept{false};
    // One settling of a cut-off create at a time (the scheduler's, a listing's).
    std::mutex m_mutexSettle;
    // Notices of lost waiting files not delivered yet (the scheduler's thread).
    std::vector<nlohmann::ordered_json> m_vecDamageNotices;
    uint64_t m_nWalkedAt = 0;
    // Early walks since the server was last found failing (the scheduler's thread).
    uint32_t m_nEarlyWalks = 0;
    uint32_t m_nProbedAtTick = 0;
    int m_nWorkers = 3;
    // The upload queue's last add, on the manager's clock.
    std::atomic<int32_t> m_nUploadLastAdd{0};
    std::mutex m_mutexDrive;
    UploadDrive m_drive;
    std::mutex m_mutexInit;
    bool m_bInit = false;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutexPause;
    std::condition_variable m_condPause;
    // Counts the WakeForWork calls (guarded by m_mutexPause).
    uint64_t m_nWork = 0;
    // Guards the statements on deletedFiles.db.
    std::mutex m_mutexDb;
    // Objects the block store was searched for in vain, and the files whose loss the user was
    // told of ("<store>/<id>/<object>").
    std::mutex m_mutexLost;
    std::set<std::string> m_setLostObjects;
    std::set<std::string> m_setLostNoticed;
    // Files whose record went alone, their content not being here: a refusal of it is lost content.
    std::set<std::string> m_setRecordAlone;
    // The deleted-files thread reads the table again once the map is empty and this time came.
    bool m_bDeletedReload = true;
    int32_t m_nDeletedReloadAt = 0;
    // The last save left deletions in the map (guarded by m_deletedLock).
    bool m_bDeletedUnsaved = false;
    // "<store id>/<node id>" of the deletions not yet answered by the server (guarded by
    // m_deletedLock).
    std::set<std::string> m_setDeletionPending;
    // Holds of nodes whose change may still land, per node id, and the tasks kept back meanwhile.
    std::mutex m_landingLock;
    std::map<std::string, int> m_mapLanding;
    std::map<std::string, TaskInfo> m_mapKeptBack;
    // Commits on their way, per node id they carry (or may carry: counted before their list is read).
    std::mutex m_committingLock;
    std::map<std::string, int> m_mapCommitting;
    std::multimap<std::string, CommitWatch*> m_mapCommitWatches;
    // Tasks kept back while a create an earlier run cut off is not settled, per record id.
    std::mutex m_cutOffLock;
    std::map<std::string, TaskInfo> m_mapCutOffKept;
};

class SCUpload {
public:
    // Created on first use, never freed.
    static CUpload* instance();
};
