#include "psdk/sdk/S3Client.h"

namespace psdk {

namespace {
Result NotAvailable() { return Result(CODE_Unknown, "S3Client : the S3 client is not available"); }
}  // namespace

CS3Client* SCS3Client::instance() {
    static CS3Client* p = new CS3Client();
    return p;
}

void CS3Client::Init(const std::string& strUrl, const OssInfo& ossInfo) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_strUrl = strUrl;
    m_ossInfo = ossInfo;
    m_bEnabled = true;
}

void CS3Client::PutObject(Result& result, const std::string&, const char*, uint64_t, ProgressFunc) {
    result = NotAvailable();
}

void CS3Client::IsObjectExist(Result& result, const std::string&) { result = NotAvailable(); }

void CS3Client::GetObjectRange(Result& result, const std::string&, uint64_t, uint64_t, std::string&, ProgressFunc) {
    result = NotAvailable();
}

void CS3Client::GetObject(Result& result, const std::string& strKey, std::string& strData, ProgressFunc f) {
    GetObjectRange(result, strKey, 0, 0, strData, f);
}

void CS3Client::DeleteObjects(Result& result, const std::vector<std::string>&) { result = NotAvailable(); }

std::string CS3Client::GetUrl() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_strUrl;
}

OssInfo CS3Client::GetOssInfo() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_ossInfo;
}

}  // namespace psdk
