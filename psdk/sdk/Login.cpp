/*
 * Logs an account in to the server and decides which addresses from the reply later calls may use.
 * Login sends account and password in headers, has ParseJson read the reply into a copy, checks
 * the token and, unless the server is standalone, both service addresses, and then fills the
 * caller's info and record. IsAcceptedAnnouncedUrl holds the address rules; it reads a host list
 * and a port that SetAnnouncedHosts and SetLocalApiPort keep process-wide behind one mutex, so
 * these must be set before the login they are to govern. A non-standalone login also hands the
 * object store's address and keys to SCS3Client.
 */
#include "psdk/sdk/Login.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include <Poco/URI.h>
#include <glog/logging.h>

#include "base/Common/Common.h"
#include "base/Common/HttpDownload.h"
#include "base/Common/JsonNumber.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"

namespace psdk {

std::string GetUrlPathPart(const std::string& strUrl) {
    struct http_parser_url u;
    http_parser_url_init(&u);
    if (strUrl.empty() || http_parser_parse_url(strUrl.c_str(), strUrl.size(), 0, &u) != 0) return "";
    if (!(u.field_set & (1 << UF_HOST))) return "";
    if (!(u.field_set & (1 << UF_PATH))) return "";
    // The offset counts from the start of the URL text: a host followed by /oss/v1?x=1 gives
    // /oss/v1.
    return strUrl.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
}

namespace {
// Makes a text fit for a header value: blanks, control characters and bytes outside ASCII become
// %XX, so a newline turns into %0A. The empty second argument reserves nothing more, so a '/'
// stays.
std::string UriEncode(const std::string& s) {
    std::string out;
    Poco::URI::encode(s, "", out);
    return out;
}

struct AnnouncedRules {
    std::mutex mutex;
    std::vector<std::string> vecHosts;
    int nLocalApiPort = 0;
};

// Allocated once and never freed, so the rules stay usable for threads still running while static
// objects are destroyed at exit.
AnnouncedRules& Rules() {
    static AnnouncedRules* s_pRules = new AnnouncedRules();
    return *s_pRules;
}

// A name or address that reaches this machine: "localhost" and its subdomains, 127.0.0.0/8, the
// unspecified address, ::1 and the IPv4-mapped forms of those (whatever the notation).
bool IsLoopbackHost(const std::string& strHost) {
    const std::string strName = pbase::ToLower(strHost);
    // The length test asks for at least one character in front of the ten of ".localhost".
    if (strName == "localhost" || (strName.size() > 10 && strName.compare(strName.size() - 10, 10, ".localhost") == 0))
        return true;
    if (strName.size() > 2 && strName.front() == '[' && strName.back() == ']') {
        struct in6_addr a6 {};
        // inet_pton takes the address without the brackets a URL puts around it; a bracketed text
        // it cannot read is no loopback address.
        if (::inet_pton(AF_INET6, strName.substr(1, strName.size() - 2).c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
        // The last four bytes of a mapped address are the IPv4 address, so they get the same two
        // tests as below.
        return a6.s6_addr[12] == 127 || (a6.s6_addr[12] == 0 && a6.s6_addr[13] == 0 && a6.s6_addr[14] == 0 &&
                                         a6.s6_addr[15] == 0);
    }
    struct in_addr a4 {};
    // inet_aton also reads short and numeric forms: 127.1, 0x7f000001 and 2130706433 all give
    // 0x7F000001, whose top byte is 127. A name that is no number ends here, without a lookup.
    if (::inet_aton(strName.c_str(), &a4) == 0) return false;
    const uint32_t nAddr = ntohl(a4.s_addr);
    return (nAddr >> 24) == 127 || nAddr == 0;
}

}  // namespace

// Replaces the whole list. The hosts are stored in lower case because IsAcceptedAnnouncedUrl
// searches it by exact comparison.
void SetAnnouncedHosts(const std::vector<std::string>& vecHosts) {
    std::lock_guard<std::mutex> lk(Rules().mutex);
    Rules().vecHosts.clear();
    for (const std::string& strHost : vecHosts) Rules().vecHosts.push_back(pbase::ToLower(strHost));
}

void SetLocalApiPort(int nPort) {
    std::lock_guard<std::mutex> lk(Rules().mutex);
    Rules().nLocalApiPort = nPort;
}

bool IsAcceptedAnnouncedUrl(const std::string& strServerUrl, const std::string& strUrl, std::string& strWhy) {
    pbase::UrlParts url, server;
    // Works on the raw text, each byte taken as unsigned: as a signed char a UTF-8 byte above 0x7F
    // would be negative and count as a control character.
    const bool bPlain = std::none_of(strUrl.begin(), strUrl.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#';
    });
    if (!bPlain || !pbase::ReadUrlParts(strUrl, url) || (url.strScheme != "http" && url.strScheme != "https") ||
        url.bUser || url.bQuery || url.bFragment) {
        strWhy = strUrl + " is no plain http or https address";
        return false;
    }
    // Copied out so that the mutex is not held while the addresses are parsed and compared.
    std::vector<std::string> vecHosts;
    int nLocalApiPort = 0;
    {
        std::lock_guard<std::mutex> lk(Rules().mutex);
        vecHosts = Rules().vecHosts;
        nLocalApiPort = Rules().nLocalApiPort;
    }
    const bool bListed = std::find(vecHosts.begin(), vecHosts.end(), url.strHost) != vecHosts.end();
    // A listed host passes without the server's address being parsed. Only hosts are compared, so
    // a server on port 8080 may announce a service on port 9000.
    if (!bListed && (!pbase::ReadUrlParts(strServerUrl, server) || server.strHost != url.strHost)) {
        strWhy = strUrl + " is not on the login server's host";
        return false;
    }
    // Holds for listed hosts too: being on the list does not open this process's own port.
    if (nLocalApiPort > 0 && url.strPort == std::to_string(nLocalApiPort) && IsLoopbackHost(url.strHost)) {
        strWhy = strUrl + " is this service's own API";
        return false;
    }
    return true;
}

// Fills the fields in order and throws at the first one that does not fit, which leaves the
// earlier ones already changed; Login therefore calls it on a copy.
void LoginInfo::ParseJson(const nlohmann::json& data) {
    strToken = data.at("token").get<std::string>();
    const auto& user = data.at("userInfo");
    strUserId = std::to_string(pbase::JsonNumberAt<int32_t>(user, "id"));
    strDept = std::to_string(pbase::JsonNumberAt<int32_t>(user, "dept"));
    strAccount = user.at("account").get<std::string>();
    strName = user.at("name").get<std::string>();
    strProductName = data.at("productName").get<std::string>();
    const auto& service = data.at("service");
    strWebUrl = service.at("web").at("url").get<std::string>();
    strApiUrl = service.at("api").at("url").get<std::string>();
    strOssUrl = service.at("oss").at("url").get<std::string>();
    bStandalone = service.at("standalone").get<bool>();
    // In standalone mode, or without a valid object service address, the credentials are not read
    // and ossInfo keeps what it held before.
    if (!bStandalone && pbase::IsValidUrl(strOssUrl)) {
        const auto& oss = service.at("oss");
        ossInfo.strType = oss.at("type").get<std::string>();
        ossInfo.strBucket = oss.at("bucket").get<std::string>();
        const auto& cred = oss.at("credential");
        ossInfo.strAccessKey = cred.at("accessKey").get<std::string>();
        ossInfo.strSecretKey = cred.at("secretKey").get<std::string>();
        // A missing expiration becomes 0, for which CS3Client::Init starts no refresh thread.
        ossInfo.nExpiration = cred.contains("expiration") ? pbase::JsonNumberAt<int32_t>(cred, "expiration") : 0;
        ossInfo.strSessionToken = cred.contains("sessionToken") ? cred.at("sessionToken").get<std::string>() : "";
        ossInfo.strRegion = oss.contains("region") ? oss.at("region").get<std::string>() : "";
    }
}

// A standalone server needs no store credentials, so ossInfo counts only in the other mode.
bool LoginInfo::IsValid() const {
    return !strToken.empty() && !strUserId.empty() && !strDept.empty() && !strAccount.empty() &&
           (bStandalone || ossInfo.IsValid());
}

Result LoginInfo::Login(LoginRecord& record, const std::string& strServerUrl, const std::string& strAccount,
                        const std::string& strPassword, const std::string& strClientId, LoginInfo& info) {
    if (strServerUrl.empty()) return Result(CODE_InvalidArgument, "Login server url can't is empty!");
    if (strAccount.empty()) return Result(CODE_InvalidArgument, "Login account can't is empty!");
    if (strPassword.empty()) return Result(CODE_InvalidArgument, "Login password can't is empty!");

    CHttpPkg req(CHttpPkg::GET, "/user/clientLogin");
    req.nTimeOut = 3;
    req.SetHeader("X-PFS-Account", UriEncode(strAccount));
    req.SetHeader("X-PFS-Password", UriEncode(strPassword));
    req.SetHeader("X-PFS-ClientId", strClientId);
    req.m_bCookie = true;
    LOG(INFO) << "Login device id is " << strClientId;

    HttpResult res = SCHttpSend::instance()->Send(req, strServerUrl + "/user/clientLogin", nullptr);
    // A failed HTTP status can come with the code "OK"; it is turned into CODE_Unknown so that the
    // caller does not take the failure for a login.
    if (!res.IsHttpOK() || res.m_strCode != CODE_OK) {
        return Result(res.m_strCode == CODE_OK ? CODE_Unknown : res.m_strCode, res.m_strMessage, res.DataText());
    }

    // Read into a copy: a reply that cannot be read leaves the caller's info and the record alone.
    LoginInfo parsed = info;
    try {
        nlohmann::json data = res.GetDataJson();
        parsed.ParseJson(data);
    } catch (const nlohmann::json::exception& e) {
        LOG(ERROR) << "GET /user/clientLogin result json parse error: " << e.what();
        return Result(CODE_InvalidJson, CODE_InvalidJson);
    }
    // The token goes into the header of every request.
    if (!IsAcceptableToken(parsed.strToken)) {
        LOG(ERROR) << "GET /user/clientLogin result token of " << parsed.strToken.size() << " bytes refused";
        return Result(CODE_InvalidJson, "the server's token is no token a request can carry");
    }
    // The addresses as announced, unless the server serves everything itself: each call to them
    // carries the user's token. A refused one leaves the caller's info alone (no token kept).
    if (!parsed.bStandalone) {
        // An empty address is passed over here and refused further down with a message of its own.
        for (const std::string* pUrl : {&parsed.strApiUrl, &parsed.strOssUrl}) {
            std::string strWhy;
            if (!pUrl->empty() && !IsAcceptedAnnouncedUrl(strServerUrl, *pUrl, strWhy)) {
                LOG(ERROR) << "GET /user/clientLogin result refused: " << strWhy;
                return Result(CODE_InvalidArgument, strWhy);
            }
        }
    }
    // From here on the caller's info holds the new login, even if one of the two checks below
    // fails; the record is written only at the end.
    info = parsed;
    info.strWebUrl = strServerUrl;
    if (info.strApiUrl.empty()) return Result(CODE_InvalidArgument, "api service url is empty!");
    if (info.strOssUrl.empty()) return Result(CODE_InvalidArgument, "oss service url is empty!");

    if (info.bStandalone) {
        // The server serves everything itself: keep only the paths of the announced addresses.
        info.strOssUrl = strServerUrl + GetUrlPathPart(info.strOssUrl);
        info.strApiUrl = strServerUrl + GetUrlPathPart(info.strApiUrl);
    } else {
        SCS3Client::instance()->Init(info.strOssUrl, info.ossInfo);
    }

    // This assignment copies only the login fields, so the three texts given by the caller are set
    // separately.
    record = info;
    record.strServerUrl = strServerUrl;
    record.strLoginAccount = strAccount;
    record.strLoginPassword = strPassword;
    return Result(res.m_strCode, res.m_strMessage, res.DataText());
}

}  // namespace psdk
