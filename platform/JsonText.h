// Parsing of JSON text from outside (files, replies, requests). The library parses any depth
// without recursion, but what walks the value afterwards (dump, copies, a log's redaction) recurses
// once per level: a text of 100,000 nested arrays would overflow the stack. A text whose arrays and
// objects nest deeper than kJsonMaxDepth is refused before it is parsed.
#pragma once

#include <cstddef>
#include <istream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

inline constexpr int kJsonMaxDepth = 100;

// Whether the arrays and objects of the text nest at most maxDepth deep (brackets inside strings
// do not count). A text that is not JSON may pass: the parser judges it. *pAt, when given, is the
// 1-based byte of the first bracket too deep.
inline bool JsonDepthWithin(const char* begin, const char* end, int maxDepth = kJsonMaxDepth,
                            size_t* pAt = nullptr) {
    int nDepth = 0;
    bool bInString = false;
    for (const char* p = begin; p != end; ++p) {
        if (bInString) {
            if (*p == '\\') {
                if (p + 1 != end) ++p;
            } else if (*p == '"') {
                bInString = false;
            }
            continue;
        }
        if (*p == '"') {
            bInString = true;
        } else if (*p == '[' || *p == '{') {
            if (++nDepth > maxDepth) {
                if (pAt) *pAt = static_cast<size_t>(p - begin) + 1;
                return false;
            }
        } else if ((*p == ']' || *p == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return true;
}

inline bool JsonDepthWithin(const std::string& strText, int maxDepth = kJsonMaxDepth) {
    return JsonDepthWithin(strText.data(), strText.data() + strText.size(), maxDepth);
}

// nlohmann::json::parse of the text (or ordered_json's, as Json). A text nested too deep is refused
// like a syntax error: with exceptions a nlohmann::json::parse_error (101, "... nested deeper than
// 100 levels"), without them a discarded value.
template <typename Json = nlohmann::json>
Json ParseJson(const char* begin, const char* end, bool bAllowExceptions = true) {
    size_t nAt = 0;
    if (!JsonDepthWithin(begin, end, kJsonMaxDepth, &nAt)) {
        if (!bAllowExceptions) return Json(Json::value_t::discarded);
        throw Json::parse_error::create(
            101, nAt, "JSON text nested deeper than " + std::to_string(kJsonMaxDepth) + " levels", nullptr);
    }
    return Json::parse(begin, end, nullptr, bAllowExceptions);
}

template <typename Json = nlohmann::json>
Json ParseJson(const std::string& strText, bool bAllowExceptions = true) {
    return ParseJson<Json>(strText.data(), strText.data() + strText.size(), bAllowExceptions);
}

// The rest of the stream, parsed so.
template <typename Json = nlohmann::json>
Json ParseJson(std::istream& in, bool bAllowExceptions = true) {
    const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseJson<Json>(strText, bAllowExceptions);
}

}  // namespace platform
