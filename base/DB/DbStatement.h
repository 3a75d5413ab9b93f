#pragma once
// One prepared SQLite statement: prepare, bind, step, reset and finalize, each failure logged as
//   "DB API <call> result failed; Error code: <rc> , Error Msg: <sqlite3_errstr(rc)>"
// and the work goes on (0, 100 and 101 count as success). Calls on a statement whose prepare
// failed are answered with SQLite's misuse code (21) and logged, never passed to SQLite.
//
// Usage in a CDbBase subclass:
//   CDbStatement stmt = Statement("select C_Value from T_Settings where C_Key=?1");
//   stmt.BindText(1, strKey);              // no copy: the text must outlive the step
//                                          // (temporaries go through BindTextCopy)
//   if (stmt.NextRow()) strValue = stmt.ColumnText(0);
//
//   CDbStatement ins = Statement("insert into T_Lock values(?1, ?2)");
//   for (const auto& row : rows) {         // one statement reused: Run, then Reset
//       ins.BindText(1, row.strId);
//       ins.BindInt64(2, row.llTime);
//       bool bOk = ins.Run();              // false when a bind since the last reset or the step failed
//       ins.Reset();
//   }
//
// The statement finalizes itself when the object goes; Borrow wraps a statement owned elsewhere
// (a member prepared once) without taking it over. A statement of a CDbStatementCache goes back
// to its cache instead, reset and without bindings. The default call texts name the statement
// ("pStmt" unless given) and the parameter; a caller may pass its own text to any call.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

namespace pbase {

// Logs a failed SQLite result in the form above; true when rc counts as success.
bool CheckDbResult(int rc, const char* szCallText);
// Failures CheckDbResult logged on the calling thread so far, and the last one's result code.
uint64_t DbFailuresOnThisThread();
int LastDbFailureOnThisThread();

// Prepared statements of one connection kept for reuse, so that a query run again and again is
// prepared once. A statement is handed to one caller at a time (Take) and comes back when that
// caller is done (Give). At most nCapacity idle statements are kept, the least recently used
// going first. Statements of another connection than the cache's are finalized, not kept: after
// Clear (the connection is closing) or once the cache serves a new connection.
class CDbStatementCache {
public:
    explicit CDbStatementCache(size_t nCapacity = 64) : m_nCapacity(nCapacity) {}
    ~CDbStatementCache() { Clear(); }
    CDbStatementCache(const CDbStatementCache&) = delete;
    CDbStatementCache& operator=(const CDbStatementCache&) = delete;

    // An idle statement of the text on the connection (the caller's now), or null.
    sqlite3_stmt* Take(sqlite3* pDb, const std::string& strSql);
    // Keeps a statement the caller has reset, or finalizes it (another connection, cache full).
    void Give(sqlite3_stmt* pStmt);
    // Finalizes every idle statement; statements given back later are finalized too, until a
    // connection is served again.
    void Clear();
    // Idle statements kept now.
    size_t IdleCount();

private:
    struct Entry {
        std::string strSql;
        sqlite3_stmt* pStmt;
    };
    void ClearLocked();

    const size_t m_nCapacity;
    std::mutex m_mutex;
    sqlite3* m_pDb = nullptr;
    // Most recently given back first.
    std::list<Entry> m_listIdle;
    std::unordered_multimap<std::string, std::list<Entry>::iterator> m_mapIdle;
};

class CDbStatement {
public:
    CDbStatement() = default;
    // Prepares strSql on the connection (a null connection fails without calling SQLite).
    CDbStatement(sqlite3* pDb, const std::string& strSql, const char* szName = "pStmt");
    ~CDbStatement();
    CDbStatement(CDbStatement&& other) noexcept;
    CDbStatement& operator=(CDbStatement&& other) noexcept;
    CDbStatement(const CDbStatement&) = delete;
    CDbStatement& operator=(const CDbStatement&) = delete;

    // Takes over a statement prepared elsewhere (finalized with this object).
    static CDbStatement Adopt(sqlite3_stmt* pStmt, const char* szName = "pStmt");
    // A view of a statement prepared and finalized elsewhere.
    static CDbStatement Borrow(sqlite3_stmt* pStmt, const char* szName = "pStmt");
    // A statement of the cache: Finalize, or the object going, resets it, drops its bindings and
    // gives it back to the cache.
    static CDbStatement Cached(sqlite3_stmt* pStmt, const char* szName, std::shared_ptr<CDbStatementCache> pCache);

    // Finalizes what is held, then prepares; false (logged) when the prepare failed.
    bool Prepare(sqlite3* pDb, const std::string& strSql, const char* szName = "pStmt");
    // Finalizes an owned statement (a borrowed one is only let go, a cached one goes back to its
    // cache); false when finalize (for a cached one: its reset) failed.
    bool Finalize(const char* szCallText = nullptr);
    // Hands the owned statement to the caller, who finalizes it (a cached one leaves its cache).
    sqlite3_stmt* Release();

    bool IsValid() const { return m_pStmt != nullptr; }
    explicit operator bool() const { return IsValid(); }
    sqlite3_stmt* Get() const { return m_pStmt; }

    // Binds: false (logged) on failure; a failed bind also fails the next Run.
    // BindText makes no copy: the text must stay alive until the statement has run.
    bool BindText(int nIndex, const std::string& strText, const char* szCallText = nullptr);
    // A temporary would be gone before the step: bind it with BindTextCopy.
    bool BindText(int nIndex, std::string&& strText, const char* szCallText = nullptr) = delete;
    bool BindTextCopy(int nIndex, const std::string& strText, const char* szCallText = nullptr);
    bool BindInt(int nIndex, int32_t nValue, const char* szCallText = nullptr);
    bool BindInt64(int nIndex, int64_t llValue, const char* szCallText = nullptr);
    // Copied by SQLite.
    bool BindBlob(int nIndex, const void* pData, int nBytes, const char* szCallText = nullptr);
    bool BindNull(int nIndex, const char* szCallText = nullptr);

    // One step; the result code, a failure logged.
    int Step(const char* szCallText = nullptr);
    // One step of a write: true when every bind since the last reset and the step succeeded.
    bool Run(const char* szCallText = nullptr);
    // The next row: true on a row; false at the end or on a failure (logged, see Failed()).
    bool NextRow(const char* szCallText = nullptr);
    // Ready for new binds (bindings stay); clears the failure record.
    bool Reset(const char* szCallText = nullptr);
    // Records the result of a call made on Get() elsewhere (logged as "<szCall>(<name>)" on failure).
    bool Note(int rc, const char* szCall);
    // Drops every binding (no pointer into the caller's texts is kept).
    void ClearBindings();
    // Whether a bind or a step failed since the prepare or the last Reset.
    bool Failed() const { return m_bFailed; }

    // Column readers of the current row; a NULL text reads as an empty text.
    std::string ColumnText(int nCol) const;
    int32_t ColumnInt(int nCol) const;
    int64_t ColumnInt64(int nCol) const;
    const void* ColumnBlob(int nCol) const;
    int ColumnBytes(int nCol) const;
    bool ColumnIsNull(int nCol) const;

private:
    // Logs rc with the caller's text or "<szCall>(<name>[, <index>])"; true on success.
    bool Check(int rc, const char* szCallText, const char* szCall, int nIndex = -1);

    sqlite3_stmt* m_pStmt = nullptr;
    const char* m_szName = "pStmt";
    bool m_bOwned = true;
    bool m_bFailed = false;
    std::shared_ptr<CDbStatementCache> m_pCache;
};

}  // namespace pbase
