// The S3 block client: blocks of the object store when it is an S3-compatible bucket, over
// libcurl's SigV4 signing. Keys are the block names as given. The bucket's credentials are
// refreshed from the server (GET /credential/oss) shortly before they expire.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"

namespace psdk {

// How every client made by one Init talks to the object service.
struct S3ClientConfig {
    std::string strEndpoint;  // the object-service URL, unchanged (http:// assumed without a scheme)
    bool bHttps = false;
    bool bVerifySsl = false;
    std::string strRegion = "us-east-1";  // signing region: the record's region is not applied
    long nConnectTimeoutSec = 10;
    // A transfer slower than 1 byte/s for this long is given up (no cap on a whole transfer).
    long nLowSpeedTimeSec = 60;
    int nMaxAttempts = 3;
    int64_t llRetryDelayMs = 1000;  // times the attempt number
};

// One set of credentials with the addressing they were made for; never changed once made, so a
// request keeps the client it started with while a refresh swaps in the next one.
struct S3Conn {
    OssInfo oss;
    bool bVirtualHost = false;
    std::shared_ptr<const S3ClientConfig> cfg;
};

class CS3Client {
public:
    CS3Client();
    // Stops the refresh thread.
    ~CS3Client();
    CS3Client(const CS3Client&) = delete;
    CS3Client& operator=(const CS3Client&) = delete;

    // May come again (a later login): swaps the client; one refresh thread at most, never waited for.
    void Init(const std::string& strUrl, const OssInfo& ossInfo);
    bool IsEnabled() const { return m_bEnabled; }
    // Switches the bucket off again (block calls go to the object service's HTTP interface).
    void Disable() { m_bEnabled = false; }
    // At shut-down: stops the refresh thread; block calls still work afterwards.
    void Exit();

    // Progress: (null, 0, 0, size, bytes sent so far) while sending and once with size, size at the end.
    void PutObject(Result& result, const std::string& strKey, const char* pData, uint64_t nLength, ProgressFunc f);
    // "OK" only when the object is there (HEAD 2xx); "BlockNotExist" for a 404; "Unknown" otherwise.
    void IsObjectExist(Result& result, const std::string& strKey);
    // Bytes [nFrom, nTo); nTo 0 asks for the whole object. Progress: (null, total, bytes so far, 0, 0)
    // while receiving and once with n, n (the bytes received) at the end.
    void GetObjectRange(Result& result, const std::string& strKey, uint64_t nFrom, uint64_t nTo, std::string& strData,
                        ProgressFunc f);
    void GetObject(Result& result, const std::string& strKey, std::string& strData, ProgressFunc f);
    void DeleteObjects(Result& result, const std::vector<std::string>& vecKeys);

    std::string GetUrl();
    OssInfo GetOssInfo();
    std::shared_ptr<const S3ClientConfig> GetConfig();
    bool IsVirtualHost();

    // Fills the four fields from GET /credential/oss on success; leaves them as they were otherwise.
    Result RefreshCredential(std::string& strAccessKey, std::string& strSecretKey, std::string& strSessionToken,
                             int32_t& nExpiration);

    // Seams for tests: the clock of the refresh loop (UTC seconds), its period, and the retry pause.
    // Set before Init.
    void SetClock(std::function<int64_t()> fnNow);
    void SetRefreshPeriodMs(int64_t llMs);
    void SetRetryDelayMs(int64_t llMs);
    bool IsRefreshRunning();

    // Credentials expiring within this many seconds (or already expired) are refreshed.
    static constexpr int64_t REFRESH_AHEAD_SEC = 1800;

private:
    // Swaps in a client of the record's credentials; the one it displaces is kept until the next swap.
    void CreateClient(const OssInfo& ossInfo);
    void RefreshLoop();
    void StopRefresh();
    std::shared_ptr<const S3Conn> Current();

    std::shared_ptr<const S3Conn> m_pClient;
    std::shared_ptr<const S3Conn> m_pPrevClient;
    OssInfo m_ossInfo;
    std::atomic<bool> m_bEnabled{false};
    std::thread m_threadRefresh;
    std::shared_ptr<const S3ClientConfig> m_pConfig;
    std::string m_strUrl;

    // Guards the clients, the record, the configuration and the URL (never held during a request).
    std::mutex m_mutex;
    // The refresh thread's sleep and stop flag.
    std::mutex m_mutexRefresh;
    std::condition_variable m_condRefresh;
    bool m_bStopRefresh = false;
    bool m_bWakeRefresh = false;  // a new record to look at now
    std::function<int64_t()> m_fnNow;
    int64_t m_llRefreshPeriodMs = 300 * 1000;
    int64_t m_llRetryDelayMs = 1000;
};

class SCS3Client {
public:
    static CS3Client* instance();
};

}  // namespace psdk
