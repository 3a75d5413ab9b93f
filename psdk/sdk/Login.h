// Login to the server's API: the login record (token, user, product, where the API and the
// object service are) and the object store's access record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// The object store's access record (when the server does not serve blocks itself).
struct OssInfo {
    std::string strBucket;
    std::string strRegion;
    std::string strAccessKey;
    std::string strSecretKey;
    std::string strSessionToken;
    int32_t nExpiration = 0;  // 0: no expiry
    std::string strType;

    OssInfo& operator=(const OssInfo&) = default;
    // Bucket, access key and secret key all given.
    bool IsValid() const { return !strBucket.empty() && !strAccessKey.empty() && !strSecretKey.empty(); }
};

class LoginRecord;

class LoginInfo {
public:
    LoginInfo() = default;
    LoginInfo(const LoginInfo&) = default;
    LoginInfo& operator=(const LoginInfo&) = default;

    // Logs the account in at the server URL (what the user typed). On "OK" the info and the record
    // hold the new login; on any failure the record is left as it was.
    static Result Login(LoginRecord& record, const std::string& strServerUrl, const std::string& strAccount,
                        const std::string& strPassword, const std::string& strClientId, LoginInfo& info);
    // Fills the info from the "data" object of a login reply; raises the JSON library's error for
    // a missing member or one of another type.
    void ParseJson(const nlohmann::json& data);
    bool IsValid() const;

    std::string strToken;
    std::string strUserId;
    std::string strDept;
    std::string strAccount;
    std::string strName;
    std::string strProductName;
    std::string strWebUrl;
    std::string strApiUrl;
    std::string strOssUrl;
    bool bStandalone = true;
    OssInfo ossInfo;
};

// A login together with what was given to it (the password in plain text, in memory only).
class LoginRecord : public LoginInfo {
public:
    LoginRecord() = default;
    LoginRecord(const LoginRecord&) = default;
    LoginRecord& operator=(const LoginRecord&) = default;
    // Copies the login fields; the three texts below stay.
    LoginRecord& operator=(const LoginInfo& info) {
        LoginInfo::operator=(info);
        return *this;
    }

    std::string strServerUrl;
    std::string strLoginAccount;
    std::string strLoginPassword;
};

// Where the addresses a login reply announces for the API and the object service may point,
// when the server does not serve everything itself: http or https without user, query or fragment,
// on the login server's own host or on one of the hosts set here (the configuration's list), and
// never this process's local API (its port, set here; 0: none) on a loopback address. Every call
// to them carries the user's token.
void SetAnnouncedHosts(const std::vector<std::string>& vecHosts);
void SetLocalApiPort(int nPort);
// Whether strUrl, announced by the login server at strServerUrl, may be used; strWhy says why not.
bool IsAcceptedAnnouncedUrl(const std::string& strServerUrl, const std::string& strUrl, std::string& strWhy);

// The path part of a URL (after host and port, without the query); empty when the URL does not
// parse, has no host or no path.
std::string GetUrlPathPart(const std::string& strUrl);

}  // namespace psdk
