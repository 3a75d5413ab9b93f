/*
 * Takes each local API request from its first checks to its JSON reply. Screen answers refusals,
 * preflights and unknown paths itself; for the rest it hands back a route handler, which Answer
 * runs and whose result WriteReply sends, so a caller can run the two halves on different threads.
 * The store cache, the allowed origins and the replaceable clock are shared between threads, each
 * under its own mutex. SetServicePort has to run before a page of the service's own address can
 * pass, because the set of local origins is empty until then.
 */
#include "service/msghander.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/LangCfg.h"
#include "base/Common/LogLimit.h"
#include "psdk/sdk/LogRedact.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/SdkContext.h"
#include "service/EditFinishedMonitor.h"
#include "service/TransferEngines.h"
#include "service/winmain.h"

namespace {

const char* const kContentType = "application/json; charset=UTF-8";
const char* const kServerName = "velto service";
// Seconds a store's information is served from the cache.
const uint32_t kStoreInfoSeconds = 15;
// The methods the API answers; any other is refused before the route.
// DELETE and PATCH name no action of this API.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS"};
// The methods of kMethods in header form, sent with a 405 and in a preflight's reply. Change both
// together, or browsers are told something other than what Screen does.
const char* const kAllowedMethods = "GET, HEAD, POST, PUT, OPTIONS";

}  // namespace

CMsgHander::CMsgHander() = default;

void CMsgHander::Init() {
    // The callbacks installed here capture this as a bare pointer, so the handler must outlive
    // their use by the monitor and both engines.
    SCEditFinishedMonitor::instance()->Start(
        [this](const std::string& strStoreId, const std::string& strParentId, const std::string& strFileId,
               const std::string& strLocalPath) { OnEditFinished(strStoreId, strParentId, strFileId, strLocalPath); });
    psdk::SCFileDownload2::instance()->SetNotify(
        [this](const std::string& strTaskId, const TransInfo& info, const psdk::Result& result) {
            OnDownloadProgress(strTaskId, info, result);
        });
    psdk::SCFileUpload2::instance()->SetNotify(
        [this](const std::string& strTaskId, const TransInfo& info, const psdk::Result& result) {
            OnUploadProgress(strTaskId, info, result);
        });
}

// The table is built once, at the first call. Paths are compared exactly, so the spelling and case
// of an entry are part of the API, and the first match wins.
const std::vector<std::pair<std::string, CMsgHander::Handler>>& CMsgHander::Routes() {
    static const std::vector<std::pair<std::string, Handler>> s_routes = {
        {"/download", &CMsgHander::OnDownload},
        {"/cancelDownload", &CMsgHander::OnCancelDownload},
        {"/pauseDownload", &CMsgHander::OnPauseDownload},
        {"/continueDownload", &CMsgHander::OnContinueDownload},
        {"/upload", &CMsgHander::OnUpload},
        {"/cancelUpload", &CMsgHander::OnCancelUpload},
        {"/pauseUpload", &CMsgHander::OnPauseUpload},
        {"/continueUpload", &CMsgHander::OnContinueUpload},
        {"/login", &CMsgHander::OnLogin},
        {"/exit", &CMsgHander::OnExit},
        {"/who", &CMsgHander::OnWho},
        {"/autorun", &CMsgHander::OnAutorun},
        {"/availableDrive", &CMsgHander::OnAvailableDrive},
        {"/isFileCached", &CMsgHander::OnIsFileCached},
        {"/getCachePath", &CMsgHander::OnGetCachePath},
        {"/getVirualDiskPath", &CMsgHander::OnGetVirualDiskPath},
        {"/isExistLocalPath", &CMsgHander::OnIsExistLocalPath},
        {"/ExistedLocalPaths", &CMsgHander::OnExistedLocalPaths},
        {"/isExistedLocalMsgFile", &CMsgHander::OnIsExistedLocalMsgFile},
    };
    return s_routes;
}

std::string CMsgHander::DescribeRequest(CHttpExchange& con) {
    std::string strText = con.GetUri() + "\n";
    for (const auto& h : con.GetHeaders()) {
        // The header's name stays in the log even when its value is masked, so one can still see
        // that it was sent.
        strText += h.first + " : " + (psdk::IsSecretHeader(h.first) ? psdk::REDACTED : h.second) + "\n";
    }
    const std::string strBody = con.GetBody();
    if (!strBody.empty()) strText += psdk::RedactJsonText(strBody);
    return strText;
}

namespace {

// A refusal before any route: no CORS header, so a page learns nothing from it.
void Refuse(CHttpExchange& con, const psdk::HttpResult& refused) {
    con.ReplaceHeader("Server", kServerName);
    con.AppendHeader("Content-Type", kContentType);
    con.SetBody(refused.ToJsonString());
    con.SetStatus(refused.m_nHttpStatus);
}

bool IsKnownMethod(const std::string& strMethod) {
    for (const char* szMethod : kMethods) {
        // The comparison is case-sensitive, as HTTP methods are: "get" is refused.
        if (strMethod == szMethod) return true;
    }
    return false;
}

}  // namespace

void CMsgHander::Dispatch(CHttpExchange& con) {
    Handler handler = nullptr;
    // The handler is set only when Screen returns false, so the null it starts with is never
    // called.
    if (!Screen(con, &handler)) Answer(con, handler);
}

bool CMsgHander::Screen(CHttpExchange& con, Handler* pHandler) {
    const std::string strMethod = con.GetMethod();
    if (!IsKnownMethod(strMethod)) {
        pbase::LogLimited(google::GLOG_WARNING, "request refused for its method",
                          "Local API request refused for its method " + strMethod + ": " + con.GetTarget());
        con.AppendHeader("Allow", kAllowedMethods);
        Refuse(con, psdk::HttpResult(405, psdk::CODE_InvalidArgument, "The method " + strMethod + " is not allowed",
                                     nullptr));
        return true;
    }
    // Two Content-Length headers reach us joined by a comma: the request's length is not known.
    const std::string strLength = con.GetHeader("Content-Length");
    // An absent or empty length passes, having no character to object to. "12, 12" fails on its
    // comma and "-1" on its sign.
    if (strLength.find_first_not_of("0123456789") != std::string::npos) {
        pbase::LogLimited(google::GLOG_WARNING, "request refused for its length",
                          "Local API request refused for its Content-Length " + strLength + ": " + con.GetTarget());
        Refuse(con, psdk::HttpResult(400, psdk::CODE_InvalidArgument, "A request carries one decimal Content-Length",
                                     nullptr));
        return true;
    }
    const std::string strOrigin = con.GetHeader("Origin");
    // A page whose browser sent no Origin still names how it relates to us; only the origins on
    // the list may drive the API from a page.
    const std::string strFetchSite = con.GetHeader("Sec-Fetch-Site");
    // Without an Origin, "cross-site" and "same-site" are refused, since the page can't be matched
    // against the list. "none", which browsers send for an address the user typed, and
    // "same-origin" go on, as does a program that sends neither header.
    const bool bForeignWithoutOrigin =
        strOrigin.empty() && !strFetchSite.empty() && strFetchSite != "none" && strFetchSite != "same-origin";
    // Each of the three tests refuses by itself: a listed origin doesn't make up for a foreign
    // Host, nor a local Host for an unlisted origin.
    if (bForeignWithoutOrigin || !IsOriginAllowed(strOrigin) || !IsLocalHost(con.GetHeader("Host"))) {
        // A page in the owner's browser can send these at will: counted, not each written.
        pbase::LogLimited(google::GLOG_WARNING, "request refused for its origin",
                          "Local API request refused for origin '" + strOrigin + "' (" + strFetchSite +
                              "): " + con.GetTarget());
        Refuse(con, psdk::HttpResult(403, "PermissionDenied", "The origin of this request may not use the local API",
                                     nullptr));
        return true;
    }

    LOG(INFO) << DescribeRequest(con);
    // Must follow the origin check, so that a page off the list gets no CORS grant, and precede
    // the route search, because a preflight carries the path of the real request and would
    // otherwise run its handler.
    if (HandlePreflight(con)) return true;

    const std::string strTarget = con.GetTarget();
    for (const auto& route : Routes()) {
        if (route.first == strTarget) {
            *pHandler = route.second;
            return false;
        }
    }
    // An unset result carries CODE_None, which WriteReply turns into the "APINotExist" reply.
    WriteReply(con, psdk::HttpResult());
    return true;
}

// The handler runs to its end before WriteReply starts, so when it throws, no part of the reply
// frame has been put on the exchange yet.
void CMsgHander::Answer(CHttpExchange& con, Handler handler) { WriteReply(con, (this->*handler)(con)); }

void CMsgHander::WriteReply(CHttpExchange& con, psdk::HttpResult result) {
    if (result.m_strCode == psdk::CODE_None) {
        // The HTTP status is 200 even here; a client has to read the code in the body to tell an
        // unknown path from a success.
        result = psdk::HttpResult(200, "APINotExist", con.GetTarget() + " api not exist!", nullptr);
    }
    // Which page may call is decided in Screen, not by this star: a request from an unlisted
    // origin is answered by Refuse, which doesn't send the header.
    con.AppendHeader("Access-Control-Allow-Origin", "*");
    con.ReplaceHeader("Server", kServerName);
    con.AppendHeader("Content-Type", kContentType);
    const std::string strBody = result.ToJsonString();
    con.SetBody(strBody);
    con.SetStatus(result.m_nHttpStatus);
    // The log level follows the code in the body, not the HTTP status, so an error sent with
    // status 200 is still logged as an error.
    if (result.m_strCode == psdk::CODE_OK) {
        LOG(INFO) << psdk::RedactJsonText(strBody);
    } else {
        LOG(ERROR) << psdk::RedactJsonText(strBody);
    }
}

bool CMsgHander::IsLocalRoute(Handler handler) {
    // A new route that isn't added here counts as one that calls the server. Listing a handler
    // that does call it would let a slow server hold up the event loop.
    return handler == &CMsgHander::OnWho || handler == &CMsgHander::OnExit || handler == &CMsgHander::OnAutorun ||
           handler == &CMsgHander::OnAvailableDrive || handler == &CMsgHander::OnIsExistedLocalMsgFile;
}

bool CMsgHander::IsControlRoute(Handler handler) {
    // The continue routes are left out: like the starts of a transfer, they count as ordinary
    // server routes.
    return handler == &CMsgHander::OnPauseDownload || handler == &CMsgHander::OnCancelDownload ||
           handler == &CMsgHander::OnPauseUpload || handler == &CMsgHander::OnCancelUpload;
}

bool CMsgHander::HandlePreflight(CHttpExchange& con) {
    // A browser's preflight is an OPTIONS request; one that names request headers counts too.
    if (con.GetMethod() != "OPTIONS" && con.GetHeader("Access-Control-Request-Headers").empty()) return false;
    // What the API answers, no more: a DELETE is refused before any route.
    con.AppendHeader("Access-Control-Allow-Methods", kAllowedMethods);
    con.AppendHeader("Access-Control-Allow-Headers", "*");
    con.AppendHeader("Access-Control-Allow-Origin", "*");
    con.SetBody("");
    con.SetStatus(200);
    return true;
}

psdk::Result CMsgHander::GetStoreInfo(const std::string& strStoreId, psdk::StoreInfo& info) {
    // The mutex is held for the lookup and the store but not during the server call, so a slow
    // store doesn't block readers of others. Two threads that miss together both fetch, and the
    // later one overwrites the entry.
    const int32_t nNow = Now();
    {
        std::lock_guard<std::mutex> lock(m_mutexStoreInfo);
        auto it = m_mapStoreInfo.find(strStoreId);
        // An entry of second 100 is served up to 115 and fetched anew at 116. If the clock was set
        // back, the difference is negative and the cast makes it huge (-1 becomes 4294967295), so
        // the entry counts as expired.
        if (it != m_mapStoreInfo.end() && static_cast<uint32_t>(nNow - it->second.first) <= kStoreInfoSeconds) {
            info = it->second.second;
            return psdk::Result(psdk::CODE_OK);
        }
    }
    psdk::StoreInfo fetched;
    psdk::Result res = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetStore(fetched);
    // A failure isn't cached and leaves info as the caller passed it; the next call asks the
    // server again.
    if (!res.IsOK()) return res;
    {
        std::lock_guard<std::mutex> lock(m_mutexStoreInfo);
        // The time was read before the fetch, so an answer that took 4 seconds is served for about
        // 11 more.
        m_mapStoreInfo[strStoreId] = {nNow, fetched};
    }
    info = fetched;
    return psdk::Result(psdk::CODE_OK);
}

std::wstring CMsgHander::FormatPastTime(uint32_t t) {
    const int32_t nNow = Now();
    const std::pair<int32_t, int32_t> unit = pbase::SCTimeEx::GetElapsedUnit(t, static_cast<uint32_t>(nNow));
    static const char* const s_keys[] = {"PastTime_Just", "PastTime_Minute", "PastTime_Hour", "PastTime_Day",
                                         "PastTime_Week", "PastTime_Month",  "PastTime_Year"};
    CLangCfg* pLang = SCLangCfg::instance();
    // unit.first is an index into s_keys, so the bound 6 must grow with the array. Anything
    // outside 1 to 6 reads as "just now".
    if (unit.first <= 0 || unit.first > 6) return pLang->GetTextW(s_keys[0]);
    // One day has a text of its own; {3, 2} goes on to the line below and gives "2" followed by
    // the day text.
    if (unit.first == 3 && unit.second == 1) return pLang->GetTextW("PastTime_yesterday");
    return std::to_wstring(unit.second) + pLang->GetTextW(s_keys[unit.first]);
}

// ---- origins ----

std::string CMsgHander::OriginOf(const std::string& strUrl) {
    const size_t nScheme = strUrl.find("://");
    if (nScheme == std::string::npos || nScheme == 0) return "";
    std::string strScheme = pbase::ToLower(strUrl.substr(0, nScheme));
    for (char c : strScheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    std::string strHost = strUrl.substr(nScheme + 3);
    // The cut at the path comes before the search for '@', because an '@' further along in a path
    // or query doesn't end the user part.
    strHost = strHost.substr(0, strHost.find_first_of("/?#"));
    const size_t nAt = strHost.rfind('@');
    if (nAt != std::string::npos) strHost = strHost.substr(nAt + 1);
    if (strHost.empty()) return "";
    strHost = pbase::ToLower(strHost);
    const size_t nColon = strHost.rfind(':');
    // A ']' after the last colon means that the colon belongs to an IPv6 address: "[::1]" has no
    // port, "[::1]:80" has one.
    if (nColon != std::string::npos && strHost.find(']', nColon) == std::string::npos) {
        const std::string strPort = strHost.substr(nColon + 1);
        // A port is dropped only when it is its own scheme's default: https with port 80 keeps it.
        // A bare trailing colon goes too.
        if ((strScheme == "http" && strPort == "80") || (strScheme == "https" && strPort == "443") || strPort.empty()) {
            strHost = strHost.substr(0, nColon);
        }
    }
    return strScheme + "://" + strHost;
}

bool CMsgHander::IsLocalHost(const std::string& strHost) {
    if (strHost.empty()) return true;
    std::string strName = pbase::ToLower(strHost);
    const size_t nColon = strName.rfind(':');
    if (nColon != std::string::npos && strName.find(']', nColon) == std::string::npos) {
        // What follows the last colon is a port, or the name is not ours ("localhost:1@evil.test").
        const std::string strPort = strName.substr(nColon + 1);
        // Only the port's form is checked, one to five digits, not whether it is the port listened
        // on.
        if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        strName = strName.substr(0, nColon);
    }
    // The whole name has to match, so a longer name that merely begins with "localhost" is
    // refused.
    return strName == "127.0.0.1" || strName == "localhost" || strName == "[::1]";
}

bool CMsgHander::IsOriginAllowed(const std::string& strOrigin) {
    if (strOrigin.empty()) return true;
    const std::string strNormal = OriginOf(strOrigin);
    // Sandboxed pages send the Origin "null"; it has no "://", so it ends here, unlike a missing
    // Origin.
    if (strNormal.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutexOrigins);
    return m_setLocalOrigins.count(strNormal) > 0 || m_setSessionOrigins.count(strNormal) > 0;
}

void CMsgHander::SetServicePort(int nPort) {
    // No login may aim the service's calls, and the user's token, at this API.
    psdk::SetLocalApiPort(nPort);
    std::set<std::string> setOrigins = {OriginOf("http://127.0.0.1:" + std::to_string(nPort)),
                                        OriginOf("http://localhost:" + std::to_string(nPort))};
    if (const char* env = std::getenv("VELTO_UI_ORIGINS")) {
        std::vector<std::string> vecOrigins;
        pbase::SplitString(env, vecOrigins, ", ");
        for (const std::string& o : vecOrigins) {
            // An entry listed with a path counts as its origin alone, and one that yields no
            // origin is skipped without a message.
            std::string strOrigin = OriginOf(o);
            if (!strOrigin.empty()) setOrigins.insert(strOrigin);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutexOrigins);
    // The set is built outside the lock and replaced whole, so a call with another port drops the
    // old port's origins. The session's origins stay.
    m_setLocalOrigins = std::move(setOrigins);
}

// ---- hooks ----

void CMsgHander::SetClock(std::function<int32_t()> fnNow) {
    std::lock_guard<std::mutex> lock(m_mutexHooks);
    m_fnNow = std::move(fnNow);
}

void CMsgHander::SetExitAction(std::function<void()> fnExit) {
    std::lock_guard<std::mutex> lock(m_mutexHooks);
    m_fnExit = std::move(fnExit);
}

int32_t CMsgHander::Now() {
    std::function<int32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutexHooks);
        // The function is copied under the lock and called outside it, so a clock that itself
        // calls SetClock doesn't deadlock on the non-recursive mutex.
        fn = m_fnNow;
    }
    // With no clock set, the time is the system's UTC.
    return fn ? fn() : pbase::SCTimeEx::instance()->GetUTC();
}
