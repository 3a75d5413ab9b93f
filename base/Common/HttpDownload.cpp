/*
 * Runs libcurl transfers whose callbacks share one downInfo on the stack of Download. For each
 * answer HeaderNotify sees the status line first and sets bRedirect, which WriteNotify and
 * ProgressNotify then obey, so the header callback has to be installed along with the write
 * callback. libcurl's own redirect following is off in Download and not switched on for the HEAD
 * requests. PerformFollowing repeats the request by hand instead and asks IsSameServerRedirect,
 * which compares addresses through ReadUrlParts, before each hop. The result code, the HTTP status
 * and the byte counts are read from the handle after the last request and before its cleanup.
 */
#include "base/Common/HttpDownload.h"

#include <cstdlib>
#include <functional>

#include <curl/curl.h>
#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"

namespace {

void LogCurlFailure(const char* szCall, CURLcode rc) {
    LOG(ERROR) << "libcurl API " << szCall << " result failed; Error code: " << rc
               << " , Error Msg: " << curl_easy_strerror(rc);
}

// A failed option is logged and the request goes on: the perform decides the result.
void CheckOpt(CURLcode rc, const char* szCall) {
    if (rc != CURLE_OK) {
        LogCurlFailure(szCall, rc);
    }
}

// libcurl's current progress interface, handed on in the doubles ProgressNotify takes.
int XferInfoNotify(void* pClient, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    return ProgressNotify(static_cast<downInfo*>(pClient), static_cast<double>(dlTotal), static_cast<double>(dlNow),
                          static_cast<double>(ulTotal), static_cast<double>(ulNow));
}

// The scheme string belongs to the handle, so this must run before curl_easy_cleanup. Upper-casing
// makes the test independent of the case in which libcurl reports the scheme. A failed query
// counts as not HTTP, and the callers then skip their status checks.
bool IsHttpScheme(CURL* pCurl) {
    char* szScheme = nullptr;
    if (curl_easy_getinfo(pCurl, CURLINFO_SCHEME, &szScheme) != CURLE_OK || !szScheme) {
        return false;
    }
    const std::string strScheme = pbase::ToUpper(szScheme);
    return strScheme == "HTTP" || strScheme == "HTTPS";
}

// How many redirects a download follows, as a browser does.
const int kMaxRedirects = 10;

// The answer's status line decides whether its body is the file's (a redirect's is not).
size_t HeaderNotify(char* pData, size_t nSize, size_t nCount, downInfo* pInfo) {
    // libcurl hands over header data by length, without a terminating zero, so the string is built
    // from the byte count.
    const size_t nBytes = nSize * nCount;
    const std::string strLine(pData, nBytes);
    if (strLine.rfind("HTTP/", 0) == 0) {
        const size_t nBlank = strLine.find(' ');
        // For "HTTP/1.1 302 Found" the blank is at index 8 and atoi reads "302 Found" as 302,
        // which sets bRedirect. A following "HTTP/1.1 200 OK" clears it again, so the flag needs
        // no reset between hops. 304 is left out because it is no redirect to another address.
        const int nStatus = nBlank == std::string::npos ? 0 : std::atoi(strLine.c_str() + nBlank + 1);
        pInfo->bRedirect = nStatus >= 300 && nStatus <= 399 && nStatus != 304;
    }
    // Any other count would make libcurl abort the transfer.
    return nBytes;
}

// Performs the request, following the redirects that IsSameServerRedirect allows; fnRestart runs
// before each new request. A redirect elsewhere ends it with CURLE_REMOTE_ACCESS_DENIED.
CURLcode PerformFollowing(CURL* pCurlHttp, const std::string& strUrl, const std::function<void()>& fnRestart) {
    std::string strCurrent = strUrl;
    for (int nHop = 0;; ++nHop) {
        // libcurl keeps its own copy of the URL, so strCurrent may change afterwards. The same
        // handle serves each hop, so the options set by the caller stay in force.
        curl_easy_setopt(pCurlHttp, CURLOPT_URL, strCurrent.c_str());
        const CURLcode rc = curl_easy_perform(pCurlHttp);
        if (rc != CURLE_OK) return rc;
        long nStatus = 0;
        curl_easy_getinfo(pCurlHttp, CURLINFO_RESPONSE_CODE, &nStatus);
        char* szLocation = nullptr;
        // 304, a 3xx without a redirect address and a scheme without HTTP status (0) all end the
        // loop with CURLE_OK. The callers therefore have to check the status themselves.
        if (nStatus < 300 || nStatus > 399 || nStatus == 304 ||
            curl_easy_getinfo(pCurlHttp, CURLINFO_REDIRECT_URL, &szLocation) != CURLE_OK || !szLocation) {
            return rc;
        }
        // The address is copied because its memory belongs to the handle and does not outlast the
        // next perform. libcurl has already made a relative Location absolute.
        const std::string strLocation = szLocation;
        // Each hop is measured against the first URL, not against the previous one, so a chain of
        // redirects cannot drift away step by step.
        if (!CHttpDownload::IsSameServerRedirect(strUrl, strLocation)) {
            LOG(ERROR) << "Redirect of " << strUrl << " to " << strLocation << " refused: not the same server";
            return CURLE_REMOTE_ACCESS_DENIED;
        }
        // nHop counts the redirects already followed. With a limit of 10, the eleventh request is
        // still sent, and only another redirect in its answer gives CURLE_TOO_MANY_REDIRECTS.
        if (nHop >= kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
        strCurrent = strLocation;
        if (fnRestart) fnRestart();
    }
}

// Sets up a HEAD request; the option texts are those of the log lines.
CURL* MakeHeadRequest(const std::string& strURL, long nTimeOut, bool bLogUrlCall) {
    // The caller owns the returned handle and must clean it up; null means libcurl gave none.
    // bLogUrlCall only selects the wording of the log lines, not the request.
    CURL* pCurlHttp = curl_easy_init();
    if (!pCurlHttp) {
        return nullptr;
    }
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_URL, strURL.c_str()),
             bLogUrlCall ? "curl_easy_setopt(pCurlHttp, CURLOPT_URL, strURL.c_str())"
                         : "curl_easy_setopt(pCurlHttp, CURLOPT_URL, strHostAddr.c_str())");
    // With this option the header lines also go to the write callback. Without the discarding
    // callback set below, libcurl would print them to standard output.
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_HEADER, 1L), "curl_easy_setopt(pCurlHttp, CURLOPT_HEADER, 1)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 1L), "curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 1)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, nTimeOut),
             bLogUrlCall ? "curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, HTTP_DOWNLOAD_TIMEOUT)"
                         : "curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, nTimeOut)");
    // Keeps libcurl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(pCurlHttp, CURLOPT_NOSIGNAL, 1L);
    // The header lines of a HEAD answer are not wanted anywhere.
    curl_easy_setopt(
        pCurlHttp, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t nSize, size_t nCount, void*) -> size_t { return nSize * nCount; });
    return pCurlHttp;
}

}  // namespace

// libcurl compares the returned count with what it delivered, so a short write to the file ends
// the transfer with a write error. A redirect's body is reported as fully taken but reaches
// neither the file nor fnData, which lets the request finish normally. llWritten has to count
// exactly the bytes in the file, since Download cuts the file to that length.
size_t WriteNotify(void* pData, size_t nSize, size_t nCount, downInfo* pInfo) {
    if (!pInfo) {
        LOG(FATAL) << "'downInfo' Must be non NULL";
    }
    const uint32_t nBytes = static_cast<uint32_t>(nSize * nCount);
    if (pInfo->bRedirect) {
        return nSize * nCount;
    }
    const uint32_t nWritten = pbase::fwrite(pData, nBytes, pInfo->hFile);
    pInfo->llWritten += nWritten;
    if (pInfo->fnData) {
        pInfo->fnData(static_cast<const char*>(pData), nBytes, pInfo->pUserData);
    }
    return nWritten;
}

int ProgressNotify(downInfo* pInfo, double dlTotal, double dlNow, double /*ulTotal*/, double /*ulNow*/) {
    if (!pInfo) {
        LOG(FATAL) << "'downInfo' Must be non NULL";
    }
    // dlTotal is 0 while the length is unknown, so a download without an announced length reports
    // no progress.
    if (!pInfo->fnProgress || !(dlTotal > 0) || pInfo->bRedirect) {
        return 0;
    }
    const int64_t llNow = pbase::SCTimeEx::instance()->GetUTCMs();
    // If the last report was at 5000 ms, a call at 5400 is dropped and one at 6000 is passed on.
    // The completed state is passed on regardless of the interval, so a short download still
    // reports its end, possibly more than once. Download presets llLastReportMs to its start time,
    // which delays the first report of an unfinished transfer by a second.
    if (llNow - pInfo->llLastReportMs >= 1000 || dlNow == dlTotal) {
        pInfo->llLastReportMs = llNow;
        pInfo->fnProgress(static_cast<int64_t>(dlNow), static_cast<int64_t>(dlTotal));
    }
    // A value other than 0 would tell libcurl to abort the transfer.
    return 0;
}

CHttpDownload::CHttpDownload() = default;

CHttpDownload::~CHttpDownload() = default;

// Opens the file, sets the options, lets PerformFollowing run the requests, then judges the
// outcome before deciding whether the file stays. fnProgress and fnData are called on the calling
// thread, before this method returns.
int CHttpDownload::Download(const std::string& url, const std::string& localPath, const HttpProgressFn& fnProgress,
                            const HttpDataFn& fnData, void* pUserData, int64_t llContinue) {
    pbase::CurlGlobalInitOnce();
    // Cleared first, so a call that fails before its transfer does not leave the address of an
    // earlier download.
    m_strEffectiveUrl.clear();
    downInfo downInfo;
    downInfo.fnProgress = fnProgress;
    downInfo.fnData = fnData;
    downInfo.pUserData = pUserData;
    downInfo.llLastReportMs = pbase::SCTimeEx::instance()->GetUTCMs();
    if (!pbase::fopen_s(&downInfo.hFile, localPath, "wb")) {
        return CURLE_WRITE_ERROR;
    }
    // A resumed download goes where its bytes belong.
    if (llContinue > 0) {
        pbase::fseek(downInfo.hFile, llContinue);
    }
    CURL* pCurlHttp = curl_easy_init();
    if (!pCurlHttp) {
        // The file was already created above, so this early exit has to close and remove it as
        // well.
        pbase::fclose(downInfo.hFile);
        boost::system::error_code ec;
        boost::filesystem::remove(localPath, ec);
        return CURLE_FAILED_INIT;
    }
    const std::string strEncodeUrl = pbase::UrlEncodeFileName(url);
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_URL, strEncodeUrl.c_str()),
             "curl_easy_setopt(pCurlHttp, CURLOPT_URL, strEncodeUrl.c_str())");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, static_cast<long>(HTTP_DOWNLOAD_TIMEOUT)),
             "curl_easy_setopt(pCurlHttp, CURLOPT_CONNECTTIMEOUT, HTTP_DOWNLOAD_TIMEOUT)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_HEADER, 0L), "curl_easy_setopt(pCurlHttp, CURLOPT_HEADER, 0L)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 0L), "curl_easy_setopt(pCurlHttp, CURLOPT_NOBODY, 0L)");
    // Redirects are followed by PerformFollowing, only to the same server.
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_FOLLOWLOCATION, 0L),
             "curl_easy_setopt(pCurlHttp, CURLOPT_FOLLOWLOCATION, 0L)");
    // The callback must be in place before the perform, because bRedirect has to be known when the
    // first body bytes arrive at WriteNotify.
    curl_easy_setopt(pCurlHttp, CURLOPT_HEADERFUNCTION, HeaderNotify);
    curl_easy_setopt(pCurlHttp, CURLOPT_HEADERDATA, &downInfo);
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_WRITEFUNCTION, WriteNotify),
             "curl_easy_setopt(pCurlHttp, CURLOPT_WRITEFUNCTION, WriteNotify)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_WRITEDATA, &downInfo),
             "curl_easy_setopt(pCurlHttp, CURLOPT_WRITEDATA, &downInfo)");
    // libcurl calls no progress function unless this option is 0.
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_NOPROGRESS, 0L),
             "curl_easy_setopt(pCurlHttp, CURLOPT_NOPROGRESS, false)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_XFERINFOFUNCTION, XferInfoNotify),
             "curl_easy_setopt(pCurlHttp, CURLOPT_PROGRESSFUNCTION, ProgressNotify)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_XFERINFODATA, &downInfo),
             "curl_easy_setopt(pCurlHttp, CURLOPT_PROGRESSDATA, &downInfo)");
    CheckOpt(curl_easy_setopt(pCurlHttp, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(llContinue)),
             "curl_easy_setopt(pCurlHttp, CURLOPT_RESUME_FROM_LARGE, llContinue)");
    curl_easy_setopt(pCurlHttp, CURLOPT_NOSIGNAL, 1L);
    // An error answer is not the file: stop before its body is written.
    curl_easy_setopt(pCurlHttp, CURLOPT_FAILONERROR, 1L);

    CURLcode rc = PerformFollowing(pCurlHttp, strEncodeUrl, [&] {
        // What a redirect's answer left is not the file's.
        pbase::fseek(downInfo.hFile, llContinue > 0 ? llContinue : 0);
        // The final length is computed from this counter, so bytes counted for an abandoned answer
        // would make the file too long.
        downInfo.llWritten = 0;
    });
    // Read for failed transfers too, and copied because the string goes away with the handle.
    char* szEffectiveUrl = nullptr;
    if (curl_easy_getinfo(pCurlHttp, CURLINFO_EFFECTIVE_URL, &szEffectiveUrl) == CURLE_OK && szEffectiveUrl) {
        m_strEffectiveUrl = szEffectiveUrl;
    }
    if (rc != CURLE_OK) {
        LogCurlFailure("curl_easy_perform", rc);
    } else if (IsHttpScheme(pCurlHttp)) {
        // CURLE_OK only says that the transfer completed. FAILONERROR covers statuses from 400 up,
        // so a 3xx that PerformFollowing did not follow is turned into a failure here.
        long nStatus = 0;
        curl_easy_getinfo(pCurlHttp, CURLINFO_RESPONSE_CODE, &nStatus);
        curl_off_t llExpected = -1;
        curl_easy_getinfo(pCurlHttp, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llExpected);
        curl_off_t llReceived = 0;
        curl_easy_getinfo(pCurlHttp, CURLINFO_SIZE_DOWNLOAD_T, &llReceived);
        if (nStatus < 200 || nStatus > 299) {
            LOG(ERROR) << "Download " << url << " failed, HTTP status " << nStatus;
            rc = CURLE_HTTP_RETURNED_ERROR;
        } else if (llExpected >= 0 && llReceived < llExpected) {
            LOG(ERROR) << "Download " << url << " incomplete, received " << llReceived << " of " << llExpected;
            rc = CURLE_PARTIAL_FILE;
        }
    }
    // With llContinue 1000 and 500 bytes written, the file ends at 1500.
    if (rc == CURLE_OK) {
        // The file may have existed and been longer: it ends where the download ends.
        pbase::ftruncate(downInfo.hFile, (llContinue > 0 ? llContinue : 0) + downInfo.llWritten);
    }
    pbase::fclose(downInfo.hFile);
    curl_easy_cleanup(pCurlHttp);
    // Runs after the file is closed. The error_code form of remove does not throw, so the caller
    // still gets the transfer's own code.
    if (rc != CURLE_OK) {
        boost::system::error_code ec;
        boost::filesystem::remove(localPath, ec);
    }
    return rc;
}

bool CHttpDownload::GetContentLength(const std::string& url, int64_t& llLength) {
    pbase::CurlGlobalInitOnce();
    // Set before anything can fail, so each false return leaves -1.
    llLength = -1;
    const std::string& strURL = url;
    CURL* pCurlHttp = MakeHeadRequest(strURL, HTTP_DOWNLOAD_TIMEOUT, true);
    if (!pCurlHttp) {
        LOG(ERROR) << url;
        return false;
    }
    // The length that matters is the resource's, not a redirect's; the redirect must stay with
    // the server, as the download's does.
    bool bOk = false;
    // No restart function is needed, as a HEAD request writes nothing that would have to be
    // undone.
    const CURLcode rc = PerformFollowing(pCurlHttp, strURL, nullptr);
    if (rc != CURLE_OK) {
        LogCurlFailure("curl_easy_perform", rc);
        LOG(ERROR) << url;
    } else {
        long nStatus = 0;
        curl_easy_getinfo(pCurlHttp, CURLINFO_RESPONSE_CODE, &nStatus);
        // This handle does not set FAILONERROR, so a 404 arrives here with CURLE_OK and is refused
        // by its status. Other schemes have no HTTP status to judge.
        if (IsHttpScheme(pCurlHttp) && (nStatus < 200 || nStatus > 299)) {
            LOG(ERROR) << "Length query of " << url << " failed, HTTP status " << nStatus;
        } else {
            curl_off_t cl = -1;
            const CURLcode rcInfo = curl_easy_getinfo(pCurlHttp, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            // A failed query is only logged: cl keeps its -1 and the method still returns true,
            // meaning that the length is unknown.
            if (rcInfo != CURLE_OK) {
                LogCurlFailure("curl_easy_getinfo(pCurlHttp, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &cl)", rcInfo);
            }
            llLength = static_cast<int64_t>(cl);
            bOk = true;
        }
    }
    curl_easy_cleanup(pCurlHttp);
    return bOk;
}

bool CHttpDownload::IsSameServerRedirect(const std::string& strFrom, const std::string& strTo) {
    pbase::UrlParts from, to;
    if (!pbase::ReadUrlParts(strFrom, from) || !pbase::ReadUrlParts(strTo, to)) {
        return false;
    }
    if ((to.strScheme != "http" && to.strScheme != "https") || to.strHost.empty() || to.strHost != from.strHost) {
        return false;
    }
    // The same port, or plain http's own moved to https's own.
    return to.strPort == from.strPort ||
           (from.strScheme == "http" && from.strPort == "80" && to.strScheme == "https" && to.strPort == "443");
}

namespace pbase {

// Works on a local copy and assigns it only at the end, so parts is unchanged when the result is
// false.
bool ReadUrlParts(const std::string& strUrl, UrlParts& parts) {
    CURLU* pUrl = curl_url();
    if (!pUrl) return false;
    UrlParts read;
    bool bOk = curl_url_set(pUrl, CURLUPART_URL, strUrl.c_str(), 0) == CURLUE_OK;
    const struct {
        CURLUPart part;
        std::string* out;
        unsigned flags;
    } texts[] = {{CURLUPART_SCHEME, &read.strScheme, 0},
                 {CURLUPART_HOST, &read.strHost, 0},
                 {CURLUPART_PORT, &read.strPort, CURLU_DEFAULT_PORT}};
    for (const auto& part : texts) {
        char* szText = nullptr;
        // Once one part fails, bOk keeps the remaining parts from being asked for.
        bOk = bOk && curl_url_get(pUrl, part.part, &szText, part.flags) == CURLUE_OK && szText;
        if (szText) {
            *part.out = pbase::ToLower(szText);
            // Strings from curl_url_get belong to the caller and must be released with curl_free.
            curl_free(szText);
        }
    }
    // A part that is there, empty or not.
    auto has = [pUrl](CURLUPart part) {
        char* szText = nullptr;
        const bool bThere = curl_url_get(pUrl, part, &szText, 0) == CURLUE_OK;
        if (szText) curl_free(szText);
        return bThere;
    };
    read.bUser = has(CURLUPART_USER) || has(CURLUPART_PASSWORD);
    read.bQuery = has(CURLUPART_QUERY);
    read.bFragment = has(CURLUPART_FRAGMENT);
    curl_url_cleanup(pUrl);
    if (bOk) parts = read;
    return bOk;
}

}  // namespace pbase

// Any completed answer counts, a 404 or a redirect included, because neither the status is checked
// nor a redirect followed. nTimeOut is in seconds and limits only the connecting, not the whole
// request.
bool CHttpDownload::TestHost(const std::string& strHostAddr, unsigned int nTimeOut) {
    pbase::CurlGlobalInitOnce();
    CURL* pCurlHttp = MakeHeadRequest(strHostAddr, static_cast<long>(nTimeOut), false);
    if (!pCurlHttp) {
        return false;
    }
    const CURLcode rc = curl_easy_perform(pCurlHttp);
    curl_easy_cleanup(pCurlHttp);
    return rc == CURLE_OK;
}
