/*
 * Turns results into JSON and passes them to the message service as notifications. Both forms of
 * Send end in MakeResultJson, and the one with separate data first writes that data as text into a
 * new result.
 */
#include "service/Notice.h"

#include "base/Common/JsonParse.h"
#include "service/msgservice.h"

namespace notice {

nlohmann::ordered_json MakeResultJson(const psdk::HttpResult& result) {
    const std::string& strData = result.DataText();
    nlohmann::ordered_json data = pbase::ParseJson<nlohmann::ordered_json>(strData, false);
    // Empty or not JSON: null (DataJson logs text that does not parse).
    if (strData.empty() || data.is_discarded()) data = result.DataJson();
    return {{"code", result.m_strCode}, {"data", data}, {"message", result.m_strMessage}};
}

void Send(const std::string& strMsgId, const psdk::HttpResult& result) {
    SCMsgService::instance()->Notify(strMsgId, MakeResultJson(result));
}

void Send(const std::string& strMsgId, const psdk::Result& result, const nlohmann::ordered_json& data) {
    psdk::HttpResult notice(200, result.m_strCode, result.m_strMessage, nullptr);
    // Invalid UTF-8 is replaced, because dump would otherwise throw on it and the notification
    // would be lost.
    notice.SetDataText(data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    Send(strMsgId, notice);
}

}  // namespace notice
