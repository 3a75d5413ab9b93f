/*
 * Stores users as rows of one SQLite table and converts them to and from JSON. Init opens the
 * database and reads the table's version; Get and Save then work through prepared statements. Get
 * answers false on a closed store, whereas Save ends the process there, so Init must have
 * succeeded before Save.
 */
#include "vd/db/User.h"

#include <glog/logging.h>
#include <boost/filesystem.hpp>

nlohmann::json UserInfo::ToJson() const {
    return {{"Id", strId}, {"Account", strAccount}, {"Name", strName}, {"Role", userRole}};
}

void UserInfo::FromJson(const nlohmann::json& j) {
    const nlohmann::json& role = j.at("Role");
    // Checked before the first assignment, so a wrong role leaves the record as it was. Without
    // the check, get<int32_t> would take true as 1.
    if (!role.is_number()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + role.type_name(),
                                                 &role);
    }
    strId = j.at("Id").get<std::string>();
    strAccount = j.at("Account").get<std::string>();
    strName = j.at("Name").get<std::string>();
    userRole = role.get<int32_t>();
}

void CUser::Init(const std::string& strFolder) {
    std::string strDbPath = strFolder;
    // A missing folder ends the process; it is not created here.
    CHECK(boost::filesystem::exists(strDbPath));
    Open(boost::filesystem::path(strDbPath) / "user.db");
    // The handle stays null when opening failed, and the version then keeps its 0.
    if (m_dbSql != nullptr) {
        m_nUserTableVersion = GetExtraInfoInt("T_User_MTime");
    }
}

void CUser::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    ExecLogged("create table if not exists T_User(C_Id TEXT PRIMARY KEY, C_Account TEXT, C_Name TEXT, N_Role INTEGER)",
               "sqlite3_exec");
}

bool CUser::Get(const std::string& strId, UserInfo& userInfo) {
    // Nothing opens the store today: a closed store knows no user.
    if (m_dbSql == nullptr) {
        return false;
    }
    pbase::CDbStatement stmt = Statement("select * from T_User where C_Id==?1");
    if (!stmt) {
        return false;
    }
    if (!stmt.BindText(1, strId, "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)") ||
        !stmt.NextRow("sqlite3_step(pStmt)")) {
        return false;
    }
    // "select *" returns the columns in the order CreateTables declares them, so these indexes and
    // the four values in Save depend on that order.
    userInfo.strId = stmt.ColumnText(0);
    userInfo.strAccount = stmt.ColumnText(1);
    userInfo.strName = stmt.ColumnText(2);
    userInfo.userRole = stmt.ColumnInt(3);
    return true;
}

void CUser::Save(const std::vector<UserInfo>& vecUsers) {
    CHECK_NOTNULL(m_dbSql);
    // A user whose id is already stored has the whole row replaced.
    pbase::CDbStatement stmt = Statement("insert or replace into T_User values(?1, ?2, ?3, ?4);");
    if (!stmt) {
        return;
    }
    for (const UserInfo& u : vecUsers) {
        // A failed bind skips the row's step; the next row is written all the same.
        bool bOk = stmt.BindText(1, u.strId, "sqlite3_bind_text(pStmt, 1, u.strId.c_str(), u.strId.size(), 0)") &&
                   stmt.BindText(2, u.strAccount,
                                 "sqlite3_bind_text(pStmt, 2, u.strAccount.c_str(), u.strAccount.size(), 0)") &&
                   stmt.BindText(3, u.strName, "sqlite3_bind_text(pStmt, 3, u.strName.c_str(), u.strName.size(), 0)") &&
                   stmt.BindInt(4, u.userRole, "sqlite3_bind_int(pStmt, 4, u.userRole)");
        if (bOk) {
            stmt.Run("sqlite3_step(pStmt)");
        }
        // SQLite refuses new bindings on a stepped statement until it is reset; clearing them
        // keeps one user's values out of the next row.
        stmt.Reset();
        stmt.ClearBindings();
    }
}

void CUser::Update(int32_t /*nOrgVersion*/) {}

CUser* SCUser::instance() {
    static CUser* s_pUser = new CUser();
    return s_pUser;
}
