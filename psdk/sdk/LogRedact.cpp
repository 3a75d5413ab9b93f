#include "psdk/sdk/LogRedact.h"

#include <strings.h>

#include "base/Common/JsonParse.h"

namespace psdk {

namespace {

bool InList(const std::string& s, std::initializer_list<const char*> list) {
    for (const char* x : list)
        if (strcasecmp(s.c_str(), x) == 0) return true;
    return false;
}

nlohmann::json RedactAt(const nlohmann::json& j, int depth) {
    // Parsed texts nest no deeper; a value built deeper is cut rather than walked without bound.
    if (depth >= pbase::kJsonMaxDepth && (j.is_object() || j.is_array())) return "<nested too deep>";
    if (j.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // A nested "code" is a share code, unless it sits beside a "message": then it is a call result's code.
        const bool bResult = j.contains("message");
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool secret = IsSecretKey(it.key()) || (depth > 0 && !bResult && strcasecmp(it.key().c_str(), "code") == 0);
            out[it.key()] =
                secret && !it.value().is_null() ? nlohmann::json(REDACTED) : RedactAt(it.value(), depth + 1);
        }
        return out;
    }
    if (j.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : j) out.push_back(RedactAt(e, depth + 1));
        return out;
    }
    return j;
}

}  // namespace

bool IsSecretHeader(const std::string& strName) {
    return InList(strName, {"X-PFS-Password", "Authorization", "Cookie", "X-PFS-SessionId", "X-PFS-Token",
                            "X-PFS-ShareCode", "x-amz-security-token"});
}

bool IsSecretKey(const std::string& strKey) {
    return InList(strKey, {"password", "passwd", "token", "sessionId", "session_id", "accessKey", "secretKey",
                           "sessionToken", "shareCode", "secret"});
}

std::string RedactHeaderText(const std::map<std::string, std::string>& mapHeader) {
    std::string s;
    for (const auto& kv : mapHeader) s += kv.first + ":" + (IsSecretHeader(kv.first) ? REDACTED : kv.second) + "\n";
    return s;
}

nlohmann::json RedactJson(const nlohmann::json& j) { return RedactAt(j, 0); }

std::string RedactJsonText(const std::string& strJson) {
    nlohmann::json j = pbase::ParseJson(strJson, false);
    if (j.is_discarded()) {
        return "<" + std::to_string(strJson.size()) + " bytes, " +
               (pbase::JsonDepthWithin(strJson) ? "not JSON>" : "nested too deep>");
    }
    return RedactJson(j).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace psdk
