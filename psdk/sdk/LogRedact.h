// Secrets never reach the log in clear: the password, the bearer token, session ids, the object
// store's keys and session token, share codes. These helpers mask them in what the SDK logs.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace psdk {

inline constexpr const char* REDACTED = "***";

// Header names whose value is secret (compared without letter case).
bool IsSecretHeader(const std::string& strName);
// JSON member names whose value is secret (compared without letter case).
bool IsSecretKey(const std::string& strKey);

// "name:value\n" per header in map order, secret values replaced by REDACTED.
std::string RedactHeaderText(const std::map<std::string, std::string>& mapHeader);
// What a log line holds at most: glog cuts a longer message there.
inline constexpr size_t LOG_TEXT_MAX = 30000;

// The compact text of j with every secret member's value replaced by REDACTED, at any depth,
// written only up to nMax characters (the rest is never built). Below the top level a member
// "code" counts as secret too (the share code of a file), unless it sits beside a "message" (a
// call result's code, as the top-level "code" of a {code, message, data} reply).
std::string RedactJsonDump(const nlohmann::json& j, size_t nMax = LOG_TEXT_MAX);
// RedactJsonDump of a JSON text; a text that does not parse is not logged, only its length.
std::string RedactJsonText(const std::string& strJson, size_t nMax = LOG_TEXT_MAX);

}  // namespace psdk
