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
const char kPrepareText[] = "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmt, NULL)";
// Column of N_SequenceId in FileStore.
const int kSequenceColumn = 7;

std::string PageKey(uint32_t nPage) { return kPageKeyPrefix + std::to_string(nPage); }

bool IsStepOk(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }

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
    : m_pStmtGetSequenceIdForRowId(nullptr),
      m_storeOwner(std::thread::id()),
      m_bTracking(true),
      m_bModifyAfterSync(true),
      m_bPendingStoreFlag(false) {}

CFileStoreSyncEx::~CFileStoreSyncEx() {
    // CFileStore's destructor finalizes the statement; a subclass that never got there still frees it.
    if (m_pStmtGetSequenceIdForRowId != nullptr) {
        sqlite3_finalize(m_pStmtGetSequenceIdForRowId);
        m_pStmtGetSequenceIdForRowId = nullptr;
    }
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
    LoadPageModifyStatus(GetMaxPage());
    {
        std::lock_guard<std::mutex> lock(m_mutexPageMap);
        m_bModifyAfterSync = GetExtraInfo(kModifyAfterSyncKey) == "true";
    }
    if (m_pStmtGetSequenceIdForRowId == nullptr) {
        m_pStmtGetSequenceIdForRowId = PrepareGetSequenceIdForRowId();
    }
}

void CFileStoreSyncEx::StartModifyTracking() { m_bTracking.store(true); }

void CFileStoreSyncEx::StopModifyTracking() { m_bTracking.store(false); }

uint32_t CFileStoreSyncEx::GetMaxSequenceId() {
    sqlite3_stmt* pStmt = PrepareLogged("SELECT max(N_SequenceId) from FileStore");
    uint32_t nMax = 0;
    StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        int64_t llMax = sqlite3_column_int64(p, 0);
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
    sqlite3_stmt* pStmt = PrepareLogged("delete from ExtraInfo where Key == ?1");
    Begin();
    for (uint32_t p = nLastPage + 1;; ++p) {
        std::string strKey = PageKey(p);
        if (GetExtraInfo(strKey).empty()) {
            break;
        }
        CheckDbResult(BindText(pStmt, 1, strKey), "sqlite3_bind_text(pStmt, 1, strKey.c_str(), strKey.size(), 0)");
        CheckDbResult(sqlite3_step(pStmt), "sqlite3_step(pStmt)");
        CheckDbResult(sqlite3_reset(pStmt), "sqlite3_reset(pStmt)");
        if (p == UINT32_MAX) {
            break;
        }
    }
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    Commit();
}

bool CFileStoreSyncEx::GetPageModifyStatus(uint32_t nPage) {
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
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
    auto it = m_mapPageModify.find(nPage);
    bool bKnown = it != m_mapPageModify.end();
    if (bKnown && it->second == bModify) {
        return true;
    }
    SetExtraInfo(PageKey(nPage), bModify ? "true" : "false");
    m_mapPageModify[nPage] = bModify;
    return bKnown;
}

void CFileStoreSyncEx::SetModifyStatusAfterSync(bool bModify) {
    // The hook's flush and the sync thread both come here: one lock keeps test and write together.
    ScopedStoreLock storeLock(this);
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    if (m_bModifyAfterSync == bModify) {
        return;
    }
    SetExtraInfo(kModifyAfterSyncKey, bModify ? "true" : "false");
    m_bModifyAfterSync = bModify;
}

bool CFileStoreSyncEx::GetModifyStatusAfterSync() {
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    return m_bModifyAfterSync;
}

bool CFileStoreSyncEx::QueryPageStat(uint32_t nPage, int32_t& nCount, int32_t& nLatestTime, int64_t& llSizeSum) {
    int32_t nBegin = 0;
    int32_t nEnd = 0;
    PageRange(nPage, nBegin, nEnd);
    std::string strSql =
        "SELECT count(C_Id),max(D_MTime),max(D_ChTime),sum(N_Size) from FileStore where N_SequenceId >= ?1 and "
        "N_SequenceId <= ?2";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(sqlite3_bind_int(pStmt, 1, nBegin), "sqlite3_bind_int(pStmt, 1, nBegin)");
    CheckDbResult(sqlite3_bind_int(pStmt, 2, nEnd), "sqlite3_bind_int(pStmt, 2, nEnd)");
    return StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        nCount = sqlite3_column_int(p, 0);
        int32_t nMTime = sqlite3_column_int(p, 1);
        int32_t nChTime = sqlite3_column_int(p, 2);
        nLatestTime = nChTime < nMTime ? nMTime : nChTime;
        llSizeSum = sqlite3_column_int64(p, 3);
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
    return RunWriteStatement(strSql, true, [&](sqlite3_stmt* pStmt) {
        bool bOk = CheckDbResult(sqlite3_bind_int(pStmt, 1, nBegin), "sqlite3_bind_int(pStmt, 1, nBegin)");
        bOk &= CheckDbResult(sqlite3_bind_int(pStmt, 2, nEnd), "sqlite3_bind_int(pStmt, 2, nEnd)");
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
}

void CFileStoreSyncEx::FlushPendingPageMarks() {
    std::set<uint32_t> setPages;
    bool bStoreFlag = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexHook);
        setPages.swap(m_setPendingPages);
        bStoreFlag = m_bPendingStoreFlag;
        m_bPendingStoreFlag = false;
    }
    for (uint32_t nPage : setPages) {
        SetPageModifyStatus(nPage, true);
    }
    if (bStoreFlag) {
        SetModifyStatusAfterSync(true);
    }
}

void CFileStoreSyncEx::DiscardPendingPageMarks() {
    std::lock_guard<std::mutex> lock(m_mutexHook);
    m_setPendingPages.clear();
    m_bPendingStoreFlag = false;
}

void CFileStoreSyncEx::ReloadModifyFlags() {
    DiscardPendingPageMarks();
    std::lock_guard<std::mutex> lock(m_mutexPageMap);
    for (auto& entry : m_mapPageModify) {
        std::string strValue = GetExtraInfo(PageKey(entry.first));
        entry.second = strValue.empty() || strValue == "true";
    }
    m_bModifyAfterSync = GetExtraInfo(kModifyAfterSyncKey) == "true";
}

int CFileStoreSyncEx::StepTracked(sqlite3_stmt* pStmt) {
    // A write joins only a transaction of its own thread: without the store mutex it waits for
    // it, so it never slips into (and is never rolled back with) another thread's transaction.
    ScopedStoreLock lock(this);
    if (m_dbSql == nullptr || sqlite3_get_autocommit(m_dbSql) == 0) {
        // Inside this thread's transaction: the marks join it.
        int rc = sqlite3_step(pStmt);
        if (IsStepOk(rc)) {
            FlushPendingPageMarks();
        } else {
            DiscardPendingPageMarks();
        }
        return rc;
    }
    if (!m_bTracking.load()) {
        return sqlite3_step(pStmt);
    }
    // A single statement: it and its marks commit together.
    CheckDbResult(Exec("SAVEPOINT FileStoreWrite"), "sqlite3_exec(m_dbSql, \"SAVEPOINT FileStoreWrite\", 0, 0, 0)");
    int rc = sqlite3_step(pStmt);
    if (IsStepOk(rc)) {
        FlushPendingPageMarks();
        int rcRelease = Exec("RELEASE FileStoreWrite");
        if (!CheckDbResult(rcRelease, "sqlite3_exec(m_dbSql, \"RELEASE FileStoreWrite\", 0, 0, 0)")) {
            if (sqlite3_get_autocommit(m_dbSql) == 0) {
                CheckDbResult(Exec("ROLLBACK;"), "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
            }
            ReloadModifyFlags();
            rc = rcRelease;
        }
    } else {
        DiscardPendingPageMarks();
        Exec("ROLLBACK TO FileStoreWrite");
        Exec("RELEASE FileStoreWrite");
    }
    return rc;
}

sqlite3_stmt* CFileStoreSyncEx::PrepareLogged(const std::string& strSql) {
    sqlite3_stmt* pStmt = nullptr;
    CheckDbResult(Prepare(strSql, &pStmt), kPrepareText);
    return pStmt;
}

bool CFileStoreSyncEx::RunWriteStatement(const std::string& strSql, bool bTracked,
                                         const std::function<bool(sqlite3_stmt*)>& fnBind) {
    sqlite3_stmt* pStmt = nullptr;
    bool bOk = CheckDbResult(Prepare(strSql, &pStmt), kPrepareText);
    bOk &= fnBind(pStmt);
    bOk &= CheckDbResult(bTracked ? StepTracked(pStmt) : sqlite3_step(pStmt), "sqlite3_step(pStmt)");
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bOk;
}

sqlite3_stmt* CFileStoreSyncEx::PrepareGetSequenceIdForRowId() {
    std::string strSql = "SELECT N_SequenceId FROM FileStore WHERE rowid = ?1";
    sqlite3_stmt* pStmtGetSequenceIdForRowId = nullptr;
    CheckDbResult(Prepare(strSql, &pStmtGetSequenceIdForRowId),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmtGetSequenceIdForRowId, NULL)");
    return pStmtGetSequenceIdForRowId;
}

int32_t CFileStoreSyncEx::GetSequenceIdForRowId(int64_t llRowId) {
    CHECK_NOTNULL(m_pStmtGetSequenceIdForRowId);
    // The member statement serves one caller at a time.
    std::lock_guard<std::mutex> lock(m_mutexHook);
    CheckDbResult(sqlite3_bind_int64(m_pStmtGetSequenceIdForRowId, 1, llRowId),
                  "sqlite3_bind_int64(m_pStmtGetSequenceIdForRowId, 1, llRowId)");
    int32_t nSequenceId = 0;
    StepOneRow(m_pStmtGetSequenceIdForRowId, "sqlite3_step",
               [&](sqlite3_stmt* p) { nSequenceId = sqlite3_column_int(p, 0); });
    CheckDbResult(sqlite3_reset(m_pStmtGetSequenceIdForRowId), "sqlite3_reset(m_pStmtGetSequenceIdForRowId)");
    return nSequenceId;
}

bool CFileStoreSyncEx::TouchMTimeBySequenceId(int32_t nSequenceId) {
    std::string strSql = "update FileStore set D_MTime = ?1 where N_SequenceId = ?2";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {
        bool bOk = CheckDbResult(sqlite3_bind_int(pStmt, 1, SCTimeEx::instance()->GetUTC()),
                                 "sqlite3_bind_int(pStmt, 1, SCTimeEx::instance()->GetUTC())");
        bOk &= CheckDbResult(sqlite3_bind_int(pStmt, 2, nSequenceId), "sqlite3_bind_int(pStmt, 2, nSequenceId)");
        return bOk;
    });
}

bool CFileStoreSyncEx::DeleteBySequenceId(int32_t nSequenceId) {
    std::string strSql = "delete from FileStore where N_SequenceId=?1";
    return RunWriteStatement(strSql, true, [&](sqlite3_stmt* pStmt) {
        return CheckDbResult(sqlite3_bind_int(pStmt, 1, nSequenceId), "sqlite3_bind_int(pStmt, 1, nSequenceId)");
    });
}

bool CFileStoreSyncEx::GetIdBySequenceId(int32_t nSequenceId, std::string& strId) {
    std::string strSql = "select C_Id from FileStore where N_SequenceId=?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(sqlite3_bind_int(pStmt, 1, nSequenceId), "sqlite3_bind_int(pStmt, 1, nSequenceId)");
    return StepOneRowAndFinalize(pStmt, "sqlite3_step(pStmt)", [&](sqlite3_stmt* p) { strId = GetColumnText(p, 0); });
}

bool CFileStoreSyncEx::QueryPathId(const std::string& strFileId, std::string& strPathId) {
    std::string strSql = "SELECT C_PathId from FileStore where C_Id==?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strFileId), "sqlite3_bind_text_s(pStmt, 1, strFileId)");
    return StepOneRowAndFinalize(pStmt, "sqlite3_step(pStmt)",
                                 [&](sqlite3_stmt* p) { strPathId = GetColumnText(p, 0); });
}

}  // namespace pbase
