#pragma once
// Sequence pages and local-modification tracking of a store database.
//
// The server numbers nodes with sequence numbers and publishes a store in pages of 5000 of
// them. This base class keeps, in the store's ExtraInfo table and in memory, a flag per page
// and one for the whole store telling whether local inserts or deletes happened since the
// last sync, plus the time stamps of the sync runs.
//
// Page marks: every insert and delete of a FileStore row on the connection, whoever runs it
// (the store's writers, the inherited delete helpers, a subclass's own statements), writes its
// page's key and the store flag to ExtraInfo through temporary triggers, inside the statement
// that changed the row: the mark commits and rolls back with its row, and nothing is pending
// when the store closes. Inside the store's own transactions (Begin to Commit) the triggers are
// off and the store writes the marks its pre-update hook saw right before COMMIT, in the same
// transaction (a trigger per row would cost more than the row). Marks already in the database
// are not written again; the connection's rollback hook forgets that knowledge (a subclass must
// not install a rollback hook of its own). The pre-update hook never runs SQL; it also feeds the
// in-memory flags, which take the marks in before they are read or set.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/DB/DbBase.h"
#include "base/DB/PFileInfo.h"

namespace psdk {
struct MirrorPage;
}

namespace pbase {

// Sequence numbers per page.
constexpr uint32_t SEQUENCE_PAGE_SIZE = 5000;

// Page of a sequence number: 0 for 0, else n / 5000 rounded up.
uint32_t SequencePage(uint32_t nSequenceId);

class CFileStoreSyncEx : public CDbBase {
public:
    CFileStoreSyncEx();
    ~CFileStoreSyncEx() override;

    virtual const std::string& GetStoreId() const = 0;
    // Takes the store mutex and opens a transaction; false when "BEGIN;" failed (the mutex is
    // held all the same and is released by Commit or Rollback).
    virtual bool Begin() = 0;
    // Commits and releases the store mutex; on failure rolls back and answers false.
    virtual bool Commit() = 0;
    virtual bool InsertFileMeta(const CPFileInfo& fileInfo) = 0;
    virtual bool DeleteList(const std::vector<std::string>& vecIds) = 0;
    // Hooks for the store-mirror sync; no store of the system overrides them.
    virtual bool HandlesMirrorPages();
    virtual void OnMirrorPage(const psdk::MirrorPage& page);

    // Starts the bookkeeping on an open connection: hook, page flags, rowid statement.
    void InitSync(sqlite3* pDb);
    void StartModifyTracking();
    void StopModifyTracking();

    uint32_t GetMaxSequenceId();
    uint32_t GetMaxPage();
    void LoadPageModifyStatus(uint32_t nLastPage);
    bool GetPageModifyStatus(uint32_t nPage);
    // True when the page was already in the map.
    bool SetPageModifyStatus(uint32_t nPage, bool bModify);
    void SetModifyStatusAfterSync(bool bModify);
    bool GetModifyStatusAfterSync();

    bool QueryPageStat(uint32_t nPage, int32_t& nCount, int32_t& nLatestTime, int64_t& llSizeSum);
    std::string GetPageHash(uint32_t nPage);
    std::vector<std::string> ListPageHashes();
    // Deletes the page's rows in kSyncSynced or kSyncMetaOnly; false when the delete failed.
    bool DeleteSyncedInRange(uint32_t nPage);

    void SetSyncAddTime(int32_t nTime);
    int32_t GetSyncAddTime();
    void SetSyncDeleteTime(int32_t nTime);
    int32_t GetSyncDeleteTime();
    void SetStoreSyncTime(int32_t nTime);
    int32_t GetStoreSyncTime();
    void SetMirrorPageCTime(uint32_t nPage, int32_t nTime);
    int32_t GetMirrorPageCTime(uint32_t nPage);

    // For the mark triggers: whether a row change of the page must write its marks (tracking is on
    // and they are not known to be in the database already).
    bool MarkNeeded(uint32_t nPage);
    // After a rollback, or when keys were rewritten: every mark is written again.
    void ForgetKnownMarks();

    // The connection's pre-update hook (context = the store).
    static void OnUpdateHook(void* pContext, sqlite3* pDb, int nOp, const char* szDb, const char* szTable,
                             sqlite3_int64 llOldRowId, sqlite3_int64 llNewRowId);

    sqlite3_stmt* PrepareGetSequenceIdForRowId();
    int32_t GetSequenceIdForRowId(int64_t llRowId);
    bool TouchMTimeBySequenceId(int32_t nSequenceId);
    bool DeleteBySequenceId(int32_t nSequenceId);
    bool GetIdBySequenceId(int32_t nSequenceId, std::string& strId);
    bool QueryPathId(const std::string& strFileId, std::string& strPathId);

protected:
    // Holds the store mutex for a scope unless this thread holds it already.
    class ScopedStoreLock {
    public:
        explicit ScopedStoreLock(CFileStoreSyncEx* pStore)
            : m_pStore(pStore), m_bLocked(!pStore->StoreLockedByThisThread()) {
            if (m_bLocked) {
                m_pStore->LockStore();
            }
        }
        ~ScopedStoreLock() {
            if (m_bLocked) {
                m_pStore->UnlockStore();
            }
        }
        ScopedStoreLock(const ScopedStoreLock&) = delete;
        ScopedStoreLock& operator=(const ScopedStoreLock&) = delete;

    private:
        CFileStoreSyncEx* m_pStore;
        bool m_bLocked;
    };

    // The store mutex, with the owning thread remembered so that a write can tell whether its
    // caller already holds it (through Lock or a transaction).
    void LockStore();
    void UnlockStore();
    bool StoreLockedByThisThread() const;

    // Steps a statement that may insert or delete FileStore rows, under the store mutex unless
    // this thread holds it already (so it never joins another thread's transaction). Returns
    // the step's result code.
    int StepTracked(sqlite3_stmt* pStmt);
    // After a rollback: the page map and the store flag are read again from ExtraInfo.
    void ReloadModifyFlags();
    // For the store's own transactions (after BEGIN): the store writes the marks of the
    // transaction itself, ResumeMarkTriggers writes them before COMMIT (false when that failed:
    // the transaction must not commit); AbandonTxnMarks before a ROLLBACK.
    void SuspendMarkTriggers();
    bool ResumeMarkTriggers();
    void AbandonTxnMarks();

    // One step of a write that may insert or delete FileStore rows (through StepTracked); true
    // when the binds since the last reset and the step succeeded.
    bool RunTracked(CDbStatement& stmt);
    // A one-shot write: prepares strSql, fnBind binds it, one step (tracked when the statement may
    // insert or delete rows). True when prepare, binds and step all succeeded.
    bool RunWriteStatement(const std::string& strSql, bool bTracked, const std::function<void(CDbStatement&)>& fnBind);

    // One step of a statement that yields at most one row: fnRead reads the row. True when a row
    // came; the statement is left as it is.
    template <typename F>
    static bool StepOneRow(CDbStatement& stmt, F&& fnRead) {
        if (!stmt.NextRow()) {
            return false;
        }
        fnRead(static_cast<const CDbStatement&>(stmt));
        return true;
    }
    // Steps through the rows, fnRow reading each; an fnRow that answers bool stops the walk with
    // false. The statement is left as it is.
    template <typename F>
    static void StepRows(CDbStatement& stmt, F&& fnRow) {
        while (stmt.NextRow()) {
            const CDbStatement& row = stmt;
            if constexpr (std::is_same<decltype(fnRow(row)), bool>::value) {
                if (!fnRow(row)) {
                    break;
                }
            } else {
                fnRow(row);
            }
        }
    }

    std::mutex m_mutexStore;
    CDbStatement m_stmtGetSequenceIdForRowId;

private:
    void RecordPageMark(uint32_t nPage);
    // Takes the hook's marks into the in-memory flags (the page-map mutex is held).
    void ApplyPendingMarksLocked();
    void DiscardPendingPageMarks();
    // The triggers that write the marks, and the SQL function that tells them whether tracking is on.
    void InstallMarkTriggers();
    // Drops them for the rest of a transaction of the store.
    void DropMarkTriggersForTxn();

    std::atomic<std::thread::id> m_storeOwner;
    std::mutex m_mutexHook;
    std::mutex m_mutexPageMap;
    std::map<uint32_t, bool> m_mapPageModify;
    std::atomic<bool> m_bTracking;
    bool m_bModifyAfterSync;
    // Marks recorded by the hook, not yet in the in-memory flags (guarded by the hook mutex).
    std::set<uint32_t> m_setPendingPages;
    bool m_bPendingStoreFlag;
    // Pages whose mark a tracked statement wrote and committed to this transaction or an earlier
    // one, the marks the running statement's triggers are writing, and whether the store flag
    // is known to be set (all guarded by the hook mutex).
    std::set<uint32_t> m_setKnownPages;
    std::set<uint32_t> m_setWrittenPages;
    bool m_bKnownStoreFlag = false;
    std::thread::id m_trackedStepper;
    // Set while a transaction of the store runs, whose marks it writes itself (the triggers do
    // nothing meanwhile); the marks of its row changes (guarded by the hook mutex).
    std::atomic<bool> m_bStoreWritesMarks{false};
    std::set<uint32_t> m_setTxnPages;
    // The writes of the store's transaction so far, and whether it dropped the triggers (both
    // guarded by the store mutex); the writes after which it drops them.
    static constexpr int kTxnStepsKeepingTriggers = 32;
    int m_nTxnSteps = 0;
    bool m_bTriggersDropped = false;
    std::string m_strInsertTriggerSql;
    std::string m_strDeleteTriggerSql;
};

}  // namespace pbase
