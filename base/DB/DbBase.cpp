#include "base/DB/DbBase.h"

#include <algorithm>
#include <functional>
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

// The database files this process holds a connection on: a file is judged only while none is
// held, and never moved from under one.
std::mutex& OpenFilesMutex() {
    static std::mutex* s_pMutex = new std::mutex();
    return *s_pMutex;
}
std::multiset<std::string>& OpenFiles() {
    static std::multiset<std::string>* s_pFiles = new std::multiset<std::string>();
    return *s_pFiles;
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
    CheckDbResult(sqlite3_close_v2(m_dbSql), "sqlite3_close_v2(m_dbSql)");
    if (m_dbSql != nullptr && IsFilePath(m_strDbPath)) {
        std::lock_guard<std::mutex> lock(OpenFilesMutex());
        auto it = OpenFiles().find(m_strDbPath);
        if (it != OpenFiles().end()) OpenFiles().erase(it);
    }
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
    return sqlite3_exec(m_dbSql, strSql.c_str(), 0, 0, 0);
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
// one aside, and opens it through fnOpen.
Opened OpenChecked(const std::string& strPath, const std::function<bool()>& fnOpen) {
    std::lock_guard<std::mutex> lock(OpenFilesMutex());
    DbCheck check;
    if (OpenFiles().count(strPath) == 0) check = CheckDatabase(strPath);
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
    if (!fnOpen()) return Opened::kNot;
    OpenFiles().insert(strPath);
    return check.health == DbHealth::kDamaged ? Opened::kAnew : Opened::kAsItWas;
}

}  // namespace

void CDbBase::Open(const boost::filesystem::path& path) {
    const std::string strPath = path.generic_string();
    m_bStartedAnew = false;
    if (IsFilePath(strPath)) {
        const Opened opened = OpenChecked(strPath, [&] { return OpenConnection(strPath); });
        m_bOpenFailed = m_bOpenFailed || opened == Opened::kNot;
        m_bStartedAnew = opened == Opened::kAnew;
        if (opened == Opened::kNot) return;
    } else if (!OpenConnection(strPath)) {
        return;
    }
    CreateTables();
    CreateExtraInfo();
    InitStatements();
    if (m_bStartedAnew) TakeOverDamaged(DamagedPathOf(strPath));
}

bool CDbBase::OpenConnection(const std::string& strPath) {
    // The database holds the user's file names: its user's alone. SQLite gives its journal, WAL and
    // shared-memory files the database file's mode, so the file is made first with that mode.
    if (IsFilePath(strPath)) platform::CreatePrivateFile(strPath);
    int rc = sqlite3_open_v2(strPath.c_str(), &m_dbSql, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        LOG(ERROR) << "DB API sqlite3_open_v2 result failed; Error code: " << rc
                   << " , Error Msg: " << sqlite3_errstr(rc);
        // Keep no half-open connection: later calls see a database that is not open.
        sqlite3_close_v2(m_dbSql);
        m_dbSql = nullptr;
        m_bOpenFailed = true;
        return false;
    }
    m_strDbPath = strPath;
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA cache_size = 250000;");
    return true;
}

void CDbBase::TakeOverDamaged(const std::string& /*strAside*/) {}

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

void CDbBase::DeleteAll(const std::string& strTable) {
    if (strTable.empty()) {
        LOG(ERROR) << "condition !strTable.empty() is FALSE";
    }
    std::stringstream ss_stream;
    ss_stream << "delete from " << strTable;
    CheckDbResult(Exec(ss_stream.str()), "sqlite3_exec(m_dbSql, ss_stream.str().c_str(), 0, 0, 0)");
}

}  // namespace pbase
