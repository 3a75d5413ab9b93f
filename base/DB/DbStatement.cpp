/*
 * Runs SQLite statements so that a failing prepare, bind, step or reset is logged and reported
 * while the caller carries on, and keeps idle statements for reuse. Binds and steps pass their
 * result codes through Check, which sets the failure flag that Run reads and that Reset or Prepare
 * clears. Finalize ends a statement's use; one that came with a cache goes back through Give, from
 * where Take hands it out again. The cache guards its state with a mutex, while a CDbStatement has
 * no lock of its own.
 */
#include "base/DB/DbStatement.h"

#include <string>
#include <utility>

#include <glog/logging.h>

#include "base/DB/DbSalvage.h"

namespace pbase {

// A hit leaves both the list and the map, so the cache no longer knows the statement and neither
// Clear nor an eviction can finalize it while the caller uses it. Asking for another connection
// first finalizes what was kept for the old one.
sqlite3_stmt* CDbStatementCache::Take(sqlite3* pDb, const std::string& strSql) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pDb != m_pDb) {
        ClearLocked();
        m_pDb = pDb;
    }
    auto it = m_mapIdle.find(strSql);
    if (it == m_mapIdle.end()) {
        return nullptr;
    }
    // Read before the erase below, which destroys the entry.
    sqlite3_stmt* pStmt = it->second->pStmt;
    m_listIdle.erase(it->second);
    m_mapIdle.erase(it);
    return pStmt;
}

// The key is the statement's own SQL text, so a later Take finds it by the same text. Two
// statements of one text can be idle together, when both were in use at once, which is why the map
// is a multimap.
void CDbStatementCache::Give(sqlite3_stmt* pStmt) {
    if (pStmt == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || sqlite3_db_handle(pStmt) != m_pDb || m_nCapacity == 0) {
        sqlite3_finalize(pStmt);
        return;
    }
    const char* szSql = sqlite3_sql(pStmt);
    m_listIdle.push_front(Entry{szSql != nullptr ? szSql : "", pStmt});
    m_mapIdle.emplace(m_listIdle.front().strSql, m_listIdle.begin());
    if (m_listIdle.size() > m_nCapacity) {
        // With a capacity of 64, the 65th idle statement pushes out the one at the back, given
        // back longest ago.
        auto itLast = std::prev(m_listIdle.end());
        auto range = m_mapIdle.equal_range(itLast->strSql);
        for (auto it = range.first; it != range.second; ++it) {
            // Entries of equal text share the key, so the list iterator picks out the right one.
            // Erasing another would leave the map pointing at a list entry that is gone.
            if (it->second == itLast) {
                m_mapIdle.erase(it);
                break;
            }
        }
        sqlite3_finalize(itLast->pStmt);
        m_listIdle.erase(itLast);
    }
}

void CDbStatementCache::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLocked();
    // With no connection set, Give finalizes statements that were still out when the cache was
    // cleared.
    m_pDb = nullptr;
}

// The caller holds m_mutex, which is not recursive, so no lock is taken here. The map holds
// iterators into the list, so both are emptied together.
void CDbStatementCache::ClearLocked() {
    for (Entry& entry : m_listIdle) {
        sqlite3_finalize(entry.pStmt);
    }
    m_listIdle.clear();
    m_mapIdle.clear();
}

size_t CDbStatementCache::IdleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listIdle.size();
}

namespace {
// Failed calls logged on this thread, and the last one's result: an opening asks whether its
// set-up failed anywhere.
thread_local uint64_t t_nFailures = 0;
thread_local int t_nLastFailure = SQLITE_OK;
}  // namespace

// The count only grows: a caller compares readings taken before and after its work.
uint64_t DbFailuresOnThisThread() { return t_nFailures; }

// A later success does not set this back to SQLITE_OK, so it says something about a piece of work
// only if the failure count grew during it.
int LastDbFailureOnThisThread() { return t_nLastFailure; }

bool CheckDbResult(int rc, const char* szCallText) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
        return true;
    }
    ++t_nFailures;
    t_nLastFailure = rc;
    LOG(ERROR) << "DB API " << szCallText << " result failed; Error code: " << rc
               << " , Error Msg: " << sqlite3_errstr(rc);
    return false;
}

CDbStatement::CDbStatement(sqlite3* pDb, const std::string& strSql, const char* szName) {
    Prepare(pDb, strSql, szName);
}

CDbStatement::~CDbStatement() { Finalize(); }

CDbStatement::CDbStatement(CDbStatement&& other) noexcept
    : m_pStmt(other.m_pStmt),
      m_szName(other.m_szName),
      m_bOwned(other.m_bOwned),
      m_bFailed(other.m_bFailed),
      m_pCache(std::move(other.m_pCache)) {
    // With a null statement the source's destructor has nothing to finalize or give back.
    other.m_pStmt = nullptr;
    other.m_bFailed = false;
}

CDbStatement& CDbStatement::operator=(CDbStatement&& other) noexcept {
    if (this != &other) {
        // Lets go of the statement held so far, which would otherwise leak once the pointer is
        // overwritten.
        Finalize();
        m_pStmt = other.m_pStmt;
        m_szName = other.m_szName;
        m_bOwned = other.m_bOwned;
        m_bFailed = other.m_bFailed;
        m_pCache = std::move(other.m_pCache);
        other.m_pStmt = nullptr;
        other.m_bFailed = false;
    }
    return *this;
}

CDbStatement CDbStatement::Adopt(sqlite3_stmt* pStmt, const char* szName) {
    CDbStatement stmt;
    stmt.m_pStmt = pStmt;
    stmt.m_szName = szName;
    return stmt;
}

bool CDbStatement::Note(int rc, const char* szCall) { return Check(rc, nullptr, szCall); }

// The shared pointer keeps the cache alive until the statement has been given back.
CDbStatement CDbStatement::Cached(sqlite3_stmt* pStmt, const char* szName, std::shared_ptr<CDbStatementCache> pCache) {
    CDbStatement stmt = Adopt(pStmt, szName);
    stmt.m_pCache = std::move(pCache);
    return stmt;
}

// Nothing resets a borrowed statement when this object goes: its bindings and its position stay as
// the last call left them.
CDbStatement CDbStatement::Borrow(sqlite3_stmt* pStmt, const char* szName) {
    CDbStatement stmt;
    stmt.m_pStmt = pStmt;
    stmt.m_szName = szName;
    stmt.m_bOwned = false;
    return stmt;
}

bool CDbStatement::Prepare(sqlite3* pDb, const std::string& strSql, const char* szName) {
    Finalize();
    m_szName = szName;
    m_bOwned = true;
    // Cleared after Finalize, which can set the flag again while ending the previous statement.
    m_bFailed = false;
    // This SQLite is built without API armour: a null connection would crash inside it.
    int rc = pDb == nullptr
                 ? SQLITE_MISUSE
                 : sqlite3_prepare_v2(pDb, strSql.c_str(), static_cast<int>(strSql.size()), &m_pStmt, nullptr);
    if (rc != SQLITE_OK) {
        m_pStmt = nullptr;
        NoteDbDamage(pDb, rc);
        std::string strText =
            std::string("sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &") + m_szName + ", NULL)";
        CheckDbResult(rc, strText.c_str());
        return false;
    }
    return true;
}

bool CDbStatement::Finalize(const char* szCallText) {
    sqlite3_stmt* pStmt = m_pStmt;
    // Nulled before anything else, so a second Finalize, such as the destructor's, does nothing
    // and returns true.
    m_pStmt = nullptr;
    std::shared_ptr<CDbStatementCache> pCache = std::move(m_pCache);
    m_pCache.reset();
    if (pStmt == nullptr || !m_bOwned) {
        return true;
    }
    if (pCache) {
        // The reset answers what a finalize would: the result of the last step.
        const int rc = sqlite3_reset(pStmt);
        // No pointer into the caller's texts stays behind.
        sqlite3_clear_bindings(pStmt);
        // From here another thread may take the statement, so it is not touched again; the reset's
        // result was saved above.
        pCache->Give(pStmt);
        return Check(rc, szCallText, "sqlite3_finalize");
    }
    return Check(sqlite3_finalize(pStmt), szCallText, "sqlite3_finalize");
}

// Bindings are not cleared here, so texts bound with BindText must still outlive the new owner's
// steps.
sqlite3_stmt* CDbStatement::Release() {
    sqlite3_stmt* pStmt = m_pStmt;
    m_pStmt = nullptr;
    m_pCache.reset();
    return pStmt;
}

// Without a caller's text, a failed BindInt64(2, n) on "pStmt" is logged as
// "sqlite3_bind_int64(pStmt, 2)"; the default index of -1 leaves the number out.
bool CDbStatement::Check(int rc, const char* szCallText, const char* szCall, int nIndex) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
        return true;
    }
    m_bFailed = true;
    if (m_pStmt != nullptr) NoteDbDamage(sqlite3_db_handle(m_pStmt), rc);
    if (szCallText != nullptr) {
        return CheckDbResult(rc, szCallText);
    }
    std::string strText = std::string(szCall) + "(" + m_szName;
    if (nIndex >= 0) {
        strText += ", " + std::to_string(nIndex);
    }
    strText += ")";
    return CheckDbResult(rc, strText.c_str());
}

// The length is passed along, so zero bytes inside the text are kept, and an empty string is bound
// as empty text, not as NULL.
bool CDbStatement::BindText(int nIndex, const std::string& strText, const char* szCallText) {
    int rc = m_pStmt == nullptr
                 ? SQLITE_MISUSE
                 : sqlite3_bind_text(m_pStmt, nIndex, strText.c_str(), static_cast<int>(strText.size()), SQLITE_STATIC);
    return Check(rc, szCallText, "sqlite3_bind_text", nIndex);
}

bool CDbStatement::BindTextCopy(int nIndex, const std::string& strText, const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE
                                : sqlite3_bind_text(m_pStmt, nIndex, strText.c_str(), static_cast<int>(strText.size()),
                                                    SQLITE_TRANSIENT);
    return Check(rc, szCallText, "sqlite3_bind_text", nIndex);
}

bool CDbStatement::BindInt(int nIndex, int32_t nValue, const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE : sqlite3_bind_int(m_pStmt, nIndex, nValue);
    return Check(rc, szCallText, "sqlite3_bind_int", nIndex);
}

bool CDbStatement::BindInt64(int nIndex, int64_t llValue, const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE : sqlite3_bind_int64(m_pStmt, nIndex, llValue);
    return Check(rc, szCallText, "sqlite3_bind_int64", nIndex);
}

// SQLite binds NULL when pData is null.
bool CDbStatement::BindBlob(int nIndex, const void* pData, int nBytes, const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE : sqlite3_bind_blob(m_pStmt, nIndex, pData, nBytes, SQLITE_TRANSIENT);
    return Check(rc, szCallText, "sqlite3_bind_blob", nIndex);
}

bool CDbStatement::BindNull(int nIndex, const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE : sqlite3_bind_null(m_pStmt, nIndex);
    return Check(rc, szCallText, "sqlite3_bind_null", nIndex);
}

int CDbStatement::Step(const char* szCallText) {
    int rc = m_pStmt == nullptr ? SQLITE_MISUSE : sqlite3_step(m_pStmt);
    Check(rc, szCallText, "sqlite3_step");
    return rc;
}

bool CDbStatement::Run(const char* szCallText) {
    // Read before the step, which may set the flag itself. A failed bind does not hold the step
    // back: if the step then ends with SQLITE_DONE, the statement has run and Run still returns
    // false.
    bool bBindsOk = !m_bFailed;
    int rc = Step(szCallText);
    return bBindsOk && (rc == SQLITE_DONE || rc == SQLITE_ROW);
}

bool CDbStatement::NextRow(const char* szCallText) { return Step(szCallText) == SQLITE_ROW; }

bool CDbStatement::Reset(const char* szCallText) {
    m_bFailed = false;
    if (m_pStmt == nullptr) {
        return true;
    }
    bool bOk = Check(sqlite3_reset(m_pStmt), szCallText, "sqlite3_reset");
    // sqlite3_reset repeats the error of the last step, so Check may just have set the flag again.
    // After a failed step, Reset therefore logs and returns false, yet leaves the record clear for
    // the next round.
    m_bFailed = false;
    return bOk;
}

void CDbStatement::ClearBindings() {
    if (m_pStmt != nullptr) {
        sqlite3_clear_bindings(m_pStmt);
    }
}

// The text is fetched before its size, since fetching may convert the value and the size must be
// that of the converted text. A null statement ends the process here, as in the other column
// readers.
std::string CDbStatement::ColumnText(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    const unsigned char* text = sqlite3_column_text(m_pStmt, nCol);
    if (text == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
}

// Keeps the low 32 bits of a larger value: 4294967297 reads as 1. ColumnInt64 reads it whole.
int32_t CDbStatement::ColumnInt(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_int(m_pStmt, nCol);
}

int64_t CDbStatement::ColumnInt64(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_int64(m_pStmt, nCol);
}

// The memory belongs to SQLite and lasts until the next step, reset or finalize, or a conversion
// of the column, so copy what must live longer.
const void* CDbStatement::ColumnBlob(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_blob(m_pStmt, nCol);
}

int CDbStatement::ColumnBytes(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_bytes(m_pStmt, nCol);
}

// Ask this before reading the column in another type, as SQLite leaves the type undefined after a
// conversion.
bool CDbStatement::ColumnIsNull(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_type(m_pStmt, nCol) == SQLITE_NULL;
}

}  // namespace pbase
