#include "base/DB/DbBase.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/DB/DbSalvage.h"
#include "platform/PrivateFiles.h"

namespace pbase {

namespace {
const char kExtraInfoSql[] = "create table if not exists ExtraInfo(Key TEXT PRIMARY KEY, Value INTEGER)";

// The database files this process holds a connection on, with the connections: a file is judged
// only while none is held, and never moved from under one.
std::mutex& OpenFilesMutex() {
    static std::mutex* s_pMutex = new std::mutex();
    return *s_pMutex;
}
std::multimap<std::string, sqlite3*>& OpenFiles() {
    static std::multimap<std::string, sqlite3*>* s_pFiles = new std::multimap<std::string, sqlite3*>();
    return *s_pFiles;
}

bool IsHeld(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(OpenFilesMutex());
    return OpenFiles().count(strPath) != 0;
}

// One lock per database file, held while it is opened (judged, moved aside, connected, set up)
// and while another connection looks at it: files of different databases open side by side.
std::mutex& PathMutex(const std::string& strPath) {
    static std::mutex* s_pMapMutex = new std::mutex();
    static std::map<std::string, std::unique_ptr<std::mutex>>* s_pMap =
        new std::map<std::string, std::unique_ptr<std::mutex>>();
    std::lock_guard<std::mutex> lock(*s_pMapMutex);
    std::unique_ptr<std::mutex>& pMutex = (*s_pMap)[strPath];
    if (!pMutex) pMutex.reset(new std::mutex());
    return *pMutex;
}

bool IsFilePath(const std::string& strPath) {
    return !strPath.empty() && strPath != ":memory:" && strPath.compare(0, 5, "file:") != 0;
}

}  // namespace

CDbBase::CDbBase() : m_dbSql(nullptr), m_bOpenFailed(false) {}

CDbBase::~CDbBase() { CloseConnection(); }

void CDbBase::CloseConnection() {
    if (m_pStatementCache) {
        m_pStatementCache->Clear();
    }
    // Out of the list first: a stop that goes through it never meets a closed connection.
    if (m_dbSql != nullptr) {
        std::lock_guard<std::mutex> lock(OpenFilesMutex());
        auto range = OpenFiles().equal_range(m_strDbPath);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == m_dbSql) {
                OpenFiles().erase(it);
                break;
            }
        }
    }
    CheckDbResult(sqlite3_close_v2(m_dbSql), "sqlite3_close_v2(m_dbSql)");
    m_dbSql = nullptr;
}

void CDbBase::KeepStatements(size_t nCapacity) { m_pStatementCache = std::make_shared<CDbStatementCache>(nCapacity); }

size_t CDbBase::KeptStatementCount() { return m_pStatementCache ? m_pStatementCache->IdleCount() : 0; }

CDbStatement CDbBase::Statement(const std::string& strSql, const char* szName) {
    if (!m_pStatementCache || m_dbSql == nullptr) {
        return CDbStatement(m_dbSql, strSql, szName);
    }
    if (sqlite3_stmt* pStmt = m_pStatementCache->Take(m_dbSql, strSql)) {
        return CDbStatement::Cached(pStmt, szName, m_pStatementCache);
    }
    CDbStatement stmt(m_dbSql, strSql, szName);
    const char* szKept = stmt ? sqlite3_sql(stmt.Get()) : nullptr;
    // Only a statement that is the whole text can be found again by it.
    if (szKept == nullptr || strSql != szKept) {
        return stmt;
    }
    return CDbStatement::Cached(stmt.Release(), szName, m_pStatementCache);
}

int CDbBase::Exec(const std::string& strSql) {
    // This SQLite is built without API armour: a null connection would crash inside it.
    if (m_dbSql == nullptr) {
        return SQLITE_MISUSE;
    }
    const int rc = sqlite3_exec(m_dbSql, strSql.c_str(), 0, 0, 0);
    NoteDbDamage(m_dbSql, rc);
    return rc;
}

int CDbBase::Prepare(const std::string& strSql, sqlite3_stmt** ppStmt) {
    *ppStmt = nullptr;
    if (m_dbSql == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_prepare_v2(m_dbSql, strSql.c_str(), static_cast<int>(strSql.size()), ppStmt, NULL);
}

namespace {

enum class Opened { kNot, kAsItWas, kAnew };

// Judges the file (CheckDatabase) while this process holds no connection on it, moves a damaged
// one aside, and opens it through fnOpen. The caller holds the file's PathMutex.
Opened OpenChecked(const std::string& strPath, const std::function<sqlite3*()>& fnOpen) {
    bool bLinkLeft = false;
    SetLinksAside(strPath, &bLinkLeft);
    if (bLinkLeft) return Opened::kNot;
    DbCheck check;
    if (!IsHeld(strPath)) check = CheckDatabase(strPath);
    if (check.health == DbHealth::kDamaged) {
        // Opened as it is, every statement would fail and what it holds would be lost unseen.
        LOG(ERROR) << strPath << " is damaged, it is moved aside and started anew (" << check.strWhy << ")";
        if (!MoveDatabaseAside(strPath, false)) {
            LOG(ERROR) << strPath << " is damaged and could not be moved aside: it is not opened";
            return Opened::kNot;
        }
    } else if (check.health == DbHealth::kUnsure) {
        LOG(ERROR) << strPath << " could not be checked (" << check.strWhy << "): it is opened as it is";
    }
    boost::system::error_code ec;
    if (!boost::filesystem::exists(strPath, ec)) MakeDatabaseFile(strPath);
    sqlite3* pDb = fnOpen();
    if (pDb == nullptr) return Opened::kNot;
    std::lock_guard<std::mutex> lock(OpenFilesMutex());
    OpenFiles().emplace(strPath, pDb);
    return check.health == DbHealth::kDamaged ? Opened::kAnew : Opened::kAsItWas;
}

}  // namespace

void CDbBase::Open(const boost::filesystem::path& path) {
    const std::string strPath = path.generic_string();
    m_bStartedAnew = false;
    m_nOpenError = SQLITE_OK;
    if (!IsFilePath(strPath)) {
        if (OpenConnection(strPath)) SetUp(strPath);
        return;
    }
    std::lock_guard<std::mutex> lock(PathMutex(strPath));
    const Opened opened = OpenChecked(strPath, [&] { return OpenConnection(strPath) ? m_dbSql : nullptr; });
    m_bOpenFailed = m_bOpenFailed || opened == Opened::kNot;
    m_bStartedAnew = opened == Opened::kAnew;
    if (opened == Opened::kNot) {
        if (m_nOpenError == SQLITE_OK) m_nOpenError = SQLITE_CANTOPEN;
        return;
    }
    if (!SetUp(strPath)) return;
    if (m_bStartedAnew) TakeOverDamaged(DamagedPathOf(strPath));
}

bool CDbBase::SetUp(const std::string& strPath) {
    // A database none can write would take every change and keep none. Asked first: while it is
    // held for good, the set-up's statements fail at once instead of each waiting out the lock.
    // (A file this user may only read opens read-only, and its transactions begin.)
    int rc = sqlite3_db_readonly(m_dbSql, "main") == 1 ? SQLITE_READONLY : Exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = Exec("ROLLBACK");
    if (rc != SQLITE_OK) sqlite3_busy_timeout(m_dbSql, 0);
    const uint64_t nFailures = DbFailuresOnThisThread();
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA cache_size = 250000;");
    CreateTables();
    CreateExtraInfo();
    InitStatements();
    if (rc == SQLITE_OK && DbFailuresOnThisThread() != nFailures) rc = LastDbFailureOnThisThread();
    sqlite3_busy_timeout(m_dbSql, kDbBusyMs);
    const std::string strKey = strPath + " set-up";
    if (rc == SQLITE_OK) {
        EndDbTrouble(strKey);
        return true;
    }
    if (OpensOnlyWritable()) {
        LOG(ERROR) << strPath << " could not be set up or written (" << sqlite3_errstr(rc) << "): it is not opened";
        CloseConnection();
        m_nOpenError = rc;
        m_bOpenFailed = true;
        return false;
    }
    NoteDbTrouble(strKey, strPath + " could not be set up or written (" + sqlite3_errstr(rc) +
                              "): what is changed in it may not be kept");
    return true;
}

bool CDbBase::OpenConnection(const std::string& strPath) {
    // The database holds the user's file names: its user's alone. SQLite gives its journal, WAL and
    // shared-memory files the database file's mode, so the file is made first with that mode.
    if (IsFilePath(strPath)) platform::CreatePrivateFile(strPath);
    // Never through a link: the file it names is another's.
    int rc = sqlite3_open_v2(strPath.c_str(), &m_dbSql,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        LOG(ERROR) << "DB API sqlite3_open_v2 result failed; Error code: " << rc
                   << " , Error Msg: " << sqlite3_errstr(rc);
        // Keep no half-open connection: later calls see a database that is not open.
        sqlite3_close_v2(m_dbSql);
        m_dbSql = nullptr;
        m_bOpenFailed = true;
        m_nOpenError = rc;
        return false;
    }
    // A lock another connection holds a moment is waited out, not taken for a failure.
    sqlite3_busy_timeout(m_dbSql, kDbBusyMs);
    m_strDbPath = strPath;
    return true;
}

namespace {

// The columns of a table of this connection.
std::set<std::string> ColumnsOf(sqlite3* pDb, const std::string& strTable) {
    std::set<std::string> setColumns;
    CDbStatement stmt(pDb, "select name from pragma_table_info(?1)", "pStmtColumns");
    stmt.BindText(1, strTable);
    while (stmt && stmt.NextRow()) setColumns.insert(stmt.ColumnText(0));
    return setColumns;
}

// Copies what the salvage reads of one table into this connection's table of the name, by the
// columns both have; the rows read and whether every row could be read and kept.
std::pair<size_t, bool> CopyTable(CDbSalvage& salvage, sqlite3* pDb, const std::string& strTable) {
    const std::set<std::string> setColumns = ColumnsOf(pDb, strTable);
    if (setColumns.empty()) return {0, true};
    std::unique_ptr<CDbStatement> pInsert;
    std::vector<int> vecFrom;
    size_t nRows = 0;
    bool bKept = true;
    const bool bWhole = salvage.ReadTable(strTable, [&](sqlite3_stmt* pRow, int64_t) {
        if (!pInsert) {
            std::string strNames;
            std::string strValues;
            // The last column of a row is its rowid.
            for (int i = 0; i + 1 < sqlite3_column_count(pRow); ++i) {
                const char* szName = sqlite3_column_name(pRow, i);
                if (szName == nullptr || setColumns.count(szName) == 0) continue;
                vecFrom.push_back(i);
                strNames += (strNames.empty() ? "\"" : ", \"") + std::string(szName) + "\"";
                strValues += (strValues.empty() ? "?" : ", ?") + std::to_string(vecFrom.size());
            }
            pInsert.reset(new CDbStatement(
                pDb, "insert or ignore into \"" + strTable + "\"(" + strNames + ") values(" + strValues + ")",
                "pStmtSalvage"));
        }
        ++nRows;
        for (size_t i = 0; i < vecFrom.size(); ++i) {
            pInsert->Note(sqlite3_bind_value(pInsert->Get(), static_cast<int>(i + 1),
                                             sqlite3_column_value(pRow, vecFrom[i])),
                          "sqlite3_bind_value");
        }
        bKept = pInsert->Run() && bKept;
        pInsert->Reset();
    });
    return {nRows, bWhole && bKept};
}

}  // namespace

void CDbBase::TakeOverDamaged(const std::string& strAside) {
    // What SQLite still reads of every table is kept; the person hears of what could not be.
    CDbSalvage salvage(strAside);
    std::vector<std::string> vecTables;
    bool bWhole = salvage.ListTables(vecTables);
    size_t nRows = 0;
    std::string strLost;
    Exec("BEGIN");
    for (const std::string& strTable : vecTables) {
        const std::pair<size_t, bool> copied = CopyTable(salvage, m_dbSql, strTable);
        nRows += copied.first;
        if (!copied.second) strLost += (strLost.empty() ? "" : ", ") + strTable;
    }
    ExecLogged("COMMIT");
    salvage.Close();
    if (!bWhole && strLost.empty()) strLost = "its list of tables";
    LOG(WARNING) << m_strDbPath << ": " << nRows << " records of the damaged " << strAside << " kept";
    if (!strLost.empty()) {
        NoteDbTrouble(m_strDbPath + " damaged", m_strDbPath + " was damaged: " + std::to_string(nRows) +
                                                     " records were kept; records of " + strLost +
                                                     " could not be read and are lost (the damaged file is " +
                                                     strAside + ")");
    }
}

bool CDbBase::ExecLogged(const std::string& strSql, const char* szCallText) {
    return CheckDbResult(Exec(strSql), szCallText);
}

void CDbBase::InitStatements() {}

void CDbBase::CreateTables() {}

void CDbBase::CreateExtraInfo() {
    CHECK_NOTNULL(m_dbSql);
    std::stringstream sstream;
    sstream << kExtraInfoSql;
    CheckDbResult(sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0),
                  "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

bool CDbBase::IsTableEmpty(const std::string& strTable) {
    CDbStatement stmt = Statement("select count(*) from " + strTable + " limit 1", "pStmtEmpty");
    int64_t llCount = 0;
    if (stmt.NextRow()) {
        llCount = stmt.ColumnInt64(0);
    }
    stmt.Reset("sqlite3_reset(pStmtEmpty)");
    stmt.Finalize("sqlite3_finalize(pStmtEmpty)");
    return llCount == 0;
}

void CDbBase::Begin() {
    m_mutexTrans.lock();
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    CheckDbResult(Exec("BEGIN;"), "sqlite3_exec(m_dbSql, \"BEGIN;\", 0, 0, 0)");
}

void CDbBase::Commit() {
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    CheckDbResult(Exec("COMMIT;"), "sqlite3_exec(m_dbSql, \"COMMIT;\", 0, 0, 0)");
    m_mutexTrans.unlock();
}

uint32_t CDbBase::GetDbWriteTime() {
    try {
        if (m_strDbPath.empty()) {
            return static_cast<uint32_t>(SCTimeEx::instance()->GetUTC());
        }
        uint32_t nDb = pbase::GetFileWriteTime(m_strDbPath);
        uint32_t nWal = pbase::GetFileWriteTime(m_strDbPath + "-wal");
        return std::max(nDb, nWal);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    return static_cast<uint32_t>(SCTimeEx::instance()->GetUTC());
}

std::string CDbBase::GetColumnText(sqlite3_stmt* pStmt, int nCol) {
    CHECK_NOTNULL(pStmt);
    const unsigned char* text = sqlite3_column_text(pStmt, nCol);
    if (text == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(pStmt, nCol)));
}

int CDbBase::BindText(sqlite3_stmt* pStmt, int nIndex, const std::string& strText) {
    return sqlite3_bind_text(pStmt, nIndex, strText.c_str(), static_cast<int>(strText.size()), SQLITE_STATIC);
}

void CDbBase::SetExtraInfo(const std::string& strKey, const std::string& strValue) {
    CDbStatement stmt = Statement("insert or replace into ExtraInfo values(?1, ?2);", "pStmtInsert");
    stmt.BindText(1, strKey, "sqlite3_bind_text(pStmtInsert, 1, strKey.c_str(), strKey.size(), 0)");
    stmt.BindText(2, strValue, "sqlite3_bind_text(pStmtInsert, 2, strValue.c_str(), strValue.size(), 0)");
    stmt.Step("sqlite3_step(pStmtInsert)");
    stmt.Finalize("sqlite3_finalize(pStmtInsert)");
}

void CDbBase::SetExtraInfoInt(const std::string& strKey, int32_t nValue) {
    SetExtraInfo(strKey, std::to_string(nValue));
}

void CDbBase::SetExtraInfoUInt(const std::string& strKey, uint32_t nValue) {
    SetExtraInfo(strKey, std::to_string(nValue));
}

std::string CDbBase::GetExtraInfo(const std::string& strKey) {
    CDbStatement stmt = Statement("select Value from ExtraInfo where Key==?1;", "pStmtSearch");
    stmt.BindText(1, strKey, "sqlite3_bind_text(pStmtSearch, 1, strKey.c_str(), strKey.size(), 0)");
    std::string strValue;
    if (stmt.NextRow()) {
        strValue = stmt.ColumnText(0);
    }
    stmt.Finalize("sqlite3_finalize(pStmtSearch)");
    return strValue;
}

int32_t CDbBase::GetExtraInfoInt(const std::string& strKey) {
    std::string strValue = GetExtraInfo(strKey);
    if (strValue.empty()) {
        return 0;
    }
    return boost::lexical_cast<int32_t>(strValue);
}

uint32_t CDbBase::GetExtraInfoUInt(const std::string& strKey) {
    std::string strValue = GetExtraInfo(strKey);
    if (strValue.empty()) {
        return 0;
    }
    return boost::lexical_cast<uint32_t>(strValue);
}

void CDbBase::SetTableVersion(const std::string& strTable, uint32_t nVersion) {
    SetExtraInfo("TableVersion_" + strTable, std::to_string(nVersion));
}

int32_t CDbBase::GetTableVersion(const std::string& strTable) { return GetExtraInfoInt("TableVersion_" + strTable); }

void CDbBase::DeleteByText(const std::string& strTable, const std::string& strField, const std::string& strValue) {
    if (strTable.empty()) {
        LOG(ERROR) << "condition !strTable.empty() is FALSE";
    }
    if (strField.empty()) {
        LOG(ERROR) << "condition !strField.empty() is FALSE";
    }
    // The value is quoted as an SQL literal (quotes doubled) so it can never end the statement early.
    std::unique_ptr<char, decltype(&sqlite3_free)> quoted(sqlite3_mprintf("%Q", strValue.c_str()), &sqlite3_free);
    if (!quoted) {
        // Out of memory: deleting by an empty text instead would remove the wrong rows.
        CheckDbResult(SQLITE_NOMEM, "sqlite3_mprintf(\"%Q\", strValue.c_str())");
        return;
    }
    std::stringstream ss_stream;
    ss_stream << "delete from " << strTable << " where " << strField << " == " << quoted.get();
    CheckDbResult(Exec(ss_stream.str()), "sqlite3_exec(m_dbSql, ss_stream.str().c_str(), 0, 0, 0)");
}

void CDbBase::DeleteByInt(const std::string& strTable, const std::string& strField, int32_t nValue) {
    if (strTable.empty()) {
        LOG(ERROR) << "condition !strTable.empty() is FALSE";
    }
    if (strField.empty()) {
        LOG(ERROR) << "condition !strField.empty() is FALSE";
    }
    std::stringstream ss_stream;
    ss_stream << "delete from " << strTable << " where " << strField << " == " << nValue;
    CheckDbResult(Exec(ss_stream.str()), "sqlite3_exec(m_dbSql, ss_stream.str().c_str(), 0, 0, 0)");
}

TableLook LookForTable(const std::string& strPath, const std::string& strTable) {
    // Not while the file is opened here: its opening may be recovering the log a kill left.
    std::lock_guard<std::mutex> lock(PathMutex(strPath));
    int rc = SQLITE_OK;
    sqlite3* pDb = OpenOwnConnection(strPath, SQLITE_OPEN_READONLY, &rc);
    sqlite3_stmt* pStmt = nullptr;
    if (pDb != nullptr) {
        rc = sqlite3_prepare_v2(pDb, "select 1 from sqlite_master where type = 'table' and name = ?1", -1, &pStmt,
                                nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(pStmt, 1, strTable.c_str(), static_cast<int>(strTable.size()), SQLITE_STATIC);
        rc = sqlite3_step(pStmt);
    }
    sqlite3_finalize(pStmt);
    sqlite3_close_v2(pDb);
    if (rc == SQLITE_ROW) return TableLook::kHeld;
    return rc == SQLITE_DONE ? TableLook::kAbsent : TableLook::kUnread;
}

size_t CloseDatabasesAtStop() {
    // Leaving WAL mode writes the log into the file and removes it with its shared-memory file,
    // as the close of a file's last connection does; the connection stays usable for a late call.
    // A file another connection keeps in WAL mode has its log written in and emptied.
    std::lock_guard<std::mutex> lock(OpenFilesMutex());
    size_t nLeft = 0;
    for (const auto& file : OpenFiles()) {
        sqlite3_stmt* pStmt = nullptr;
        std::string strMode;
        if (sqlite3_prepare_v2(file.second, "PRAGMA journal_mode=DELETE", -1, &pStmt, nullptr) == SQLITE_OK &&
            sqlite3_step(pStmt) == SQLITE_ROW) {
            strMode = CDbBase::GetColumnText(pStmt, 0);
        }
        sqlite3_finalize(pStmt);
        if (strMode == "delete") continue;
        // Another connection keeps the file in WAL mode: its log is emptied instead.
        if (sqlite3_wal_checkpoint_v2(file.second, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
            SQLITE_OK) {
            continue;
        }
        ++nLeft;
        LOG(WARNING) << file.first << " keeps its log at the stop (" << sqlite3_errmsg(file.second)
                     << "): its next opening checks it";
    }
    LOG(INFO) << OpenFiles().size() - nLeft << " databases closed, " << nLeft << " kept their log";
    return nLeft;
}

void CDbBase::DeleteAll(const std::string& strTable) {
    if (strTable.empty()) {
        LOG(ERROR) << "condition !strTable.empty() is FALSE";
    }
    std::stringstream ss_stream;
    ss_stream << "delete from " << strTable;
    CheckDbResult(Exec(ss_stream.str()), "sqlite3_exec(m_dbSql, ss_stream.str().c_str(), 0, 0, 0)");
}

}  // namespace pbase
