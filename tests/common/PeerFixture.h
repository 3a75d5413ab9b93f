// The test peer (tests/peer/server.py) as a child process, and a GoogleTest fixture around it.
//
//   class MyTest : public PeerTest {};          // one server per test suite, state reset per test
//   TEST_F(MyTest, X) {
//     LoginSdk();                                // logs "alice" in and points the sender at the peer
//     peer().Fail(".*/FileInfo", "html", {{"status", 503}});
//     ...
//     auto reqs = peer().Requests(".*/FileInfo");
//     EXPECT_EQ(PeerServer::HeaderOf(reqs[0], "X-PFS-FileId"), id);
//   }
//
// The server is started with --exit-on-stdin-eof, so it also ends when the test process dies.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ChildProcess.h"
#include "common/HttpExchange.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"

namespace peertest {

using json = nlohmann::json;

class PeerServer {
public:
    PeerServer() { Start(); }
    ~PeerServer() { Stop(); }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    int Port() const { return m_server.Port(); }
    // The server URL a user types: "http://127.0.0.1:<port>".
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    std::string ApiUrl() const { return Url() + "/api"; }
    std::string OssUrl() const { return Url() + "/oss"; }

    // One control call; returns the reply's "data". Throws on a transfer failure or a non-OK reply.
    json Control(const std::string& method, const std::string& name, const json& body = nullptr) const {
        long status = 0;
        std::string text = Http(method, Url() + "/__peer/" + name, body.is_null() ? "" : body.dump(), &status);
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("code", "") != "OK")
            throw std::runtime_error("peer control " + method + " " + name + " failed: " + text);
        return j["data"];
    }

    // Recorded requests (oldest first), optionally only those whose path full-matches the regex.
    json Requests(const std::string& pathRegex = "", const std::string& method = "") const {
        std::string q;
        if (!pathRegex.empty()) q += "path=" + Escape(pathRegex);
        if (!method.empty()) q += std::string(q.empty() ? "" : "&") + "method=" + method;
        return Control("GET", q.empty() ? "requests" : "requests?" + q);
    }
    void ClearRequests() const { Control("DELETE", "requests"); }

    // A failure rule: kind "json", "html", "text", "empty_json", "broken_json", "raw", "drop" or
    // "delay"; extra members: status, code, message, data, body, content_type, delay_ms, times, method.
    void Fail(const std::string& pathRegex, const std::string& kind, json extra = json::object()) const {
        extra["path"] = pathRegex;
        extra["kind"] = kind;
        Control("POST", "fail", extra);
    }
    void ClearFailures() const { Control("DELETE", "fail"); }
    // Fresh server state, no rules, no recorded requests.
    void Reset() const { Control("POST", "reset"); }
    json State() const { return Control("GET", "state"); }
    json SetUser(const json& user) const { return Control("POST", "users", user); }
    json SetPermissions(const std::string& account, const json& grants, int version = -1) const {
        json b = {{"account", account}, {"grants", grants}};
        if (version >= 0) b["version"] = version;
        return Control("POST", "permissions", b);
    }
    json SetConfig(const json& cfg) const { return Control("POST", "config", cfg); }

    // Value of a header of a recorded request (case-insensitive name); empty when absent.
    static std::string HeaderOf(const json& rec, const std::string& name) {
        for (const auto& h : rec["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
        return "";
    }
    static bool HasHeader(const json& rec, const std::string& name) {
        for (const auto& h : rec["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
        return false;
    }

    // A plain HTTP exchange, outside the SDK (the body of the reply is returned).
    static std::string Http(const std::string& method, const std::string& url, const std::string& body, long* status,
                            const std::vector<std::string>& headers = {}) {
        HttpExchange r = ExchangeHttp(method, url, headers, body, 30);
        if (r.code != CURLE_OK) throw std::runtime_error(std::string("http failed: ") + curl_easy_strerror(r.code));
        if (status) *status = r.status;
        return r.body;
    }

    static std::string Escape(const std::string& s) {
        std::string r;
        char buf[4];
        for (unsigned char ch : s) {
            if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
                r += static_cast<char>(ch);
            } else {
                snprintf(buf, sizeof buf, "%%%02X", ch);
                r += buf;
            }
        }
        return r;
    }

private:
    void Start() {
        const char* py = getenv("VELTO_PYTHON");
        std::string python = py && *py ? py : "python3";
        if (!m_server.Start({python, VELTO_PEER, "--port", "0", "--exit-on-stdin-eof"}, testwait::kPatienceSeconds))
            throw std::runtime_error("cannot start the test peer");
        if (m_server.Port() <= 0) {
            Stop();
            throw std::runtime_error("the test peer did not report its port");
        }
    }

    void Stop() { m_server.Stop(); }

    testchild::PortServer m_server;
};

// One peer per test suite; its state is reset before every test.
class PeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!s_peer) s_peer = new PeerServer();
    }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override {
        peer().Reset();
        psdk::SCHttpSend::instance()->SetToken("");
    }
    void TearDown() override { psdk::SCHttpSend::instance()->SetToken(""); }

    static PeerServer& peer() { return *s_peer; }

    // Logs the account in through the SDK and points the process-wide sender at the peer
    // (URLs and token; no data folder, no permission cache). Returns the login info.
    static psdk::LoginInfo LoginSdk(const std::string& account = "alice", const std::string& password = "secret") {
        psdk::LoginRecord record;
        psdk::LoginInfo info;
        psdk::Result r = psdk::LoginInfo::Login(record, peer().Url(), account, password, "test-client", info);
        EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        auto* send = psdk::SCHttpSend::instance();
        send->SetApiUrl(info.strApiUrl);
        send->SetOssUrl(info.strOssUrl);
        send->SetToken(info.strToken);
        return info;
    }

    // Id (text) of the account's store of the kind (the first one); empty when it has none.
    static std::string StoreOf(const std::string& account, const std::string& kind) {
        json st = peer().State();
        int uid = st["users"][account]["id"];
        for (auto& kv : st["stores"].items())
            if (kv.value()["type"] == kind && kv.value()["manager"] == uid) return kv.key();
        return "";
    }
    // The server's name of the space of a store kind: the first name of its paths
    // ("/<space>/<store>/...").
    static std::string ServerSpace(const std::string& kind) {
        if (kind == "private") return "我的空间";
        if (kind == "cooperative") return "协作空间";
        return kind == "public" ? "公共空间" : kind;
    }
    // A node made on the server's side; returns its wire record.
    static json MakeNode(const std::string& store, const std::string& parent, const std::string& name, int type,
                         int64_t size = 0, const std::string& account = "alice") {
        return peer().Control("POST", "node",
                              {{"storeId", store},
                               {"parentId", parent},
                               {"name", name},
                               {"type", type},
                               {"size", size},
                               {"account", account}});
    }

    static inline PeerServer* s_peer = nullptr;
};

}  // namespace peertest
