// The organisation's users (id, account, display name, role) in user.db; the file extensions
// ask it for the user behind an id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/DB/DbBase.h"

struct UserInfo {
    std::string strId;
    std::string strAccount;
    std::string strName;
    int32_t userRole = 0;

    // {"Id", "Account", "Name", "Role"}
    nlohmann::json ToJson() const;
    // Throws the JSON library's type error for a missing or mistyped key.
    void FromJson(const nlohmann::json& j);
};

class CUser : public pbase::CDbBase {
public:
    CUser() = default;
    ~CUser() override = default;

    // Opens <folder>/user.db; the folder must exist.
    void Init(const std::string& strFolder);
    void CreateTables() override;
    // False when the user is not there, the query failed or the store is not open.
    bool Get(const std::string& strId, UserInfo& userInfo);
    // Each user is written by itself; a failed one is logged and the next one written.
    void Save(const std::vector<UserInfo>& vecUsers);
    // The organisation version the server reports; nothing to do with it.
    void Update(int32_t nOrgVersion);
    // The user table's version as read at opening (0 when absent).
    int32_t GetVersion() const { return m_nUserTableVersion; }

private:
    int32_t m_nUserTableVersion = 0;
};

class SCUser {
public:
    // Created on first use, never freed.
    static CUser* instance();
};
