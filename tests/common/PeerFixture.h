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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/LogCapture.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"

extern char** environ;

namespace peertest {

using json = nlohmann::json;

class PeerServer {
public:
    PeerServer() { Start(); }
    ~PeerServer() { Stop(); }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    int Port() const { return m_nPort; }
    // The server URL a user types: "http://127.0.0.1:<port>".
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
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
        CURL* c = curl_easy_init();
        if (!c) throw std::runtime_error("curl_easy_init failed");
        std::string out;
        struct curl_slist* hl = nullptr;
        for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
        hl = curl_slist_append(hl, "Expect:");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
        if (!body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
                static_cast<std::string*>(ud)->append(p, s * n);
                return s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        CURLcode rc = curl_easy_perform(c);
        long st = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st);
        curl_slist_free_all(hl);
        curl_easy_cleanup(c);
        if (rc != CURLE_OK) throw std::runtime_error(std::string("http failed: ") + curl_easy_strerror(rc));
        if (status) *status = st;
        return out;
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
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = VELTO_PEER;
        const char* argv[] = {python.c_str(), script.c_str(), "--port", "0", "--exit-on-stdin-eof", nullptr};
        int rc = posix_spawnp(&m_pid, python.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        m_stdin = in[1];
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start the test peer");
        }
        // The first line on stdout is the port.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[64];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        m_nPort = atoi(line.c_str());
        if (m_nPort <= 0) {
            Stop();
            throw std::runtime_error("the test peer did not report its port");
        }
    }

    void Stop() {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_nPort = 0;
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

    static inline PeerServer* s_peer = nullptr;
};

}  // namespace peertest
