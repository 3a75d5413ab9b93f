// The process-wide HTTP sender: turns a request package into one HTTP exchange over libcurl
// (up to three attempts on transfer failures), holds the server's base URLs, the bearer token,
// the speed limits, the connected flag and the heartbeat's values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// (opaque pointer, download total, downloaded, upload total, uploaded) -> non-zero stops the transfer.
using ProgressFunc = std::function<int(void*, double, double, double, double)>;

// "5.4.4.1"
std::string GetSdkVersion();

// The process is ending: from now on every exchange of every sender ends at once as not answered
// ("NoConnectServer", not retried), those under way within about a second.
void AbandonExchanges();

// The memory of a reply's body the caller is done with (a block's bytes it stored): the next large
// body is received into it rather than into fresh memory.
void KeepReplyBody(std::string&& strBody);

// The longest bearer token taken from a server, in bytes.
inline constexpr size_t kMaxTokenBytes = 8192;
// A token the server hands out goes into every request's header: only visible ASCII characters
// (no blank, no control character) up to kMaxTokenBytes. Empty: no token.
bool IsAcceptableToken(const std::string& strToken);

class CHttpSend {
public:
    CHttpSend();
    ~CHttpSend();
    CHttpSend(const CHttpSend&) = delete;
    CHttpSend& operator=(const CHttpSend&) = delete;

    void Init();
    void SetApiUrl(const std::string& strUrl);
    void SetOssUrl(const std::string& strUrl);
    // A token that IsAcceptableToken refuses is not taken (false, logged): the one held stays.
    bool SetToken(const std::string& strToken);
    std::string GetToken();
    std::string GetApiUrl();
    std::string GetOssUrl();
    // Bytes per second; 0 means no limit.
    void SetSpeedLimit(uint32_t nDownload, uint32_t nUpload);
    bool IsConnected() const { return m_bConnected; }

    // One to three exchanges; only transfer failures (not an abort by the progress function) are
    // retried, after 1, 2 and 3 seconds.
    HttpResult Send(const CHttpPkg& req, const std::string& strUrl = "", ProgressFunc f = nullptr);

    // Heartbeat (never started by the service).
    void StartHeartBeat();
    void HeartBeatThread();
    // Interrupts the heartbeat thread and waits for it (done by the destructor too).
    void StopHeartBeat();
    bool GetStoreMTime(const std::string& strStoreId, int32_t& nMTime);
    int32_t GetOrganization() const { return m_nOrganization; }
    bool GetPermission(int32_t& nPermission) const;
    bool GetInbox(int32_t& nInbox) const;

    // The user agent: velto/<version> (<platform text>).
    static std::string GetUserAgent();

private:
    // One exchange that may send its request at most nSendsLeft times (libcurl resends on a new
    // connection when a kept one dies unanswered); nCurlCode receives libcurl's result code, nSent
    // the times the request went out.
    HttpResult Request(const CHttpPkg& req, const std::string& strUrl, ProgressFunc f, int nSendsLeft, int& nCurlCode,
                       int& nSent);
    // Reply mapping by content type and status.
    HttpResult MapReply(const CHttpPkg& req, const std::string& strUrl, long nStatus, const char* pContentType,
                        std::string strBody);

    std::string m_strApiUrl;
    std::string m_strOssUrl;
    boost::thread m_threadHeartBeat;
    std::atomic<int32_t> m_nOrganization;
    std::atomic<int32_t> m_nPermission;
    std::atomic<int32_t> m_nInbox;
    std::map<std::string, int32_t> m_mapStoreMTime;
    std::mutex m_mutexStoreMTime;
    std::atomic<bool> m_bConnected;
    std::string m_strToken;
    // Guards m_strToken and the two URLs.
    std::mutex m_mutexToken;
    std::atomic<int64_t> m_llDownloadSpeed;
    std::atomic<int64_t> m_llUploadSpeed;
};

// The process's one sender, created on first use. CSdkContext::Shutdown destroys it; a later
// use creates a fresh one.
class SCHttpSend {
public:
    static CHttpSend* instance();
    static void destroy();
};

}  // namespace psdk
