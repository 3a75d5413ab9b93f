/*
 * Stores, reads, checks and deletes objects in an S3 store over libcurl, and renews expiring
 * credentials on a background thread. Each object call takes the current connection from Current,
 * builds the address with ObjectUrl and hands both to Perform, which signs, sends and retries.
 * Init must come first: until then there is no connection and the calls fail. A published
 * connection is not changed but replaced whole by CreateClient, so a request under way keeps the
 * one it began with. m_mutex guards connection, config and credential record; m_mutexRefresh
 * guards the thread, its flags, its period and the clock.
 */
#include "psdk/sdk/S3Client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <curl/curl.h>
#include <glog/logging.h>
#include <boost/thread/thread.hpp>

#include <nlohmann/json.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Base64.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/CurlShare.h"
#include "base/Common/JsonNumber.h"
#include "base/Vendor/md5.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace {

// RFC 3986 percent-encoding of everything but the unreserved characters (and '/' when asked).
std::string UriEncode(const std::string& s, bool bKeepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Taken as unsigned so that bytes above 0x7F give valid indexes into the hex digits: the UTF-8
    // bytes C3 A9 become %C3%A9, a blank becomes %20.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (bKeepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A bare ampersand or less-than sign in a key would break the XML that DeleteObjects sends. UTF-8
// bytes pass through unchanged.
std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The text of the first <tag>...</tag> of an XML reply; empty when there is none.
std::string XmlElement(const std::string& xml, const std::string& tag) {
    size_t b = xml.find("<" + tag + ">");
    if (b == std::string::npos) return "";
    // Steps over the name and its two brackets, 6 characters for "Code". An opening tag with
    // attributes is not matched, and entities in the text stay escaped.
    b += tag.size() + 2;
    size_t e = xml.find("</" + tag + ">", b);
    return e == std::string::npos ? "" : xml.substr(b, e - b);
}

// scheme, "host[:port]" and path (without a trailing '/') of the endpoint.
struct Endpoint {
    std::string strScheme;
    std::string strHost;
    std::string strPath;
};

// A scheme written in the endpoint wins; cfg.bHttps decides only when there is none. The rest is
// cut at its first slash, so store:9000/s3/ gives the host store:9000 and the path /s3.
Endpoint SplitEndpoint(const S3ClientConfig& cfg) {
    Endpoint ep;
    std::string s = cfg.strEndpoint;
    size_t p = s.find("://");
    if (p == std::string::npos) {
        ep.strScheme = cfg.bHttps ? "https" : "http";
    } else {
        ep.strScheme = pbase::ToLower(s.substr(0, p));
        s = s.substr(p + 3);
    }
    size_t slash = s.find('/');
    ep.strHost = s.substr(0, slash);
    ep.strPath = slash == std::string::npos ? "" : s.substr(slash);
    while (!ep.strPath.empty() && ep.strPath.back() == '/') ep.strPath.pop_back();
    return ep;
}

// The URL of a key (or of the bucket itself when the key is empty), query appended as given.
std::string ObjectUrl(const S3Conn& conn, const std::string& strKey, const std::string& strQuery) {
    Endpoint ep = SplitEndpoint(*conn.cfg);
    std::string url;
    // For bucket b, host store and key x/y the first form ends in b.store/x/y, the second in
    // store/b/x/y.
    if (conn.bVirtualHost)
        url = ep.strScheme + "://" + conn.oss.strBucket + "." + ep.strHost + ep.strPath + "/";
    else
        url = ep.strScheme + "://" + ep.strHost + ep.strPath + "/" + UriEncode(conn.oss.strBucket, false) + "/";
    // Slashes in the key stay as path separators. An empty key leaves the address of the bucket
    // itself, which DeleteObjects relies on.
    url += UriEncode(strKey, true);
    if (!strQuery.empty()) url += "?" + strQuery;
    return url;
}

// What the libcurl callbacks share during one attempt. Perform makes a new one for each attempt,
// so an upload starts again at byte 0 and nothing of a failed reply is left in the body. The
// upload bytes are borrowed and must outlive the transfer.
struct Transfer {
    const char* pUp = nullptr;
    size_t nUpLen = 0;
    size_t nUpPos = 0;
    std::string strBody;
    std::string strContentRange;
    ProgressFunc* pProgress = nullptr;
    bool bUpload = false;
    // The body passed kMaxS3Body: the transfer was ended by OnWrite.
    bool bTooLarge = false;
    std::exception_ptr error;
};

// The largest reply body taken (objects are blocks, far smaller): an endless body from the
// service fails the request instead of filling the memory.
const size_t kMaxS3Body = 64 * 1024 * 1024;

size_t OnWrite(char* p, size_t s, size_t n, void* ud) {
    Transfer* t = static_cast<Transfer*>(ud);
    // Checked before the append, so the body never grows past the limit; exactly 64 MiB still
    // passes. Returning fewer bytes than were given makes libcurl end the transfer with a write
    // error.
    if (t->strBody.size() + s * n > kMaxS3Body) {
        t->bTooLarge = true;
        return 0;
    }
    try {
        t->strBody.append(p, s * n);
    } catch (const std::bad_alloc&) {
        // An exception must not pass through libcurl's C code. The write error this causes is
        // retried by Perform like a transport failure, as bTooLarge stays false.
        return 0;
    }
    return s * n;
}

size_t OnHeader(char* p, size_t s, size_t n, void* ud) {
    Transfer* t = static_cast<Transfer*>(ud);
    // libcurl passes one header line per call, with a length and no terminating zero.
    std::string line(p, s * n);
    // 14 is the length of "content-range:". Header names have no fixed case, hence the comparison
    // without it.
    if (line.size() > 14 && pbase::EqualsIgnoreCase(line.substr(0, 14), "content-range:"))
        t->strContentRange = pbase::TrimString(line.substr(14));
    return s * n;
}

size_t OnRead(char* p, size_t s, size_t n, void* ud) {
    Transfer* t = static_cast<Transfer*>(ud);
    // Never more than is left: with 10 bytes left and room for 16 it copies 10, and the next call
    // returns 0, which tells libcurl that the upload is complete.
    size_t k = std::min(s * n, t->nUpLen - t->nUpPos);
    if (k) memcpy(p, t->pUp + t->nUpPos, k);
    t->nUpPos += k;
    return k;
}

// Progress goes to the caller as it comes; what the caller throws (an interruption) must not
// cross libcurl's frames: it stops the transfer and is raised again afterwards.
int OnProgress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    // Exactly one of the two directions is reported, the other as zeros, and the upload total
    // comes from the known length.
    Transfer* t = static_cast<Transfer*>(ud);
    (void)ultotal;
    try {
        // Called also while nothing moves, so that the caller can give up a stalled transfer; a
        // non-zero answer stops it, as it does the sender's.
        if (t->bUpload)
            return (*t->pProgress)(nullptr, 0, 0, static_cast<double>(t->nUpLen), static_cast<double>(ulnow)) != 0;
        return (*t->pProgress)(nullptr, static_cast<double>(dltotal), static_cast<double>(dlnow), 0, 0) != 0;
    } catch (...) {
        t->error = std::current_exception();
        return 1;
    }
}

struct Reply {
    CURLcode rc = CURLE_OK;
    long nStatus = 0;
    std::string strBody;
    std::string strContentRange;
};

// One request, retried on transport failures and on 500, 502, 503 and 504.
Reply Perform(const S3Conn& conn, const std::string& strMethod, const std::string& strUrl,
              std::vector<std::string> vecHeaders, const char* pUp, size_t nUpLen, ProgressFunc* pProgress) {
    const S3ClientConfig& cfg = *conn.cfg;
    // Payloads go unsigned; libcurl signs what it is given but does not add this itself.
    vecHeaders.push_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    // Temporary credentials are accepted only together with their session token. It goes in as a
    // header before the request is signed, so that the signature covers it.
    if (!conn.oss.strSessionToken.empty()) vecHeaders.push_back("x-amz-security-token: " + conn.oss.strSessionToken);
    // libcurl's form for the signature: two provider names, then region and service.
    const std::string strSigv4 = "aws:amz:" + cfg.strRegion + ":s3";

    Reply reply;
    // The attempt is tested at the end of the loop, so at least one request goes out whatever
    // nMaxAttempts holds.
    for (int nAttempt = 1;; ++nAttempt) {
        CURL* c = curl_easy_init();
        CHECK(c != nullptr) << "'c' Must be non NULL";
        struct curl_slist* pHeaders = nullptr;
        for (const auto& h : vecHeaders) pHeaders = curl_slist_append(pHeaders, h.c_str());
        Transfer t;
        t.pUp = pUp;
        t.nUpLen = nUpLen;
        t.pProgress = pProgress;
        t.bUpload = strMethod == "PUT";
        // Without this libcurl may use signals for timeouts, which does not work in a process with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        if (CURLSH* pShare = pbase::ThreadConnectionShare()) curl_easy_setopt(c, CURLOPT_SHARE, pShare);
        curl_easy_setopt(c, CURLOPT_URL, strUrl.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, pHeaders);
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, strSigv4.c_str());
        curl_easy_setopt(c, CURLOPT_USERNAME, conn.oss.strAccessKey.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, conn.oss.strSecretKey.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, cfg.nConnectTimeoutSec);
        // Ends a transfer that stays below 1 byte per second for the configured time. No limit is
        // set on the total time, so a slow transfer that keeps moving may finish.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, cfg.nLowSpeedTimeSec);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, cfg.bVerifySsl ? 1L : 0L);
        // 2 makes libcurl check that the certificate is made out to the host; Init turns both
        // checks on for an https address.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, cfg.bVerifySsl ? 2L : 0L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        // A HEAD reply announces a length but sends no body; without NOBODY libcurl would wait for
        // it. GET is libcurl's default and needs no branch.
        if (strMethod == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (strMethod == "PUT") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(nUpLen));
        } else if (strMethod == "POST") {
            // libcurl keeps only the pointer, so the body must stay alive until the transfer is
            // over. The size is given because the data need not end in a zero.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, pUp);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(nUpLen));
        }
        // libcurl leaves progress calls off by default. An empty function must not be installed,
        // as calling it would throw.
        if (pProgress && *pProgress) {
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        }
        reply.rc = curl_easy_perform(c);
        // Reset because reply outlives the attempt: if no answer comes, the status must be 0 and
        // not that of the attempt before.
        reply.nStatus = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.nStatus);
        // The transfer uses the list, so it is freed only now. List and handle are both gone
        // before an exception is raised again, so none of them leaks.
        curl_slist_free_all(pHeaders);
        curl_easy_cleanup(c);
        if (t.error) std::rethrow_exception(t.error);
        reply.strBody.swap(t.strBody);
        reply.strContentRange.swap(t.strContentRange);
        if (t.bTooLarge) {
            LOG(ERROR) << strMethod << " " << strUrl << " reply refused: its body is larger than " << kMaxS3Body
                       << " bytes";
            // Not tried again, since the same object would be too large again. rc holds the write
            // error, so IsHttpOK is false for the caller.
            return reply;
        }

        // A transfer its caller stopped is not tried again, nor one whose caller's watch gave up.
        if (reply.rc == CURLE_ABORTED_BY_CALLBACK || ScopedExchangeWatch::CurrentGivesUp()) return reply;
        bool bRetry = reply.rc != CURLE_OK ||
                      (reply.nStatus == 500 || reply.nStatus == 502 || reply.nStatus == 503 || reply.nStatus == 504);
        // When the attempts are used up the last failed reply is returned as it is. With 3
        // attempts and a delay of 200 ms the waits are 200 ms and 400 ms.
        if (!bRetry || nAttempt >= cfg.nMaxAttempts) return reply;
        LOG(WARNING) << strMethod << " " << strUrl << " attempt " << nAttempt << " failed ("
                     << (reply.rc != CURLE_OK ? curl_easy_strerror(reply.rc) : std::to_string(reply.nStatus))
                     << "), trying again";
        // Interruptible, so that a pause reaches a worker waiting to try again.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(cfg.llRetryDelayMs * nAttempt));
    }
}

// The transfer's own result counts as well: a body that breaks off can still carry status 200.
bool IsHttpOK(const Reply& r) { return r.rc == CURLE_OK && r.nStatus >= 200 && r.nStatus <= 299; }

// "<exception name> : <error message>": the service's error code and message, or the transfer's.
std::string ErrorText(const Reply& r) {
    if (r.rc != CURLE_OK) return std::string("NetworkError : ") + curl_easy_strerror(r.rc);
    std::string strCode = XmlElement(r.strBody, "Code");
    std::string strMsg = XmlElement(r.strBody, "Message");
    // A HEAD reply has no body to read a code from, so a 403 there reads "HttpStatus403 : HTTP
    // status 403".
    if (strCode.empty()) strCode = "HttpStatus" + std::to_string(r.nStatus);
    if (strMsg.empty()) strMsg = "HTTP status " + std::to_string(r.nStatus);
    return strCode + " : " + strMsg;
}

}  // namespace

// Created on first use and never deleted, so its destructor does not run at exit; Exit is the way
// to end the refresh thread.
CS3Client* SCS3Client::instance() {
    static CS3Client* p = new CS3Client();
    return p;
}

CS3Client::CS3Client() {
    // libcurl's global setup has to be done before Perform makes its first handle.
    pbase::CurlGlobalInitOnce();
    m_fnNow = [] { return static_cast<int64_t>(pbase::SCTimeEx::instance()->GetUTC()); };
}

// Destroying a std::thread that is still joinable would terminate the program.
CS3Client::~CS3Client() { StopRefresh(); }

void CS3Client::SetClock(std::function<int64_t()> fnNow) {
    std::lock_guard<std::mutex> lk(m_mutexRefresh);
    m_fnNow = std::move(fnNow);
}

// RefreshLoop reads the period when it begins to wait; a wait already under way keeps the old one.
void CS3Client::SetRefreshPeriodMs(int64_t llMs) {
    std::lock_guard<std::mutex> lk(m_mutexRefresh);
    m_llRefreshPeriodMs = llMs;
}

// Init copies the delay into the config, so a change takes effect with the next Init.
void CS3Client::SetRetryDelayMs(int64_t llMs) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_llRetryDelayMs = llMs;
}

bool CS3Client::IsRefreshRunning() {
    std::lock_guard<std::mutex> lk(m_mutexRefresh);
    return m_threadRefresh.joinable() && !m_bStopRefresh;
}

void CS3Client::Init(const std::string& strUrl, const OssInfo& ossInfo) {
    // Secure only for a valid URL whose scheme is https in any case.
    bool bSecure = false;
    // Without "://" the flag stays false and SplitEndpoint falls back to http.
    size_t p = strUrl.find("://");
    if (p != std::string::npos && pbase::IsValidUrl(strUrl))
        bSecure = pbase::EqualsIgnoreCase(strUrl.substr(0, p), "https");

    auto cfg = std::make_shared<S3ClientConfig>();
    cfg->strEndpoint = strUrl;
    cfg->bHttps = bSecure;
    cfg->bVerifySsl = bSecure;
    {
        // The config is stored before CreateClient runs, because that takes m_pConfig into the new
        // connection.
        std::lock_guard<std::mutex> lk(m_mutex);
        cfg->llRetryDelayMs = m_llRetryDelayMs;
        m_pConfig = cfg;
        m_strUrl = strUrl;
        m_ossInfo = ossInfo;
    }
    CreateClient(ossInfo);
    m_bEnabled = true;

    // Nothing to renew. A thread left from an earlier Init goes on checking but skips a record
    // whose expiration is 0.
    if (ossInfo.nExpiration == 0) return;
    // One refresh thread: a running one reads the new record at its next check.
    std::lock_guard<std::mutex> lk(m_mutexRefresh);
    if (m_threadRefresh.joinable()) {
        if (!m_bStopRefresh) {
            // The flag is needed beside the notification: if the thread is busy with a refresh and
            // not waiting, the notification is lost but the flag is still found at the next wait.
            m_bWakeRefresh = true;
            m_condRefresh.notify_all();
            return;
        }
        // Stopped by Exit: that thread is on its way out (it holds nothing we wait for).
        m_threadRefresh.join();
    }
    // Cleared under the mutex that RefreshLoop takes first, so the new thread does not see an
    // earlier stop and return at once.
    m_bStopRefresh = false;
    m_threadRefresh = std::thread(&CS3Client::RefreshLoop, this);
}

void CS3Client::CreateClient(const OssInfo& ossInfo) {
    auto conn = std::make_shared<S3Conn>();
    conn->oss = ossInfo;
    // Only this type puts the bucket into the host name; every other one gets it as the first part
    // of the path.
    conn->bVirtualHost = ossInfo.strType == "aliyun";
    std::lock_guard<std::mutex> lk(m_mutex);
    conn->cfg = m_pConfig;
    // The connection is complete before it is published here. The replaced one is held until the
    // next replacement.
    m_pPrevClient = m_pClient;
    m_pClient = conn;
    CHECK(m_pClient != nullptr) << "'m_pClient' Must be non NULL";
}

// Hands out a shared pointer, so the connection lives on for the caller even if a refresh replaces
// it during the request. Null before the first Init.
std::shared_ptr<const S3Conn> CS3Client::Current() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_pClient;
}

void CS3Client::Exit() { StopRefresh(); }

void CS3Client::StopRefresh() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(m_mutexRefresh);
        m_bStopRefresh = true;
        // Moved out so that the join happens without the mutex, which the loop needs in order to
        // see the stop. A second call finds no thread and returns.
        t = std::move(m_threadRefresh);
    }
    m_condRefresh.notify_all();
    // A refresh request already under way is waited for; only the pause between checks is cut
    // short.
    if (t.joinable()) t.join();
}

void CS3Client::RefreshLoop() {
    for (;;) {
        std::function<int64_t()> fnNow;
        {
            std::lock_guard<std::mutex> lk(m_mutexRefresh);
            if (m_bStopRefresh) return;
            // Copied so that the clock is called without holding the mutex.
            fnNow = m_fnNow;
        }
        OssInfo oss;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            // A copy, because the refresh below goes over the network: holding m_mutex that long
            // would block Current and with it the object calls.
            oss = m_ossInfo;
        }
        // Signed: credentials already expired are refreshed too.
        if (oss.nExpiration != 0 && static_cast<int64_t>(oss.nExpiration) - fnNow() <= REFRESH_AHEAD_SEC) {
            Result r = RefreshCredential(oss.strAccessKey, oss.strSecretKey, oss.strSessionToken, oss.nExpiration);
            if (r.IsOK()) {
                std::lock_guard<std::mutex> lk(m_mutex);
                // A refresh brings only these four fields. Reading the record back afterwards
                // gives the new connection its bucket and type as well.
                m_ossInfo.strAccessKey = oss.strAccessKey;
                m_ossInfo.strSecretKey = oss.strSecretKey;
                m_ossInfo.strSessionToken = oss.strSessionToken;
                m_ossInfo.nExpiration = oss.nExpiration;
                oss = m_ossInfo;
            } else {
                // The client is made again all the same, with the credentials it has.
                std::lock_guard<std::mutex> lk(m_mutex);
                oss = m_ossInfo;
            }
            CreateClient(oss);
            if (r.IsOK()) LOG(INFO) << "S3 credentials refreshed, new expiration " << oss.nExpiration;
        }
        std::unique_lock<std::mutex> lk(m_mutexRefresh);
        // The condition is tested before the first sleep too, so a stop or wake-up set during the
        // refresh ends the wait at once. The top of the loop then tells the two apart.
        m_condRefresh.wait_for(lk, std::chrono::milliseconds(m_llRefreshPeriodMs),
                               [this] { return m_bStopRefresh || m_bWakeRefresh; });
        m_bWakeRefresh = false;
    }
}

// Takes the fresh credentials through its reference arguments, which are the caller's local
// copies; RefreshLoop stores them under m_mutex only when the result is OK.
Result CS3Client::RefreshCredential(std::string& strAccessKey, std::string& strSecretKey, std::string& strSessionToken,
                                    int32_t& nExpiration) {
    CHttpPkg pkg(CHttpPkg::GET, "/credential/oss");
    HttpResult res = SCHttpSend::instance()->Send(pkg);
    if (res.IsHttpOK() && res.m_strCode == CODE_OK) {
        nlohmann::json data = res.GetDataJson();
        if (!data.is_object()) {
            LOG(ERROR) << "GET /credential/oss result data is not an object";
            return Result(CODE_InvalidJson, "GET /credential/oss result data is not an object");
        }
        // Texts of another type count as missing.
        auto text = [&](const char* k) {
            auto it = data.find(k);
            return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // A missing (or null) expiration is 0; one that is not a number refuses the reply.
        int32_t nExp = 0;
        auto it = data.find("expiration");
        if (it != data.end() && !it->is_null()) {
            try {
                nExp = pbase::JsonNumber<int32_t>(*it, "expiration");
            } catch (const std::exception& e) {
                const std::string strLine = remote::ParseErrorLine(pkg, e, res);
                LOG(ERROR) << strLine;
                return Result(CODE_InvalidJson, strLine);
            }
        }
        // Assigned only after the expiration has been read, so a refused reply leaves all four
        // arguments as they were.
        strAccessKey = text("accessKey");
        strSecretKey = text("secretKey");
        strSessionToken = text("sessionToken");
        nExpiration = nExp;
    } else {
        LOG(ERROR) << "GET /credential/oss result http status " << res.m_nHttpStatus << " , pfs error code "
                   << res.m_strCode << " " << res.m_strMessage;
    }
    return Result(res.m_strCode, res.m_strMessage);
}

void CS3Client::PutObject(Result& result, const std::string& strKey, const char* pData, uint64_t nLength,
                          ProgressFunc f) {
    result = Result(CODE_OK);
    auto conn = Current();
    if (!conn) {
        result = Result(CODE_Unknown, "S3Client : not initialised");
        return;
    }
    // pData is read during this call, again from the start on each retry, so it must stay
    // unchanged until the call returns. An exception from f comes out of Perform.
    Reply r = Perform(*conn, "PUT", ObjectUrl(*conn, strKey, ""), {}, pData, static_cast<size_t>(nLength), &f);
    if (!IsHttpOK(r)) {
        result = Result(CODE_Unknown, ErrorText(r));
        return;
    }
    // A last report of the full length, since libcurl's own calls need not end on it. Its return
    // value no longer matters.
    if (f) f(nullptr, 0, 0, static_cast<double>(nLength), static_cast<double>(nLength));
}

void CS3Client::GetObjectRange(Result& result, const std::string& strKey, uint64_t nFrom, uint64_t nTo,
                               std::string& strData, ProgressFunc f) {
    result = Result(CODE_OK);
    auto conn = Current();
    if (!conn) {
        result = Result(CODE_Unknown, "S3Client : not initialised");
        return;
    }
    std::vector<std::string> vecHeaders;
    // An end of 0 asks for the whole object; nFrom is then not looked at and no Range header is
    // sent.
    if (nTo != 0) {
        // Keeps the range from being empty or reversed; it also makes nTo - 1 and nTo - nFrom
        // below valid as unsigned numbers.
        if (nTo <= nFrom) {
            result = Result(CODE_Unknown, "InvalidRange : " + std::to_string(nFrom) + "-" + std::to_string(nTo));
            return;
        }
        // The caller's end is the offset behind the last byte; an HTTP range names the last byte.
        vecHeaders.push_back("Range: bytes=" + std::to_string(nFrom) + "-" + std::to_string(nTo - 1));
    }
    Reply r = Perform(*conn, "GET", ObjectUrl(*conn, strKey, ""), vecHeaders, nullptr, 0, &f);
    if (!IsHttpOK(r)) {
        result = Result(CODE_Unknown, ErrorText(r));
        return;
    }
    // Where the reply's bytes start: where Content-Range places them; at 0 when the reply is the
    // whole object (anything but a 206, or a 206 without the header holding more than was asked);
    // else at the asked start.
    if (nTo != 0) {
        // Asked for 100 to 200: a 200 reply starts at 0, so the cut begins at byte 100. A 206 of
        // 100 bytes without Content-Range starts at 100, and the cut begins at byte 0.
        uint64_t llStart = r.nStatus != 206 || r.strBody.size() > nTo - nFrom ? 0 : nFrom;
        unsigned long long a = 0, b = 0;
        // Both numbers must be read before the header is believed. "bytes 50-249/1000" sets the
        // start to 50, and the cut then takes 100 bytes from position 50.
        if (r.nStatus == 206 && sscanf(r.strContentRange.c_str(), "bytes %llu-%llu", &a, &b) == 2) llStart = a;
        // The first test must come first, as the unsigned difference would wrap around. An 80-byte
        // whole object fails for 100 to 200, and so does an empty body. A 150-byte one passes and
        // gives its last 50 bytes.
        if (llStart > nFrom || nFrom - llStart >= r.strBody.size()) {
            // Bytes that don't hold the asked range must not pass for it.
            result =
                Result(CODE_Unknown, "InvalidRange : reply of " + std::to_string(r.strBody.size()) +
                                         " bytes does not hold " + std::to_string(nFrom) + "-" + std::to_string(nTo));
            return;
        }
        r.strBody = r.strBody.substr(nFrom - llStart, nTo - nFrom);
    }
    // The caller's string is touched only here, so a failed read leaves it as it was.
    strData.swap(r.strBody);
    double n = static_cast<double>(strData.size());
    if (f) f(nullptr, n, n, 0, 0);
}

void CS3Client::GetObject(Result& result, const std::string& strKey, std::string& strData, ProgressFunc f) {
    GetObjectRange(result, strKey, 0, 0, strData, f);
}

void CS3Client::IsObjectExist(Result& result, const std::string& strKey) {
    result = Result(CODE_OK);
    auto conn = Current();
    // An empty key would make ObjectUrl name the bucket, and the answer would be about that
    // instead of an object.
    if (!conn || strKey.empty()) {
        result =
            Result(CODE_Unknown, strKey.empty() ? "File block name can't is empty!" : "S3Client : not initialised");
        return;
    }
    Reply r = Perform(*conn, "HEAD", ObjectUrl(*conn, strKey, ""), {}, nullptr, 0, nullptr);
    if (IsHttpOK(r)) return;
    // Only a found object is there: anything but a 404 is a failure, not an answer.
    if (r.rc == CURLE_OK && r.nStatus == 404)
        result = Result(CODE_BlockNotExist, "NoSuchKey : The specified key does not exist.");
    else
        result = Result(CODE_Unknown, ErrorText(r));
}

void CS3Client::DeleteObjects(Result& result, const std::vector<std::string>& vecKeys) {
    result = Result(CODE_OK);
    auto conn = Current();
    if (!conn) {
        result = Result(CODE_Unknown, "S3Client : not initialised");
        return;
    }
    std::string strBody =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& k : vecKeys) strBody += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
    strBody += "</Delete>";
    MD5 md5(strBody);
    // The checksum covers the exact bytes sent, so strBody must not change after this point. The
    // header carries the raw digest in Base64, not its hex form.
    std::vector<std::string> vecHeaders = {"Content-Type: application/xml",
                                           "Content-MD5: " + pbase::Base64Encode(md5.Digest(), MD5_BLOB_LEN)};
    // The query is written "delete=" because the signature's canonical form puts the '=' after a
    // parameter without a value.
    Reply r =
        Perform(*conn, "POST", ObjectUrl(*conn, "", "delete="), vecHeaders, strBody.data(), strBody.size(), nullptr);
    if (!IsHttpOK(r)) result = Result(CODE_Unknown, ErrorText(r));
}

std::string CS3Client::GetUrl() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_strUrl;
}

// A copy of the record as it stands, including credentials a refresh has stored since Init.
OssInfo CS3Client::GetOssInfo() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_ossInfo;
}

// Init makes a new config instead of changing this one, so a caller's pointer keeps showing the
// settings it was taken with.
std::shared_ptr<const S3ClientConfig> CS3Client::GetConfig() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_pConfig;
}

// False as long as no connection has been made.
bool CS3Client::IsVirtualHost() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_pClient && m_pClient->bVirtualHost;
}

}  // namespace psdk
