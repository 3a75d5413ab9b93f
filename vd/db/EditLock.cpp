/*
 * Keeps a table of documents being edited, one row per file id, in an SQLite database. Init must
 * come before Add, GetAll and Delete, which abort the process when no database is open. Each of
 * these prepares its own statement and gives up quietly if that fails.
 */
#include "vd/db/EditLock.h"

#include <glog/logging.h>
#include <boost/filesystem.hpp>

CEditLock* CEditLock::Instance() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static CEditLock* s_pEditLock = new CEditLock();
    return s_pEditLock;
}

void CEditLock::Init(const std::string& strFolder) {
    std::string strDbPath = strFolder;
    // A missing folder ends the process here.
    CHECK(boost::filesystem::exists(strDbPath));
    Open(boost::filesystem::path(strDbPath) / "editlockinfo.db");
}

void CEditLock::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    ExecLogged("create table if not exists T_EditLock(C_OrgFileId TEXT PRIMARY KEY, C_StoreId TEXT,C_Path TEXT)",
               "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

void CEditLock::Add(const std::string& strStoreId, const std::string& strFileId, const std::string& strPath) {
    CHECK_NOTNULL(m_dbSql);
    pbase::CDbStatement stmt = Statement("insert or replace into T_EditLock values(?1, ?2, ?3);");
    if (!stmt) {
        return;
    }
    // Bound in the table's column order, file id first, unlike the parameters; a failed bind skips
    // the write.
    bool bOk = stmt.BindText(1, strFileId, "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)") &&
               stmt.BindText(2, strStoreId, "sqlite3_bind_text(pStmt, 2, strStoreId.c_str(), strStoreId.size(), 0)") &&
               stmt.BindText(3, strPath, "sqlite3_bind_text(pStmt, 3, strPath.c_str(), strPath.size(), 0)");
    if (bOk) {
        stmt.Run("sqlite3_step(pStmt)");
    }
}

void CEditLock::GetAll(std::vector<EditLockInfo>& vecLocks) {
    CHECK_NOTNULL(m_dbSql);
    pbase::CDbStatement stmt = Statement("select * from T_EditLock");
    if (!stmt) {
        return;
    }
    while (stmt.NextRow("sqlite3_step(pStmt)")) {
        // Fields are filled by column position, so the table and EditLockInfo must keep the same
        // order; rows are appended to what the caller's vector holds.
        vecLocks.push_back({stmt.ColumnText(0), stmt.ColumnText(1), stmt.ColumnText(2)});
    }
}

void CEditLock::Delete(const std::string& strFileId) {
    CHECK_NOTNULL(m_dbSql);
    pbase::CDbStatement stmt = Statement("delete from T_EditLock where C_OrgFileId==?1");
    if (!stmt) {
        return;
    }
    if (stmt.BindText(1, strFileId, "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)")) {
        stmt.Run("sqlite3_step(pStmt)");
    }
}

void CEditLock::Clear() { DeleteAll("T_EditLock"); }
