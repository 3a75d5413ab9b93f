#include "vd/db/EditLock.h"

#include <glog/logging.h>
#include <boost/filesystem.hpp>

CEditLock* CEditLock::Instance() {
    static CEditLock* s_pEditLock = new CEditLock();
    return s_pEditLock;
}

void CEditLock::Init(const std::string& strFolder) {
    std::string strDbPath = strFolder;
    CHECK(boost::filesystem::exists(strDbPath));
    Open(boost::filesystem::path(strDbPath) / "editlockinfo.db");
}

void CEditLock::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    pbase::CheckDbResult(
        Exec("create table if not exists T_EditLock(C_OrgFileId TEXT PRIMARY KEY, C_StoreId TEXT,C_Path TEXT)"),
        "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

void CEditLock::Add(const std::string& strStoreId, const std::string& strFileId, const std::string& strPath) {
    CHECK_NOTNULL(m_dbSql);
    sqlite3_stmt* pStmt = nullptr;
    if (!PBASE_DB_CALL(Prepare("insert or replace into T_EditLock values(?1, ?2, ?3);", &pStmt))) {
        return;
    }
    bool bOk = pbase::CheckDbResult(BindText(pStmt, 1, strFileId),
                                    "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    bOk = bOk && pbase::CheckDbResult(BindText(pStmt, 2, strStoreId),
                                      "sqlite3_bind_text(pStmt, 2, strStoreId.c_str(), strStoreId.size(), 0)");
    bOk = bOk && pbase::CheckDbResult(BindText(pStmt, 3, strPath),
                                      "sqlite3_bind_text(pStmt, 3, strPath.c_str(), strPath.size(), 0)");
    if (bOk) {
        pbase::CheckDbResult(sqlite3_step(pStmt), "sqlite3_step(pStmt)");
    }
    sqlite3_finalize(pStmt);
}

void CEditLock::GetAll(std::vector<EditLockInfo>& vecLocks) {
    CHECK_NOTNULL(m_dbSql);
    sqlite3_stmt* pStmt = nullptr;
    if (!PBASE_DB_CALL(Prepare("select * from T_EditLock", &pStmt))) {
        return;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        vecLocks.push_back({GetColumnText(pStmt, 0), GetColumnText(pStmt, 1), GetColumnText(pStmt, 2)});
    }
    pbase::CheckDbResult(rc, "sqlite3_step(pStmt)");
    sqlite3_finalize(pStmt);
}

void CEditLock::Delete(const std::string& strFileId) {
    CHECK_NOTNULL(m_dbSql);
    sqlite3_stmt* pStmt = nullptr;
    if (!PBASE_DB_CALL(Prepare("delete from T_EditLock where C_OrgFileId==?1", &pStmt))) {
        return;
    }
    if (pbase::CheckDbResult(BindText(pStmt, 1, strFileId),
                             "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)")) {
        pbase::CheckDbResult(sqlite3_step(pStmt), "sqlite3_step(pStmt)");
    }
    sqlite3_finalize(pStmt);
}

void CEditLock::Clear() { DeleteAll("T_EditLock"); }
