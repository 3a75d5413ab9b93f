#include "service/Notice.h"

#include "service/msgservice.h"

namespace notice {

nlohmann::json MakeResultJson(const psdk::HttpResult& result) {
    return {{"code", result.m_strCode}, {"message", result.m_strMessage}, {"data", result.GetDataJson()}};
}

void Send(const std::string& strMsgId, const psdk::HttpResult& result) {
    SCMsgService::instance()->Notify(strMsgId, MakeResultJson(result));
}

}  // namespace notice
