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
    const std::string text = psdk::RedactJson(built).dump();
    EXPECT_NE(text.find("\"<nested too deep>\""), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 100);
}
