/*
 * Builds a curl handle for a single request, lets two callbacks fill the result's body and header
 * map while the transfer runs, then frees everything. The call blocks until the reply ends or the
 * timeout passes. A transport failure shows in code, an HTTP error only in status.
 */
#pragma once
// One plain HTTP exchange through curl, outside the SDK: what the tests send to the test server's
// controls and to the service's local routes.

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

struct HttpExchange {
    CURLcode code = CURLE_FAILED_INIT;  // CURLE_OK: a reply came
    // Stays 0 when no response arrived.
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

inline HttpExchange ExchangeHttp(const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 long timeoutSeconds) {
    HttpExchange r;
    CURL* c = curl_easy_init();
    if (!c) return r;
    struct curl_slist* hl = nullptr;
    for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
    // A name with nothing after the colon removes curl's own Expect header, so a larger body is
    // not held back waiting for a 100 Continue.
    hl = curl_slist_append(hl, "Expect:");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes only the method's word; without NOBODY curl would wait for the body a
    // HEAD reply announces but never sends.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    if (!body.empty()) {
        // curl keeps this pointer without copying, so body must outlive the perform; the explicit
        // size lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
            std::string line(p, s * n);
            auto colon = line.find(':');
            // The status line and the closing blank line normally have no colon and are skipped.
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
                (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
            }
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    return r;
}
