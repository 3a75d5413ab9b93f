/*
 * Runs a Python server as a child process and talks to it over blocking libcurl requests; the
 * constructor must get a port before any call can build its URL.
 */
#pragma once
// The test server (tests/peer/server.py) as a child of a benchmark, on a port the OS chose, and
// its control endpoints. It ends with the benchmark.

#include <stdexcept>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tests/common/ChildProcess.h"

class BenchPeer {
public:
    BenchPeer() {
        if (!m_server.Start({"python3", VELTO_PEER, "--port", "0", "--exit-on-stdin-eof"}, 30))
            throw std::runtime_error("cannot start the test server");
        // With --port 0 the number exists only once the server is up, so it is read after Start.
        if (m_server.Port() <= 0) throw std::runtime_error("the test server gave no port");
        m_strUrl = "http://127.0.0.1:" + std::to_string(m_server.Port());
    }

    const std::string& Url() const { return m_strUrl; }

    // The "data" of a control call; throws unless the server answered "OK".
    nlohmann::json Control(const std::string& method, const std::string& name,
                           const nlohmann::json& body = nullptr) const {
        CURL* c = curl_easy_init();
        std::string out;
        // dump() would turn a null body into the text "null"; left empty, it sends no body.
        const std::string text = body.is_null() ? "" : body.dump();
        const std::string url = m_strUrl + "/__peer/" + name;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!text.empty()) {
            // libcurl keeps this pointer without copying, so text must outlive the transfer;
            // CUSTOMREQUEST still decides the verb.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        }
        // The unary plus makes the lambda a plain function pointer, which the variadic
        // curl_easy_setopt needs.
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
                static_cast<std::string*>(ud)->append(p, s * n);
                return s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        // After a failed transfer, empty or truncated text parses to a discarded value, not an
        // exception, and the check below throws.
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        if (!j.is_object() || j.value("code", "") != "OK") throw std::runtime_error("control " + name + ": " + out);
        // An answer without "data" gives null.
        return j["data"];
    }

private:
    testchild::PortServer m_server;
    std::string m_strUrl;
};
