// The download side of the transfer management; the drive uses its merge of server metadata.
//
// The rest is a background download manager that follows each store's changes on the server by
// time stamp, merges them into the store's metadata, applies the server's deletions and, when the
// root disk syncs everything, fetches the content of files whose blocks are not local yet (three
// workers, every block checked against its name). A session thread keeps the user's permissions
// current. Nothing in the service starts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "base/DB/PFileInfo.h"
#include "vd/net/TaskQueue.h"

class CMetaStore;
class IDriveStores;
struct StoredRecords;

// Pauses of the manager's threads; tests shorten them.
struct DownloadPeriods {
    // An idle pass of a metadata thread, a worker without a task, the session loop.
    int64_t llIdleMs = 3000;
    // While the store mirror of the store runs.
    int64_t llMirrorMs = 6000;
    // Idle passes of a metadata thread between two scans for files waiting for download.
    int32_t nInitStoreEvery = 20;
};

class CDownload {
public:
    // Writes server records into the store in one transaction, except over records the client
    // is still uploading (status 2, 3 or 6) and records whose modification time is unchanged. A
    // file whose content object is complete in the local block store is written as synced (1).
    static void MergeFileMetas(CMetaStore* pMetaStore, const std::vector<pbase::CPFileInfo>& vecFileInfos);
    // The server's removals of nodes of the store, taken as a listing takes them: a record waiting
    // for, in or refused its upload here stays (it goes up again), and so does a folder that holds
    // one (its upload makes it again on the server).
    static void ApplyServerRemovals(CMetaStore* pMetaStore, const std::vector<std::string>& vecIds);
    // Whether MergeFileMetas writes the server's record, given the store's record of its id (none
    // when the store holds none), and what it writes.
    static bool MergeWrite(const pbase::CPFileInfo& fileInfo, const pbase::CPFileInfo* pLocal, pbase::CPFileInfo& out);

    // The drive whose stores it follows; none follows no store.
    explicit CDownload(IDriveStores* pStores);
    // Stops and joins the threads.
    ~CDownload();
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    // ---- test seams, set before Start ----
    void SetPeriods(const DownloadPeriods& periods) { m_periods = periods; }
    // Whether the server can be reached (the sender's connected flag by default).
    void SetConnectedProbe(std::function<bool()> fn) { m_fnConnected = std::move(fn); }
    // A store's time on the server (the sender's heartbeat value by default).
    void SetStoreTimeSource(std::function<bool(const std::string&, int32_t&)> fn) { m_fnStoreTime = std::move(fn); }

    // Queues the waiting files of every disk's store, then starts the session thread, one metadata
    // thread per disk and three download workers. Call once, after login and the root disk's mount.
    void Start();
    // With the root disk syncing everything: queues the store's files waiting for download.
    void InitStore(const std::string& strStoreId);
    bool HasTasks();
    // The first 100 tasks.
    void GetTasks(std::vector<TaskInfo>& vecTasks);
    void AddFile(const pbase::CPFileInfo& fileInfo);
    // "SyncMeta" to the desktop UI: synced (capped at total) of total, in percent.
    void NotifySyncMeta(int32_t nTotal, int32_t nSynced);
    // Interrupts the threads and waits for them.
    void Stop();

    // One pass of a store's metadata follow-up (steps 5 to 8 of the loop): the changed pages up
    // to the server time, then the deletions. The stamps advance only over what was applied.
    // False when a page could not be fetched or applied.
    bool SyncStorePages(const std::string& strStoreId, int32_t nServerTime, uint32_t& nStamp, uint32_t& nDeleteStamp);
    // One task of a worker: the file's blocks fetched, checked and stored, its object written.
    void DownloadFile(TaskInfo& task);

private:
    void MetaSyncThread(const std::string& strStoreId);
    void DownloadThread();
    void SessionThread();
    void OnDownloadProgress() {}
    bool IsConnected();
    int32_t RootSyncMode();

    CTaskQueue m_downloadQueue;
    std::vector<std::shared_ptr<boost::thread>> m_downloadThreads;
    std::shared_ptr<boost::thread> m_sessionThread;

    DownloadPeriods m_periods;
    std::function<bool()> m_fnConnected;
    std::function<bool(const std::string&, int32_t&)> m_fnStoreTime;
    IDriveStores* m_pStores = nullptr;
};
