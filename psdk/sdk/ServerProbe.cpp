/*
 * Sends GET /HeartBeat through the shared sender, adopts a new token found in a successful answer,
 * and returns the result either way.
 */
#include "psdk/sdk/ServerProbe.h"

#include <string>

#include <nlohmann/json.hpp>

#include "psdk/sdk/HttpSend.h"

namespace psdk {

HttpResult AskHeartBeat() {
    CHttpSend* pSend = SCHttpSend::instance();
    const std::string strSent = pSend->GetToken();
    CHttpPkg req(CHttpPkg::GET, "/HeartBeat");
    HttpResult res = pSend->Send(req);
    if (res.IsHttpOK()) {
        const nlohmann::json data = res.GetDataJson();
        const auto it = data.find("token");
        // A sender token that changed while the request ran, as after SetServer, no longer equals
        // strSent, so the answered one is dropped.
        if (it != data.end() && it->is_string() && !it->get<std::string>().empty() &&
            it->get<std::string>() != strSent && pSend->GetToken() == strSent) {
            pSend->SetToken(it->get<std::string>());
        }
    }
    return res;
}

}  // namespace psdk
