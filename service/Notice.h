// Results as websocket notifications: {"code", "message", "data"} under a message id.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "psdk/sdk/HttpPkg.h"

namespace notice {

// The result's code and message, and its data text as JSON (null when empty or not JSON); the
// data's members keep the order of its text.
nlohmann::ordered_json MakeResultJson(const psdk::HttpResult& result);
// Sends the result to every websocket client of the message service.
void Send(const std::string& strMsgId, const psdk::HttpResult& result);
// The same for the result's code and message with this data, its members in their order.
void Send(const std::string& strMsgId, const psdk::Result& result, const nlohmann::ordered_json& data);

}  // namespace notice
