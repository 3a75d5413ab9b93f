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
