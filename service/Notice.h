// Results as websocket notifications: {"code", "message", "data"} under a message id.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "psdk/sdk/HttpPkg.h"

namespace notice {

// The result's code and message, and its data text as JSON (null when empty or not JSON).
nlohmann::json MakeResultJson(const psdk::HttpResult& result);
// Sends the result to every websocket client of the message service.
void Send(const std::string& strMsgId, const psdk::HttpResult& result);

}  // namespace notice
