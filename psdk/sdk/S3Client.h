// The S3 client of the object store. Stand-in until the SDK transfers bring the real client:
// Init records the object store and switches the bucket on; every object call fails with "Unknown".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"

namespace psdk {

class CS3Client {
public:
    void Init(const std::string& strUrl, const OssInfo& ossInfo);
    bool IsEnabled() const { return m_bEnabled; }
    // Switches the bucket off again (block calls go to the object service's HTTP interface).
    void Disable() { m_bEnabled = false; }

    void PutObject(Result& result, const std::string& strKey, const char* pData, uint64_t nLength, ProgressFunc f);
    void IsObjectExist(Result& result, const std::string& strKey);
    void GetObjectRange(Result& result, const std::string& strKey, uint64_t nFrom, uint64_t nTo, std::string& strData,
                        ProgressFunc f);
    void GetObject(Result& result, const std::string& strKey, std::string& strData, ProgressFunc f);
    void DeleteObjects(Result& result, const std::vector<std::string>& vecKeys);

    std::string GetUrl();
    OssInfo GetOssInfo();

private:
    std::mutex m_mutex;
    std::string m_strUrl;
    OssInfo m_ossInfo;
    std::atomic<bool> m_bEnabled{false};
};

class SCS3Client {
public:
    static CS3Client* instance();
};

}  // namespace psdk
