#pragma once
// Base of every SQLite database of the system: one connection, its path and a transaction lock.
//
// A failed SQLite call is logged as
//   "DB API <call text> result failed; Error code: <rc> , Error Msg: <sqlite3_errstr(rc)>"
// and the operation goes on; 0, 100 and 101 count as success.
//
// A subclass runs its SQL through CDbStatement (base/DB/DbStatement.h), which logs every failed
// call in that form; Statement(sql) prepares one on this connection:
//   CDbStatement stmt = Statement("select C_Value from T_KeyValue where C_Key=?1");
//   stmt.BindText(1, strKey);
//   while (stmt.NextRow()) vecOut.push_back(stmt.ColumnText(0));
// and ExecLogged runs a statement text with no parameters.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>
#include <boost/filesystem/path.hpp>

#include "base/DB/DbStatement.h"

namespace pbase {

// Logs `call` with its own source text when its result is a failure; yields the success flag.
#define PBASE_DB_CALL(call) ::pbase::CheckDbResult((call), #call)

class CDbBase {
public:
    CDbBase();
    virtual ~CDbBase();
    CDbBase(const CDbBase&) = delete;
    CDbBase& operator=(const CDbBase&) = delete;

    // Opens the file, made when missing, never through a link (a link is set aside and the file
    // made anew). A file SQLite says is damaged (CheckDatabase) is moved aside with its log,
    // logged once, and started anew; TakeOverDamaged then reads what it keeps. A file that could
    // not be checked is opened as it is. Every connection waits out locks held a moment
    // (kDbBusyMs).
    virtual void Open(const boost::filesystem::path& path);
    virtual void InitStatements();
    virtual void CreateTables();

    void CreateExtraInfo();
    bool IsTableEmpty(const std::string& strTable);

    void Begin();
    void Commit();

    // Later of the last-write times of the database file and its "-wal" file (UTC seconds).
    uint32_t GetDbWriteTime();

    static std::string GetColumnText(sqlite3_stmt* pStmt, int nCol);
    // Binds without a copy: the text must outlive the statement's run.
    static int BindText(sqlite3_stmt* pStmt, int nIndex, const std::string& strText);

    void SetExtraInfo(const std::string& strKey, const std::string& strValue);
    void SetExtraInfoInt(const std::string& strKey, int32_t nValue);
    void SetExtraInfoUInt(const std::string& strKey, uint32_t nValue);
    std::string GetExtraInfo(const std::string& strKey);
    int32_t GetExtraInfoInt(const std::string& strKey);
    uint32_t GetExtraInfoUInt(const std::string& strKey);
    void SetTableVersion(const std::string& strTable, uint32_t nVersion);
    int32_t GetTableVersion(const std::string& strTable);

    // Callers pass table and field names of their own code only.
    void DeleteByText(const std::string& strTable, const std::string& strField, const std::string& strValue);
    void DeleteByInt(const std::string& strTable, const std::string& strField, int32_t nValue);
    void DeleteAll(const std::string& strTable);

    // Whether a connection is held (false before Open and after a failed Open).
    bool IsOpen() const { return m_dbSql != nullptr; }
    // Whether the last Open found the file damaged and started it anew.
    bool WasStartedAnew() const { return m_bStartedAnew; }
    // SQLite's result that made the last Open fail (SQLITE_OK after one that did not).
    int OpenError() const { return m_nOpenError; }
    const std::string& GetDbPath() const { return m_strDbPath; }

protected:
    // Called by Open on the new database when the damaged one was moved to strAside (its log
    // beside it): what the subclass keeps of it. By default every row SQLite still reads of every
    // table the new database has too; the person is told once of tables not read whole.
    virtual void TakeOverDamaged(const std::string& strAside);
    // Whether a database whose set-up (tables, statements) failed or that cannot be written is
    // left unopened (its owner fails its changes and opens it again later); otherwise it is kept
    // open and the person told once. False by default.
    virtual bool OpensOnlyWritable() const { return false; }
    // Opens the connection on a file judged as it is; false when it could not be opened.
    bool OpenConnection(const std::string& strPath);
    // The subclass's tables and statements, then a write: false (and closed) when one failed
    // and OpensOnlyWritable.
    bool SetUp(const std::string& strPath);

    // Runs a statement text; a null connection is answered like SQLite's misuse code without calling it.
    int Exec(const std::string& strSql);
    int Prepare(const std::string& strSql, sqlite3_stmt** ppStmt);
    // A statement prepared on this connection (a failed prepare is logged; the statement is empty).
    // Once KeepStatements was called it comes from the connection's statement cache.
    CDbStatement Statement(const std::string& strSql, const char* szName = "pStmt");
    // From now on Statement keeps what it prepares for reuse: a query run on every call is
    // prepared once. The subclass closes its connection through CloseConnection only.
    void KeepStatements(size_t nCapacity = 64);
    // Finalizes the kept statements and closes the connection (a statement still in a caller's
    // hands is finalized when that caller is done; the connection goes then).
    void CloseConnection();
    // Idle statements kept for this connection (0 without KeepStatements).
    size_t KeptStatementCount();
    // Exec that logs a failure with the call text; true on success.
    bool ExecLogged(const std::string& strSql,
                    const char* szCallText = "sqlite3_exec(m_dbSql, strSql.c_str(), 0, 0, 0)");

    sqlite3* m_dbSql;
    std::shared_ptr<CDbStatementCache> m_pStatementCache;
    std::mutex m_mutexTrans;
    std::string m_strDbPath;
    // Set when Open was called and failed: the connection is null on purpose.
    bool m_bOpenFailed;
    bool m_bStartedAnew = false;
    int m_nOpenError = SQLITE_OK;
};

// Whether a database file holds the table: kUnread when it could not be read. Asked on a
// read-only connection of its own, never while this process opens the file.
enum class TableLook { kHeld, kAbsent, kUnread };
TableLook LookForTable(const std::string& strPath, const std::string& strTable);

// At a clean stop, once nothing writes any more: every database file this process holds is left
// as a closed one is, its log written into it and removed (emptied where another connection keeps
// it), so that the next start reads it only lightly. The number of connections whose file kept
// pages in its log (another connection was writing).
size_t CloseDatabasesAtStop();

}  // namespace pbase
