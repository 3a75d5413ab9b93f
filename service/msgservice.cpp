#include "service/msgservice.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "base/Common/LogLimit.h"
#include "platform/TcpPorts.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/ExchangeOutcomes.h"
#include "psdk/sdk/LogRedact.h"
#include "psdk/sdk/ServerWait.h"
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

// A route's request read once, and its reply kept until the route thread puts it on the
// connection: the route's handler may end after its waiter answered without it.
class CKeptExchange : public CHttpExchange {
public:
    explicit CKeptExchange(const CHttpExchange& from)
        : m_strUri(from.GetUri()),
          m_strTarget(from.GetTarget()),
          m_strMethod(from.GetMethod()),
          m_vecHeaders(from.GetHeaders()),
          m_strBody(from.GetBody()) {}

    std::string GetUri() const override { return m_strUri; }
    std::string GetTarget() const override { return m_strTarget; }
    std::string GetMethod() const override { return m_strMethod; }
    std::string GetHeader(const std::string& strName) const override {
        for (const auto& header : m_vecHeaders) {
            if (boost::iequals(header.first, strName)) return header.second;
        }
        return "";
    }
    std::vector<std::pair<std::string, std::string>> GetHeaders() const override { return m_vecHeaders; }
    std::string GetBody() const override { return m_strBody; }

    void SetStatus(int nStatus) override { m_nStatus = nStatus; }
    void AppendHeader(const std::string& strName, const std::string& strValue) override {
        m_vecReply.push_back({true, strName, strValue});
    }
    void ReplaceHeader(const std::string& strName, const std::string& strValue) override {
        m_vecReply.push_back({false, strName, strValue});
    }
    void SetBody(const std::string& strBody) override { m_strReplyBody = strBody; }

    // The reply, onto the connection.
    void PutOn(CHttpExchange& con) const {
        for (const ReplyHeader& header : m_vecReply) {
            if (header.bAppend) {
                con.AppendHeader(header.strName, header.strValue);
            } else {
                con.ReplaceHeader(header.strName, header.strValue);
            }
        }
        con.SetBody(m_strReplyBody);
        con.SetStatus(m_nStatus);
    }

private:
    struct ReplyHeader {
        bool bAppend;
        std::string strName;
        std::string strValue;
    };
    std::string m_strUri, m_strTarget, m_strMethod;
    std::vector<std::pair<std::string, std::string>> m_vecHeaders;
    std::string m_strBody;
    int m_nStatus = 200;
    std::vector<ReplyHeader> m_vecReply;
    std::string m_strReplyBody;
};

// Route handlers running beside the route threads at most at once; beyond them a route runs on its
// thread.
const int kMaxRoutesBeside = 32;
std::atomic<int> g_nRoutesBeside{0};

// One route's run: whoever ends first (the handler, or its waiter at the bound) answers.
struct RouteRun {
    std::mutex mutex;
    std::condition_variable cond;
    bool bDone = false;
    bool bAnswered = false;  // the waiter answered without the handler
    std::exception_ptr error;
    std::shared_ptr<psdk::CallExchanges> pCalls = std::make_shared<psdk::CallExchanges>();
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

// The reply of a request whose route threw: status 400, the exception's text, no frame headers.
void AnswerFailure(const ConnectionPtr& con, const std::exception& e) {
    std::string strMessage = e.what();
    if (strMessage.empty()) strMessage = "Unknown";
    con->set_status(websocketpp::http::status_code::bad_request);
    nlohmann::ordered_json body = {{"code", "Unknown"}, {"message", strMessage}, {"data", nullptr}};
    con->set_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AnswerPlain(const ConnectionPtr& con, websocketpp::http::status_code::value status, const char* szCode,
                 const std::string& strMessage) {
    con->set_status(status);
    con->replace_header("Content-Type", "application/json; charset=UTF-8");
    con->set_body(nlohmann::ordered_json({{"code", szCode}, {"message", strMessage}, {"data", nullptr}}).dump());
}

// A loopback connection carries no user: the owner of the other end's socket is it. Only the
// processes of the service's own user may use the service; *pWho names any other.
bool IsOwnUsersConnection(const ConnectionPtr& con, std::string* pWho) {
    auto& socket = con->get_raw_socket();
    uid_t uid = 0;
    const bool bKnown = platform::TcpPeerUid(socket.native_handle(), &uid);
    if (bKnown && uid == ::geteuid()) return true;
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    *pWho = (ec ? std::string("a peer") : remote.address().to_string() + ":" + std::to_string(remote.port())) +
            (bKnown ? " of uid " + std::to_string(uid) : " of no known user");
    return false;
}

// A request whose route calls the server, waiting for a route thread.
struct RouteJob {
    ConnectionPtr con;
    CMsgHander::Handler handler = nullptr;
};

// The login's caller needs its outcome (the session it opens, or why there is none): its route
// waits for the whole login, whose requests the sender's time-outs bound.
bool WaitedWhole(const std::string& strTarget) { return strTarget.compare(0, strTarget.find('?'), "/login") == 0; }

// Answers a route's request: with its handler's reply when the handler ends within the route's
// wait (serverwait's rule of a route: seconds on a silent server, longer while the server answers
// or the handler works here), else without it (the handler goes on, its reply dropped).
void AnswerRoute(const RouteJob& job) {
    CWsHttpExchange exchange(job.con);
    if (++g_nRoutesBeside > kMaxRoutesBeside) {
        --g_nRoutesBeside;
        try {
            SCMsgHander::instance()->Answer(exchange, job.handler);
        } catch (const std::exception& e) {
            AnswerFailure(job.con, e);
        }
        return;
    }
    // The handler runs beside this thread, which waits for it only so long.
    auto pRun = std::make_shared<RouteRun>();
    auto pKept = std::make_shared<CKeptExchange>(exchange);
    const CMsgHander::Handler handler = job.handler;
    std::thread([pRun, pKept, handler] {
        std::exception_ptr error;
        try {
            psdk::ScopedExchangeNote note(pRun->pCalls);
            SCMsgHander::instance()->Answer(*pKept, handler);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(pRun->mutex);
        pRun->error = error;
        pRun->bDone = true;
        if (pRun->bAnswered) {
            --g_nRoutesBeside;
            LOG(WARNING) << pKept->GetTarget() << " ended after its request was answered without it";
        }
        pRun->cond.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(pRun->mutex);
    const int64_t llStartMs = serverwait::SteadyMs();
    bool bDone = true;
    if (WaitedWhole(exchange.GetTarget())) {
        pRun->cond.wait(lock, [&] { return pRun->bDone; });
    } else {
        bDone = serverwait::Wait(
                    lock, pRun->cond, [&] { return pRun->bDone; }, serverwait::Kind::kRoute, llStartMs,
                    pRun->pCalls.get()) == serverwait::End::kAnswered;
    }
    if (!bDone) {
        pRun->bAnswered = true;
        lock.unlock();
        LOG(ERROR) << exchange.GetTarget() << " waited " << serverwait::SteadyMs() - llStartMs
                   << " ms, the server not heard for seconds: answered without it";
        AnswerPlain(job.con, websocketpp::http::status_code::gateway_timeout, "NoConnectServer",
                    "The server has not answered yet; the request goes on");
        return;
    }
    --g_nRoutesBeside;
    if (pRun->error) {
        try {
            std::rethrow_exception(pRun->error);
        } catch (const std::exception& e) {
            AnswerFailure(job.con, e);
        }
        return;
    }
    pKept->PutOn(exchange);
}

const int kRouteThreads = 6;
const int kControlThreads = 2;

}  // namespace

// Routes that call the server run side by side on the threads of a lane: one slow exchange leaves
// the others free to answer. Pauses and cancels have a lane of their own, which no other route's
// server call holds up: they take effect at once.
struct CMsgService::RouteLane {
    int nThreads = 0;
    std::deque<RouteJob> jobs;
    std::condition_variable cond;
    std::vector<std::thread> threads;
};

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
    // The route threads and what waits for them: the server's routes, and the pauses and cancels.
    std::mutex mutexRoutes;
    RouteLane lanes[2];
    bool bRoutesStopped = false;
    std::mutex mutexRouteThread;  // one stopper joins the threads
    // The timer that writes the summaries of held-back log lines (loop thread).
    std::shared_ptr<std::function<void()>> logTick;

    // The deferred reply goes out from the loop thread, which owns the connection.
    void SendDeferred(const ConnectionPtr& con) {
        boost::asio::post(server.get_io_service(), [con] {
            websocketpp::lib::error_code ec;
            con->send_http_response(ec);
        });
    }
    void AnswerStopping(const ConnectionPtr& con) {
        AnswerPlain(con, websocketpp::http::status_code::service_unavailable, "ServiceUnavailable",
                    "The service is stopping");
    }
};

CMsgService::CMsgService() : m_pImpl(new Impl()) {
    m_pImpl->lanes[0].nThreads = kRouteThreads;
    m_pImpl->lanes[1].nThreads = kControlThreads;
}

CMsgService::~CMsgService() { StopRouteWorker(); }

int CMsgService::GetServicePort() {
    if (const char* env = std::getenv("VELTO_SERVICE_PORT")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (*env && end && *end == '\0' && n >= 0 && n <= 65535) return static_cast<int>(n);
    }
    return CServiceConfig::Instance()->GetSettings().ServicePort;
}

void CMsgService::Run() {
    // The event loop never waits for a person's answer.
    platform::UserPrompt::NoWaitScope noWait;
    SCMsgHander::instance()->Init();
    {
        std::lock_guard<std::mutex> lockThread(m_pImpl->mutexRouteThread);
        if (m_pImpl->lanes[0].threads.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_pImpl->mutexRoutes);
                m_pImpl->bRoutesStopped = false;
            }
            for (RouteLane& lane : m_pImpl->lanes) {
                for (int i = 0; i < lane.nThreads; ++i) lane.threads.emplace_back([this, &lane] { RunRoutes(lane); });
            }
        }
    }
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
            StartLogSummaries();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexState);
        if (m_pImpl->bStopRequested) server.stop();
    }
    server.run();
    m_pImpl->nListenPort = 0;
    StopRouteWorker();
    LOG(ERROR) << "msg service exit!";
}

void CMsgService::StartLogSummaries() {
    // Held-back lines of a flood that stopped are told within a minute.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_pImpl->server.get_io_service());
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [timer, weak = std::weak_ptr<std::function<void()>>(tick)] {
        timer->expires_after(std::chrono::seconds(60));
        timer->async_wait([timer, weak](const boost::system::error_code& ec) {
            if (ec) return;
            for (const std::string& strLine : pbase::RefusalLogLimit().Flush(pbase::LogLimitNowMs())) {
                LOG(WARNING) << strLine;
            }
            if (auto next = weak.lock()) (*next)();
        });
    };
    m_pImpl->logTick = tick;
    (*tick)();
}

void CMsgService::RunRoutes(RouteLane& lane) {
    for (;;) {
        RouteJob job;
        {
            std::unique_lock<std::mutex> lock(m_pImpl->mutexRoutes);
            lane.cond.wait(lock, [&] { return m_pImpl->bRoutesStopped || !lane.jobs.empty(); });
            if (m_pImpl->bRoutesStopped) return;
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        AnswerRoute(job);
        m_pImpl->SendDeferred(job.con);
    }
}

void CMsgService::StopRouteWorker() {
    std::lock_guard<std::mutex> lockThread(m_pImpl->mutexRouteThread);
    std::deque<RouteJob> left;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexRoutes);
        m_pImpl->bRoutesStopped = true;
        for (RouteLane& lane : m_pImpl->lanes) {
            left.insert(left.end(), lane.jobs.begin(), lane.jobs.end());
            lane.jobs.clear();
        }
    }
    for (RouteLane& lane : m_pImpl->lanes) {
        lane.cond.notify_all();
        for (std::thread& t : lane.threads) t.join();
        lane.threads.clear();
    }
    for (RouteJob& job : left) {
        m_pImpl->AnswerStopping(job.con);
        m_pImpl->SendDeferred(job.con);
    }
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
    // Texts may carry local names that are not UTF-8: each bad byte becomes U+FFFD.
    const std::string strPayload = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    // Anyone can make connections fail (a half request left to time out): counted, not each written.
    if (con->get_ec()) pbase::LogLimited(google::GLOG_ERROR, "failed connection", con->get_ec().message());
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
    std::string strWho;
    if (!IsOwnUsersConnection(con, &strWho)) {
        pbase::LogLimited(google::GLOG_WARNING, "websocket of another user",
                          "Websocket refused: " + strWho + " is not this service's user");
        con->set_status(websocketpp::http::status_code::forbidden);
        return false;
    }
    const std::string strOrigin = con->get_request_header("Origin");
    if (SCMsgHander::instance()->IsOriginAllowed(strOrigin) &&
        CMsgHander::IsLocalHost(con->get_request_header("Host"))) {
        return true;
    }
    pbase::LogLimited(google::GLOG_WARNING, "websocket of a foreign origin",
                      "Websocket refused for origin " + strOrigin + " of host " + con->get_request_header("Host"));
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
}

void CMsgService::OnHttp(std::weak_ptr<void> hdl) {
    ConnectionPtr con = m_pImpl->server.get_con_from_hdl(hdl);
    std::string strWho;
    if (!IsOwnUsersConnection(con, &strWho)) {
        pbase::LogLimited(google::GLOG_WARNING, "request of another user",
                          "Local API request refused: " + strWho + " is not this service's user");
        AnswerPlain(con, websocketpp::http::status_code::forbidden, "PermissionDenied",
                    "Only the service's own user may use it");
        return;
    }
    CWsHttpExchange exchange(con);
    CMsgHander* pHander = SCMsgHander::instance();
    CMsgHander::Handler handler = nullptr;
    try {
        if (pHander->Screen(exchange, &handler)) return;
        if (CMsgHander::IsLocalRoute(handler)) {
            pHander->Answer(exchange, handler);
            return;
        }
    } catch (const std::exception& e) {
        AnswerFailure(con, e);
        return;
    }
    // A route that calls the server runs on a route thread: a slow server holds up neither the
    // loop nor the other such routes. Its reply is sent when it is done.
    con->defer_http_response();
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutexRoutes);
        if (!m_pImpl->bRoutesStopped) {
            RouteLane& lane = m_pImpl->lanes[CMsgHander::IsControlRoute(handler) ? 1 : 0];
            lane.jobs.push_back(RouteJob{con, handler});
            lane.cond.notify_one();
            return;
        }
    }
    m_pImpl->AnswerStopping(con);
    websocketpp::lib::error_code ec;
    con->send_http_response(ec);
}
