// URL splitting, command queries, both URL forms, and percent escaping.

#include <gtest/gtest.h>

#include "base/Common/Base64.h"
#include "base/Common/UrlEx.h"
#include "common/LogCapture.h"

namespace {

// Checks that a URL splits into scheme, host, port, path, command id, session id and parameters,
// and that the plain and the encoded output put them together again. Query values travel as base64
// that is then percent-escaped, and Enc builds that form for the inputs: 5 becomes NQ== and then
// NQ%3D%3D. The parser returns no error for a bad piece, so the tests judge it by the fields left
// behind and by the number of captured log lines. The last two tables test the escaping on its
// own.
std::string Enc(const std::string& s) { return pbase::UrlEscape(pbase::Base64Encode(s)); }

struct ParseCase {
    std::string url;
    std::string scheme, host;
    int port;
    std::string path;
    int cmdId;
    // Takes a decoded id that is text: abc lands here while cmdId stays 0, and the line about the
    // missing number is still logged.
    std::string strCmdId;
    std::string sessionId;
    // Names are stored in upper case and values decoded, in URL order. CmdId and SessionId go to
    // their own fields and do not appear here.
    std::vector<std::pair<std::string, std::string>> params;
    // In the malformed row a=b=c, a, k= and =v count one each, which makes 4.
    int paramErrors;   // " param error!" lines
    // Expected only if the query has a piece to read: a URL without a query, or with a bare
    // question mark, logs nothing.
    int cmdIdMissing;  // "m_nCmdId != 0" lines
};

TEST(UrlEx, ParseTable) {
    const std::vector<ParseCase> cases = {
        {"http://example.com/a/b", "http", "example.com", 80, "/a/b", 0, "", "", {}, 0, 0},
        {"https://example.com/a", "https", "example.com", 80, "/a", 0, "", "", {}, 0, 0},
        {"http://h:8443/p?CmdId=NQ%3D%3D", "http", "h", 8443, "/p", 5, "", "", {}, 0, 0},
        {"http://h/p%20q?CmdId=" + Enc("12") + "&SessionId=" + Enc("s-1") + "&token=" + Enc("x y") + "&K=" + Enc("v"),
         "http",
         "h",
         80,
         "/p%20q",
         12,
         "",
         "s-1",
         {{"TOKEN", "x y"}, {"K", "v"}},
         0,
         0},
        // Every value is base64-decoded: a plain 5 is not the number 5.
        {"http://h/p?CmdId=5", "http", "h", 80, "/p", 0, "", "", {}, 0, 1},
        {"http://h/p?CmdId=" + Enc("abc"), "http", "h", 80, "/p", 0, "abc", "", {}, 0, 1},
        // Malformed pieces are logged and skipped; the rest is still read.
        {"http://h/p?a=b=c&a&k=&=v&CmdId=" + Enc("7") + "&n=" + Enc("1"),
         "http",
         "h",
         80,
         "/p",
         7,
         "",
         "",
         {{"N", "1"}},
         4,
         0},
        // Empty pieces make no log line; a==b reads like a=b.
        {"http://h/p?CmdId=" + Enc("3") + "&&x==" + Enc("y"), "http", "h", 80, "/p", 3, "", "", {{"X", "y"}}, 0, 0},
        // An empty query yields no piece at all.
        {"http://h/p?", "http", "h", 80, "/p", 0, "", "", {}, 0, 0},
        // Repeated parameters are all kept in order.
        {"http://h/?CmdId=" + Enc("1") + "&r=" + Enc("a") + "&R=" + Enc("b"),
         "http",
         "h",
         80,
         "/",
         1,
         "",
         "",
         {{"R", "a"}, {"R", "b"}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Created before the URL because parsing, and so the logging, happens in the constructor.
        // A new capture for each row keeps the counts apart.
        LogCapture log;
        CUrlEx url(c.url);
        EXPECT_EQ(url.m_strScheme, c.scheme);
        EXPECT_EQ(url.m_strHost, c.host);
        EXPECT_EQ(url.m_nPort, c.port);
        EXPECT_EQ(url.m_strPath, c.path);
        EXPECT_EQ(url.m_nCmdId, c.cmdId);
        EXPECT_EQ(url.m_strCmdId, c.strCmdId);
        EXPECT_EQ(url.m_strSessionId, c.sessionId);
        EXPECT_EQ(url.m_vecParams, c.params);
        EXPECT_EQ(log.Count(" param error!", google::GLOG_ERROR), c.paramErrors);
        EXPECT_EQ(log.Count("condition m_nCmdId != 0 is FALSE", google::GLOG_ERROR), c.cmdIdMissing);
    }
}

TEST(UrlEx, ParamLookupIsCaseInsensitiveOnlyForParsedNames) {
    CUrlEx url("http://h/p?CmdId=" + Enc("1") + "&token=" + Enc("t1") + "&token=" + Enc("t2"));
    // Of two parameters with the same name, the first one is returned.
    EXPECT_EQ(url.GetParam("TOKEN"), "t1");
    EXPECT_EQ(url.GetParam("token"), "t1");
    EXPECT_EQ(url.GetParam("missing"), "");

    CUrlEx added;
    // AddParam stores the name as given, while GetParam looks for its upper-case form. A
    // lower-case name added this way is therefore not found under any spelling, but N below is
    // found as n.
    added.AddParam("token", "v");
    EXPECT_EQ(added.GetParam("token"), "");
    EXPECT_EQ(added.GetParam("TOKEN"), "");
    added.AddParam("N", 42);
    EXPECT_EQ(added.GetParam("n"), "42");
}

TEST(UrlEx, InvalidUrlLeavesClearedObjectButKeepsSessionId) {
    CUrlEx url("http://h:81/p?CmdId=" + Enc("2") + "&SessionId=" + Enc("sid") + "&a=" + Enc("b"));
    ASSERT_EQ(url.m_strSessionId, "sid");
    LogCapture log;
    // A refused text still wipes the earlier parts: port 81 goes back to the default 80 and the
    // parameter a is gone. The session id is the exception.
    url.Parse("not a url at all");
    EXPECT_EQ(url.m_strScheme, "");
    EXPECT_EQ(url.m_strHost, "");
    EXPECT_EQ(url.m_nPort, 80);
    EXPECT_EQ(url.m_nCmdId, 0);
    EXPECT_TRUE(url.m_vecParams.empty());
    EXPECT_EQ(url.m_strSessionId, "sid");
    EXPECT_GE(log.CountAtLeast(google::GLOG_ERROR), 1);

    // A new URL without SessionId leaves the old one in place.
    url.Parse("http://other/q?CmdId=" + Enc("4"));
    EXPECT_EQ(url.m_strHost, "other");
    EXPECT_EQ(url.m_nCmdId, 4);
    EXPECT_EQ(url.m_strSessionId, "sid");
}

TEST(UrlEx, HostOnly) {
    EXPECT_TRUE(CUrlEx("http://h").IsHostOnly());
    EXPECT_TRUE(CUrlEx("http://h/").IsHostOnly());
    EXPECT_FALSE(CUrlEx("http://h/p").IsHostOnly());
    EXPECT_FALSE(CUrlEx("http://h/?CmdId=" + Enc("1")).IsHostOnly());
    // An object without a host does not count as host only, although its path and command id are
    // empty too.
    EXPECT_FALSE(CUrlEx().IsHostOnly());
    EXPECT_FALSE(CUrlEx("http://h/").HasCmdId());
}

TEST(UrlEx, PlainAndEncodedForms) {
    CUrlEx url;
    url.m_strScheme = "s";
    url.m_strHost = "h";
    url.m_strPath = "/p";
    url.m_nCmdId = 5;
    // The plain form writes the id as it is, the encoded one as base64 with escaping. Both write
    // the port even when it is the default 80.
    EXPECT_EQ(url.ToString(), "s://h:80/p?CmdId=5");
    EXPECT_EQ(url.ToUrl(), "s://h:80/p?CmdId=NQ%3D%3D");
    url.m_strSessionId = "abc";
    url.AddParam("K", "v");
    url.AddParam("L", "w");
    EXPECT_EQ(url.ToString(), "s://h:80/p?CmdId=5&SessionId=abc&K=v&L=w");

    // The encoded form reads back to the same values.
    url.m_strScheme = "http";
    // The value contains the query's own separators and a non-ASCII letter. Unencoded, its & and =
    // would split it into further pieces.
    url.AddParam("Z", "a b&c=d/é");
    CUrlEx back(url.ToUrl());
    EXPECT_EQ(back.m_nCmdId, 5);
    EXPECT_EQ(back.m_strSessionId, "abc");
    EXPECT_EQ(back.GetParam("Z"), "a b&c=d/é");
    EXPECT_EQ(back.GetParam("k"), "v");

    // A textual command id wins in the encoded form only.
    url.m_strCmdId = "list";
    EXPECT_NE(url.ToUrl().find("?CmdId=" + Enc("list")), std::string::npos);
    EXPECT_NE(url.ToString().find("?CmdId=5"), std::string::npos);
}

TEST(UrlEx, EncodedFormRefusesMalformedPath) {
    CUrlEx url;
    url.m_strScheme = "http";
    url.m_strHost = "h";
    url.m_nCmdId = 1;
    url.m_strPath = "dir/a:b";
    LogCapture log;
    // A refused path does not give an empty string: the result stops after the scheme and ://, and
    // the reason is only in the log.
    EXPECT_EQ(url.ToUrl(), "http://");
    EXPECT_EQ(log.Count("dir/a:b Path format error!", google::GLOG_ERROR), 1);
    url.m_strPath = "file.txt";  // a valid file name without a root is accepted
    EXPECT_EQ(url.ToUrl(), "http://h:80file.txt?CmdId=" + Enc("1"));
    url.m_strPath = "C:";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the query open.
    EXPECT_EQ(url.ToUrl().rfind("http://h:80C:?", 0), 0u);
}

TEST(UrlExDeathTest, AddParamWithEmptyNameIsFatal) {
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program.
    // The message below is a regular expression, hence the escaped parentheses.
    auto add = [] {
        CUrlEx url;
        url.AddParam("", "v");
    };
    EXPECT_DEATH(add(), "Check failed: !strParamName.empty\\(\\) ");
}

TEST(UrlEscape, Table) {
    // Escaping works byte by byte, so one three-byte UTF-8 character becomes three groups. A zero
    // byte ends the text; the explicit length 3 is what gets it into the input at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" ", "%20"}, {"~", "%7E"},
        {"/", "%2F"}, {"aZ09-._", "aZ09-._"},
        {"=", "%3D"}, {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"", ""},     {std::string("a\0b", 3), "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pbase::UrlEscape(c.first), c.second) << c.first;
    }
}

TEST(UrlUnescape, Table) {
    // An incomplete or non-hex group stays as it is, + becomes a blank, and a decoded zero byte
    // ends the text, so %00x gives nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2", "a%2"}, {"%41%42", "AB"}, {"%00x", ""},
        {"a+b", "a b"}, {"%4a%4A", "JJ"}, {"%zz", "%zz"},
        {"%", "%"},     {"100%", "100%"}, {"%E4%B8%AD", "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pbase::UrlUnescape(c.first), c.second) << c.first;
    }
    // Escaping and unescaping are inverse for every byte.
    std::string all;
    // Starts at 1 because a zero byte would cut the text short. The + in this range survives only
    // if it is escaped first, since a bare one reads back as a blank.
    for (int i = 1; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(pbase::UrlUnescape(pbase::UrlEscape(all)), all);
}

}  // namespace
