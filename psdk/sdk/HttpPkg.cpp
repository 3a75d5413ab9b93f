/*
 * Carries requests to the HTTP sender and results back to callers. A package is filled by a
 * constructor and SetHeader, then read by the sender. A result holds its data as text, as a JSON
 * tree or as both, and makes the missing form when it is first asked for. SetDataText and
 * SetDataJson keep the two forms and their flags in step. The const getters fill these members
 * without a lock, so threads sharing one result must synchronise.
 */
#include "psdk/sdk/HttpPkg.h"

#include <glog/logging.h>

#include "base/Common/JsonParse.h"
#include "psdk/sdk/MimeType.h"

namespace psdk {

namespace {
// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
// would throw on them.
std::string CompactJson(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// ---- Result ----

Result::Result(const std::string& strCode) : m_strCode(strCode), m_strMessage(strCode) {}

Result::Result(const std::string& strCode, const std::string& strMessage)
    : m_strCode(strCode), m_strMessage(strMessage) {}

Result::Result(const std::string& strCode, const std::string& strMessage, const std::string& strData)
    : m_strCode(strCode), m_strMessage(strMessage), m_strData(strData) {}

// ---- HttpResult ----

HttpResult::HttpResult() : m_nHttpStatus(0), m_strCode(CODE_None) {}

HttpResult::HttpResult(const std::string& strCode) : m_nHttpStatus(0), m_strCode(strCode), m_strMessage(strCode) {}

HttpResult::HttpResult(const Result& result, int32_t nHttpStatus)
    : m_nHttpStatus(nHttpStatus),
      m_strCode(result.m_strCode),
      m_strMessage(result.m_strMessage),
      m_strData(result.m_strData) {}

HttpResult::HttpResult(int32_t nHttpStatus, const Result& result) : HttpResult(result, nHttpStatus) {}

// An empty message falls back to the code, so the result still says something.
HttpResult::HttpResult(int32_t nHttpStatus, const std::string& strCode, const std::string& strMessage,
                       const nlohmann::json& data)
    : m_nHttpStatus(nHttpStatus), m_strCode(strCode), m_strMessage(strMessage.empty() ? strCode : strMessage) {
    SetDataJson(data);
}

// The text is missing only after SetDataJson, which leaves a tree to print. A result that was
// moved from must be given new data before it is read.
const std::string& HttpResult::DataText() const {
    if (!m_bHasText) {
        m_strData = CompactJson(*m_pData);
        m_bHasText = true;
    }
    return m_strData;
}

void HttpResult::SetDataText(std::string strText) {
    m_strData = std::move(strText);
    m_bHasText = true;
    m_pData.reset();
    m_bJsonResult = false;
}

// DataText comes first so that a result holding just a tree has text to hand out. SetDataText then
// drops the tree as well, so DataJson gives null afterwards.
std::string HttpResult::TakeDataText() {
    DataText();
    std::string strText = std::move(m_strData);
    SetDataText(std::string());
    return strText;
}

const nlohmann::json& HttpResult::DataJson() const {
    if (m_pData) return *m_pData;
    nlohmann::json j;
    if (!m_strData.empty()) {
        j = pbase::ParseJson(m_strData, false);
        if (j.is_discarded()) {
            LOG(ERROR) << "json parse error :\n" << m_strData;
            j = nullptr;
        }
    }
    // The null for unreadable text is kept too, so the parse and its ERROR line happen once;
    // DataText still returns the original text.
    m_pData = std::make_shared<const nlohmann::json>(std::move(j));
    return *m_pData;
}

void HttpResult::SetDataJson(nlohmann::json data) {
    m_pData = std::make_shared<const nlohmann::json>(std::move(data));
    m_strData.clear();
    m_bHasText = false;
    m_bJsonResult = true;
}

// Data that is text but not JSON appears here as null, since it goes through DataJson.
std::string HttpResult::ToJsonString() const {
    nlohmann::json j = nlohmann::json::object();
    j["code"] = m_strCode;
    j["data"] = DataJson();
    j["message"] = m_strMessage;
    return CompactJson(j);
}

// ---- CHttpPkg ----

void CHttpPkg::InitDefaults(int32_t nMethod, const std::string& strPath) {
    // In seconds. The sender uses it to limit connecting, stops retrying an API call once its
    // attempts took 6 s, and fails a block transfer after 5 * 6 = 30 s without movement.
    nTimeOut = 6;
    m_llMaxReply = kMaxReplyBytes;
    // Requests go to the API unless SetHost names another marker; the sender then appends the path
    // to the object service's URL.
    m_strHost = API_HOST_MARKER;
    m_bCookie = false;
    m_strPath = strPath;
    m_nMethod = nMethod;
}

CHttpPkg::CHttpPkg(int32_t nMethod, const std::string& strPath) {
    InitDefaults(nMethod, strPath);
    m_mapHeader["Content-Type"] = "application/json";
}

CHttpPkg::CHttpPkg(int32_t nMethod, const std::string& strPath, const nlohmann::json& body) {
    InitDefaults(nMethod, strPath);
    m_mapHeader["Content-Type"] = "application/json";
    m_strDataBody = CompactJson(body);
}

// A std::string as third argument is a file name that sets the content type, not a body;
// m_strDataBody stays empty.
CHttpPkg::CHttpPkg(int32_t nMethod, const std::string& strPath, const std::string& strFileName) {
    InitDefaults(nMethod, strPath);
    m_mapHeader["Content-Type"] = GetMimeType(strFileName);
}

CHttpPkg::CHttpPkg(int32_t nMethod, const std::string& strPath, const std::string& strFileName, const char* pData,
                   size_t nLength) {
    InitDefaults(nMethod, strPath);
    m_mapHeader["Content-Type"] = GetMimeType(strFileName);
    // The length is explicit, so zero bytes inside the data are kept. A null pointer or zero
    // length leaves the body empty, and the sender then sets no body.
    if (pData && nLength) m_strDataBody.assign(pData, nLength);
}

std::string CHttpPkg::GetMethod() const {
    switch (m_nMethod) {
        case GET:
            return "GET";
        case HEAD:
            return "HEAD";
        case POST:
            return "POST";
        case PUT:
            return "PUT";
        case DELETE:
            return "DELETE";
        default:
            return "";
    }
}

// Setting a name again replaces its value, but names are compared case-sensitively: "content-type"
// would be a second header beside "Content-Type".
void CHttpPkg::SetHeader(const std::string& strName, const std::string& strValue) { m_mapHeader[strName] = strValue; }
// A null value is stored as an empty one, which the sender still sends as a header without a
// value.
void CHttpPkg::SetHeader(const std::string& strName, const char* szValue) {
    m_mapHeader[strName] = szValue ? szValue : "";
}
void CHttpPkg::SetHeader(const std::string& strName, int32_t nValue) { m_mapHeader[strName] = std::to_string(nValue); }
void CHttpPkg::SetHeader(const std::string& strName, int64_t llValue) {
    m_mapHeader[strName] = std::to_string(llValue);
}
void CHttpPkg::SetHeader(const std::string& strName, uint32_t nValue) { m_mapHeader[strName] = std::to_string(nValue); }
void CHttpPkg::SetHeader(const std::string& strName, uint64_t llValue) {
    m_mapHeader[strName] = std::to_string(llValue);
}

std::string CHttpPkg::GetHeaderText() const {
    std::string s;
    for (const auto& kv : m_mapHeader) s += kv.first + ":" + kv.second + "\n";
    return s;
}

// The match is exact: "application/json; charset=utf-8" gives false, and the sender then leaves
// the body out of its log line.
bool CHttpPkg::IsJsonBody() const {
    auto it = m_mapHeader.find("Content-Type");
    return it != m_mapHeader.end() && it->second == "application/json";
}

// Zero tells libcurl to continue; any other value from a progress function would abort the
// transfer.
int NoProgress(void*, double, double, double, double) { return 0; }

}  // namespace psdk
