// Request package, call results and the HTTP sender against the test peer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "base/Common/CommonFile.h"
#include "base/Vendor/md5.h"
#include "common/PeerFixture.h"
#include "psdk/sdk/ExchangeWatch.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"

using namespace psdk;
using peertest::PeerServer;
using peertest::PeerTest;
using json = nlohmann::json;

namespace {

std::string Md5Upper(const std::string& s) { return pbase::GetStringMd5(s); }

}  // namespace

// ---- package and results ----

TEST(HttpPkgTest, MethodTexts) {
    const std::vector<std::pair<int, std::string>> cases = {{0, "GET"},    {1, "HEAD"}, {2, "POST"}, {3, "PUT"},
                                                            {4, "DELETE"}, {7, ""},     {-1, ""}};
    for (const auto& c : cases) EXPECT_EQ(CHttpPkg(c.first, "/x").GetMethod(), c.second) << c.first;
}

TEST(HttpPkgTest, ConstructorsAndDefaults) {
    CHttpPkg plain(CHttpPkg::GET, "/FileInfo");
    EXPECT_EQ(plain.nTimeOut, 6);
    EXPECT_EQ(plain.GetHost(), API_HOST_MARKER);
    EXPECT_FALSE(plain.m_bCookie);
    EXPECT_TRUE(plain.m_strDataBody.empty());
    EXPECT_TRUE(plain.IsJsonBody());
    EXPECT_EQ(plain.GetPath(), "/FileInfo");

    const char data[] = {'a', 'b', '\0', 'c', 'd'};
    CHttpPkg put(CHttpPkg::PUT, "/ABC", "", data, 5);
    EXPECT_EQ(put.m_strDataBody.size(), 5u);
    EXPECT_EQ(put.m_strDataBody, std::string(data, 5));
    EXPECT_EQ(put.GetMethod(), "PUT");
    EXPECT_EQ(put.m_mapHeader["Content-Type"], "application/octet-stream");
    EXPECT_FALSE(put.IsJsonBody());

    json doc = {{"name", "Grüße"}, {"n", 1}};
    CHttpPkg post(CHttpPkg::POST, "/x", doc);
    EXPECT_EQ(post.m_strDataBody, "{\"n\":1,\"name\":\"Grüße\"}");
    EXPECT_TRUE(post.IsJsonBody());

    EXPECT_NE(std::string(API_HOST_MARKER), std::string(OSS_HOST_MARKER));
}

TEST(HttpPkgTest, HeadersReplaceAndSortByteWise) {
    CHttpPkg p(CHttpPkg::GET, "/x");
    p.SetHeader("X-PFS-StoreId", "1");
    p.SetHeader("X-PFS-StoreId", "2");
    p.SetHeader("X-PFS-FileId", "abc");
    p.SetHeader("X-PFS-Size", int64_t(1) << 40);
    p.SetHeader("X-PFS-Count", int32_t(-7));
    p.SetHeader("X-PFS-Flag", "true");
    EXPECT_EQ(p.m_mapHeader["X-PFS-StoreId"], "2");
    EXPECT_EQ(p.GetHeaderText(),
              "Content-Type:application/json\nX-PFS-Count:-7\nX-PFS-FileId:abc\nX-PFS-Flag:true\n"
              "X-PFS-Size:1099511627776\nX-PFS-StoreId:2\n");
    p.m_mapHeader.clear();
    EXPECT_EQ(p.GetHeaderText(), "");
}

TEST(HttpResultTest, ConstructorsAndJson) {
    Result r("StoreNotExist");
    EXPECT_EQ(r.m_strMessage, "StoreNotExist");
    EXPECT_TRUE(r.m_strData.empty());

    HttpResult h(404, "FileNotExist", "", nullptr);
    EXPECT_EQ(h.m_nHttpStatus, 404);
    EXPECT_EQ(h.GetResultMessage(), "FileNotExist");
    EXPECT_EQ(h.DataText(), "null");

    HttpResult def;
    EXPECT_EQ(def.m_nHttpStatus, 0);
    EXPECT_EQ(def.GetCode(), "None");
    EXPECT_EQ(def.ToJsonString(), "{\"code\":\"None\",\"data\":null,\"message\":\"\"}");

    HttpResult fromResult(Result("OK", "m", "[1,2]"), 201);
    EXPECT_EQ(fromResult.m_nHttpStatus, 201);
    EXPECT_EQ(fromResult.ToJsonString(), "{\"code\":\"OK\",\"data\":[1,2],\"message\":\"m\"}");
}

TEST(HttpResultTest, GetDataJsonNeverThrows) {
    LogCapture log;
    HttpResult empty;
    EXPECT_TRUE(empty.GetDataJson().is_null());
    EXPECT_FALSE(log.Has("json parse error"));

    HttpResult bad;
    bad.SetDataText("{not json");
    EXPECT_TRUE(bad.GetDataJson().is_null());
    EXPECT_NE(log.Text().find("json parse error :\n{not json"), std::string::npos);
    EXPECT_EQ(bad.ToJsonString(), "{\"code\":\"None\",\"data\":null,\"message\":\"\"}");
}

// ---- the sender against the peer ----

class SenderTest : public PeerTest {
protected:
    // A sender of its own (fresh connected flag), pointed at the peer with a valid token.
    void SetUp() override {
        PeerTest::SetUp();
        info = LoginSdk();
        send.SetApiUrl(info.strApiUrl);
        send.SetOssUrl(info.strOssUrl);
        send.SetToken(info.strToken);
        peer().ClearRequests();
    }
    LoginInfo info;
    CHttpSend send;
};

TEST_F(SenderTest, HeadersOfEachRequestKind) {
    const std::string hostPart = "127.0.0.1:" + std::to_string(peer().Port());
    const std::string ua = "velto/5.4.4.1 (" + pbase::GetPlatformInfo() + ")";
    struct Case {
        std::string name;
        CHttpPkg pkg;
        std::string explicitUrl;
        std::string method, path;
        std::vector<std::pair<std::string, std::string>> present;  // header -> value ("*" any)
        std::vector<std::string> absent;
        std::string body;
    };
    CHttpPkg get(CHttpPkg::GET, "/HeartBeat");
    get.SetHeader("X-PFS-StoreId", "12");
    CHttpPkg head(CHttpPkg::HEAD, "/File");
    CHttpPkg put(CHttpPkg::PUT, "/RenameFile", json{{"a", 1}});
    CHttpPkg del(CHttpPkg::DELETE, "/DeleteFiles", json::array({"x", "y"}));
    CHttpPkg oss(CHttpPkg::GET, "/0123");
    oss.SetHost(OSS_HOST_MARKER);
    CHttpPkg login(CHttpPkg::GET, "/user/clientLogin");
    login.m_bCookie = true;
    login.nTimeOut = 3;

    std::vector<Case> cases = {
        {"api get",
         get,
         "",
         "GET",
         "/api/HeartBeat",
         {{"Authorization", "Bearer " + info.strToken},
          {"Host", hostPart},
          {"User-Agent", ua},
          {"Content-Type", "application/json"},
          {"X-PFS-StoreId", "12"}},
         {"Expect", "Connection", "Cookie"},
         ""},
        // A HEAD keeps its connection for the next call, as every other request does.
        {"head", head, "", "HEAD", "/api/File", {{"Authorization", "*"}}, {"Expect", "Connection"}, ""},
        {"put json",
         put,
         "",
         "PUT",
         "/api/RenameFile",
         {{"Content-Type", "application/json"}},
         {"Expect"},
         "{\"a\":1}"},
        {"delete json", del, "", "DELETE", "/api/DeleteFiles", {}, {"Expect"}, "[\"x\",\"y\"]"},
        {"object service", oss, "", "GET", "/oss/0123", {{"Host", hostPart}, {"Authorization", "*"}}, {}, ""},
        {"explicit url with cookie",
         login,
         "http://localhost:" + std::to_string(peer().Port()) + "/user/clientLogin",
         "GET",
         "/user/clientLogin",
         {{"Host", "localhost:" + std::to_string(peer().Port())},
          {"Cookie", "server_origin=http://localhost:" + std::to_string(peer().Port())}},
         {"Expect"},
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearRequests();
        send.Send(c.pkg, c.explicitUrl, nullptr);
        json reqs = peer().Requests();
        ASSERT_EQ(reqs.size(), 1u);
        const json& r = reqs[0];
        EXPECT_EQ(r["method"], c.method);
        EXPECT_EQ(r["path"], c.path);
        for (const auto& h : c.present) {
            ASSERT_TRUE(PeerServer::HasHeader(r, h.first)) << h.first;
            if (h.second != "*") {
                EXPECT_EQ(PeerServer::HeaderOf(r, h.first), h.second) << h.first;
            }
        }
        for (const auto& h : c.absent) EXPECT_FALSE(PeerServer::HasHeader(r, h)) << h;
        EXPECT_EQ(r["body"], c.body);
    }

    // No token: no Authorization line at all (and the peer refuses the call).
    send.SetToken("");
    peer().ClearRequests();
    HttpResult res = send.Send(get, "", nullptr);
    EXPECT_FALSE(PeerServer::HasHeader(peer().Requests()[0], "Authorization"));
    EXPECT_EQ(res.m_nHttpStatus, 401);
    EXPECT_EQ(res.m_strCode, "InvalidAuthorization");
}

TEST_F(SenderTest, RetriesOnlyTransferFailures) {
    CHttpPkg req(CHttpPkg::GET, "/HeartBeat");
    // Each case from a thread of its own: a thread's first exchange opens its connection. (On a
    // kept connection libcurl sends a request whose connection died unanswered once more on a new
    // one, as the end of an idle connection looks the same.)
    auto sendFromNewThread = [&] {
        HttpResult res;
        std::thread([&] { res = send.Send(req, "", nullptr); }).join();
        return res;
    };

    // Two dropped connections, then an answer: three attempts, waits of 1 s and 2 s.
    peer().Fail(".*/HeartBeat", "drop", {{"times", 2}});
    auto t0 = std::chrono::steady_clock::now();
    HttpResult ok = sendFromNewThread();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ok.m_strCode, "OK");
    EXPECT_EQ(ok.m_nHttpStatus, 200);
    EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 3u);
    EXPECT_GE(waited, std::chrono::milliseconds(2900));

    // Always dropped: three attempts, the last failure is the result.
    peer().ClearRequests();
    peer().ClearFailures();
    peer().Fail(".*/HeartBeat", "drop");
    HttpResult failed = sendFromNewThread();
    EXPECT_EQ(failed.m_strCode, "NoConnectServer");
    EXPECT_FALSE(failed.m_strMessage.empty());
    EXPECT_EQ(failed.DataText(), "null");
    EXPECT_EQ(failed.m_nHttpStatus, 0);
    EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 3u);

    // Any HTTP status ends the loop, a 5xx too.
    peer().ClearRequests();
    peer().ClearFailures();
    peer().Fail(".*/HeartBeat", "json", {{"status", 500}, {"code", "InternalError"}});
    HttpResult err = sendFromNewThread();
    EXPECT_EQ(err.m_nHttpStatus, 500);
    EXPECT_EQ(err.m_strCode, "InternalError");
    EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 1u);
}

// A request reaches the server at most three times, also when it went out on a kept connection that
// the server closed after reading it: libcurl's own send on a new connection is one of the three.
TEST_F(SenderTest, APostReachesTheServerAtMostThreeTimes) {
    struct Case {
        std::string name;
        int drops;  // the POSTs the server closes the connection on after reading them (-1: all)
        bool answered;
        size_t arrivals;
    };
    const std::vector<Case> cases = {
        {"always closed", -1, false, 3},
        // Closed on the kept connection, answered on libcurl's new one.
        {"closed once", 1, true, 2},
        {"closed twice", 2, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearRequests();
        peer().ClearFailures();
        peer().Fail(".*/BatchFileMeta", "drop", {{"method", "POST"}, {"times", c.drops}});
        HttpResult res;
        // From a thread whose connection to the server is kept open by an earlier exchange.
        std::thread([&] {
            EXPECT_EQ(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_nHttpStatus, 200);
            res = send.Send(CHttpPkg(CHttpPkg::POST, "/BatchFileMeta", json::array()), "", nullptr);
        }).join();
        const json posts = peer().Requests(".*/BatchFileMeta");
        EXPECT_EQ(posts.size(), c.arrivals);
        EXPECT_EQ(res.m_strCode != "NoConnectServer", c.answered) << res.m_strCode << " " << res.m_strMessage;
        EXPECT_EQ(res.m_nHttpStatus != 0, c.answered);
        // The first went out on the kept connection.
        ASSERT_FALSE(posts.empty());
        EXPECT_EQ(posts[0]["client_port"], peer().Requests(".*/HeartBeat")[0]["client_port"]);
    }
}

// The Host line comes from the API URL also for the object service (only an explicit URL changes
// it): the port is written only when it is not 80, and a URL without one counts as 80.
TEST_F(SenderTest, HostLineFollowsTheApiUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://files.example.test:80/api", "files.example.test"},
        {"http://files.example.test:8080/api", "files.example.test:8080"},
        {"https://files.example.test/api", "files.example.test"},
        {"http://files.example.test", "files.example.test"},
    };
    CHttpPkg oss(CHttpPkg::HEAD, "/" + Md5Upper("none"));
    oss.SetHost(OSS_HOST_MARKER);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        send.SetApiUrl(c.first);
        peer().ClearRequests();
        send.Send(oss, "", nullptr);
        json reqs = peer().Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["path"], "/oss/" + Md5Upper("none"));
        EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "Host"), c.second);
    }
}

// An API call's time-out bounds its connection, not its answer: a server that says nothing for
// longer while it makes the answer is waited for, and the call goes out once; a reply that keeps
// arriving for longer is taken whole. A block transfer waits five of its time-outs on a silent
// server before it fails an attempt, which is sent again.
TEST_F(SenderTest, AnApiCallWaitsForItsAnswerAndABlockTransferFailsOnceStalled) {
    const std::string bytes = "a block on a slow line";
    const std::string name = Md5Upper(bytes);
    CHttpPkg put(CHttpPkg::PUT, "/" + name, "", bytes.data(), bytes.size());
    put.SetHost(OSS_HOST_MARKER);
    put.SetHeader("Content-MD5", name);
    ASSERT_EQ(send.Send(put, "", nullptr).m_nHttpStatus, 200);
    CHttpPkg block(CHttpPkg::GET, "/" + name);
    block.SetHost(OSS_HOST_MARKER);
    struct Case {
        const char* what;
        CHttpPkg req;
        const char* path;
        json rule;
        bool answered;
        size_t sent;
        int minMs;
        int maxMs;
    };
    const std::vector<Case> cases = {
        {"an API call the server holds", CHttpPkg(CHttpPkg::GET, "/HeartBeat"), ".*/HeartBeat",
         {{"delay_ms", 4000}, {"times", 1}}, true, 1, 3900, 60000},
        {"an API reply still arriving", CHttpPkg(CHttpPkg::GET, "/HeartBeat"), ".*/HeartBeat",
         {{"rate", 40}, {"times", 1}}, true, 1, 1500, 60000},
        {"a block the server holds a while", block, "/oss/.*", {{"delay_ms", 3000}, {"times", 1}}, true, 1, 2500,
         60000},
        {"a block the server holds for good", block, "/oss/.*", {{"delay_ms", 60000}, {"times", 1}}, true, 2, 5500,
         60000},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        peer().ClearRequests();
        peer().ClearFailures();
        json rule = c.rule;
        peer().Fail(c.path, "delay", rule);
        c.req.nTimeOut = 1;
        const auto t0 = std::chrono::steady_clock::now();
        HttpResult r = send.Send(c.req, "", nullptr);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(r.m_strCode == "OK", c.answered) << r.m_strCode << " " << r.m_strMessage;
        if (c.answered && c.req.GetMethod() == "GET" && c.req.m_strHost == OSS_HOST_MARKER) {
            EXPECT_EQ(r.DataText(), bytes);
        }
        EXPECT_EQ(peer().Requests(c.path).size(), c.sent);
        EXPECT_GE(ms.count(), c.minMs);
        EXPECT_LT(ms.count(), c.maxMs);
    }
}

// A caller's watch gives up its exchanges on a server that says nothing for the quiet time (the
// exchange is not sent again), and when the caller is stopped; a server still sending its reply
// is slow, not silent, and the exchange goes on, whatever the quiet time.
TEST_F(SenderTest, AWatchGivesUpOnASilentServerNotOnASlowOne) {
    struct Case {
        const char* what;
        json rule;
        bool bStop;  // the caller is stopped after 300 ms
        bool answered;
        int maxMs;
    };
    const std::vector<Case> cases = {
        {"silent", {{"delay_ms", 20000}, {"times", 1}}, false, false, 4000},
        {"still sending", {{"rate", 40}, {"times", 1}}, false, true, 60000},
        {"stopped", {{"rate", 40}, {"times", 1}}, true, false, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer().ClearFailures();
        // Heard from: a watch that starts just after another found the server silent gives up
        // without asking it again.
        ASSERT_EQ(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_strCode, "OK");
        peer().ClearRequests();
        peer().Fail(".*/HeartBeat", "delay", c.rule);
        CHttpPkg req(CHttpPkg::GET, "/HeartBeat");
        req.nTimeOut = 30;
        const auto t0 = std::chrono::steady_clock::now();
        bool bStopped = false;
        HttpResult r;
        {
            ScopedExchangeWatch watch(1000, [&] {
                return c.bStop && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(300);
            });
            r = send.Send(req, "", nullptr);
            bStopped = watch.Stopped();
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(r.m_strCode == "OK", c.answered) << r.m_strCode << " " << r.m_strMessage;
        EXPECT_EQ(bStopped, c.bStop);
        EXPECT_LT(ms.count(), c.maxMs);
        EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 1u);
    }
    // Just after a watch found the server silent, the next gives up at once, asking nothing;
    // without a watch nothing is given up.
    peer().ClearFailures();
    peer().Fail(".*/HeartBeat", "delay", {{"delay_ms", 20000}, {"times", 1}});
    {
        ScopedExchangeWatch watch(1000);
        EXPECT_NE(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_strCode, "OK");
    }
    peer().ClearRequests();
    {
        ScopedExchangeWatch watch(1000);
        EXPECT_TRUE(ScopedExchangeWatch::CurrentGivesUp());
        EXPECT_EQ(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_strCode, "NoConnectServer");
    }
    EXPECT_TRUE(peer().Requests(".*/HeartBeat").empty());
    EXPECT_FALSE(ScopedExchangeWatch::CurrentGivesUp());
    EXPECT_EQ(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_strCode, "OK");
}

TEST_F(SenderTest, AbortByProgressFunctionIsNotRetried) {
    // The reply comes long after the stop, however slow the machine.
    peer().Fail(".*/HeartBeat", "delay", {{"delay_ms", 30000}});
    // Stop once the request is out and the reply is awaited.
    const auto t0 = std::chrono::steady_clock::now();
    ProgressFunc stop = [&](void*, double, double, double, double) {
        return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400) ? 1 : 0;
    };
    HttpResult res = send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", stop);
    EXPECT_EQ(res.m_strCode, "NoConnectServer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 1u);
}

TEST_F(SenderTest, InterruptionInProgressReachesTheCaller) {
    peer().Fail(".*/HeartBeat", "delay", {{"delay_ms", 30000}});
    const auto t0 = std::chrono::steady_clock::now();
    ProgressFunc interrupt = [&](void*, double, double, double, double) -> int {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400)) throw boost::thread_interrupted();
        return 0;
    };
    EXPECT_THROW(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", interrupt), boost::thread_interrupted);
    EXPECT_EQ(peer().Requests(".*/HeartBeat").size(), 1u);
}

TEST_F(SenderTest, ReplyMappingTable) {
    struct Case {
        std::string kind;
        json extra;
        int status;
        std::string code, message, data;
        bool connected;
    };
    const std::string page = "<html><body>busy</body></html>";
    std::vector<Case> cases = {
        {"json",
         {{"status", 404}, {"code", "FileNotExist"}, {"message", "gone"}},
         404,
         "FileNotExist",
         "gone",
         "null",
         true},
        {"json", {{"status", 200}, {"code", "OK"}, {"data", {{"a", 1}}}}, 200, "OK", "", "{\"a\":1}", true},
        {"json", {{"status", 500}, {"code", "OK"}}, 500, "Unknown", "", "null", true},
        {"raw",
         {{"status", 200},
          {"content_type", "application/json; charset=utf-8"},
          {"body", "{\"code\":\"OK\",\"message\":\"m\"}"}},
         200,
         "OK",
         "m",
         "null",
         true},
        {"html", {{"status", 503}, {"body", page}}, 503, "ServiceUnavailable", page, "", false},
        {"html", {{"status", 502}, {"body", page}}, 502, "Unknown", page, "", false},
        {"text", {{"status", 404}, {"body", "no such thing"}}, 404, "Unknown", "Unknown", "no such thing", false},
        {"text", {{"status", 200}, {"body", "plain"}}, 200, "OK", "", "plain", false},
        {"empty_json", {{"status", 200}}, 200, "OK", "", "", false},
        {"empty_json", {{"status", 500}}, 500, "Unknown", "Unknown", "", false},
        {"empty_json", {{"status", 503}}, 503, "ServiceUnavailable", "ServiceUnavailable", "", false},
        {"broken_json", {{"status", 200}}, 200, "InvalidJson", "InvalidJson", "", true},
        {"broken_json", {{"status", 500}}, 500, "InvalidJson", "InvalidJson", "", true},
        {"raw",
         {{"status", 200}, {"content_type", "application/json"}, {"body", "{\"code\":1,\"message\":\"m\"}"}},
         200,
         "InvalidJson",
         "InvalidJson",
         "",
         true},
        {"raw",
         {{"status", 200}, {"content_type", "application/json"}, {"body", "{\"message\":\"m\"}"}},
         200,
         "InvalidJson",
         "InvalidJson",
         "",
         true},
        {"raw",
         {{"status", 200}, {"content_type", "application/json"}, {"body", "[1,2]"}},
         200,
         "InvalidJson",
         "InvalidJson",
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.extra.dump());
        CHttpSend fresh;
        fresh.SetApiUrl(info.strApiUrl);
        fresh.SetToken(info.strToken);
        peer().ClearFailures();
        peer().ClearRequests();
        peer().Fail(".*/Probe", c.kind, c.extra);
        HttpResult r = fresh.Send(CHttpPkg(CHttpPkg::GET, "/Probe"), "", nullptr);
        EXPECT_EQ(r.m_nHttpStatus, c.status);
        EXPECT_EQ(r.m_strCode, c.code);
        EXPECT_EQ(r.m_strMessage, c.message);
        EXPECT_EQ(r.DataText(), c.data);
        EXPECT_EQ(fresh.IsConnected(), c.connected);
        EXPECT_EQ(peer().Requests(".*/Probe").size(), 1u);
    }
}

TEST_F(SenderTest, ObjectServiceRoundTrip) {
    const std::string bytes = std::string(300000, 'x') + "tail";
    const std::string name = Md5Upper(bytes);
    CHttpPkg put(CHttpPkg::PUT, "/" + name, "", bytes.data(), bytes.size());
    put.SetHost(OSS_HOST_MARKER);
    put.SetHeader("Content-MD5", name);
    put.nTimeOut = 30;
    std::atomic<double> lastUp{0};
    HttpResult r = send.Send(put, "", [&](void*, double, double, double ultotal, double ulnow) {
        if (ultotal > 0) lastUp = ulnow;
        return 0;
    });
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.m_nHttpStatus, 200);
    EXPECT_EQ(lastUp.load(), static_cast<double>(bytes.size()));
    EXPECT_EQ(peer().State()["blocks"][name], bytes.size());

    // A HEAD reply announces a length but has no body: the exchange must not wait for one.
    CHttpPkg head(CHttpPkg::HEAD, "/" + name);
    head.SetHost(OSS_HOST_MARKER);
    HttpResult h = send.Send(head, "", nullptr);
    EXPECT_EQ(h.m_nHttpStatus, 200);
    EXPECT_EQ(h.m_strCode, "OK");
    CHttpPkg headMissing(CHttpPkg::HEAD, "/" + Md5Upper("other"));
    headMissing.SetHost(OSS_HOST_MARKER);
    HttpResult hm = send.Send(headMissing, "", nullptr);
    EXPECT_EQ(hm.m_nHttpStatus, 404);
    EXPECT_NE(hm.m_strCode, "OK");

    CHttpPkg range(CHttpPkg::GET, "/" + name, std::string());
    range.SetHost(OSS_HOST_MARKER);
    range.SetHeader("Range", "299998-300002");
    HttpResult g = send.Send(range, "", nullptr);
    EXPECT_EQ(g.m_nHttpStatus, 206);
    EXPECT_EQ(g.DataText(), "xxta");

    // The object service checks the digest the client sends.
    CHttpPkg bad(CHttpPkg::PUT, "/" + name, "", "other", 5);
    bad.SetHost(OSS_HOST_MARKER);
    bad.SetHeader("Content-MD5", name);
    HttpResult b = send.Send(bad, "", nullptr);
    EXPECT_EQ(b.m_nHttpStatus, 400);
    EXPECT_EQ(b.m_strCode, "InvalidDigest");
}

// A thread's exchanges, of every kind (a HEAD too) and to both services, go over one connection
// that stays open between them; threads sending at once never share one.
TEST_F(SenderTest, ExchangesOfAThreadKeepOneConnection) {
    auto portsOf = [&](const std::string& pathRegex) {
        std::set<int> ports;
        for (const auto& r : peer().Requests(pathRegex)) ports.insert(r["client_port"].get<int>());
        return ports;
    };
    const std::string bytes = "kept connection";
    const std::string name = Md5Upper(bytes);
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr).m_nHttpStatus, 200);
            CHttpPkg put(CHttpPkg::PUT, "/" + name, "", bytes.data(), bytes.size());
            put.SetHost(OSS_HOST_MARKER);
            put.SetHeader("Content-MD5", name);
            EXPECT_EQ(send.Send(put, "", nullptr).m_nHttpStatus, 200);
            CHttpPkg get(CHttpPkg::GET, "/" + name, std::string());
            get.SetHost(OSS_HOST_MARKER);
            EXPECT_EQ(send.Send(get, "", nullptr).DataText(), bytes);
            CHttpPkg head(CHttpPkg::HEAD, "/" + name);
            head.SetHost(OSS_HOST_MARKER);
            EXPECT_EQ(send.Send(head, "", nullptr).m_nHttpStatus, 200);
        }
    }).join();
    // Every round on the one connection: a HEAD does not end it.
    const json reqs = peer().Requests();
    ASSERT_EQ(reqs.size(), 12u);
    EXPECT_EQ(reqs[3]["method"], "HEAD");
    EXPECT_EQ(portsOf("").size(), 1u);

    peer().ClearRequests();
    std::vector<std::thread> threads;
    for (const char* path : {"/HeartBeat", "/UserPermission"}) {
        threads.emplace_back([&, path] {
            for (int i = 0; i < 10; ++i) send.Send(CHttpPkg(CHttpPkg::GET, path), "", nullptr);
        });
    }
    for (auto& t : threads) t.join();
    const std::set<int> first = portsOf(".*/HeartBeat");
    const std::set<int> second = portsOf(".*/UserPermission");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(*first.begin(), *second.begin());
}

TEST_F(SenderTest, DownloadSpeedLimitApplies) {
    // libcurl reads what is already buffered in one burst: the body must outgrow the bursts.
    const std::string bytes(3 * 1024 * 1024, 'z');
    const std::string name = Md5Upper(bytes);
    CHttpPkg put(CHttpPkg::PUT, "/" + name, "", bytes.data(), bytes.size());
    put.SetHost(OSS_HOST_MARKER);
    put.SetHeader("Content-MD5", name);
    ASSERT_EQ(send.Send(put, "", nullptr).m_strCode, "OK");

    send.SetSpeedLimit(512 * 1024, 0);
    CHttpPkg get(CHttpPkg::GET, "/" + name, std::string());
    get.SetHost(OSS_HOST_MARKER);
    auto t0 = std::chrono::steady_clock::now();
    HttpResult g = send.Send(get, "", nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(g.DataText().size(), bytes.size());
    // 3 MiB at 512 KiB/s take six seconds; even after a first burst of buffered bytes, more than two.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
}

TEST_F(SenderTest, UnsetUrlsFailAsTransfer) {
    CHttpSend blank;
    HttpResult r = blank.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr);
    EXPECT_EQ(r.m_strCode, "NoConnectServer");
    EXPECT_EQ(peer().Requests().size(), 0u);
}

// A header value (or name) with a line break would smuggle a header of its own onto the wire:
// refused before anything is sent, and not retried.
TEST_F(SenderTest, HeaderWithLineBreakIsNotSent) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"X-PFS-Type", "a\r\nX-Injected: 1"},
                                                                    {"X-PFS-Type", "a\nb"},
                                                                    {"X-PFS-Type", std::string("a\0b", 3)},
                                                                    {"X-PFS-Bad\r\nX-Injected", "1"}};
    for (const auto& c : cases) {
        CHttpPkg pkg(CHttpPkg::GET, "/HeartBeat");
        pkg.SetHeader(c.first, c.second);
        const auto t0 = std::chrono::steady_clock::now();
        HttpResult r = send.Send(pkg, "", nullptr);
        EXPECT_EQ(r.m_strCode, "InvalidArgument") << c.first;
        // A retry would wait 1 s and 2 s first.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900)) << "retried";
    }
    EXPECT_EQ(peer().Requests().size(), 0u);
}

TEST(SenderDeathTest, EmptyUrlIsAnInvariant) {
    CHttpSend s;
    EXPECT_DEATH(s.SetApiUrl(""), "Check failed: !strUrl.empty\\(\\) ");
    EXPECT_DEATH(s.SetOssUrl(""), "Check failed: !strUrl.empty\\(\\) ");
}

TEST(SenderTest2, VersionAndUserAgent) {
    EXPECT_EQ(GetSdkVersion(), "5.4.4.1");
    EXPECT_EQ(CHttpSend::GetUserAgent(), "velto/5.4.4.1 (Windows, X64, PC)");
}

// A server call's thread may still be sending while the process exits: what a request reads is
// still there after the exit handlers ran.
TEST(SenderExitTest, TheUserAgentOutlivesTheExitHandlers) {
    EXPECT_EXIT(
        {
            // Registered before the first use, so it runs after anything that use registers.
            std::atexit([] { ::_exit(CHttpSend::GetUserAgent() == "velto/5.4.4.1 (Windows, X64, PC)" ? 0 : 3); });
            (void)CHttpSend::GetUserAgent();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Many threads send through one sender while the token changes under them.
TEST_F(SenderTest, ConcurrentSendsWithTokenChanges) {
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, refused{0};
    std::thread changer([&] {
        for (int i = 0; !stop; ++i) {
            send.SetToken(i % 2 ? info.strToken : "stale-token");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                HttpResult r = send.Send(CHttpPkg(CHttpPkg::GET, "/HeartBeat"), "", nullptr);
                if (r.m_nHttpStatus == 200)
                    ++ok;
                else if (r.m_nHttpStatus == 401)
                    ++refused;
            }
        });
    }
    for (auto& t : senders) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(ok + refused, 90);
    for (const auto& r : peer().Requests(".*/HeartBeat")) {
        const std::string auth = PeerServer::HeaderOf(r, "Authorization");
        EXPECT_TRUE(auth == "Bearer " + info.strToken || auth == "Bearer stale-token") << auth;
    }
}
