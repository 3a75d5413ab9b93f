// The user's permission grants (file or folder id -> 64-bit bit set), kept in memory and in
// auth.db, refreshed from the server only when the server announces a new permission version.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/DB/DbBase.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

inline constexpr const char* TABLE_Auth = "T_Auth";

struct AuthInfo {
    std::string strFileId;
    int64_t nPathId = 0;
    int64_t authValue = 0;
};

class CAuth : public pbase::CDbBase {
public:
    CAuth();
    ~CAuth() override;

    // Opens <folder>/auth.db (the folder must exist), reads the cached version and loads all grants.
    // A second call (a login as another user) first drops what the first one opened and loaded.
    void Init(const std::string& strFolder);
    // Brings the cache up to the version; "OK" when it is (or already was) there, otherwise the
    // failure's code, with cache, table and version unchanged ("InvalidJson" for a reply that
    // cannot be read).
    Result SyncUserPermission(int32_t nVersion);
    // Bitwise OR of the grants of the listed ids; 0 when none has one.
    int64_t GetAuthValue(const std::vector<std::string>& vecFileIds);
    // Every wanted bit set in the value.
    static bool HasPermission(int64_t value, int64_t wanted) { return (value & wanted) == wanted; }
    std::map<std::string, AuthInfo> GetAll();
    void LoadAll();
    void InsertAll(const std::map<std::string, AuthInfo>& mapAuth);
    int32_t GetVersion() const { return m_nVersion; }

    void CreateTables() override;

private:
    std::atomic<int32_t> m_nVersion;
    std::map<std::string, AuthInfo> m_mapAuth;
    std::mutex m_mutex;
    // Serialises SyncUserPermission runs (the heartbeat's and the transfer management's).
    std::mutex m_mutexSync;
};

class SCAuth {
public:
    static CAuth* instance();
};

}  // namespace psdk
