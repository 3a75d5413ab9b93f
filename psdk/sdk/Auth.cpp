/*
 * Keeps a table of permission bits by id in memory and mirrors it in a SQLite table. Init opens
 * the database and fills the map; SyncUserPermission later replaces both from a server reply, and
 * the lookups read the map alone. m_mutexSync covers a whole Init or refresh, m_mutex just the
 * map; where both are held, m_mutexSync is taken first. Init has to run before a refresh, which
 * writes to the open database.
 */
#include "psdk/sdk/Auth.h"

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Common/JsonNumber.h"
#include "psdk/sdk/HttpSend.h"

namespace psdk {

namespace {
const char* const kVersionKey = "AuthTable_MTime";
const char* const kCreateSql =
    "create table if not exists T_Auth(C_FileId TEXT PRIMARY KEY, N_PathId INTEGER, N_AuthValue INTEGER)";
}  // namespace

// The object is created at the first call and not deleted, so a thread still running at process
// exit can go on using it.
CAuth* SCAuth::instance() {
    static CAuth* p = new CAuth();
    return p;
}

CAuth::CAuth() : m_nVersion(0) {}

CAuth::~CAuth() = default;

void CAuth::Init(const std::string& strFolder) {
    std::string strDbPath = strFolder;
    CHECK(boost::filesystem::exists(strDbPath));
    // A refresh running on another thread must not see its database closed under it.
    std::lock_guard<std::mutex> lkSync(m_mutexSync);
    if (m_dbSql != nullptr) {
        // Another user's database: close it and forget its grants.
        CloseConnection();
        std::lock_guard<std::mutex> lk(m_mutex);
        m_mapAuth.clear();
    }
    m_nVersion = 0;
    Open(boost::filesystem::path(strDbPath) / "auth.db");
    m_nVersion = GetExtraInfoInt(kVersionKey);
    // LoadAll locks m_mutex itself, and std::mutex is not recursive, so Init must have released it
    // by now.
    LoadAll();
}

void CAuth::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    if (!ExecLogged(kCreateSql, "sqlite3_exec")) LOG(ERROR) << kCreateSql;
}

void CAuth::LoadAll() {
    CHECK_NOTNULL(m_dbSql);
    std::lock_guard<std::mutex> lk(m_mutex);
    // Columns are read by position below, so their order in kCreateSql matters: id, path id,
    // value.
    pbase::CDbStatement stmt = Statement("select * from T_Auth");
    while (stmt.NextRow()) {
        AuthInfo info;
        info.strFileId = stmt.ColumnText(0);
        info.nPathId = stmt.ColumnInt64(1);
        info.authValue = stmt.ColumnInt64(2);
        m_mapAuth[info.strFileId] = info;
    }
}

void CAuth::InsertAll(const std::map<std::string, AuthInfo>& mapAuth) {
    CHECK_NOTNULL(m_dbSql);
    pbase::CDbStatement stmt = Statement("insert or replace into T_Auth values(?1, ?2, ?3)");
    if (!stmt) return;
    for (const auto& kv : mapAuth) {
        const AuthInfo& authInfo = kv.second;
        stmt.BindText(1, authInfo.strFileId);
        stmt.BindInt64(2, authInfo.nPathId);
        stmt.BindInt64(3, authInfo.authValue);
        stmt.Run();
        // The one prepared statement serves all rows; it is reset before the next row's values are
        // bound.
        stmt.Reset();
    }
}

Result CAuth::SyncUserPermission(int32_t nVersion) {
    std::lock_guard<std::mutex> lkSync(m_mutexSync);
    // The version is compared for equality, not order: a lower number from the server triggers a
    // refresh too.
    if (nVersion == m_nVersion) return Result(CODE_OK);

    CHttpPkg req(CHttpPkg::GET, "/UserPermission");
    HttpResult res = SCHttpSend::instance()->Send(req, "", nullptr);
    if (!res.IsHttpOK()) {
        LOG(ERROR) << "GET /UserPermission result error code " << res.m_strCode << ", error msg " << res.m_strMessage;
        return res.ToResult();
    }

    // Read the whole set first: a reply that cannot be read leaves the cache as it is.
    std::map<std::string, AuthInfo> mapNew;
    nlohmann::json data = res.GetDataJson();
    // An empty or HTML reply with status 200 yields null data and is rejected here; an empty array
    // is valid and removes all grants.
    bool bValid = res.m_strCode != CODE_InvalidJson && data.is_array();
    if (bValid) {
        for (const auto& e : data) {
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !e.contains("pathId") ||
                !e.contains("value")) {
                bValid = false;
                break;
            }
            AuthInfo info;
            info.strFileId = e["id"].get<std::string>();
            try {
                info.nPathId = pbase::JsonNumberAt<int32_t>(e, "pathId");
                info.authValue = pbase::JsonNumberAt<int64_t>(e, "value");
            } catch (const nlohmann::json::exception&) {
                bValid = false;
                break;
            }
            // If an id occurs twice in the reply, the later entry wins.
            mapNew[info.strFileId] = info;
        }
    }
    if (!bValid) {
        LOG(ERROR) << "GET /UserPermission result json parse error, the permission cache is kept";
        return Result(CODE_InvalidJson);
    }

    bool bSame;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        // Equal sizes plus every new id found with the same value mean equal sets. Cached {a:1,
        // b:2} against new {a:1, c:2} passes the size test but fails at c.
        bSame = mapNew.size() == m_mapAuth.size();
        for (auto it = mapNew.begin(); bSame && it != mapNew.end(); ++it) {
            auto old = m_mapAuth.find(it->first);
            bSame = old != m_mapAuth.end() && old->second.authValue == it->second.authValue;
        }
    }
    if (!bSame) {
        ExecLogged("delete from T_Auth", "sqlite3_exec(m_dbSql, \"delete from T_Auth\", 0, 0, 0)");
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_mapAuth = mapNew;
        }
        InsertAll(mapNew);
    }
    // The version moves last: a run cut short before this keeps the old number, so the next
    // announcement fetches the grants again.
    m_nVersion = nVersion;
    SetExtraInfoUInt(kVersionKey, static_cast<uint32_t>(nVersion));
    return Result(CODE_OK);
}

// Ids holding 1 and 4 give 5; an id without a grant adds nothing.
int64_t CAuth::GetAuthValue(const std::vector<std::string>& vecFileIds) {
    std::lock_guard<std::mutex> lk(m_mutex);
    int64_t v = 0;
    for (const auto& id : vecFileIds) {
        auto it = m_mapAuth.find(id);
        if (it != m_mapAuth.end()) v |= it->second.authValue;
    }
    return v;
}

std::map<std::string, AuthInfo> CAuth::GetAll() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_mapAuth;
}

}  // namespace psdk
