// One server request (CHttpPkg), the result of an SDK call (Result) and of one HTTP reply
// (HttpResult), and the code names the SDK produces or tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace psdk {

// Service markers: which base URL a package's path is appended to. Never sent.
inline constexpr const char* API_HOST_MARKER = "api.service.velto";
inline constexpr const char* OSS_HOST_MARKER = "oss.service.velto";

// Blocks are at most 10 MiB; reads and fetches work in pieces of 512 KiB.
inline constexpr int64_t KB = 1024;
inline constexpr int64_t META_DEFAULT_SIZE = 10 * 1024 * KB;
inline constexpr int64_t PIECE_DEFAULT_SIZE = 512 * KB;

// Code names of call results.
inline constexpr const char* CODE_OK = "OK";
inline constexpr const char* CODE_None = "None";
inline constexpr const char* CODE_InvalidArgument = "InvalidArgument";
inline constexpr const char* CODE_InvalidFileName = "InvalidFileName";
inline constexpr const char* CODE_InvalidJson = "InvalidJson";
inline constexpr const char* CODE_NoConnectServer = "NoConnectServer";
inline constexpr const char* CODE_ServiceUnavailable = "ServiceUnavailable";
inline constexpr const char* CODE_Unknown = "Unknown";
inline constexpr const char* CODE_FileNotExist = "FileNotExist";
inline constexpr const char* CODE_StoreNotExist = "StoreNotExist";
inline constexpr const char* CODE_BlockNotExist = "BlockNotExist";
inline constexpr const char* CODE_InvalidBlockCluster = "InvalidBlockCluster";
inline constexpr const char* CODE_DirTooManyNodes = "DirTooManyNodes";
inline constexpr const char* CODE_StoreMirrorNotExist = "StoreMirrorNotExist";
inline constexpr const char* CODE_InvalidMirrorPage = "InvalidMirrorPage";
inline constexpr const char* CODE_MemoryNoEnough = "MemoryNoEnough";
inline constexpr const char* CODE_VersionNotMatched = "VersionNotMatched";
inline constexpr const char* CODE_ReadFileErr = "ReadFileErr";
inline constexpr const char* CODE_WriteFileErr = "WriteFileErr";

// Outcome of one SDK call.
class Result {
public:
    explicit Result(const std::string& strCode);
    Result(const std::string& strCode, const std::string& strMessage);
    Result(const std::string& strCode, const std::string& strMessage, const std::string& strData);
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;
    Result(Result&&) = default;
    Result& operator=(Result&&) = default;

    bool IsOK() const { return m_strCode == CODE_OK; }

    std::string m_strCode;
    std::string m_strMessage;
    std::string m_strData;
};

// One reply, or a result that carries an HTTP status (0 when none is known).
class HttpResult {
public:
    HttpResult();
    explicit HttpResult(const std::string& strCode);
    HttpResult(const Result& result, int32_t nHttpStatus);
    HttpResult(int32_t nHttpStatus, const Result& result);
    HttpResult(int32_t nHttpStatus, const std::string& strCode, const std::string& strMessage,
               const nlohmann::json& data);
    // Replies carry whole blocks: moves keep them from being copied on the way out of the sender.
    HttpResult(const HttpResult&) = default;
    HttpResult& operator=(const HttpResult&) = default;
    HttpResult(HttpResult&&) = default;
    HttpResult& operator=(HttpResult&&) = default;

    std::string GetCode() const { return m_strCode; }
    std::string GetResultMessage() const { return m_strMessage; }
    // The data as text: a JSON result's data as compact JSON ("null" when it had none), or the body
    // of a reply that is no JSON result. A result's text is made at the first call.
    const std::string& DataText() const;
    void SetDataText(std::string strText);
    // The text moved out (a block's bytes), leaving the data empty.
    std::string TakeDataText();
    // The data parsed as JSON; null when empty, and (with an ERROR line) when it does not parse. A
    // result's data is the tree the reply was parsed into once; text is parsed at the first call.
    const nlohmann::json& DataJson() const;
    nlohmann::json GetDataJson() const { return DataJson(); }
    void SetDataJson(nlohmann::json data);
    // Whether the data is a JSON result's, as against a body the server sent as something else
    // (another content type, or nothing), which holds no data to read.
    bool IsJsonResult() const { return m_bJsonResult; }
    // {"code","data","message"} as compact JSON text.
    std::string ToJsonString() const;
    std::string ToJsonText() const { return ToJsonString(); }
    // Status 200 to 299.
    bool IsHttpOK() const { return m_nHttpStatus >= 200 && m_nHttpStatus <= 299; }
    Result ToResult() const { return Result(m_strCode, m_strMessage, DataText()); }

    int32_t m_nHttpStatus;
    std::string m_strCode;
    std::string m_strMessage;

private:
    // The data, as text or as a tree or both (each made from the other when first asked for); a
    // tree is shared by the copies of a result.
    mutable std::string m_strData;
    mutable bool m_bHasText = true;
    mutable std::shared_ptr<const nlohmann::json> m_pData;
    bool m_bJsonResult = false;
};

// One request to the server.
class CHttpPkg {
public:
    enum Method : int32_t { GET = 0, HEAD = 1, POST = 2, PUT = 3, DELETE = 4 };

    CHttpPkg(int32_t nMethod, const std::string& strPath);
    CHttpPkg(int32_t nMethod, const std::string& strPath, const nlohmann::json& body);
    CHttpPkg(int32_t nMethod, const std::string& strPath, const std::string& strFileName);
    CHttpPkg(int32_t nMethod, const std::string& strPath, const std::string& strFileName, const char* pData,
             size_t nLength);
    CHttpPkg(const CHttpPkg&) = default;
    CHttpPkg& operator=(const CHttpPkg&) = default;
    CHttpPkg(CHttpPkg&&) = default;
    CHttpPkg& operator=(CHttpPkg&&) = default;

    // "GET", "HEAD", "POST", "PUT", "DELETE"; empty for any other number.
    std::string GetMethod() const;
    std::string GetPath() const { return m_strPath; }
    void SetHost(const std::string& strHost) { m_strHost = strHost; }
    std::string GetHost() const { return m_strHost; }

    void SetHeader(const std::string& strName, const std::string& strValue);
    void SetHeader(const std::string& strName, const char* szValue);
    void SetHeader(const std::string& strName, int32_t nValue);
    void SetHeader(const std::string& strName, int64_t llValue);
    void SetHeader(const std::string& strName, uint32_t nValue);
    void SetHeader(const std::string& strName, uint64_t llValue);

    // "name:value\n" per header, in map order.
    std::string GetHeaderText() const;
    bool IsJsonBody() const;

    std::string m_strPath;
    int32_t nTimeOut;
    // The largest reply body taken: a server that sends more (an endless body) fails the request
    // instead of filling the memory.
    uint64_t m_llMaxReply;
    std::map<std::string, std::string> m_mapHeader;
    std::string m_strDataBody;
    std::string m_strHost;
    bool m_bCookie;
    int32_t m_nMethod;

private:
    void InitDefaults(int32_t nMethod, const std::string& strPath);
};

// The largest reply body a request takes unless it says otherwise (a listing of a very large folder
// stays far below it).
inline constexpr uint64_t kMaxReplyBytes = 256ull * 1024 * 1024;

// A progress function that ignores its arguments and lets the transfer go on.
int NoProgress(void* p, double dltotal, double dlnow, double ultotal, double ulnow);

}  // namespace psdk
