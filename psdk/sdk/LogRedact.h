// Secrets never reach the log in clear: the password, the bearer token, session ids, the object
// store's keys and session token, share codes. These helpers mask them in what the SDK logs.
#pragma once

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
// A copy with every secret member's value replaced by REDACTED, at any depth. Below the top
// level a member "code" counts as secret too (the share code of a file); the top-level "code"
// of a {code, message, data} reply stays.
nlohmann::json RedactJson(const nlohmann::json& j);
// RedactJson of a JSON text, written compactly; a text that does not parse is not logged, only
// its length.
std::string RedactJsonText(const std::string& strJson);

}  // namespace psdk
