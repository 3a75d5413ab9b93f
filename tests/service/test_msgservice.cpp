// The message service over real sockets: notifications to every websocket client, the frames a
// client sends, clients that go away, origins, and where it listens.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "common/LocalPorts.h"
#include "common/LogCapture.h"
#include "service/Notice.h"

using namespace svctest;

namespace {

class MsgServiceTest : public ::testing::Test {
protected:
    IsolatedHome m_home;
    LogCapture m_log;
};

json Parse(const std::string& s) { return json::parse(s, nullptr, false); }

// The status line the service answers a websocket handshake naming the host with.
std::string HandshakeStatus(int port, const std::string& host) {
    const std::string reply = RawExchange(port, "GET / HTTP/1.1\r\nHost: " + host +
                                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                    "Sec-WebSocket-Version: 13\r\n\r\n");
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

TEST_F(MsgServiceTest, NotifyWithoutClientsIsDroppedAndNotKeptForLaterClients) {
    LocalService svc;
    EXPECT_FALSE(svc.Service().Notify("Synced", nullptr));
    EXPECT_TRUE(m_log.Has("Websocket notify connect is empty!", google::GLOG_WARNING));

    WsClient client(svc.Port());
    ASSERT_TRUE(client.IsOpen());
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 1; }));
    EXPECT_TRUE(svc.Service().Notify("mountVirualDisk", {{"code", "OK"}, {"data", nullptr}, {"message", "OK"}}));
    auto got = client.WaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    // Only the notification sent while connected arrives, as compact JSON: the id, then the data.
    EXPECT_EQ(got[0], R"({"MsgId":"mountVirualDisk","MsgData":{"code":"OK","data":null,"message":"OK"}})");
}

TEST(ResultNotice, TheDataKeepsTheOrderOfItsMembers) {
    // As a transfer's control and progress notices carry it: task id first.
    psdk::HttpResult result(200, "OK", "", nullptr);
    result.SetDataText(R"({"taskId":"7","status":"paused","Progress":{"Speed":"0B/S","Percent":5}})");
    EXPECT_EQ(notice::MakeResultJson(result).dump(),
              R"({"code":"OK","data":{"taskId":"7","status":"paused","Progress":{"Speed":"0B/S","Percent":5}},)"
              R"("message":"OK"})");
    result.SetDataText("not json");
    EXPECT_EQ(notice::MakeResultJson(result).dump(), R"({"code":"OK","data":null,"message":"OK"})");
}

TEST_F(MsgServiceTest, BroadcastReachesEveryClientFromAnyThread) {
    LocalService svc;
    WsClient a(svc.Port()), b(svc.Port()), c(svc.Port());
    ASSERT_TRUE(a.IsOpen() && b.IsOpen() && c.IsOpen());
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 3; }));

    // Workers notify while the loop serves: 4 threads x 25 notifications.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&svc, t] {
            for (int i = 0; i < 25; ++i) svc.Service().Notify("downloadTask", {{"t", t}, {"i", i}});
        });
    }
    for (auto& t : threads) t.join();
    for (WsClient* client : {&a, &b, &c}) {
        auto got = client->WaitMessages(100);
        ASSERT_EQ(got.size(), 100u);
        std::set<std::pair<int, int>> seen;
        for (const auto& m : got) {
            json j = Parse(m);
            ASSERT_EQ(j["MsgId"], "downloadTask");
            seen.insert({j["MsgData"]["t"].get<int>(), j["MsgData"]["i"].get<int>()});
        }
        EXPECT_EQ(seen.size(), 100u);
    }
}

TEST_F(MsgServiceTest, BinaryFrameIsAnsweredToEveryClientTextFrameToNobody) {
    LocalService svc;
    WsClient sender(svc.Port()), other(svc.Port());
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 2; }));

    sender.SendText("hello");
    sender.SendBinary(std::string("\x01\x02", 2));
    const std::string expected =
        R"({"MsgId":"test","MsgData":{"code":"InvalidArgument","message":"Request data format is not text, opcode = 2"}})";
    for (WsClient* client : {&sender, &other}) {
        auto got = client->WaitMessages(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], expected);
    }
    // The text frame produced nothing: still exactly one frame each after another round trip.
    svc.Service().Notify("Synced", nullptr);
    EXPECT_EQ(sender.WaitMessages(2).size(), 2u);
    EXPECT_EQ(Parse(sender.Messages()[1])["MsgId"], "Synced");
}

TEST_F(MsgServiceTest, ClosedClientsLeaveTheListAndLaterBroadcastsGoOn) {
    LocalService svc;
    auto gone = std::make_unique<WsClient>(svc.Port());
    WsClient stays(svc.Port());
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 2; }));
    gone->Close();
    gone.reset();
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 1; }));

    EXPECT_TRUE(svc.Service().Notify("Synced", nullptr));
    EXPECT_EQ(stays.WaitMessages(1).size(), 1u);
    EXPECT_FALSE(m_log.Has("Send notify error code", google::GLOG_ERROR));

    // Many clients that come and go leave nothing behind.
    for (int i = 0; i < 20; ++i) WsClient passing(svc.Port());
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 1; }));

    stays.Close();
    ASSERT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 0; }));
    EXPECT_FALSE(svc.Service().Notify("Synced", nullptr));
}

TEST_F(MsgServiceTest, WebsocketFromForeignOriginIsRefused) {
    m_home.Env().Set("VELTO_UI_ORIGINS", "http://ui.local:8080, app://velto");
    LocalService svc;
    WsClient foreign(svc.Port(), "http://evil.example");
    EXPECT_FALSE(foreign.IsOpen());
    EXPECT_EQ(foreign.FailStatus(), 403);

    const std::string own = "http://127.0.0.1:" + std::to_string(svc.Port());
    for (const std::string& origin : {own, std::string("http://LOCALHOST:") + std::to_string(svc.Port()),
                                      std::string("http://ui.local:8080"), std::string("app://velto")}) {
        WsClient allowed(svc.Port(), origin);
        EXPECT_TRUE(allowed.IsOpen()) << origin;
    }
    // A page of another port of this machine is not the UI; nor is a site whose name leads here.
    WsClient otherPort(svc.Port(), "http://127.0.0.1:1");
    EXPECT_FALSE(otherPort.IsOpen());
    // The client library names the host itself: this handshake is written by hand.
    EXPECT_EQ(HandshakeStatus(svc.Port(), "evil.example:" + std::to_string(svc.Port())), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(HandshakeStatus(svc.Port(), "localhost:" + std::to_string(svc.Port())),
              "HTTP/1.1 101 Switching Protocols");
    // The accepted handshakes close on their own; the refused ones never counted.
    EXPECT_TRUE(WaitFor([&] { return svc.Service().GetConnectionCount() == 0; }));
}

TEST_F(MsgServiceTest, ListensOnLoopbackOnly) {
    LocalService svc;
    // Any address of this machine other than 127.0.0.1 is refused.
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::string other;
    for (auto* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        other = inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        break;
    }
    freeifaddrs(list);
    EXPECT_TRUE(Http("GET", svc.Url("/who")).answered);
    if (other.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
    HttpReply r = Http("GET", "http://" + other + ":" + std::to_string(svc.Port()) + "/who", {}, "", 5);
    EXPECT_FALSE(r.answered);
}

TEST_F(MsgServiceTest, PortInUseEndsTheLoopAtOnce) {
    // Hold a port, then ask the service for it.
    HeldPort held;
    ASSERT_TRUE(held.ok());
    const int port = held.port();
    m_home.Env().Set("VELTO_SERVICE_PORT", std::to_string(port));

    CMsgService svc;
    svc.Run();  // returns by itself
    held.Close();
    EXPECT_EQ(svc.GetListenPort(), 0);
    EXPECT_TRUE(m_log.HasLine("listen port " + std::to_string(port) + " error code 98", google::GLOG_ERROR))
        << m_log.Text();
    EXPECT_TRUE(m_log.HasLine("msg service exit!", google::GLOG_ERROR));
}
