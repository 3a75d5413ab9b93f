#include "service/msgservice.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include <glog/logging.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "psdk/sdk/LogRedact.h"
#include "service/HttpExchange.h"
#include "service/msghander.h"
#include "vd/db/veltoconf.h"

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using ConnectionPtr = Server::connection_ptr;

// A request of the local API as the websocket server holds it.
class CWsHttpExchange : public CHttpExchange {
public:
    explicit CWsHttpExchange(ConnectionPtr con) : m_con(std::move(con)) {}

    std::string GetUri() const override { return m_con->get_uri()->str(); }
    std::string GetTarget() const override { return m_con->get_resource(); }
    std::string GetMethod() const override { return m_con->get_request().get_method(); }
    std::string GetHeader(const std::string& strName) const override { return m_con->get_request_header(strName); }
    std::vector<std::pair<std::string, std::string>> GetHeaders() const override {
        // The server keeps them in a map ordered without regard to case.
        const auto& headers = m_con->get_request().get_headers();
        return {headers.begin(), headers.end()};
    }
    std::string GetBody() const override { return m_con->get_request_body(); }

    void SetStatus(int nStatus) override {
        m_con->set_status(static_cast<websocketpp::http::status_code::value>(nStatus));
    }
    void AppendHeader(const std::string& strName, const std::string& strValue) override {
        m_con->append_header(strName, strValue);
    }
    void ReplaceHeader(const std::string& strName, const std::string& strValue) override {
        m_con->replace_header(strName, strValue);
    }
    void SetBody(const std::string& strBody) override { m_con->set_body(strBody); }

private:
    ConnectionPtr m_con;
};

// The system's error number of binding the endpoint, for the log: the server reports every
// listen failure under one code of its own.
int ProbeListenError(const boost::asio::ip::tcp::endpoint& ep, int nFallback) {
    boost::asio::io_service io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec ? ec.value() : nFallback;
}

}  // namespace

struct CMsgService::Impl {
    Server server;
    std::mutex mutexState;  // guards bInitialised and bStopRequested against Stop
    bool bInitialised = false;
    bool bStopRequested = false;
    std::atomic<int> nListenPort{0};
    // Open websocket connections, in the order they opened. Written on the loop thread, read by
    // notifiers on any thread.
    mutable std::mutex mutexConnections;
    std::vector<ConnectionPtr> vecConnections;
};

CMsgService::CMsgService() : m_pImpl(new Impl()) {}

CMsgService::~CMsgService() = default;

int CMsgService::GetServicePort() {
    if (const char* env = std::getenv("VELTO_SERVICE_PORT")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (*env && end && *end == '\0' && n >= 0 && n <= 65535) return static_cast<int>(n);
    }
    return CServiceConfig::Instance()->GetSettings().ServicePort;
}

void CMsgService::Run() {
    SCMsgHander::instance()->Init();
    Server& server = m_pImpl->server;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexState);
        server.init_asio();
        m_pImpl->bInitialised = true;
    }
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.set_reuse_addr(true);

    server.set_http_handler([this](websocketpp::connection_hdl hdl) { OnHttp(hdl); });
    server.set_fail_handler([this](websocketpp::connection_hdl hdl) { OnClose(hdl); });
    server.set_close_handler([this](websocketpp::connection_hdl hdl) { OnClose(hdl); });
    server.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
    server.set_message_handler([this](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
        OnMessage(hdl, static_cast<int>(msg->get_opcode()));
    });
    server.set_validate_handler([this](websocketpp::connection_hdl hdl) { return OnValidate(hdl); });

    const int nPort = GetServicePort();
    LOG(INFO) << "Local message service start listen port " << nPort;
    // Only this machine may reach the local API.
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(nPort));
    websocketpp::lib::error_code ec;
    server.listen(ep, ec);
    if (ec) {
        LOG(ERROR) << "listen port " << nPort << " error code " << ProbeListenError(ep, ec.value());
    } else {
        server.start_accept(ec);
        if (ec) {
            LOG(ERROR) << "start_accept port " << nPort << " error code " << ec.value();
            server.stop_listening(ec);
        } else {
            boost::system::error_code bec;
            const int nBound = server.get_local_endpoint(bec).port();
            m_pImpl->nListenPort = nBound;
            SCMsgHander::instance()->SetServicePort(nBound);
            LOG(INFO) << "Local message service listening on 127.0.0.1:" << nBound;
            // Whoever started the program learns the address here, also when the system chose the port.
            std::cout << "Local API listening on http://127.0.0.1:" << nBound << std::endl;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexState);
        if (m_pImpl->bStopRequested) server.stop();
    }
    server.run();
    m_pImpl->nListenPort = 0;
    LOG(ERROR) << "msg service exit!";
}

void CMsgService::Stop() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutexState);
    m_pImpl->bStopRequested = true;
    if (m_pImpl->bInitialised) m_pImpl->server.stop();
}

int CMsgService::GetListenPort() const { return m_pImpl->nListenPort; }

size_t CMsgService::GetConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutexConnections);
    return m_pImpl->vecConnections.size();
}

bool CMsgService::Notify(const std::string& strMsgId, const nlohmann::ordered_json& data) {
    std::vector<ConnectionPtr> vecConnections;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexConnections);
        vecConnections = m_pImpl->vecConnections;
    }
    if (vecConnections.empty()) {
        LOG(WARNING) << "Websocket notify connect is empty!";
        return false;
    }
    nlohmann::ordered_json msg = {{"MsgId", strMsgId}, {"MsgData", data}};
    const std::string strPayload = msg.dump();
    // Notifications may carry what the log must not (tokens of a login result).
    const std::string strLogged = psdk::RedactJsonText(strPayload);
    try {
        std::vector<int> vecErrors;
        bool bDelivered = false;
        for (const ConnectionPtr& con : vecConnections) {
            websocketpp::lib::error_code ec = con->send(strPayload, websocketpp::frame::opcode::text);
            vecErrors.push_back(ec.value());
            if (!ec) bDelivered = true;
        }
        if (!bDelivered) {
            for (int n : vecErrors) {
                if (n != 0) LOG(ERROR) << "Send notify error code " << n << " , " << strLogged;
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "Websocket send error " << e.what() << " , " << strLogged;
    }
    LOG(INFO) << strLogged;
    return true;
}

void CMsgService::OnOpen(std::weak_ptr<void> hdl) {
    ConnectionPtr con = m_pImpl->server.get_con_from_hdl(hdl);
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexConnections);
        m_pImpl->vecConnections.push_back(con);
    }
    LOG(INFO) << "Websocket connect opened !";
}

void CMsgService::OnClose(std::weak_ptr<void> hdl) {
    websocketpp::lib::error_code ec;
    ConnectionPtr con = m_pImpl->server.get_con_from_hdl(hdl, ec);
    if (ec || !con) return;
    if (con->get_ec()) LOG(ERROR) << con->get_ec().message();
    // A closed connection can take no more frames: it leaves the list.
    std::lock_guard<std::mutex> lock(m_pImpl->mutexConnections);
    auto& vec = m_pImpl->vecConnections;
    vec.erase(std::remove(vec.begin(), vec.end(), con), vec.end());
}

void CMsgService::OnMessage(std::weak_ptr<void>, int nOpcode) {
    if (nOpcode == websocketpp::frame::opcode::text) return;
    Notify("test", {{"code", "InvalidArgument"},
                    {"message", "Request data format is not text, opcode = " + std::to_string(nOpcode)}});
}

bool CMsgService::OnValidate(std::weak_ptr<void> hdl) {
    ConnectionPtr con = m_pImpl->server.get_con_from_hdl(hdl);
    const std::string strOrigin = con->get_request_header("Origin");
    if (SCMsgHander::instance()->IsOriginAllowed(strOrigin) &&
        CMsgHander::IsLocalHost(con->get_request_header("Host"))) {
        return true;
    }
    LOG(WARNING) << "Websocket refused for origin " << strOrigin << " of host " << con->get_request_header("Host");
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
}

void CMsgService::OnHttp(std::weak_ptr<void> hdl) {
    ConnectionPtr con = m_pImpl->server.get_con_from_hdl(hdl);
    CWsHttpExchange exchange(con);
    try {
        SCMsgHander::instance()->Dispatch(exchange);
    } catch (const std::exception& e) {
        std::string strMessage = e.what();
        if (strMessage.empty()) strMessage = "Unknown";
        con->set_status(websocketpp::http::status_code::bad_request);
        nlohmann::ordered_json body = {{"code", "Unknown"}, {"message", strMessage}, {"data", nullptr}};
        con->set_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}
