// The metadata of one store as the drive uses it: the store database <folder>/<storeId>.db with
// an in-memory twin. Every change is written into the database at the change, in a transaction of
// its own, before it is answered (a kill of the service loses nothing it reported done); whole
// records then land in the twin too (a listing's only where the twin holds the record), readers ask
// the twin for the records it may hold, and a task drops the twin's
// oldest records every 15 s (all of them on Flush). A process-wide registry hands out one object
// per data folder and store id.
//
// Lock order: registry mutex, then the twin mutex, then the twin's store lock, then the
// database's store lock. The twin mutex serialises the flush with every write that touches the
// twin, so an update can never land between the flush's read of a record and its delete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/DB/FileStore.h"
#include "vd/db/LeftNode.h"

// A store database that lives in memory only; the path given to Open is ignored.
class CMemMetaStore : public pbase::CFileStore {
public:
    CMemMetaStore() = default;
    ~CMemMetaStore() override = default;
    void Open(const boost::filesystem::path& path) override;
};

// Records of many nodes of a store read at once, each as CMetaStore::GetFileInfo reads it.
struct StoredRecords {
    // Valid records by id; an id the store holds no valid record of is absent.
    std::map<std::string, pbase::CPFileInfo> mapRecords;
    // Ids whose row the twin holds (the database may hold an older one).
    std::set<std::string> setInMemory;
    const pbase::CPFileInfo* Find(const std::string& strId) const;
};

class CMetaStore : public pbase::CFileStore {
public:
    CMetaStore();
    // Stops the flush task (registered stores live until the process ends).
    ~CMetaStore() override;

    // ---- registry ----
    // The folder of the stores opened from now on (shared with the plain store databases).
    static void SetDbDir(const std::string& strFolder);
    // The registered store of the current folder and this id, opened on first use. Opening
    // errors (pbase::Err) pass to the caller and register nothing.
    static CMetaStore* GetMetaStore(const std::string& strStoreId);
    // Flush of every registered store; false when one of them could not write its records.
    static bool FlushAll();
    // Why changes to the store fail now (-EIO, or -EROFS for a database that is read-only), 0
    // while they do not: its database could not be opened a moment ago, or its last write failed.
    static int StoreFault(const std::string& strStoreId);
    // Period of the flush tasks (15000 ms; tests shorten it).
    static void SetFlushPeriodMs(int64_t llPeriodMs);

    // Opens database and twin for the id and starts the flush task; throws pbase::Err.
    void Open(const std::string& strStoreId);

    // ---- whole records (the database, then the twin) ----
    // False when the database did not take the change (nothing is changed then; WriteError says
    // why).
    bool SaveFileInfo(const pbase::CPFileInfo& fileInfo);
    bool SaveFileInfoList(const std::vector<pbase::CPFileInfo>& vecFileInfo);
    // A listing's records, each unless the store's own is waiting for, in or refused its upload at
    // the moment of the write (a file closed while the listing was merged): the server's would
    // replace newer content. Written into the database, except those the twin may hold.
    bool SaveListedFileInfos(std::vector<pbase::CPFileInfo> vecFileInfo);

    // ---- reads: twin first, then the database ----
    pbase::CPFileInfo GetFileInfo(const std::string& strId);
    // One read of the twin and one of the database for all the ids (node ids, not the root's).
    StoredRecords FindStoredRecords(const std::vector<std::string>& vecIds);
    bool IsExist(const std::string& strId);
    // Whether the memory twin holds the record (the database may hold an older one).
    bool IsInMemory(const std::string& strId);
    bool IsDir(const std::string& strId);
    bool GetChildByName(const std::string& strName, const std::string& strParentId, pbase::CPFileInfo& fileInfo);
    // Name by name from the root; names compare without regard to ASCII case. An empty path,
    // "/" or "\" gives the root id; a missing component an invalid record.
    pbase::CPFileInfo GetFileInfoByPath(const std::string& strPath);
    // The same for a path split already: its names from the root's child down.
    pbase::CPFileInfo GetFileInfoByNames(std::vector<std::string>::const_iterator itFirst,
                                         std::vector<std::string>::const_iterator itEnd);
    // "\" + names joined by "\", a directory's path ending in "\"; "/" for the root id.
    bool GetPath(const std::string& strId, std::string& strPath);
    // Children with a modification time; directories first, by name, while the twin holds none
    // of them; ordered by id once it does.
    void ListChildren(const std::string& strParentId, std::vector<pbase::CPFileInfo>& vecOut);
    // Every record under the directory, from the database only; throws pbase::Err for a
    // directory the database does not hold.
    void ListSubtree(const std::string& strDirId, std::vector<pbase::CPFileInfo>& vecOut);
    void ListWaitUpload(std::vector<pbase::CPFileInfo>& vecOut);
    void ListUploadError(std::vector<pbase::CPFileInfo>& vecOut);
    void ListWaitDownload(std::vector<pbase::CPFileInfo>& vecOut);
    void ListAncestorIds(const std::string& strId, std::vector<std::string>& vecIds);
    // Leaves out of the server's records (logged, as the entries of strWhere) those that would make a
    // node its own ancestor, through each other and the store's records, and the root given a folder:
    // every path below such a node would be endless, and a remove of one of them remove what is
    // above. Returns their ids.
    std::set<std::string> DropParentCycles(std::vector<pbase::CPFileInfo>& vecFiles, const std::string& strWhere);
    bool GetSyncStatus(const std::string& strId, int32_t& nStatus);
    bool GetShareStatus(const std::string& strId, int32_t& nValue);
    bool GetAttr(const std::string& strId, int32_t& nAttr);
    bool GetTotalStat(pbase::FileStoreStat& stat);
    uint32_t GetChildrenMaxTime(const std::string& strParentId);
    int32_t CountChildren(const std::string& strParentId);
    uint32_t GetChangeTime();

    // ---- changes of both stores ----
    bool DeleteIdList(const std::vector<std::string>& vecIds);
    // Children not waiting for or in upload (status 2, 3, 6) are deleted, except the ids kept and the
    // folders that hold such a row (pvecHeld gets their ids); from both stores, as the twin holds
    // copies of the database's rows.
    bool DeleteChildrenKeepPending(const std::string& strParentId, const std::set<std::string>& setKeep = {},
                                   std::vector<std::string>* pvecHeld = nullptr);
    bool DeleteSyncedAndWaitDownload();
    bool SetSyncStatus(const std::string& strId, int32_t nStatus);
    bool SetSyncStatusByObject(const std::string& strFileObject, int32_t nStatus);
    // The status of a committed record, set only while the record still holds its content (file
    // object and size), its name and its folder: a newer write, a rename or a move made since the
    // commit was built keeps the status it has. False when it was not set.
    // A commit taken while the node's place changes (BeginPlaceChange) is noted for its end.
    bool SetSyncStatusOfCommitted(const pbase::CPFileInfo& committed, int32_t nStatus);
    // ---- a rename or move under way: the server asked, the record not written yet ----
    // A commit of the node built before the record changes carries the old name or folder, and
    // may land after the server's change: the change learns at its end whether a commit was taken
    // meanwhile, and sends the record again then.
    void BeginPlaceChange(const std::string& strId);
    // True when a commit of the node was taken since its BeginPlaceChange.
    bool EndPlaceChange(const std::string& strId);
    // The node's name, folder and store written over its record as it is now: its content, times
    // and status stay the record's (an upload may have changed them since the caller read it).
    // With bWaitUpload a record not waiting for its upload gets 2. node becomes what was written;
    // a node the store does not hold is written as given.
    bool SavePlace(pbase::CPFileInfo& node, bool bWaitUpload);
    // The record's content, times, status and modifier written over it as it is now: its name,
    // folder and store stay the record's (a rename, or its folder taking the server's id, may have
    // changed them since the caller read it). A record the store does not hold is written as given.
    bool SaveContent(pbase::CPFileInfo& record);
    // An upload task's copy taken by a worker: the record gets 3 while it still holds the copy's
    // content (file object and size). A record holding other content that waits for its upload (2)
    // is taken in its place (the copy becomes the record). False, and nothing set, when the record
    // holds other content and does not wait: the copy is out of date, a commit or a newer task
    // already carries the record. A record that cannot be read gets 3 as before.
    bool TakeForUpload(pbase::CPFileInfo& copy);
    bool ResetSyncStatus();
    // ORs the bits in.
    bool SetShareStatus(const std::string& strId, int32_t nBits);
    bool SetShareStatusValue(const std::string& strId, int32_t nValue);
    bool SetAttr(const std::string& strId, int32_t nAttr);
    // Sets or clears the read-only bit of the record's attributes (written only when it changes).
    bool SetReadOnly(const std::string& strId, bool bReadOnly);
    bool UpdateATime(const std::string& strId, int32_t nTime);
    bool UpdateMTime(const std::string& strId, int32_t nTime);
    bool UpdateFileTimes(const std::string& strId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime, uint32_t nChTime);
    // File object and offset of each listed id (rows of size 0 keep theirs).
    bool UpdateFileObject(const std::vector<pbase::CPFileInfo>& vecFileInfo);
    // The record's file object and offset become the copy's, only while the record still holds
    // strOldObject and the copy's size (a newer write of the file keeps its own). False when they
    // were not set.
    bool ReplaceFileObject(const pbase::CPFileInfo& fileInfo, const std::string& strOldObject);

    // The errno of the calling thread's last record written into a store database: 0 after a
    // success, -EROFS (the database is read-only), -ENOSPC (the disk is full) or -EIO.
    static int32_t WriteError();

    // ---- nodes the drive left on the server (LeftNodes, written at once) ----
    // Keeps the node for its name in its folder, in place of what the name or the node stood for.
    void NoteLeftNode(const LeftNode& node);
    // The node the name of the folder stands for (names compare without regard to ASCII case);
    // false for none. Nothing is forgotten by asking.
    bool FindLeftNode(const std::string& strParentId, const std::string& strName, LeftNode& node);
    std::vector<LeftNode> LeftNodesIn(const std::string& strParentId);
    // The node no longer stands for a name here: taken, removed on the server, or changed there.
    void ForgetLeftNode(const std::string& strId);
    // The node made here for the create on its way of that id (LeftNode::OnItsWayId); nothing when
    // the create's answer came meanwhile.
    void NoteMadeHereFor(const std::string& strOnItsWayId, const std::string& strHereId);
    // The creates on their way that an earlier run of the service sent (this run's have their
    // answers still coming).
    std::vector<LeftNode> CutOffCreates();

    // ---- trimming the twin (the database holds what it holds) ----
    // False while the database takes no write (WriteFault): the flush task asks it each second.
    bool Flush();
    // One pass of the flush task: at most nCount of the oldest twin records.
    void FlushOldest(uint32_t nCount);
    // Records the twin holds now.
    int32_t CountInMemory();
    // Why changes fail now: -EIO, -EROFS, or 0 while the database takes them. Set by a write of
    // the database that failed, cleared by one that landed (the flush task tries again each
    // second while it is set); the person is told once.
    int WriteFault() const { return m_nWriteFault.load(); }

    // The store's tables, LeftNodes with them.
    void CreateTables() override;

private:
    void FlushLoop();
    void Stamp();
    // Drops the records from the twin; the caller holds the twin mutex.
    void DropFromTwin(const std::vector<pbase::CPFileInfo>& vecRecords);
    // Notes the outcome of a write into the database: WriteError for the caller, and the store's
    // write fault (the person is told once). A write that reached the file (bLanded) clears the
    // fault; one that needed none (a delete of rows it never held) does not.
    bool NoteWrite(bool bOk, bool bLanded = true);
    // Whether the database takes a write again (quiet: no failure is logged).
    bool ProbeWrite();
    // The node path the database would give a child of the parent, for a twin record whose
    // parent only the database holds (the twin cannot compute it).
    std::string NodePathUnder(const std::string& strParentId);
    // SaveFileInfo with the twin mutex held.
    bool SaveFileInfoLocked(const pbase::CPFileInfo& fileInfo);
    // SaveFileInfoList with the twin mutex held.
    bool SaveFileInfoListLocked(std::vector<pbase::CPFileInfo> vecRecords);
    // Merges the twin's list into the database's: by id, the twin's copy winning.
    static void MergeById(std::vector<pbase::CPFileInfo>& vecDisk, std::vector<pbase::CPFileInfo>& vecMem);
    // The ids the twin may hold: every id it holds is there (noted before it is written, forgotten
    // once it is deleted), so that a read asks the twin only for what it may hold and a lookup is
    // one read of one store.
    void NoteInTwin(const std::vector<pbase::CPFileInfo>& vecRecords);
    void ForgetInTwin(const std::vector<std::string>& vecIds);
    bool MayBeInTwin(const std::string& strId);
    bool IsTwinEmpty();

    CMemMetaStore m_memStore;
    std::mutex m_mutexTwinIds;
    std::unordered_set<std::string> m_setTwinIds;
    std::atomic<uint32_t> m_nChangeTime;
    std::mutex m_mutexTwin;
    // Nodes whose place changes (under the twin mutex): how many changes, and whether a commit of
    // the node was taken meanwhile.
    std::map<std::string, std::pair<int, bool>> m_mapPlaceChanges;

    std::thread m_threadFlush;
    std::mutex m_mutexStop;
    std::condition_variable m_condStop;
    bool m_bStop;
    std::atomic<int> m_nWriteFault{0};

    static std::mutex s_mutexRegistry;
    // Stores whose database could not be opened: when, and the fault their changes get meanwhile.
    struct OpenFailure {
        int64_t llAtMs = 0;
        int nFault = 0;
    };
    static std::map<std::pair<std::string, std::string>, OpenFailure> s_mapOpenFailures;
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<CMetaStore>> s_mapStores;
    static std::atomic<int64_t> s_llFlushPeriodMs;
};
