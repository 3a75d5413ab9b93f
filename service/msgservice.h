// The message service: the one listener of the program, plain HTTP for the local API and websocket
// connections for notifications, both on one port of 127.0.0.1. Its event loop is the program's
// main loop. The websocket server lives inside msgservice.cpp only (it compiles slowly).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Common/Singleton.h"

class CMsgService {
public:
    CMsgService();
    ~CMsgService();
    CMsgService(const CMsgService&) = delete;
    CMsgService& operator=(const CMsgService&) = delete;

    // Installs the local API's callbacks, listens and runs the event loop on the calling thread;
    // returns when the loop ends (at once when the port can't be listened on).
    void Run();
    // Sends {"MsgId", "MsgData"} as one text frame to every open websocket connection. False when
    // there is none (the notification is dropped). Any thread. The data's members keep their order.
    bool Notify(const std::string& strMsgId, const nlohmann::ordered_json& data);

    // Ends the event loop: Run returns. The program itself never stops the loop (it ends through the
    // exit route); tests and embedders do. Any thread, also before Run.
    void Stop();
    // Stops the threads that run the routes which call the server, after the routes in hand:
    // requests waiting for them, and those that come later, are answered 503. The shut-down calls
    // it before the modules those routes use go away. Any thread but those.
    void StopRouteWorker();
    // The port listened on, once Run has opened the listener; 0 before and when listening failed.
    int GetListenPort() const;
    // Websocket connections currently open.
    size_t GetConnectionCount() const;

    // The port to listen on: $VELTO_SERVICE_PORT when it holds a number from 0 to 65535 (0 lets
    // the system choose), else the configured service port.
    static int GetServicePort();

private:
    // Handlers of the event loop; the handle is the server's connection handle.
    void OnHttp(std::weak_ptr<void> hdl);
    void OnClose(std::weak_ptr<void> hdl);
    void OnOpen(std::weak_ptr<void> hdl);
    void OnMessage(std::weak_ptr<void> hdl, int nOpcode);
    bool OnValidate(std::weak_ptr<void> hdl);
    struct RouteLane;
    // Serves the lane's requests until the route threads stop.
    void RunRoutes(RouteLane& lane);
    void StartLogSummaries();

    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

using SCMsgService = CSingleton<CMsgService>;
