#include "service/Notice.h"

#include "service/msgservice.h"

namespace notice {

nlohmann::ordered_json MakeResultJson(const psdk::HttpResult& result) {
    nlohmann::ordered_json data = nlohmann::ordered_json::parse(result.m_strData, nullptr, false);
    // Empty or not JSON: null (GetDataJson logs text that does not parse).
    if (result.m_strData.empty() || data.is_discarded()) data = result.GetDataJson();
    return {{"code", result.m_strCode}, {"data", data}, {"message", result.m_strMessage}};
}

void Send(const std::string& strMsgId, const psdk::HttpResult& result) {
    SCMsgService::instance()->Notify(strMsgId, MakeResultJson(result));
}

void Send(const std::string& strMsgId, const psdk::Result& result, const nlohmann::ordered_json& data) {
    psdk::HttpResult notice(200, result.m_strCode, result.m_strMessage, nullptr);
    notice.m_strData = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Send(strMsgId, notice);
}

}  // namespace notice
