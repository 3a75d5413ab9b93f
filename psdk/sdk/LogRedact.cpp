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

const char* const kTooDeep = "<nested too deep>";

// A member's value is masked.
bool IsSecretMember(const std::string& strKey, const nlohmann::json& value, int depth, bool bResult) {
    if (value.is_null()) return false;
    // A nested "code" is a share code, unless it sits beside a "message": then it is a call result's code.
    return IsSecretKey(strKey) || (depth > 0 && !bResult && strcasecmp(strKey.c_str(), "code") == 0);
}

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Appends the compact text of j to out, as dump writes it, secret members masked, until out holds
// nMax characters: a reply far larger than a log line costs what the line shows. Parsed texts nest
// no deeper than kJsonMaxDepth; a value built deeper is cut rather than walked without bound.
void DumpRedacted(const nlohmann::json& j, int depth, size_t nMax, std::string& out) {
    if (depth >= pbase::kJsonMaxDepth && (j.is_object() || j.is_array())) {
        out += Dump(kTooDeep);
        return;
    }
    if (j.is_object()) {
        const bool bResult = j.contains("message");
        out += '{';
        for (auto it = j.begin(); it != j.end() && out.size() < nMax; ++it) {
            if (it != j.begin()) out += ',';
            out += Dump(it.key());
            out += ':';
            if (IsSecretMember(it.key(), it.value(), depth, bResult)) {
                out += Dump(REDACTED);
            } else {
                DumpRedacted(it.value(), depth + 1, nMax, out);
            }
        }
        out += '}';
        return;
    }
    if (j.is_array()) {
        out += '[';
        for (auto it = j.begin(); it != j.end() && out.size() < nMax; ++it) {
            if (it != j.begin()) out += ',';
            DumpRedacted(*it, depth + 1, nMax, out);
        }
        out += ']';
        return;
    }
    out += Dump(j);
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

std::string RedactJsonDump(const nlohmann::json& j, size_t nMax) {
    std::string out;
    DumpRedacted(j, 0, nMax, out);
    if (out.size() > nMax) out.resize(nMax);
    return out;
}

std::string RedactJsonText(const std::string& strJson, size_t nMax) {
    nlohmann::json j = pbase::ParseJson(strJson, false);
    if (j.is_discarded()) {
        return "<" + std::to_string(strJson.size()) + " bytes, " +
               (pbase::JsonDepthWithin(strJson) ? "not JSON>" : "nested too deep>");
    }
    return RedactJsonDump(j, nMax);
}

}  // namespace psdk
