#include "base/DB/FileStoreSyncEx.h"

#include <cstring>
#include <sstream>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Vendor/md5.h"

namespace pbase {

namespace {

const char kPageKeyPrefix[] = "PageLocalModifyStatus_";
const char kMirrorCTimePrefix[] = "MrrorPageCTime_";
const char kModifyAfterSyncKey[] = "ModifyStatusAfterSycn";
const char kSyncAddTimeKey[] = "SyncAddTime";
const char kSyncDeleteTimeKey[] = "SyncDeleteTime";
const char kStoreSyncTimeKey[] = "StoreSyncTime";
// Column of N_SequenceId in FileStore.
const int kSequenceColumn = 7;

std::string PageKey(uint32_t nPage) { return kPageKeyPrefix + std::to_string(nPage); }

// Sequence range [begin, end] of a page.
void PageRange(uint32_t nPage, int32_t& nBegin, int32_t& nEnd) {
    if (nPage == 0) {
        nBegin = 0;
        nEnd = 0;
        return;
    }
    nBegin = static_cast<int32_t>((nPage - 1) * SEQUENCE_PAGE_SIZE + 1);
    nEnd = static_cast<int32_t>(nPage * SEQUENCE_PAGE_SIZE);
}

}  // namespace

uint32_t SequencePage(uint32_t nSequenceId) {
    // Integer ceiling: a float loses the low bits above 2^24 and would put the first number of
    // a page into the page before it, out of the range PageRange gives that page.
    return nSequenceId / SEQUENCE_PAGE_SIZE + (nSequenceId % SEQUENCE_PAGE_SIZE != 0 ? 1 : 0);
}

CFileStoreSyncEx::CFileStoreSyncEx()
    : m_storeOwner(std::thread::id()), m_bTracking(true), m_bModifyAfterSync(true), m_bPendingStoreFlag(false) {}

CFileStoreSyncEx::~CFileStoreSyncEx() {
    // CFileStore's destructor finalizes the statement; a subclass that never got there still frees it.
    m_stmtGetSequenceIdForRowId.Finalize();
}

bool CFileStoreSyncEx::HandlesMirrorPages() { return false; }

void CFileStoreSyncEx::OnMirrorPage(const psdk::MirrorPage& /*page*/) {}

void CFileStoreSyncEx::LockStore() {
    m_mutexStore.lock();
    m_storeOwner.store(std::this_thread::get_id());
}

void CFileStoreSyncEx::UnlockStore() {
    m_storeOwner.store(std::thread::id());
    m_mutexStore.unlock();
}

bool CFileStoreSyncEx::StoreLockedByThisThread() const { return m_storeOwner.load() == std::this_thread::get_id(); }

void CFileStoreSyncEx::InitSync(sqlite3* pDb) {
    CHECK_NOTNULL(pDb);
    m_dbSql = pDb;
    sqlite3_preupdate_hook(m_dbSql, &CFileStoreSyncEx::OnUpdateHook, this);
    InstallMarkTriggers();
    LoadPageModifyStatus(GetMaxPage());
    {
        std::lock_guard<std::mutex> lock(m_mutexPageMap);
        m_bModifyAfterSync = GetExtraInfo(kModifyAfterSyncKey) == "true";
    }
    if (!m_stmtGetSequenceIdForRowId) {
        m_stmtGetSequenceIdForRowId =
            CDbStatement::Adopt(PrepareGetSequenceIdForRowId(), "m_pStmtGetSequenceIdForRowId");
    }
}

void CFileStoreSyncEx::StartModifyTracking() { m_bTracking.store(true); }

void CFileStoreSyncEx::StopModifyTracking() { m_bTracking.store(false); }

uint32_t CFileStoreSyncEx::GetMaxSequenceId() {
    CDbStatement stmt = Statement("SELECT max(N_SequenceId) from FileStore");
    uint32_t nMax = 0;
    StepOneRow(stmt, [&](const CDbStatement& p) {
        int64_t llMax = p.ColumnInt64(0);
        nMax = llMax > 0 ? static_cast<uint32_t>(llMax) : 0;
    });
    return nMax;
}

uint32_t CFileStoreSyncEx::GetMaxPage() { return SequencePage(GetMaxSequenceId()); }

void CFileStoreSyncEx::LoadPageModifyStatus(uint32_t nLastPage) {
    {
        std::lock_guard<std::mutex> lock(m_mutexPageMap);
        for (uint32_t p = 0; p <= nLastPage; ++p) {
            std::string strValue = GetExtraInfo(PageKey(p));
            bool bModify = strValue.empty() || strValue == "true";
            m_mapPageModify.emplace(p, bModify);
        }
    }
    // Keys of pages above the last one are stale: drop them up to the first gap.
    CDbStatement stmt = Statement("delete from ExtraInfo where Key == ?1");
    Begin();
    for (uint32_t p = nLastPage + 1;; ++p) {
        std::string strKey = PageKey(p);
        if (GetExtraInfo(strKey).empty()) {
            break;
        }
        stmt.BindText(1, strKey);
        stmt.Run();
        stmt.Reset();
        if (p == UINT32_MAX) {
            break;
        }
    }
    stmt.Finalize();
    Commit();
    ForgetKnownMarks();
}

bool CFileStoreSyncEx::GetPageModifyStatus(uint32_t nPage) {
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    ApplyPendingMarksLocked();
    auto it = m_mapPageModify.find(nPage);
    if (it != m_mapPageModify.end()) {
        return it->second;
    }
    LOG(ERROR) << "Sequence page " << nPage << " not exist!";
    return true;
}

bool CFileStoreSyncEx::SetPageModifyStatus(uint32_t nPage, bool bModify) {
    // Key writes wait for the store mutex (taken before the page-map mutex, the lock order), so
    // they never join another thread's transaction.
    ScopedStoreLock storeLock(this);
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    ApplyPendingMarksLocked();
    auto it = m_mapPageModify.find(nPage);
    bool bKnown = it != m_mapPageModify.end();
    if (bKnown && it->second == bModify) {
        return true;
    }
    SetExtraInfo(PageKey(nPage), bModify ? "true" : "false");
    if (!bModify) {
        std::lock_guard<std::mutex> lockHook(m_mutexHook);
        m_setKnownPages.erase(nPage);
    }
    m_mapPageModify[nPage] = bModify;
    return bKnown;
}

void CFileStoreSyncEx::SetModifyStatusAfterSync(bool bModify) {
    // The hook's flush and the sync thread both come here: one lock keeps test and write together.
    ScopedStoreLock storeLock(this);
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    ApplyPendingMarksLocked();
    if (m_bModifyAfterSync == bModify) {
        return;
    }
    SetExtraInfo(kModifyAfterSyncKey, bModify ? "true" : "false");
    if (!bModify) {
        std::lock_guard<std::mutex> lockHook(m_mutexHook);
        m_bKnownStoreFlag = false;
    }
    m_bModifyAfterSync = bModify;
}

bool CFileStoreSyncEx::GetModifyStatusAfterSync() {
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    ApplyPendingMarksLocked();
    return m_bModifyAfterSync;
}

bool CFileStoreSyncEx::QueryPageStat(uint32_t nPage, int32_t& nCount, int32_t& nLatestTime, int64_t& llSizeSum) {
    int32_t nBegin = 0;
    int32_t nEnd = 0;
    PageRange(nPage, nBegin, nEnd);
    std::string strSql =
        "SELECT count(C_Id),max(D_MTime),max(D_ChTime),sum(N_Size) from FileStore where N_SequenceId >= ?1 and "
        "N_SequenceId <= ?2";
    CDbStatement stmt = Statement(strSql);
    stmt.BindInt(1, nBegin);
    stmt.BindInt(2, nEnd);
    return StepOneRow(stmt, [&](const CDbStatement& p) {
        nCount = p.ColumnInt(0);
        int32_t nMTime = p.ColumnInt(1);
        int32_t nChTime = p.ColumnInt(2);
        nLatestTime = nChTime < nMTime ? nMTime : nChTime;
        llSizeSum = p.ColumnInt64(3);
    });
}

std::string CFileStoreSyncEx::GetPageHash(uint32_t nPage) {
    int32_t nCount = 0;
    int32_t nLatest = 0;
    int64_t llSum = 0;
    if (!QueryPageStat(nPage, nCount, nLatest, llSum) || nCount == 0) {
        return std::string();
    }
    std::ostringstream text;
    text << static_cast<uint32_t>(nCount) << static_cast<uint32_t>(nLatest) << llSum;
    return GetStringMd5(text.str());
}

std::vector<std::string> CFileStoreSyncEx::ListPageHashes() {
    std::vector<std::string> vecHashes;
    uint32_t nMax = GetMaxPage();
    for (uint32_t p = 0; p <= nMax; ++p) {
        vecHashes.push_back(GetPageHash(p));
    }
    return vecHashes;
}

bool CFileStoreSyncEx::DeleteSyncedInRange(uint32_t nPage) {
    int32_t nBegin = 0;
    int32_t nEnd = 0;
    PageRange(nPage, nBegin, nEnd);
    std::string strSql =
        "Delete from FileStore where N_SequenceId >= ?1 and N_SequenceId <= ?2 and (N_SyncStatus=1 or "
        "N_SyncStatus=4)";
    return RunWriteStatement(strSql, true, [&](CDbStatement& stmt) {
        bool bOk = stmt.BindInt(1, nBegin);
        bOk &= stmt.BindInt(2, nEnd);
        return bOk;
    });
}

void CFileStoreSyncEx::SetSyncAddTime(int32_t nTime) {
    ScopedStoreLock lock(this);
    SetExtraInfoUInt(kSyncAddTimeKey, static_cast<uint32_t>(nTime));
}

int32_t CFileStoreSyncEx::GetSyncAddTime() { return static_cast<int32_t>(GetExtraInfoUInt(kSyncAddTimeKey)); }

void CFileStoreSyncEx::SetSyncDeleteTime(int32_t nTime) {
    ScopedStoreLock lock(this);
    SetExtraInfoUInt(kSyncDeleteTimeKey, static_cast<uint32_t>(nTime));
}

int32_t CFileStoreSyncEx::GetSyncDeleteTime() { return static_cast<int32_t>(GetExtraInfoUInt(kSyncDeleteTimeKey)); }

void CFileStoreSyncEx::SetStoreSyncTime(int32_t nTime) {
    ScopedStoreLock lock(this);
    SetExtraInfoUInt(kStoreSyncTimeKey, static_cast<uint32_t>(nTime));
}

int32_t CFileStoreSyncEx::GetStoreSyncTime() { return static_cast<int32_t>(GetExtraInfoUInt(kStoreSyncTimeKey)); }

void CFileStoreSyncEx::SetMirrorPageCTime(uint32_t nPage, int32_t nTime) {
    ScopedStoreLock lock(this);
    SetExtraInfoUInt(kMirrorCTimePrefix + std::to_string(nPage), static_cast<uint32_t>(nTime));
}

int32_t CFileStoreSyncEx::GetMirrorPageCTime(uint32_t nPage) {
    return static_cast<int32_t>(GetExtraInfoUInt(kMirrorCTimePrefix + std::to_string(nPage)));
}

void CFileStoreSyncEx::OnUpdateHook(void* pContext, sqlite3* pDb, int nOp, const char* /*szDb*/, const char* szTable,
                                    sqlite3_int64 /*llOldRowId*/, sqlite3_int64 /*llNewRowId*/) {
    CFileStoreSyncEx* pFileStore = static_cast<CFileStoreSyncEx*>(pContext);
    CHECK_NOTNULL(pFileStore);
    if (!pFileStore->m_bTracking.load() || nOp == SQLITE_UPDATE || szTable == nullptr ||
        std::strcmp(szTable, "FileStore") != 0) {
        return;
    }
    // The old row's values come with the hook; an insert has none and counts for page 0.
    int32_t nSequenceId = 0;
    if (nOp == SQLITE_DELETE) {
        sqlite3_value* pValue = nullptr;
        if (sqlite3_preupdate_old(pDb, kSequenceColumn, &pValue) == SQLITE_OK && pValue != nullptr) {
            nSequenceId = sqlite3_value_int(pValue);
        }
    }
    pFileStore->RecordPageMark(SequencePage(nSequenceId > 0 ? static_cast<uint32_t>(nSequenceId) : 0));
}

void CFileStoreSyncEx::RecordPageMark(uint32_t nPage) {
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_setPendingPages.insert(nPage);
    m_bPendingStoreFlag = true;
    if (m_bStoreWritesMarks.load()) {
        m_setTxnPages.insert(nPage);
    }
}

void CFileStoreSyncEx::SuspendMarkTriggers() {
    // Inside the transaction the store writes the marks of all its row changes itself before
    // COMMIT (the hook sees every one, whoever runs it), and the triggers' condition answers no.
    // A transaction of many rows drops the triggers as well (a trigger program per row costs more
    // than the row); a short one keeps them, since dropping and creating them changes the schema and
    // every prepared statement of the connection is compiled again at its next step.
    if (m_dbSql == nullptr || sqlite3_get_autocommit(m_dbSql) != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexHook);
        m_setTxnPages.clear();
    }
    m_nTxnSteps = 0;
    m_bStoreWritesMarks.store(true);
}

void CFileStoreSyncEx::DropMarkTriggersForTxn() {
    // Put back before COMMIT, or with the ROLLBACK that undoes their removal. One that cannot be
    // dropped now stays, and answers no.
    m_bTriggersDropped = true;
    Exec("drop trigger if exists temp.FileStoreMarkInsert;");
    Exec("drop trigger if exists temp.FileStoreMarkDelete;");
}

bool CFileStoreSyncEx::ResumeMarkTriggers() {
    if (!m_bStoreWritesMarks.load()) {
        return true;
    }
    std::set<uint32_t> setPages;
    {
        std::lock_guard<std::mutex> lock(m_mutexHook);
        setPages.swap(m_setTxnPages);
    }
    bool bOk = true;
    if (!setPages.empty()) {
        CDbStatement stmt = Statement(
            "insert into ExtraInfo(Key, Value) values(?1, 'true') on conflict(Key) do update set "
            "Value = 'true' where Value is not 'true'");
        std::vector<std::string> vecKeys;
        for (uint32_t nPage : setPages) {
            vecKeys.push_back(PageKey(nPage));
        }
        vecKeys.push_back(kModifyAfterSyncKey);
        for (const std::string& strKey : vecKeys) {
            stmt.BindText(1, strKey);
            bOk &= stmt.Run();
            stmt.Reset();
        }
    }
    if (m_bTriggersDropped) {
        bOk &= ExecLogged(m_strInsertTriggerSql) && ExecLogged(m_strDeleteTriggerSql);
        m_bTriggersDropped = false;
    }
    m_bStoreWritesMarks.store(false);
    return bOk;
}

void CFileStoreSyncEx::AbandonTxnMarks() {
    m_bStoreWritesMarks.store(false);
    // The ROLLBACK puts dropped triggers back.
    m_bTriggersDropped = false;
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_setTxnPages.clear();
}

void CFileStoreSyncEx::ApplyPendingMarksLocked() {
    std::set<uint32_t> setPages;
    bool bStoreFlag = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexHook);
        setPages.swap(m_setPendingPages);
        bStoreFlag = m_bPendingStoreFlag;
        m_bPendingStoreFlag = false;
    }
    // The triggers have written these marks with their rows already.
    for (uint32_t nPage : setPages) {
        m_mapPageModify[nPage] = true;
    }
    if (bStoreFlag) {
        m_bModifyAfterSync = true;
    }
}

void CFileStoreSyncEx::DiscardPendingPageMarks() {
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_setPendingPages.clear();
    m_bPendingStoreFlag = false;
}

void CFileStoreSyncEx::ReloadModifyFlags() {
    ForgetKnownMarks();
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    // What the database holds now: marks of statements that were rolled back are gone from it,
    // those of every committed or still open change are there.
    DiscardPendingPageMarks();
    for (auto& entry : m_mapPageModify) {
        std::string strValue = GetExtraInfo(PageKey(entry.first));
        entry.second = strValue.empty() || strValue == "true";
    }
    m_bModifyAfterSync = GetExtraInfo(kModifyAfterSyncKey) == "true";
}

bool CFileStoreSyncEx::MarkNeeded(uint32_t nPage) {
    // In a transaction of the store the marks are written before its COMMIT.
    if (!m_bTracking.load() || m_bStoreWritesMarks.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutexHook);
    if (m_bKnownStoreFlag && m_setKnownPages.count(nPage) != 0) {
        return false;
    }
    // Only the marks of a tracked statement count as written once it succeeded.
    if (m_trackedStepper == std::this_thread::get_id()) {
        m_setWrittenPages.insert(nPage);
    }
    return true;
}

void CFileStoreSyncEx::ForgetKnownMarks() {
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_setKnownPages.clear();
    m_setWrittenPages.clear();
    m_bKnownStoreFlag = false;
}

namespace {
// filestore_mark_needed(page): whether a row change of the page must write its marks.
void MarkNeededFunction(sqlite3_context* pContext, int /*nArgs*/, sqlite3_value** ppArgs) {
    auto* pStore = static_cast<CFileStoreSyncEx*>(sqlite3_user_data(pContext));
    int64_t llPage = sqlite3_value_int64(ppArgs[0]);
    sqlite3_result_int(pContext, pStore->MarkNeeded(llPage > 0 ? static_cast<uint32_t>(llPage) : 0) ? 1 : 0);
}

void RollbackHook(void* pContext) { static_cast<CFileStoreSyncEx*>(pContext)->ForgetKnownMarks(); }

// Writes key = 'true' unless it holds that already, so a burst of changes writes a key once.
std::string MarkSql(const std::string& strKeyExpr) {
    return "insert or replace into ExtraInfo(Key, Value) select " + strKeyExpr +
           ", 'true' where not exists (select 1 from ExtraInfo where Key = " + strKeyExpr + " and Value = 'true');";
}
}  // namespace

void CFileStoreSyncEx::InstallMarkTriggers() {
    CheckDbResult(sqlite3_create_function(m_dbSql, "filestore_mark_needed", 1, SQLITE_UTF8, this, &MarkNeededFunction,
                                          nullptr, nullptr),
                  "sqlite3_create_function(m_dbSql, \"filestore_mark_needed\", ...)");
    // A rolled-back transaction may take marks with it: they are written again from then on.
    sqlite3_rollback_hook(m_dbSql, &RollbackHook, this);
    // The row that "insert or replace" deletes counts too: its delete trigger must fire.
    ExecLogged("PRAGMA recursive_triggers = ON;");
    const std::string strStoreMark = MarkSql("'" + std::string(kModifyAfterSyncKey) + "'");
    // An insert has no old row and counts for page 0; a delete counts for its sequence number's page.
    const std::string strDeletePage = "(case when old.N_SequenceId > 0 then (old.N_SequenceId + " +
                                      std::to_string(SEQUENCE_PAGE_SIZE - 1) + ") / " +
                                      std::to_string(SEQUENCE_PAGE_SIZE) + " else 0 end)";
    m_strInsertTriggerSql =
        "create temp trigger if not exists FileStoreMarkInsert after insert on main.FileStore when "
        "filestore_mark_needed(0) begin " +
        MarkSql("'" + std::string(kPageKeyPrefix) + "0'") + strStoreMark + " end;";
    m_strDeleteTriggerSql =
        "create temp trigger if not exists FileStoreMarkDelete after delete on main.FileStore when "
        "filestore_mark_needed(" +
        strDeletePage + ") begin " + MarkSql("'" + std::string(kPageKeyPrefix) + "' || " + strDeletePage) +
        strStoreMark + " end;";
    ExecLogged(m_strInsertTriggerSql);
    ExecLogged(m_strDeleteTriggerSql);
}

int CFileStoreSyncEx::StepTracked(sqlite3_stmt* pStmt) {
    // A write joins only a transaction of its own thread: without the store mutex it waits for
    // it, so it never slips into (and is never rolled back with) another thread's transaction.
    ScopedStoreLock lock(this);
    if (m_bStoreWritesMarks.load()) {
        // In a transaction of the store: its marks are written before COMMIT. A statement that is
        // not half-way through its rows is compiled again after the drop.
        if (++m_nTxnSteps == kTxnStepsKeepingTriggers && !m_bTriggersDropped && sqlite3_stmt_busy(pStmt) == 0) {
            DropMarkTriggersForTxn();
        }
        return sqlite3_step(pStmt);
    }
    // Its marks are written by the triggers inside the statement itself; once it succeeded they
    // are known to be there, so later changes of the same pages need not write them again.
    {
        std::lock_guard<std::mutex> lockHook(m_mutexHook);
        m_setWrittenPages.clear();
        m_trackedStepper = std::this_thread::get_id();
    }
    int rc = sqlite3_step(pStmt);
    std::lock_guard<std::mutex> lockHook(m_mutexHook);
    m_trackedStepper = std::thread::id();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) {
        if (!m_setWrittenPages.empty()) {
            m_setKnownPages.insert(m_setWrittenPages.begin(), m_setWrittenPages.end());
            m_bKnownStoreFlag = true;
        }
    }
    m_setWrittenPages.clear();
    return rc;
}

bool CFileStoreSyncEx::RunTracked(CDbStatement& stmt) {
    bool bBindsOk = !stmt.Failed();
    int rc = stmt ? StepTracked(stmt.Get()) : SQLITE_MISUSE;
    return stmt.Note(rc, "sqlite3_step") && bBindsOk;
}

bool CFileStoreSyncEx::RunWriteStatement(const std::string& strSql, bool bTracked,
                                         const std::function<void(CDbStatement&)>& fnBind) {
    CDbStatement stmt = Statement(strSql);
    bool bOk = stmt.IsValid();
    fnBind(stmt);
    bOk &= bTracked ? RunTracked(stmt) : stmt.Run();
    return bOk;
}

sqlite3_stmt* CFileStoreSyncEx::PrepareGetSequenceIdForRowId() {
    std::string strSql = "SELECT N_SequenceId FROM FileStore WHERE rowid = ?1";
    return Statement(strSql, "pStmtGetSequenceIdForRowId").Release();
}

int32_t CFileStoreSyncEx::GetSequenceIdForRowId(int64_t llRowId) {
    CHECK(m_stmtGetSequenceIdForRowId.IsValid());
    // The member statement serves one caller at a time.
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_stmtGetSequenceIdForRowId.BindInt64(1, llRowId);
    int32_t nSequenceId = 0;
    StepOneRow(m_stmtGetSequenceIdForRowId, [&](const CDbStatement& p) { nSequenceId = p.ColumnInt(0); });
    m_stmtGetSequenceIdForRowId.Reset();
    return nSequenceId;
}

bool CFileStoreSyncEx::TouchMTimeBySequenceId(int32_t nSequenceId) {
    std::string strSql = "update FileStore set D_MTime = ?1 where N_SequenceId = ?2";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](CDbStatement& stmt) {
        bool bOk = stmt.BindInt(1, SCTimeEx::instance()->GetUTC());
        bOk &= stmt.BindInt(2, nSequenceId);
        return bOk;
    });
}

bool CFileStoreSyncEx::DeleteBySequenceId(int32_t nSequenceId) {
    std::string strSql = "delete from FileStore where N_SequenceId=?1";
    return RunWriteStatement(strSql, true, [&](CDbStatement& stmt) { return stmt.BindInt(1, nSequenceId); });
}

bool CFileStoreSyncEx::GetIdBySequenceId(int32_t nSequenceId, std::string& strId) {
    std::string strSql = "select C_Id from FileStore where N_SequenceId=?1";
    CDbStatement stmt = Statement(strSql);
    stmt.BindInt(1, nSequenceId);
    return StepOneRow(stmt, [&](const CDbStatement& p) { strId = p.ColumnText(0); });
}

bool CFileStoreSyncEx::QueryPathId(const std::string& strFileId, std::string& strPathId) {
    std::string strSql = "SELECT C_PathId from FileStore where C_Id==?1";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strFileId);
    return StepOneRow(stmt, [&](const CDbStatement& p) { strPathId = p.ColumnText(0); });
}

}  // namespace pbase
