// The JSON number reader shared by the server replies and the node records.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Common/JsonNumber.h"

namespace {

using json = nlohmann::json;

// Checks that the readers accept JSON numbers of each kind and throw for every other type, where
// the library's own conversion would turn a boolean into 1 or 0. It covers conversion to a chosen
// integer type, the exact text form, and lookup by key with its error message.
TEST(JsonNumber, OnlyNumbersAreRead) {
    EXPECT_EQ(pbase::JsonNumber<int32_t>(json(-7)), -7);
    EXPECT_EQ(pbase::JsonNumber<int64_t>(json(5000000000LL)), 5000000000LL);
    EXPECT_EQ(pbase::JsonNumber<int32_t>(json(12.9)), 12);  // converted as the library converts
    // This is 2^64 - 1, too large for int64_t, so the text must come from the unsigned value.
    EXPECT_EQ(pbase::JsonNumberText(json::parse("18446744073709551615")), "18446744073709551615");
    EXPECT_EQ(pbase::JsonNumberText(json(-12)), "-12");
    for (const json& bad : {json(true), json(false), json("12"), json(nullptr), json::array({1}), json::object()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(pbase::JsonNumber<int32_t>(bad), json::type_error);
        EXPECT_THROW(pbase::JsonNumberText(bad), json::type_error);
    }
    EXPECT_THROW(pbase::JsonNumberAt<int32_t>(json::object(), "size"), json::out_of_range);
    try {
        pbase::JsonNumberAt<int32_t>(json{{"size", true}}, "size");
        ADD_FAILURE() << "a boolean was read as a number";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is boolean (key \"size\")"), std::string::npos);
    }
}

}  // namespace
