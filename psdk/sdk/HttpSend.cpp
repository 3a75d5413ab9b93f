#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/ExchangeOutcomes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include <curl/curl.h>
#include <glog/logging.h>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/Common/CommonFile.h"
#include "base/Common/CurlShare.h"
#include "base/Common/JsonNumber.h"
#include "base/Common/JsonParse.h"
#include "base/Common/SpareBuffers.h"
#include "base/Common/UrlEx.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/LogRedact.h"
#include "psdk/sdk/ServerWait.h"

namespace psdk {

namespace {

void LogCurlFail(CURLcode rc, const char* szCall) {
    LOG(ERROR) << "libcurl API " << szCall << " result failed; Error code: " << rc
               << " , Error Msg: " << curl_easy_strerror(rc);
}

// A refused option or status query is logged under the call text given and the exchange goes on.
void CheckCurl(CURLcode rc, const char* szCall) {
    if (rc != CURLE_OK) LogCurlFail(rc, szCall);
}

// Receive buffer of one exchange.
struct RecvMem {
    std::string data;
    CURL* pHandle = nullptr;
    uint64_t llMax = kMaxReplyBytes;
    // The body passed llMax: the transfer was ended by OnHttpRes.
    bool bTooLarge = false;
};

// Room made at once for a body of at most this size that announces its length (a block), rather
// than grown and copied chunk after chunk.
const curl_off_t kReserveBodyMax = 64 * 1024 * 1024;
// Bodies from this size on (a block's bytes) are received into the memory of one a caller is done
// with, when there is one (see KeepReplyBody).
const size_t kSpareBodyLeast = 1 << 20;

pbase::CSpareBuffers& SpareBodies() {
    // As many as the block transfers that run at once, kept half a minute.
    static pbase::CSpareBuffers* s_pSpares = new pbase::CSpareBuffers(8, kSpareBodyLeast, 30000);
    return *s_pSpares;
}

// Bytes of the exchange's reply came: the server is heard, by the process and by the call.
void NoteReplyHeard() {
    NoteServerHeard();
    ScopedExchangeNote::NoteHeard();
}

size_t OnHttpRes(char* pData, size_t nSize, size_t nCount, void* pUser) {
    NoteReplyHeard();
    RecvMem* mem = static_cast<RecvMem*>(pUser);
    size_t n = nSize * nCount;
    if (mem->data.size() + n > mem->llMax) {
        mem->bTooLarge = true;
        return 0;
    }
    try {
        if (mem->data.empty() && mem->pHandle != nullptr) {
            curl_off_t llLength = -1;
            if (curl_easy_getinfo(mem->pHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength) == CURLE_OK &&
                llLength > 0) {
                if (static_cast<uint64_t>(llLength) > mem->llMax) {
                    mem->bTooLarge = true;
                    return 0;
                }
                if (llLength <= kReserveBodyMax) {
                    if (static_cast<size_t>(llLength) >= kSpareBodyLeast)
                        mem->data = SpareBodies().Take(static_cast<size_t>(llLength));
                    mem->data.reserve(static_cast<size_t>(llLength));
                }
            }
        }
        mem->data.append(pData, n);
    } catch (const std::bad_alloc&) {
        fputs("not enough memory (realloc returned NULL)\n", stdout);
        return 0;
    }
    return n;
}

// The caller's progress function and what it threw (an interruption, say): exceptions must not
// cross libcurl's C frames, so they are kept here and raised again after the transfer.
struct ProgressData {
    ProgressFunc* pFunc = nullptr;
    std::exception_ptr error;
    // Bytes of the reply received so far: more of them is the server heard.
    curl_off_t llReceived = 0;
};

// Set when the process ends: exchanges under way stop, later ones are not sent.
std::atomic<bool> g_bAbandoned{false};
// What waits between attempts watches for it. Never destroyed: threads of calls left running may
// still wait on it while the process's objects go.
struct AbandonWait {
    boost::mutex mutex;
    boost::condition_variable cond;
};
AbandonWait& TheAbandonWait() {
    static AbandonWait* s_pWait = new AbandonWait();
    return *s_pWait;
}

int progress_callback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    CHECK(clientp != nullptr) << "'clientp' Must be non NULL";
    ProgressData* pd = static_cast<ProgressData*>(clientp);
    if (g_bAbandoned.load()) return 1;
    if (dlnow > pd->llReceived) {
        pd->llReceived = dlnow;
        NoteReplyHeard();
    }
    if (ScopedExchangeWatch::CurrentGivesUp()) return 1;
    // No progress function of the caller's: the transfer is only watched for the process's end.
    if (pd->pFunc == nullptr) return 0;
    try {
        return (*pd->pFunc)(clientp, static_cast<double>(dltotal), static_cast<double>(dlnow),
                            static_cast<double>(ultotal), static_cast<double>(ulnow));
    } catch (...) {
        pd->error = std::current_exception();
        return 1;
    }
}

bool IsRetryable(int nCurlCode) { return nCurlCode != CURLE_OK && nCurlCode != CURLE_ABORTED_BY_CALLBACK; }

// A block transfer in which nothing moved for this many times its time-out (30 s by default) fails
// as one the server did not answer: the total time-out is sized for a whole block on a slow line,
// not for a server that says nothing.
const long kStallTimeOuts = 5;

// The wait between two attempts; false when the process ends meanwhile, or the caller's watch
// gives up (looked at every so often).
bool WaitBeforeRetry(int nMs) {
    const bool bWatched = ScopedExchangeWatch::Current() != nullptr;
    const auto tEnd = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(nMs);
    AbandonWait& wait = TheAbandonWait();
    for (;;) {
        if (bWatched && ScopedExchangeWatch::CurrentGivesUp()) return false;
        const auto tNow = boost::chrono::steady_clock::now();
        if (tNow >= tEnd) return true;
        const auto tSlice = bWatched ? std::min(tEnd, tNow + boost::chrono::milliseconds(200)) : tEnd;
        boost::unique_lock<boost::mutex> lock(wait.mutex);
        if (wait.cond.wait_until(lock, tSlice, [] { return g_bAbandoned.load(); })) return false;
    }
}

// The times one exchange may still put its request on the wire, and the times it did. On a kept
// connection that dies unanswered libcurl sends the request again on a new one by itself: each
// send counts as one of the request's three attempts, so a POST the server acted on does not
// reach it a fourth time.
struct SendBudget {
    int nLeft = 0;
    int nSent = 0;
    bool bRefused = false;
};

int OnRequestReady(void* pUser, char* /*szConnIp*/, char* /*szLocalIp*/, int /*nConnPort*/, int /*nLocalPort*/) {
    SendBudget* pBudget = static_cast<SendBudget*>(pUser);
    if (pBudget->nSent >= pBudget->nLeft) {
        pBudget->bRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++pBudget->nSent;
    return CURL_PREREQFUNC_OK;
}

// The outcomes of exchanges (see GetExchangeOutcomes), for the process whatever sender made them.
std::atomic<uint64_t> g_nExchanges{0};
std::atomic<uint64_t> g_nLastAnswered{0};
std::atomic<uint64_t> g_nLastUnreached{0};
std::atomic<uint64_t> g_nLastServed{0};
std::atomic<uint64_t> g_nLastFailed{0};

void NoteLast(std::atomic<uint64_t>& last, uint64_t nThis) {
    uint64_t nSeen = last.load();
    while (nSeen < nThis && !last.compare_exchange_weak(nSeen, nThis)) {}
}

thread_local ThreadExchanges t_exchanges;
thread_local ScopedExchangeNote* t_pNote = nullptr;

void NoteOutcome(int nCurlCode, long nStatus) {
    const bool bAnswered = nCurlCode == CURLE_OK;
    if (!bAnswered && !IsRetryable(nCurlCode)) {
        return;
    }
    if (bAnswered) NoteServerHeard();
    const uint64_t nThis = ++g_nExchanges;
    const bool bServed = bAnswered && nStatus < 500;
    NoteLast(bAnswered ? g_nLastAnswered : g_nLastUnreached, nThis);
    NoteLast(bServed ? g_nLastServed : g_nLastFailed, nThis);
    ++(bAnswered ? t_exchanges.nAnswered : t_exchanges.nUnreached);
}

// libcurl sends header lines as given: a line break would end the line and start a header of the
// value's making, a NUL would cut it short.
bool HasLineBreak(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// A block transfer goes to the object service; everything else is an API call.
bool IsBlockTransfer(const CHttpPkg& req, const std::string& strUrl) {
    return strUrl.empty() && req.m_strHost != API_HOST_MARKER;
}

// One exchange's handle, header list, receive buffer and what its callbacks keep, freed together.
// Callbacks hold pointers into it: it never moves.
struct Exchange {
    Exchange(const CHttpPkg& req, ProgressFunc f, int nSendsLeft) : fnProgress(std::move(f)) {
        pCurl = curl_easy_init();
        CHECK(pCurl != nullptr) << "'pCurlHttp' Must be non NULL";
        recvMem.pHandle = pCurl;
        recvMem.llMax = req.m_llMaxReply;
        budget.nLeft = nSendsLeft;
        strMethod = req.GetMethod();
    }
    ~Exchange() {
        curl_slist_free_all(pHeaders);
        curl_easy_cleanup(pCurl);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void AddHeader(const std::string& strLine) { pHeaders = curl_slist_append(pHeaders, strLine.c_str()); }

    CURL* pCurl = nullptr;
    struct curl_slist* pHeaders = nullptr;
    RecvMem recvMem;
    SendBudget budget;
    ProgressFunc fnProgress;
    ProgressData progress;
    std::string strMethod;
    std::string strUrl;
    long nStatus = 0;
};

// A request that must not go out: the process is ending, its caller gave up, or a header would
// break its lines. False when it may be sent.
bool RefusedBeforeSending(const CHttpPkg& req, int& nCurlCode, HttpResult& httpRes) {
    const bool bEnding = g_bAbandoned.load();
    if (bEnding || ScopedExchangeWatch::CurrentGivesUp()) {
        nCurlCode = CURLE_ABORTED_BY_CALLBACK;
        httpRes.m_strCode = CODE_NoConnectServer;
        httpRes.m_strMessage = bEnding ? "The service is ending: no more exchanges with the server"
                                       : "Given up: the server is silent or the caller stopped";
        httpRes.SetDataText("null");
        return true;
    }
    for (const auto& kv : req.m_mapHeader) {
        if (HasLineBreak(kv.first) || HasLineBreak(kv.second)) {
            // The name only: the value may be a secret.
            LOG(ERROR) << req.GetMethod() << " " << req.m_strPath << " header " << kv.first
                       << " holds a line break, request not sent";
            httpRes = HttpResult(CODE_InvalidArgument);
            return true;
        }
    }
    return false;
}

// The header lines (the package's, the token's, the fixed ones), the kept connection, the send
// budget, the method, the cookie and the user agent.
void SetUpHandle(Exchange& ex, const CHttpPkg& req, const CUrlEx& url, const std::string& strToken) {
    // libcurl drops "Name:" with nothing after it; "Name;" is its form for a header sent empty.
    for (const auto& kv : req.m_mapHeader) ex.AddHeader(kv.first + (kv.second.empty() ? ";" : ":" + kv.second));
    if (!strToken.empty()) ex.AddHeader("Authorization:Bearer " + strToken);
    // A HEAD keeps its connection too: closing it would cost the thread's next call a new one.
    ex.AddHeader("Expect:");
    std::string strHostPart = url.m_strHost;
    if (url.m_nPort != 80) strHostPart += ":" + std::to_string(url.m_nPort);
    ex.AddHeader("Host: " + strHostPart);

    CURL* pCurlHttp = ex.pCurl;
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_NOSIGNAL, 1L), "curl_easy_setopt(pCurlHttp, CURLOPT_NOSIGNAL, 1L)");
    // A handle per exchange, and the thread's connection to the server kept between exchanges:
    // one TCP connection per exchange cost more than the exchange itself.
    if (CURLSH* pShare = pbase::ThreadConnectionShare())
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_SHARE, pShare), "curl_easy_setopt(pCurlHttp, CURLOPT_SHARE, pShare)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_PREREQFUNCTION, OnRequestReady),
              "curl_easy_setopt(pCurlHttp, CURLOPT_PREREQFUNCTION, OnRequestReady)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_PREREQDATA, (void*)&ex.budget),
              "curl_easy_setopt(pCurlHttp, CURLOPT_PREREQDATA, (void*)&budget)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_HTTPHEADER, ex.pHeaders),
              "curl_easy_setopt(pCurlHttp, CURLOPT_HTTPHEADER, pHeaderList)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_CUSTOMREQUEST, ex.strMethod.c_str()),
              "curl_easy_setopt(pCurlHttp, CURLOPT_CUSTOMREQUEST, req.GetMethod().c_str())");
    // A HEAD reply has no body whatever its Content-Length says: do not wait for one.
    if (ex.strMethod == "HEAD")
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 1L), "curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 1L)");
    if (req.m_bCookie) {
        std::string strCookie =
            url.m_strHost + "\tFALSE\t/\tFALSE\t0\tserver_origin\t" + url.m_strScheme + "://" + strHostPart;
        curl_easy_setopt(pCurlHttp, CURLOPT_COOKIELIST, strCookie.c_str());
    }
    // Fixed for the process, and never destroyed (see GetUserAgent): libcurl copies it anyway.
    const std::string strUserAgent = CHttpSend::GetUserAgent();
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_USERAGENT, strUserAgent.c_str()),
              "curl_easy_setopt(pCurlHttp, CURLOPT_USERAGENT, strUserAgent.c_str())");
}

// The connection must be made within the package's time-out, and the exchange ends within the
// total time-out. A block transfer in which nothing moved for five of its time-outs fails too; an
// API call is never cut for a server that says nothing while it makes its answer: whoever waits
// for it bounds the wait on its own side, and the call goes on.
void SetTimeOuts(CURL* pCurlHttp, const CHttpPkg& req, bool bBlockTransfer) {
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.nTimeOut)),
              "curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, req.nTimeOut)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_TIMEOUT, static_cast<long>(META_DEFAULT_SIZE / (10 * KB))),
              "curl_easy_setopt(pCurlHttp, CURLOPT_TIMEOUT, (META_DEFAULT_SIZE / (10*KB)))");
    if (!bBlockTransfer) return;
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_LOW_SPEED_LIMIT, 1L),
              "curl_easy_setopt(pCurlHttp, CURLOPT_LOW_SPEED_LIMIT, 1L)");
    const long nStall = std::max<long>(1, req.nTimeOut) * kStallTimeOuts;
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_LOW_SPEED_TIME, nStall),
              "curl_easy_setopt(pCurlHttp, CURLOPT_LOW_SPEED_TIME, nStall)");
}

void SetSpeedLimits(CURL* pCurlHttp, curl_off_t llDown, curl_off_t llUp) {
    if (llDown > 0)
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_MAX_RECV_SPEED_LARGE, llDown),
                  "curl_easy_setopt(pCurlHttp, CURLOPT_MAX_RECV_SPEED_LARGE, m_llDownloadSpeed)");
    if (llUp > 0)
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_MAX_SEND_SPEED_LARGE, llUp),
                  "curl_easy_setopt(pCurlHttp, CURLOPT_MAX_SEND_SPEED_LARGE, m_llUploadSpeed)");
}

// The URL, the body, the receive and progress callbacks, and the request's log line.
void SetTargetAndCallbacks(Exchange& ex, const CHttpPkg& req) {
    CURL* pCurlHttp = ex.pCurl;
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_URL, ex.strUrl.c_str()),
              "curl_easy_setopt(pCurlHttp, CURLOPT_URL, strReqUrl.c_str())");
    if (!req.m_strDataBody.empty()) {
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_POSTFIELDS, req.m_strDataBody.c_str()),
                  "curl_easy_setopt(pCurlHttp, CURLOPT_POSTFIELDS, req.m_strDataBody.c_str())");
        CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.m_strDataBody.size())),
                  "curl_easy_setopt(pCurlHttp, CURLOPT_POSTFIELDSIZE, req.m_strDataBody.size())");
    }
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_WRITEFUNCTION, OnHttpRes),
              "curl_easy_setopt(pCurlHttp, CURLOPT_WRITEFUNCTION, OnHttpRes)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_WRITEDATA, (void*)&ex.recvMem),
              "curl_easy_setopt(pCurlHttp, CURLOPT_WRITEDATA, (void *)&recvMem)");
    // The progress callback also watches for the process's end and the caller's watch, with or
    // without the caller's function.
    if (ex.fnProgress) ex.progress.pFunc = &ex.fnProgress;
    curl_easy_setopt(pCurlHttp, CURLOPT_NOPROGRESS, 0L);
    // The 64-bit progress interface; refusals keep the log texts of the classic one.
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_XFERINFOFUNCTION, progress_callback),
              "curl_easy_setopt(pCurlHttp, CURLOPT_PROGRESSFUNCTION, progress_callback)");
    CheckCurl(curl_easy_setopt(pCurlHttp, CURLOPT_XFERINFODATA, (void*)&ex.progress),
              "curl_easy_setopt(pCurlHttp, CURLOPT_PROGRESSDATA, (void*)&f)");
    if (FLAGS_minloglevel <= google::GLOG_INFO) {
        std::string strLog = ex.strMethod + " " + ex.strUrl + "\n" + RedactHeaderText(req.m_mapHeader);
        if (req.IsJsonBody() && !req.m_strDataBody.empty()) strLog += RedactJsonText(req.m_strDataBody);
        LOG(INFO) << strLog;
    }
}

// The transfer: libcurl's result, the times the request went out and the status. What the
// caller's progress function threw goes on to the caller.
CURLcode Perform(Exchange& ex, int& nCurlCode, int& nSent) {
    ScopedExchangeNote::NoteBegun();
    CURLcode rc = curl_easy_perform(ex.pCurl);
    nSent = ex.budget.nSent;
    // libcurl's own resend refused for want of attempts: the kept connection died unanswered.
    if (ex.budget.bRefused && rc == CURLE_ABORTED_BY_CALLBACK) rc = CURLE_GOT_NOTHING;
    // A reply too large to take was answered all the same: not a silent server, and not retried.
    nCurlCode = ex.recvMem.bTooLarge ? CURLE_ABORTED_BY_CALLBACK : rc;
    CURLcode rcInfo = curl_easy_getinfo(ex.pCurl, CURLINFO_RESPONSE_CODE, &ex.nStatus);
    NoteOutcome(ex.recvMem.bTooLarge ? CURLE_OK : rc, ex.nStatus);
    ScopedExchangeNote::NoteEnded(rc == CURLE_OK || ex.recvMem.bTooLarge, !ex.recvMem.bTooLarge && IsRetryable(rc));
    // An interruption (or another error) raised by the progress function goes on to the caller.
    if (ex.progress.error) std::rethrow_exception(ex.progress.error);
    if (rcInfo != CURLE_OK)
        LogCurlFail(rcInfo, "curl_easy_getinfo(pCurlHttp, CURLINFO_HTTP_CODE, &httpRes.m_nHttpStatus)");
    return rc;
}

// The reply of a transfer that failed, or whose body was too large to take.
HttpResult FailedReply(const Exchange& ex, CURLcode rc) {
    HttpResult httpRes;
    httpRes.m_nHttpStatus = static_cast<int32_t>(ex.nStatus);
    httpRes.SetDataText("null");
    if (ex.recvMem.bTooLarge) {
        LOG(ERROR) << ex.strMethod << " " << ex.strUrl << " reply refused: its body is larger than "
                   << ex.recvMem.llMax << " bytes";
        httpRes.m_strCode = CODE_Unknown;
        httpRes.m_strMessage = "The server's reply is larger than " + std::to_string(ex.recvMem.llMax) + " bytes";
        return httpRes;
    }
    std::string strErr = curl_easy_strerror(rc);
    LOG(ERROR) << ex.strUrl << " " << strErr;
    LogCurlFail(rc, "curl_easy_perform");
    httpRes.m_strCode = CODE_NoConnectServer;
    httpRes.m_strMessage = strErr;
    return httpRes;
}

// The reply's content type (none when it cannot be read).
const char* ContentTypeOf(CURL* pCurlHttp) {
    char* pContentType = nullptr;
    CURLcode rcType = curl_easy_getinfo(pCurlHttp, CURLINFO_CONTENT_TYPE, &pContentType);
    if (rcType != CURLE_OK) {
        LogCurlFail(rcType, "curl_easy_getinfo(pCurlHttp, CURLINFO_CONTENT_TYPE, &pContentType)");
        return nullptr;
    }
    return pContentType;
}

std::mutex g_mutexInstance;
CHttpSend* g_pInstance = nullptr;

}  // namespace

std::string GetSdkVersion() {
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", 5, 4, 4, 1);
    return buf;
}

CHttpSend* SCHttpSend::instance() {
    std::lock_guard<std::mutex> lk(g_mutexInstance);
    if (!g_pInstance) g_pInstance = new CHttpSend();
    return g_pInstance;
}

void SCHttpSend::destroy() {
    CHttpSend* p = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mutexInstance);
        p = g_pInstance;
    }
    if (!p) return;
    // The heartbeat reaches the sender through this accessor (the permission refresh): end it while
    // the accessor still returns this sender, so that it cannot create a new one on its way out.
    p->StopHeartBeat();
    {
        std::lock_guard<std::mutex> lk(g_mutexInstance);
        if (g_pInstance == p) g_pInstance = nullptr;
    }
    delete p;
}

CHttpSend::CHttpSend()
    : m_nOrganization(0), m_nPermission(0), m_nInbox(0), m_bConnected(false), m_llDownloadSpeed(0), m_llUploadSpeed(0) {
    // libcurl's global state is set up once per process, before any handle exists.
    pbase::CurlGlobalInitOnce();
}

CHttpSend::~CHttpSend() { StopHeartBeat(); }

void CHttpSend::StopHeartBeat() {
    if (m_threadHeartBeat.joinable()) {
        m_threadHeartBeat.interrupt();
        if (m_threadHeartBeat.get_id() == boost::this_thread::get_id()) {
            LOG(ERROR) << "boost thread: trying joining itself";
            m_threadHeartBeat.detach();
        } else {
            m_threadHeartBeat.join();
        }
    }
}

void CHttpSend::Init() {}

void CHttpSend::SetApiUrl(const std::string& strUrl) {
    CHECK(!strUrl.empty());
    std::lock_guard<std::mutex> lk(m_mutexToken);
    m_strApiUrl = strUrl;
}

void CHttpSend::SetOssUrl(const std::string& strUrl) {
    CHECK(!strUrl.empty());
    std::lock_guard<std::mutex> lk(m_mutexToken);
    m_strOssUrl = strUrl;
}

void KeepReplyBody(std::string&& strBody) { SpareBodies().Keep(std::move(strBody)); }

bool IsAcceptableToken(const std::string& strToken) {
    if (strToken.size() > kMaxTokenBytes) return false;
    return std::all_of(strToken.begin(), strToken.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool CHttpSend::SetToken(const std::string& strToken) {
    if (!IsAcceptableToken(strToken)) {
        LOG(WARNING) << "A token of " << strToken.size()
                     << " bytes is refused: only visible ASCII characters, at most " << kMaxTokenBytes << " bytes";
        return false;
    }
    std::lock_guard<std::mutex> lk(m_mutexToken);
    m_strToken = strToken;
    return true;
}

std::string CHttpSend::GetToken() {
    std::lock_guard<std::mutex> lk(m_mutexToken);
    return m_strToken;
}

std::string CHttpSend::GetApiUrl() {
    std::lock_guard<std::mutex> lk(m_mutexToken);
    return m_strApiUrl;
}

std::string CHttpSend::GetOssUrl() {
    std::lock_guard<std::mutex> lk(m_mutexToken);
    return m_strOssUrl;
}

void CHttpSend::SetSpeedLimit(uint32_t nDownload, uint32_t nUpload) {
    m_llDownloadSpeed = nDownload;
    m_llUploadSpeed = nUpload;
}

std::string CHttpSend::GetUserAgent() {
    // Fixed for the process; built once rather than per request. Never destroyed: a server call's
    // thread may still be sending while the process exits.
    static const std::string* s_pUserAgent =
        new std::string("velto/" + GetSdkVersion() + " (" + pbase::GetPlatformInfo() + ")");
    return *s_pUserAgent;
}

ExchangeOutcomes GetExchangeOutcomes() {
    ExchangeOutcomes outcomes;
    outcomes.nEnded = g_nExchanges;
    outcomes.nLastAnswered = g_nLastAnswered;
    outcomes.nLastUnreached = g_nLastUnreached;
    outcomes.nLastServed = g_nLastServed;
    outcomes.nLastFailed = g_nLastFailed;
    return outcomes;
}

void AbandonExchanges() {
    AbandonWait& wait = TheAbandonWait();
    {
        boost::lock_guard<boost::mutex> lock(wait.mutex);
        g_bAbandoned = true;
    }
    wait.cond.notify_all();
}

ThreadExchanges GetThreadExchanges() { return t_exchanges; }

ScopedExchangeNote::ScopedExchangeNote(std::shared_ptr<CallExchanges> pCalls, std::function<void()> fnEnded)
    : m_pCalls(std::move(pCalls)), m_fnEnded(std::move(fnEnded)), m_pPrevious(t_pNote) {
    t_pNote = this;
}

ScopedExchangeNote::~ScopedExchangeNote() { t_pNote = m_pPrevious; }

void ScopedExchangeNote::NoteBegun() {
    const int64_t llNowMs = serverwait::SteadyMs();
    for (ScopedExchangeNote* pNote = t_pNote; pNote != nullptr; pNote = pNote->m_pPrevious) {
        pNote->m_pCalls->bArrived = false;
        pNote->m_pCalls->llBegunMs = llNowMs;
    }
}

void ScopedExchangeNote::NoteHeard() {
    if (t_pNote == nullptr) return;
    const int64_t llNowMs = serverwait::SteadyMs();
    for (ScopedExchangeNote* pNote = t_pNote; pNote != nullptr; pNote = pNote->m_pPrevious) {
        pNote->m_pCalls->llHeardMs = llNowMs;
    }
}

void ScopedExchangeNote::NoteEnded(bool bAnswered, bool bUnreached) {
    const int64_t llNowMs = serverwait::SteadyMs();
    for (ScopedExchangeNote* pNote = t_pNote; pNote != nullptr; pNote = pNote->m_pPrevious) {
        CallExchanges& calls = *pNote->m_pCalls;
        if (bAnswered) calls.llHeardMs = llNowMs;
        calls.bArrived = bAnswered;
        if (bUnreached) calls.bUnreached = true;
        calls.llBegunMs = 0;
        if (pNote->m_fnEnded) pNote->m_fnEnded();
    }
}

void AddThreadExchanges(const ThreadExchanges& exchanges) {
    t_exchanges.nAnswered += exchanges.nAnswered;
    t_exchanges.nUnreached += exchanges.nUnreached;
}

HttpResult CHttpSend::Send(const CHttpPkg& req, const std::string& strUrl, ProgressFunc f) {
    HttpResult res;
    const int kAttempts = 3;
    const bool bBlockTransfer = IsBlockTransfer(req, strUrl);
    int64_t llSpentMs = 0;
    for (int nAttempt = 0; nAttempt < kAttempts;) {
        int nCurlCode = 0;
        int nSent = 0;
        const auto tStart = std::chrono::steady_clock::now();
        res = Request(req, strUrl, f, kAttempts - nAttempt, nCurlCode, nSent);
        llSpentMs += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart)
                         .count();
        // An exchange that never got its request out (no connection) is one attempt too.
        nAttempt += nSent > 0 ? nSent : 1;
        if (!IsRetryable(nCurlCode)) break;
        // An API call keeps its own time-out: once its attempts have waited that long on the
        // server, it is not sent again (a server holding it would hold the caller three times).
        if (!bBlockTransfer && llSpentMs >= std::max<int64_t>(1, req.nTimeOut) * 1000) break;
        if (!WaitBeforeRetry(nAttempt * 1000)) break;
    }
    return res;
}

HttpResult CHttpSend::Request(const CHttpPkg& req, const std::string& strUrlIn, ProgressFunc f, int nSendsLeft,
                              int& nCurlCode, int& nSent) {
    HttpResult httpRes;
    if (RefusedBeforeSending(req, nCurlCode, httpRes)) return httpRes;
    Exchange ex(req, std::move(f), nSendsLeft);
    std::string strToken, strApiUrl, strOssUrl;
    {
        std::lock_guard<std::mutex> lk(m_mutexToken);
        strToken = m_strToken;
        strApiUrl = m_strApiUrl;
        strOssUrl = m_strOssUrl;
    }
    const CUrlEx url(strUrlIn.empty() ? strApiUrl : strUrlIn);
    SetUpHandle(ex, req, url, strToken);
    SetTimeOuts(ex.pCurl, req, IsBlockTransfer(req, strUrlIn));
    SetSpeedLimits(ex.pCurl, m_llDownloadSpeed, m_llUploadSpeed);
    if (!strUrlIn.empty())
        ex.strUrl = strUrlIn;
    else
        ex.strUrl = (req.m_strHost == API_HOST_MARKER ? strApiUrl : strOssUrl) + req.m_strPath;
    SetTargetAndCallbacks(ex, req);
    const CURLcode rc = Perform(ex, nCurlCode, nSent);
    if (ex.recvMem.bTooLarge || rc != CURLE_OK) return FailedReply(ex, rc);
    return MapReply(req, ex.strUrl, ex.nStatus, ContentTypeOf(ex.pCurl), std::move(ex.recvMem.data));
}

HttpResult CHttpSend::MapReply(const CHttpPkg& req, const std::string& strUrl, long nStatus, const char* pContentType,
                               std::string strBody) {
    HttpResult res;
    res.m_nHttpStatus = static_cast<int32_t>(nStatus);
    const bool bHttpOK = nStatus >= 200 && nStatus <= 299;
    const std::string strType = pContentType ? pContentType : "";

    if (strType.find("application/json") != std::string::npos && !strBody.empty()) {
        m_bConnected = true;
        nlohmann::json j = pbase::ParseJson(strBody, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("code") || !j["code"].is_string() ||
            !j.contains("message") || !j["message"].is_string()) {
            const bool bTooDeep = j.is_discarded() && !pbase::JsonDepthWithin(strBody);
            LOG(ERROR) << req.GetMethod() << " " << strUrl << " result http status " << nStatus
                       << " , reply is not a valid JSON result (" << strBody.size() << " bytes"
                       << (bTooDeep ? ", nested too deep" : "") << ")";
            res.m_strCode = CODE_InvalidJson;
            res.m_strMessage = bTooDeep ? "The server's reply nests deeper than " +
                                              std::to_string(pbase::kJsonMaxDepth) + " levels"
                                        : CODE_InvalidJson;
            return res;
        }
        // The body is read: what it holds is the tree now (a listing's reply is large).
        std::string().swap(strBody);
        res.m_strCode = j["code"].get<std::string>();
        res.m_strMessage = j["message"].get<std::string>();
        // A server that says OK with an error status has still failed.
        if (!bHttpOK && res.m_strCode == CODE_OK)
            res.m_strCode = nStatus == 503 ? CODE_ServiceUnavailable : CODE_Unknown;
        auto it = j.find("data");
        nlohmann::json data = it == j.end() ? nlohmann::json() : std::move(*it);
        // The reply is logged from the tree already parsed, and only as far as the line holds it.
        if (FLAGS_minloglevel <= google::GLOG_INFO) {
            nlohmann::json jLog = nlohmann::json::object();
            jLog["code"] = res.m_strCode;
            jLog["data"] = std::move(data);
            jLog["message"] = res.m_strMessage;
            LOG(INFO) << req.GetMethod() << " " << strUrl << " Result: " << RedactJsonDump(jLog);
            data = std::move(jLog["data"]);
        }
        // The data stays the tree the reply was parsed into: its readers take it as it is, and its
        // text is made only for a caller that asks for text.
        res.SetDataJson(std::move(data));
        return res;
    }
    if (strType.find("text/html") != std::string::npos) {
        res.m_strCode = nStatus == 503 ? CODE_ServiceUnavailable : CODE_Unknown;
        res.m_strMessage = std::move(strBody);
        return res;
    }
    // Another or no content type, or an empty JSON body: success only with a 2xx status.
    if (bHttpOK) {
        res.m_strCode = CODE_OK;
    } else {
        res.m_strCode = nStatus == 503 ? CODE_ServiceUnavailable : CODE_Unknown;
        res.m_strMessage = res.m_strCode;
    }
    res.SetDataText(std::move(strBody));
    return res;
}

// ---- heartbeat ----

void CHttpSend::StartHeartBeat() {
    // One loop per sender; replacing a live thread handle would end the process.
    if (m_threadHeartBeat.joinable()) return;
    m_threadHeartBeat = boost::thread([this] { HeartBeatThread(); });
}

void CHttpSend::HeartBeatThread() {
    try {
        for (;;) {
            CHttpPkg req(CHttpPkg::GET, "/HeartBeat");
            HttpResult res = Send(req, "", nullptr);
            if (!res.IsHttpOK()) {
                if (res.m_strCode == CODE_VersionNotMatched) return;
                m_bConnected = false;
                LOG(ERROR) << "GET /HeartBeat result http status " << res.m_nHttpStatus;
            } else {
                m_bConnected = true;
                nlohmann::json data = res.GetDataJson();
                std::string strToken = data.at("token").get<std::string>();
                if (strToken != GetToken()) SetToken(strToken);
                const nlohmann::json& ts = data.at("timestamp");
                m_nOrganization = pbase::JsonNumberAt<int32_t>(ts, "organization");
                m_nInbox = pbase::JsonNumberAt<int32_t>(ts, "inbox");
                int32_t nPermission = pbase::JsonNumberAt<int32_t>(ts, "permission");
                std::lock_guard<std::mutex> lk(m_mutexStoreMTime);
                auto it = ts.find("fileStores");
                if (it != ts.end()) {
                    for (const auto& e : *it)
                        m_mapStoreMTime[e.at("id").get<std::string>()] = pbase::JsonNumberAt<int32_t>(e, "mTime");
                }
                SCAuth::instance()->SyncUserPermission(nPermission);
                m_nPermission = nPermission;
            }
            boost::this_thread::sleep_for(boost::chrono::milliseconds(6000));
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

bool CHttpSend::GetStoreMTime(const std::string& strStoreId, int32_t& nMTime) {
    std::lock_guard<std::mutex> lk(m_mutexStoreMTime);
    auto it = m_mapStoreMTime.find(strStoreId);
    if (it == m_mapStoreMTime.end()) return false;
    nMTime = it->second;
    return true;
}

bool CHttpSend::GetPermission(int32_t& nPermission) const {
    if (m_nPermission == 0) return false;
    nPermission = m_nPermission;
    return true;
}

bool CHttpSend::GetInbox(int32_t& nInbox) const {
    if (m_nInbox == 0) return false;
    nInbox = m_nInbox;
    return true;
}

}  // namespace psdk
