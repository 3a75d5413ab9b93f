// JSON texts from outside: nesting is bounded before anything walks the parsed value.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Common/JsonParse.h"

namespace {

std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonParse, NestingIsBoundedOutsideStringsOnly) {
    struct Case {
        std::string what;
        std::string text;
        bool within;  // nested no deeper than the bound
        bool parses;
    };
    const std::string deepInString = "[\"" + std::string(500, '[') + std::string(500, '{') + "\"]";
    std::string mixed;  // objects and arrays taking turns, 101 levels
    for (int i = 0; i < 101; ++i) mixed += i % 2 ? "[" : "{\"k\":";
    mixed += "1";
    for (int i = 100; i >= 0; --i) mixed += i % 2 ? "]" : "}";
    const std::vector<Case> cases = {
        {"100 levels", Arrays(100), true, true},
        {"101 levels", Arrays(101), false, false},
        {"100,000 levels", Arrays(100000), false, false},
        {"objects and arrays together", mixed, false, false},
        {"brackets inside a string", deepInString, true, true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(200, '[') + "\"]", true, true},
        {"closing brackets only lower the count", "[" + std::string(300, ']') + Arrays(100), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pbase::JsonDepthWithin(c.text), c.within) << c.what;
        EXPECT_EQ(!pbase::ParseJson(c.text, false).is_discarded(), c.parses) << c.what;
    }
}

TEST(JsonParse, TooDeepIsAParseErrorThatSaysSo) {
    try {
        pbase::ParseJson("{\"a\":" + Arrays(200) + "}");
        FAIL() << "no exception";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.id, 101);
        EXPECT_EQ(e.byte, 105u);  // the bracket that opens level 101
        EXPECT_NE(std::string(e.what()).find("nested deeper than 100 levels"), std::string::npos) << e.what();
    }
    // Other texts parse, or fail, as the library has them.
    EXPECT_EQ(pbase::ParseJson(R"({"a":[1,{"b":"]"}]})")["a"][1]["b"], "]");
    EXPECT_THROW(pbase::ParseJson("{oops"), nlohmann::json::parse_error);
    std::istringstream in(Arrays(3));
    EXPECT_EQ(pbase::ParseJson(in).dump(), "[[[]]]");
}
