#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "psdk/sdk/LogRedact.h"

// What reaches a log line: secrets masked, call results readable.
TEST(LogRedact, SecretsAreMaskedAndCallResultsKeepTheirCode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"code":"OK","message":"","data":{"token":"t-1","user":"alice"}})",
         R"({"code":"OK","data":{"token":"***","user":"alice"},"message":""})"},
        // A share code inside a reply's data.
        {R"({"code":"OK","message":"","data":{"code":"A1B2","expiresIn":60}})",
         R"({"code":"OK","data":{"code":"***","expiresIn":60},"message":""})"},
        // A notification carries a call result one level down: its code stays readable.
        {R"({"MsgId":"downloadFailed","MsgData":{"code":"FileNotExist","message":"gone","data":null}})",
         R"({"MsgData":{"code":"FileNotExist","data":null,"message":"gone"},"MsgId":"downloadFailed"})"},
        {R"([{"password":"p","secretKey":null}])", R"([{"password":"***","secretKey":null}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(psdk::RedactJsonText(c.in), c.out) << c.in;
    EXPECT_EQ(psdk::RedactJsonText("{not json"), "<9 bytes, not JSON>");
}

// A text nested deeper than any reply would be is not walked: its size is logged instead.
TEST(LogRedact, DeeplyNestedTextsAreNotWalked) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(psdk::RedactJsonText(deep), "<200000 bytes, nested too deep>");
    const std::string wrapped = R"({"token":"t-1","data":)" + deep + "}";
    EXPECT_EQ(psdk::RedactJsonText(wrapped), "<" + std::to_string(wrapped.size()) + " bytes, nested too deep>");
    // A value built in code deeper than that is cut where the walk stops.
    nlohmann::json built = nlohmann::json::array();
    for (int i = 0; i < 150; ++i) built = nlohmann::json::array({built});
    const std::string text = psdk::RedactJsonDump(built, std::string::npos);
    EXPECT_NE(text.find("\"<nested too deep>\""), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 100);
}

// A reply far longer than a log line is written only as far as the line holds it: the same text as
// the whole reply's, cut there, its secrets masked in the part that is written. The whole text is
// the reply as JSON writes it, with the secrets masked.
namespace {
// The documents below hide secrets only in "shareCode", "token" and a nested "code".
nlohmann::json Masked(nlohmann::json j, int depth = 0) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            const bool bSecret = it.key() == "shareCode" || it.key() == "token" || (depth > 0 && it.key() == "code");
            it.value() = bSecret ? nlohmann::json("***") : Masked(it.value(), depth + 1);
        }
    } else if (j.is_array()) {
        for (auto& e : j) e = Masked(e, depth + 1);
    }
    return j;
}
}  // namespace

TEST(LogRedact, AReplyIsWrittenAsFarAsTheLineHoldsIt) {
    nlohmann::json listing = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) {
        listing.push_back({{"id", std::to_string(i)},
                           {"name", "entry \xE6\x96\x87 " + std::to_string(i)},
                           {"shareCode", "S-" + std::to_string(i)},
                           {"size", i * 7},
                           {"tags", {1, nullptr, "x"}}});
    }
    const nlohmann::json docs[] = {
        {{"code", "OK"}, {"message", ""}, {"data", listing}},
        {{"code", "OK"}, {"message", ""}, {"data", {{"token", "t-1"}, {"nested", {{"code", "A1"}}}}}},
        nlohmann::json("a bare text"),
    };
    for (const nlohmann::json& doc : docs) {
        const std::string whole = psdk::RedactJsonDump(doc, std::string::npos);
        EXPECT_EQ(whole, Masked(doc).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        for (size_t nMax : {size_t(1), size_t(17), size_t(30000), whole.size(), whole.size() + 5}) {
            SCOPED_TRACE(nMax);
            EXPECT_EQ(psdk::RedactJsonDump(doc, nMax), whole.substr(0, nMax));
        }
    }
    const std::string line = psdk::RedactJsonDump(docs[0]);
    EXPECT_EQ(line.size(), psdk::LOG_TEXT_MAX);
    EXPECT_EQ(line.find("S-1"), std::string::npos);
}
