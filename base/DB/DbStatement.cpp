#include "base/DB/DbStatement.h"

#include <string>
#include <utility>

#include <glog/logging.h>

namespace pbase {

bool CheckDbResult(int rc, const char* szCallText) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
        return true;
    }
    LOG(ERROR) << "DB API " << szCallText << " result failed; Error code: " << rc
               << " , Error Msg: " << sqlite3_errstr(rc);
    return false;
}

CDbStatement::CDbStatement(sqlite3* pDb, const std::string& strSql, const char* szName) {
    Prepare(pDb, strSql, szName);
}

CDbStatement::~CDbStatement() { Finalize(); }

CDbStatement::CDbStatement(CDbStatement&& other) noexcept
    : m_pStmt(other.m_pStmt), m_szName(other.m_szName), m_bOwned(other.m_bOwned), m_bFailed(other.m_bFailed) {
    other.m_pStmt = nullptr;
    other.m_bFailed = false;
}

CDbStatement& CDbStatement::operator=(CDbStatement&& other) noexcept {
    if (this != &other) {
        Finalize();
        m_pStmt = other.m_pStmt;
        m_szName = other.m_szName;
        m_bOwned = other.m_bOwned;
        m_bFailed = other.m_bFailed;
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
    m_bFailed = false;
    // This SQLite is built without API armour: a null connection would crash inside it.
    int rc = pDb == nullptr
                 ? SQLITE_MISUSE
                 : sqlite3_prepare_v2(pDb, strSql.c_str(), static_cast<int>(strSql.size()), &m_pStmt, nullptr);
    if (rc != SQLITE_OK) {
        m_pStmt = nullptr;
        std::string strText =
            std::string("sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &") + m_szName + ", NULL)";
        CheckDbResult(rc, strText.c_str());
        return false;
    }
    return true;
}

bool CDbStatement::Finalize(const char* szCallText) {
    sqlite3_stmt* pStmt = m_pStmt;
    m_pStmt = nullptr;
    if (pStmt == nullptr || !m_bOwned) {
        return true;
    }
    return Check(sqlite3_finalize(pStmt), szCallText, "sqlite3_finalize");
}

sqlite3_stmt* CDbStatement::Release() {
    sqlite3_stmt* pStmt = m_pStmt;
    m_pStmt = nullptr;
    return pStmt;
}

bool CDbStatement::Check(int rc, const char* szCallText, const char* szCall, int nIndex) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
        return true;
    }
    m_bFailed = true;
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
    m_bFailed = false;
    return bOk;
}

void CDbStatement::ClearBindings() {
    if (m_pStmt != nullptr) {
        sqlite3_clear_bindings(m_pStmt);
    }
}

std::string CDbStatement::ColumnText(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    const unsigned char* text = sqlite3_column_text(m_pStmt, nCol);
    if (text == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
}

int32_t CDbStatement::ColumnInt(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_int(m_pStmt, nCol);
}

int64_t CDbStatement::ColumnInt64(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_int64(m_pStmt, nCol);
}

const void* CDbStatement::ColumnBlob(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_blob(m_pStmt, nCol);
}

int CDbStatement::ColumnBytes(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_bytes(m_pStmt, nCol);
}

bool CDbStatement::ColumnIsNull(int nCol) const {
    CHECK_NOTNULL(m_pStmt);
    return sqlite3_column_type(m_pStmt, nCol) == SQLITE_NULL;
}

}  // namespace pbase
