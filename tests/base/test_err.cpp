/*
 * Checks how pbase::Err builds the text of what() from a code and a message: a bare "Ok" for the
 * code Err_Ok, otherwise a line holding both. It also covers the default state, copying by
 * assignment and by construction, the removal of bytes that are not valid UTF-8, and catching the
 * object as a std::exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/Common/Err.h"

namespace {

TEST(ErrTest, WhatTextIsComposedFromCodeAndMessage) {
    struct Case {
        std::string code;
        std::string message;
        std::string what;
    };
    // In the first row the message is ignored because the code is Err_Ok. In the fourth an empty
    // message still leaves the "Msg: " label and the newline.
    const Case cases[] = {
        {"Err_Ok", "anything at all", "Ok"},
        {"Err_Unknow", "x", "Error code: Err_Unknow, Msg: x\n"},
        {"Err_File_NoExist", "a.txt not exist!", "Error code: Err_File_NoExist, Msg: a.txt not exist!\n"},
        {"Err_MERGE_STORE_TOO_SMALL", "", "Error code: Err_MERGE_STORE_TOO_SMALL, Msg: \n"},
        // only the exact code name means "no error"
        {"err_ok", "m", "Error code: err_ok, Msg: m\n"},
    };
    for (const Case& c : cases) {
        const pbase::Err e(c.code, c.message, nullptr);
        EXPECT_EQ(c.what, e.what()) << c.code;
        EXPECT_EQ(c.code, e.code);
    }
}

TEST(ErrTest, DefaultValueIsTheNoErrorStateWithEmptyText) {
    pbase::Err e;
    // what() is empty here although message holds "Ok", so the default state differs from an Err
    // built with Err_Ok.
    EXPECT_STREQ("", e.what());
    EXPECT_EQ("Err_Ok", e.code);
    EXPECT_EQ("Ok", e.message);
    EXPECT_TRUE(e.extra.is_null());

    const pbase::Err other(pbase::Err_Unknow, "copy failed", nlohmann::json{{"k", 1}});
    e = other;
    EXPECT_STREQ(other.what(), e.what());
    EXPECT_EQ("Err_Unknow", e.code);
    EXPECT_EQ("copy failed", e.message);
    EXPECT_EQ(1, e.extra["k"].get<int>());

    const pbase::Err copied(e);
    EXPECT_STREQ("Error code: Err_Unknow, Msg: copy failed\n", copied.what());
    EXPECT_EQ(e.extra, copied.extra);
}

TEST(ErrTest, InvalidUtf8IsDroppedFromTheMessage) {
    // a stray continuation byte, a truncated sequence and a GBK pair among valid text
    const std::string raw = std::string("a\x80") + "b\xE4\xB8" + "c\xD6\xD0" + "d\xE4\xB8\xAD";
    // The input is joined from pieces because a \x escape swallows the hex digits after it:
    // "\x80b" would read as one number.
    const pbase::Err e(pbase::Err_Unknow, raw, nullptr);
    EXPECT_EQ("abcd\xE4\xB8\xAD", e.message);
    EXPECT_EQ("Error code: Err_Unknow, Msg: abcd\xE4\xB8\xAD\n", std::string(e.what()));
}

TEST(ErrTest, CaughtAsStdExceptionWithItsComposedText) {
    try {
        throw pbase::Err(pbase::Err_File_NPath, "loop in the path", nullptr);
    } catch (const std::exception& e) {
        EXPECT_STREQ("Error code: Err_File_NPath, Msg: loop in the path\n", e.what());
        return;
    }
    FAIL() << "not caught";
}

}  // namespace
