#pragma once
// Fetches one URL into a local file over libcurl, with progress at most once a second, plus two
// HEAD requests: the announced length of a resource and a reachability test.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Adapter/FileEx_Win.h"

// Connect time-out of Download and GetContentLength, in seconds.
#define HTTP_DOWNLOAD_TIMEOUT 30L

// (bytes received so far, bytes expected)
typedef std::function<void(int64_t, int64_t)> HttpProgressFn;
// (received bytes, count, user data)
typedef std::function<void(const char*, uint32_t, void*)> HttpDataFn;

// What one download hands to its libcurl callbacks.
struct downInfo {
    HttpProgressFn fnProgress;
    HttpDataFn fnData;
    pbase::HANDLE hFile = nullptr;
    void* pUserData = nullptr;
    int64_t llLastReportMs = 0;
    int64_t llWritten = 0;  // bytes written by this download
    bool bRedirect = false;  // the answer being received is a redirect: its body is no one's
};

size_t WriteNotify(void* pData, size_t nSize, size_t nCount, downInfo* pInfo);
int ProgressNotify(downInfo* pInfo, double dlTotal, double dlNow, double ulTotal, double ulNow);

class CHttpDownload {
public:
    CHttpDownload();
    virtual ~CHttpDownload();

    // Downloads url into localPath; 0 (CURLE_OK) on success, else a libcurl code. An answer other
    // than 2xx, or fewer bytes than announced, is a failure; a failed download leaves no file.
    // llContinue > 0 asks for the bytes from that offset and writes them at that offset.
    int Download(const std::string& url, const std::string& localPath, const HttpProgressFn& fnProgress,
                 const HttpDataFn& fnData, void* pUserData, int64_t llContinue);
    // HEAD request: true and the announced length (-1 when none) for a 2xx answer; false and -1 else.
    bool GetContentLength(const std::string& url, int64_t& llLength);
    // Whether a download of strFrom may follow a redirect to strTo: http or https on the same host
    // and port (or from http's own port to https's own), so that no answer leads it to another
    // machine or to another service of this one. Download and GetContentLength follow only those.
    static bool IsSameServerRedirect(const std::string& strFrom, const std::string& strTo);
    // HEAD request: true when libcurl completes it.
    bool TestHost(const std::string& strHostAddr, unsigned int nTimeOut);
    // Where the last Download got its bytes from, after redirects; empty before one.
    std::string GetEffectiveUrl() const { return m_strEffectiveUrl; }

private:
    std::string m_strEffectiveUrl;
};

namespace pbase {
using ::CHttpDownload;

// A URL as libcurl, which sends the requests, reads it: scheme, host and port in lower case (the
// port the scheme's own when the URL names none), and whether it has a user part, a query or a
// fragment. False when libcurl cannot read it as a URL with a scheme and a host.
struct UrlParts {
    std::string strScheme;
    std::string strHost;
    std::string strPort;
    bool bUser = false;
    bool bQuery = false;
    bool bFragment = false;
};
bool ReadUrlParts(const std::string& strUrl, UrlParts& parts);
}  // namespace pbase
