/*
 * Creates a libcurl share on a thread's first request, hands the same one back afterwards and
 * frees it through ThreadShare's destructor.
 */
#include "base/Common/CurlShare.h"

#include "base/Common/CommonFile.h"

namespace pbase {

namespace {

struct ThreadShare {
    CURLSH* pShare = nullptr;
    bool bTried = false;
    ~ThreadShare() {
        if (pShare != nullptr) curl_share_cleanup(pShare);
    }
};

}  // namespace

CURLSH* ThreadConnectionShare() {
    thread_local ThreadShare s_share;
    if (!s_share.bTried) {
        // Set before the attempt, so a failure is remembered as null and not retried.
        s_share.bTried = true;
        CurlGlobalInitOnce();
        CURLSH* pShare = curl_share_init();
        if (pShare != nullptr && (curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
                                  curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)) {
            // A share lacking either setting is dropped whole.
            curl_share_cleanup(pShare);
            pShare = nullptr;
        }
        s_share.pShare = pShare;
    }
    return s_share.pShare;
}

}  // namespace pbase
