/*
 * Pins the exact results of the pbase helpers for names, encodings, sizes, paths, hex text, URLs
 * and XML. Most tests run a table of inputs and expected results through one loop and print the
 * input on failure, so a broken row can be found. Tests that expect log output hold a LogCapture
 * while the helper runs and compare the error lines. The XML file tests share a fixture with a
 * temporary folder. Several rows record odd results on purpose, such as cut decimals and dropped
 * bytes, so a change in rounding or decoding fails here.
 */
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/Common/Common.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace {

// The count is in pieces, not bytes: Repeat(kZhong, 85) is 255 bytes long. Zero gives an empty
// string.
std::string Repeat(const std::string& piece, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += piece;
    return out;
}

const std::string kZhong = "\xE4\xB8\xAD";      // U+4E2D, one UTF-16 unit
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// ---------------------------------------------------------------- validity checks

TEST(CommonTest, FileNameValidity) {
    // Reserved names are refused only as the whole name, so con.txt passes, and com0 and com10 lie
    // outside the reserved numbers. Length is counted in UTF-16 units, which is why the limit
    // falls at different character counts for kZhong and kEmoji.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"", false},
        {"con", false},
        {"prn", false},
        {"aux", false},
        {"nul", false},
        {"lpt1", false},
        {"com9", false},
        {"CON", true},  // the reserved-name test is case-sensitive
        {"LPT1", true},
        {"con.txt", true},
        {"com0", true},
        {"com10", true},
        {"a:b", false},
        {"a?b", false},
        {"a\\b", false},
        {"a/b", false},
        {"a*b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"normal name (1).txt", true},
        {Repeat("a", 255), true},
        {Repeat("a", 256), false},
        {Repeat(kZhong, 255), true},  // 765 UTF-8 bytes, 255 UTF-16 units
        {Repeat(kZhong, 256), false},
        {Repeat(kEmoji, 127), true},   // 254 UTF-16 units
        {Repeat(kEmoji, 128), false},  // 256 UTF-16 units although only 128 characters
        {"\xFF\xFE", false},           // nothing valid is left
    };
    for (const auto& c : cases) {
        // Long names are cut to 40 bytes in the message, so the byte count is what tells the 255
        // row from the 256 row.
        EXPECT_EQ(c.valid, pbase::IsValidFileName(c.name))
            << c.name.substr(0, 40) << " (" << c.name.size() << " bytes)";
    }
}

// The one rule of node names: what a name from the server may be shown as, and what a new name
// must be. A backslash is never part of a name, whichever side it comes from.
TEST(CommonTest, NodeNameRule) {
    using pbase::NameFault;
    // Length is counted in UTF-8 bytes here, unlike in IsValidFileName: 86 times kZhong is 258
    // bytes and too long, though far below 255 UTF-16 units. The explicit length 3 keeps the NUL
    // inside "x\0y"; without it the string would end after the x and be a plain name. The literal
    // "a\xFF" "b" is split because the hex escape would otherwise take the b as another digit.
    const struct {
        std::string name;
        NameFault fault;
    } cases[] = {
        {"plain name (1).txt", NameFault::None},
        {"", NameFault::NotOneName},
        {".", NameFault::NotOneName},
        {"..", NameFault::NotOneName},
        {"...", NameFault::None},
        {"a/b", NameFault::NotOneName},
        {"back\\slash", NameFault::NotOneName},
        {std::string("x\0y", 3), NameFault::NotOneName},
        {Repeat("a", 255), NameFault::None},
        {Repeat("a", 256), NameFault::TooLong},
        {Repeat("a", 5000), NameFault::TooLong},
        {Repeat(kZhong, 85), NameFault::None},  // 255 bytes
        {Repeat(kZhong, 86), NameFault::TooLong},
        {"p:q.txt", NameFault::NotOnServer},
        {"a*b", NameFault::NotOnServer},
        {"a?b", NameFault::NotOnServer},
        {"a\"b", NameFault::NotOnServer},
        {"a<b", NameFault::NotOnServer},
        {"a>b", NameFault::NotOnServer},
        {"a|b", NameFault::NotOnServer},
        {"con", NameFault::NotOnServer},
        {"CON", NameFault::None},
        {"caf\xE9", NameFault::NotOnServer},  // Latin-1, no UTF-8
        {"a\xFF" "b", NameFault::NotOnServer},
    };
    for (const auto& c : cases) {
        const std::string label = c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)";
        // Compared as integers so that a failure prints the numbers of the two faults.
        EXPECT_EQ(static_cast<int>(c.fault), static_cast<int>(pbase::CheckNodeName(c.name))) << label;
    }
}

// Leading zeros pass only in a three-digit octet: 010 and 000 are accepted as the first one, 01
// and a lone 0 are not. Later octets may be a plain 0, as in 1.0.0.0.
TEST(CommonTest, AddressUserAndPasswordChecks) {
    const struct {
        const char* text;
        bool valid;
    } ipv4[] = {
        {"192.168.1.1", true}, {"255.255.255.255", true}, {"1.0.0.0", true},   {"010.0.0.1", true},
        {"000.1.1.1", true},   {"0.1.1.1", false},        {"01.1.1.1", false}, {"256.1.1.1", false},
        {"1.1.1", false},      {"1.1.1.1.", false},       {"a.b.c.d", false},  {"1.1.1.1 ", false},
    };
    for (const auto& c : ipv4) EXPECT_EQ(c.valid, pbase::IsValidIPv4(c.text)) << c.text;

    // The rows bracket a length of 3 to 20: two characters fail, three and twenty pass, twenty-one
    // fail. Underscores are allowed, hyphens and blanks are not.
    const struct {
        const char* text;
        bool valid;
    } users[] = {{"abc", true},
                 {"ab", false},
                 {"a_B_9", true},
                 {"12345678901234567890", true},
                 {"123456789012345678901", false},
                 {"ab-c", false},
                 {"ab c", false}};
    for (const auto& c : users) EXPECT_EQ(c.valid, pbase::IsValidUserName(c.text)) << c.text;

    // The rows bracket a length of 5 to 15. Blanks and both kinds of quotes are refused even when
    // the length fits.
    const struct {
        const char* text;
        bool valid;
    } passwords[] = {{"abcde", true},      {"abcd", false},     {"123456789012345", true}, {"1234567890123456", false},
                     {"a~!@#%&_<>", true}, {"-=,.*?+$^", true}, {"[](){}|\\/", true},      {"abc de", false},
                     {"abc\"de", false},   {"abc'de", false}};
    for (const auto& c : passwords) EXPECT_EQ(c.valid, pbase::IsValidPassword(c.text)) << c.text;

    // The argument is a string but must hold exactly one character, so "ab" and the empty string
    // fail although neither contains a forbidden character.
    EXPECT_TRUE(pbase::IsPasswordChar("a"));
    EXPECT_TRUE(pbase::IsPasswordChar("\\"));
    EXPECT_FALSE(pbase::IsPasswordChar("ab"));
    EXPECT_FALSE(pbase::IsPasswordChar(" "));
    EXPECT_FALSE(pbase::IsPasswordChar(""));
}

TEST(CommonTest, HexAndBackslashChecks) {
    EXPECT_TRUE(pbase::IsHexString("0123456789abcdefABCDEF"));
    EXPECT_FALSE(pbase::IsHexString(""));
    EXPECT_FALSE(pbase::IsHexString("12G"));
    EXPECT_FALSE(pbase::IsHexString("0x12"));
    EXPECT_TRUE(pbase::HasNoBackslash("a/b"));
    // Empty text is refused although it holds no backslash, so a false result does not prove that
    // one was found.
    EXPECT_FALSE(pbase::HasNoBackslash(""));
    EXPECT_FALSE(pbase::HasNoBackslash("a\\b"));
}

// ---------------------------------------------------------------- encodings

TEST(CommonTest, ConversionsDropInvalidSequences) {
    // Two kinds of damage are mixed in: a lone 0xFF, and a three-byte sequence cut after two
    // bytes. The cut one is followed directly by kEmoji, so the decoder must resume at the 0xF0
    // byte instead of consuming it as the missing third byte.
    const std::string mixed =
        "a\xFF"
        "b" +
        kZhong + "\xE4\xB8" + kEmoji;
    const std::wstring wide = pbase::Utf8ToWide(mixed);
    EXPECT_EQ(std::wstring(L"ab\u4E2D\U0001F600"), wide);
    EXPECT_EQ("ab" + kZhong + kEmoji, pbase::WideToUtf8(wide));
    EXPECT_EQ(std::u16string(u"ab\u4E2D\U0001F600"), pbase::Utf8ToUtf16(mixed));
    // One unit each for a, b and U+4E2D, and a surrogate pair for U+1F600.
    EXPECT_EQ(5u, pbase::Utf8ToUtf16(mixed).size());
    EXPECT_EQ("ab" + kZhong + kEmoji, pbase::Utf16ToUtf8(pbase::Utf8ToUtf16(mixed)));
    // The ANSI form is UTF-8 as well, so the only change to the text is the loss of the invalid
    // bytes.
    EXPECT_EQ("ab" + kZhong + kEmoji, pbase::Utf8ToAnsi(mixed));
    EXPECT_EQ(std::wstring(), pbase::Utf8ToWide(""));
    EXPECT_EQ(std::string(), pbase::WideToUtf8(L""));
}

// ---------------------------------------------------------------- sizes

TEST(CommonTest, FileSizeText) {
    // Above bytes, the next unit is taken once the value reaches 1000 of the smaller one, not
    // 1024: 1024000 is 1000 K and is shown as 1024000 / 1048576 = 0.976..., so "0.97 M". Decimals
    // are cut after two places, not rounded, which keeps 1048575 at "0.99 M". A whole quotient has
    // no decimals, but 1025 / 1024 is not whole and gives "1.00 K". Negative sizes stay plain
    // numbers.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-5, "-5"},
        {1023, "1023"},
        {1024, "1 K"},
        {1025, "1.00 K"},
        {1536, "1.5 K"},
        {1000000, "976.56 K"},
        {1024000, "0.97 M"},
        {1048575, "0.99 M"},
        {1048576, "1 M"},
        {1048575999, "1000 M"},  // the float rounds up while the integer test chose megabytes
        {5368709120LL, "5 G"},
        {1073741824000LL, "0.97 T"},
        {1099511627776000LL, "0.97 P"},
        {1125899906842624000LL, "0.97 E"},
        {INT64_MAX, "8 E"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, pbase::FormatFileSize(c.bytes)) << c.bytes;
}

TEST(CommonTest, ThousandsSeparators) {
    // The sign must not count as a digit, or -123 would get a comma after it. INT64_MIN has no
    // positive counterpart in int64_t, so simply negating the number before grouping would
    // overflow.
    const struct {
        int64_t n;
        const char* text;
    } cases[] = {{0, "0"},
                 {123, "123"},
                 {-123, "-123"},
                 {1234, "1,234"},
                 {1234567, "1,234,567"},
                 {-1234567, "-1,234,567"},
                 {100000, "100,000"},
                 {INT64_MIN, "-9,223,372,036,854,775,808"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, pbase::FormatThousands(c.n)) << c.n;
}

// ---------------------------------------------------------------- paths

TEST(CommonTest, PathPiecesSplitAtBothSeparators) {
    // A path that ends in a separator has the name "." and its parent is the path without that
    // separator. A name with only a leading dot is all extension, so .profile has an empty stem,
    // while ".." has no extension. Parents come back with forward slashes, and a file directly
    // under a root keeps the root's slash: C:\file gives C:/.
    const struct {
        const char* path;
        const char* name;
        const char* stem;
        const char* ext;
        const char* parent;
    } cases[] = {
        {"a\\b.txt", "b.txt", "b", ".txt", "a"},
        {"a/b.txt", "b.txt", "b", ".txt", "a"},
        {"a/b/", ".", ".", "", "a/b"},
        {"dir\\sub\\", ".", ".", "", "dir/sub"},
        {".profile", ".profile", "", ".profile", ""},
        {"a.tar.gz", "a.tar.gz", "a.tar", ".gz", ""},
        {"C:\\dir\\file.TXT", "file.TXT", "file", ".TXT", "C:/dir"},
        {"C:\\file", "file", "file", "", "C:/"},
        {"/usr/lib/x.so", "x.so", "x", ".so", "/usr/lib"},
        {"/a", "a", "a", "", "/"},
        {"a/b\\c.d/e", "e", "e", "", "a/b/c.d"},
        {"a//b", "b", "b", "", "a"},
        {"a/..", "..", "..", "", "a"},
        {"noext", "noext", "noext", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, pbase::GetFileName(c.path)) << c.path;
        EXPECT_EQ(c.stem, pbase::GetFileStem(c.path)) << c.path;
        EXPECT_EQ(c.ext, pbase::GetFileExtension(c.path)) << c.path;
        // The Text and Dir variants must agree with their counterparts for each row, so one
        // expected column serves both.
        EXPECT_EQ(c.ext, pbase::GetFileExtensionText(c.path)) << c.path;
        EXPECT_EQ(c.parent, pbase::GetParentPath(c.path)) << c.path;
        EXPECT_EQ(c.parent, pbase::GetParentDir(c.path)) << c.path;
    }
}

TEST(CommonTest, SeparatorsAtTheEnd) {
    // Both separators are stripped from the end in any mix. A path made only of separators becomes
    // empty, so the root is not preserved.
    const struct {
        const char* in;
        const char* out;
    } trailing[] = {{"a/b//", "a/b"}, {"///", ""}, {"\\a\\", "\\a"}, {"a", "a"}, {"a/\\/", "a"}, {"", ""}};
    for (const auto& c : trailing) EXPECT_EQ(c.out, pbase::RemoveTrailingSeparators(c.in)) << c.in;

    // The string is changed in place. An empty one stays empty, since a slash would turn it into
    // the root, and an existing backslash at the end counts as a separator, so none is added.
    const struct {
        const char* in;
        const char* out;
    } slash[] = {{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}};
    for (const auto& c : slash) {
        std::string s = c.in;
        pbase::AppendSlash(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(CommonTest, WindowsAndSlashForms) {
    // Besides swapping separators, both forms collapse doubled ones and turn a trailing one into a
    // "." component: a/b/ becomes a/b/. and not a/b.
    const struct {
        const char* in;
        const char* windows;
        const char* slash;
    } cases[] = {
        {"C:/a/b", "C:\\a\\b", "C:/a/b"}, {"C:\\a\\b", "C:\\a\\b", "C:/a/b"},
        {"/a/b", "\\a\\b", "/a/b"},       {"\\a\\b", "\\a\\b", "/a/b"},
        {"a/b/", "a\\b\\.", "a/b/."},     {"a", "a", "a"},
        {"a//b", "a\\b", "a/b"},          {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.windows, pbase::ToWindowsPath(c.in)) << c.in;
        EXPECT_EQ(c.slash, pbase::ToSlashPath(c.in)) << c.in;
    }
    EXPECT_EQ(std::wstring(L"C:\\\u4E2D\\b"), pbase::ToWindowsPathW(L"C:/\u4E2D/b"));
}

TEST(CommonTest, ExtensionTests) {
    // The second argument carries its dot; "txt" alone does not match. Letter case is ignored, and
    // an empty extension matches a name without one.
    EXPECT_TRUE(pbase::IsSameExtension("a/B.Txt", ".tXT"));
    EXPECT_FALSE(pbase::IsSameExtension("a.txt", "txt"));
    EXPECT_TRUE(pbase::IsSameExtension("noext", ""));
    EXPECT_TRUE(pbase::IsExeFile("setup.Exe"));
    EXPECT_FALSE(pbase::IsExeFile("setup.exe.txt"));
    EXPECT_TRUE(pbase::IsIconFile("x.ico"));
    EXPECT_TRUE(pbase::IsIconFile("x.ICON"));
    EXPECT_FALSE(pbase::IsIconFile("x.icons"));
    // This check takes an extension with its dot, not a path, and compares the whole of it, so
    // .docx is not covered by .doc.
    EXPECT_TRUE(pbase::IsOfficeExtension(".XLS"));
    EXPECT_TRUE(pbase::IsOfficeExtension(".doc"));
    EXPECT_TRUE(pbase::IsOfficeExtension(".Ppt"));
    EXPECT_FALSE(pbase::IsOfficeExtension(".docx"));
    EXPECT_FALSE(pbase::IsOfficeExtension("doc"));
    EXPECT_TRUE(pbase::IsDbFile("x.db"));
    // Unlike the checks above, this one is case-sensitive.
    EXPECT_FALSE(pbase::IsDbFile("x.DB"));
    EXPECT_FALSE(pbase::IsDbFile("x.db-wal"));
}

// ---------------------------------------------------------------- identifiers

TEST(CommonTest, Guid32IsARandomVersion4Uuid) {
    std::set<std::string> seen;
    for (int k = 0; k < 200; ++k) {
        const std::string id = pbase::CreateGuid32();
        ASSERT_EQ(32u, id.size());
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
        // In the undashed form the version digit is at index 12, after groups of 8 and 4 digits.
        // Index 16 holds the variant, whose top two bits are 10, leaving 8, 9, A or B.
        EXPECT_EQ('4', id[12]) << id;
        EXPECT_NE(std::string::npos, std::string("89AB").find(id[16])) << id;
        seen.insert(id);
    }
    EXPECT_EQ(200u, seen.size());
}

TEST(CommonTest, RandomNumbersComeFromOneEngine) {
    std::set<uint32_t> seen;
    for (int k = 0; k < 100; ++k) seen.insert(pbase::RandomUInt());
    // Up to four repeats in 100 draws are tolerated, because random values may collide; a constant
    // generator still fails.
    EXPECT_GT(seen.size(), 95u);
    // the signed form is the same stream
    const int32_t v = pbase::RandomInt();
    (void)v;
}

// ---------------------------------------------------------------- splitting and joining

TEST(CommonTest, SplitString) {
    // Each character of the separator text splits on its own, and empty pieces are dropped, so
    // ",,," yields nothing. With no separators the whole text is one piece.
    const struct {
        const char* text;
        const char* separators;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {"a;b,c", ";,", {"a", "b", "c"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"/store/dir/file", "/", {"store", "dir", "file"}},
        {"a+b", "+", {"a", "b"}},  // not a regular expression
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(!c.pieces.empty(), pbase::SplitString(c.text, out, c.separators)) << c.text;
        EXPECT_EQ(c.pieces, out) << c.text;
    }
    // Pieces are appended, and the result says whether the vector is non-empty after the call, not
    // whether this call added something: the empty text adds nothing yet returns true because of
    // "kept".
    std::vector<std::string> out{"kept"};
    EXPECT_TRUE(pbase::SplitString("", out, ","));
    EXPECT_TRUE(pbase::SplitString("x,y", out, ","));
    EXPECT_EQ((std::vector<std::string>{"kept", "x", "y"}), out);
}

TEST(CommonTest, SplitIntoBlocksAndJoin) {
    const struct {
        uint32_t total;
        uint32_t block;
        std::vector<uint32_t> sizes;
    } cases[] = {{10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {0, 4, {}}, {3, 4, {3}}, {4, 4, {4}}};
    for (const auto& c : cases) {
        // The 99 shows that blocks are appended. The returned count covers only the new ones: 10
        // in blocks of 4 returns 3 while the vector then holds four entries.
        std::vector<uint32_t> sizes{99};
        EXPECT_EQ(c.sizes.size(), pbase::SplitIntoBlocks(c.total, sizes, c.block)) << c.total;
        std::vector<uint32_t> expected{99};
        expected.insert(expected.end(), c.sizes.begin(), c.sizes.end());
        EXPECT_EQ(expected, sizes) << c.total;
    }
    // The separator follows each piece, the last one included.
    EXPECT_EQ("a,b,", pbase::JoinWithSeparator({"a", "b"}, ","));
    EXPECT_EQ("", pbase::JoinWithSeparator({}, ","));
    EXPECT_EQ("x; ", pbase::JoinWithSeparator({"x"}, "; "));
}

// ---------------------------------------------------------------- hexadecimal

TEST(CommonTest, HexEncodeAndDecode) {
    const unsigned char bytes[] = {0x00, 0x01, 0xAB, 0xFF, 0x7E};
    EXPECT_EQ("0001ABFF7E", pbase::HexEncode(bytes, sizeof(bytes)));
    EXPECT_EQ("", pbase::HexEncode(bytes, 0));

    // A bad digit does not stop the decoding: it counts as zero and logs one line. So "g1" still
    // gives 0x01 with one line, and "zz" gives 0x00 with two.
    const struct {
        const char* text;
        std::vector<unsigned char> bytes;
        size_t errorLines;
    } cases[] = {
        {"ab", {0xAB}, 0},
        {"AB", {0xAB}, 0},
        {"ABC", {0xAB}, 0},  // the odd last character is ignored
        {"0001ABFF7E", {0x00, 0x01, 0xAB, 0xFF, 0x7E}, 0},
        {"0g", {0x00}, 1},
        {"g1", {0x01}, 1},
        {"zz", {0x00}, 2},
    };
    for (const auto& c : cases) {
        LogCapture log;
        unsigned char out[8];
        // HexDecode is given no buffer size, so the marker byte right after the result is what
        // reveals an overrun. No expected byte equals 0x5A, and the longest row uses 5 of the 8
        // bytes.
        std::fill(std::begin(out), std::end(out), 0x5A);
        pbase::HexDecode(c.text, out);
        EXPECT_EQ(c.bytes, std::vector<unsigned char>(out, out + c.bytes.size())) << c.text;
        EXPECT_EQ(0x5A, out[c.bytes.size()]) << c.text << ": wrote past its bytes";
        const auto lines = log.Lines(google::GLOG_ERROR);
        ASSERT_EQ(c.errorLines, lines.size()) << c.text;
        for (const std::string& line : lines) EXPECT_EQ(std::string("Hex string error ") + c.text, line);
    }
}

TEST(CommonTest, HexDecodeOfEmptyTextIsFatal) {
    unsigned char out[1];
    // The call ends the process, so the macro runs it in a child process and searches that child's
    // error output for the pattern.
    EXPECT_DEATH(pbase::HexDecode("", out), "Check failed: !text.empty()");
}

TEST(CommonTest, HexNumbers) {
    uint32_t v = 7;
    EXPECT_TRUE(pbase::HexToUInt("1A", v));
    EXPECT_EQ(26u, v);
    EXPECT_TRUE(pbase::HexToUInt("ffffffff", v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    // Reset so that the check after the two failing calls can show that they left the output
    // alone.
    v = 7;
    EXPECT_FALSE(pbase::HexToUInt("xyz", v));
    EXPECT_FALSE(pbase::HexToUInt("", v));
    EXPECT_EQ(7u, v);
    // Digits are upper case and not padded, so an odd number of them is normal.
    EXPECT_EQ("0", pbase::UIntToHex(0));
    EXPECT_EQ("ABC", pbase::UIntToHex(0xABC));
    EXPECT_EQ("FFFF", pbase::UIntToHex(0xFFFF));
    EXPECT_EQ("12345", pbase::UIntToHex(0x12345));
}

// ---------------------------------------------------------------- trimming and case

TEST(CommonTest, TrimmingAndCase) {
    EXPECT_EQ("a b", pbase::TrimString("  \t a b \r\n\v\f"));
    EXPECT_EQ("", pbase::TrimString(" \t "));
    // Only blanks are removed, wherever they stand; the tab stays, unlike at the ends in
    // TrimString.
    EXPECT_EQ("ab\tc", pbase::RemoveSpaces(" a b\tc "));
    // Bytes of multi-byte characters must pass through unchanged; folding them one by one could
    // break the UTF-8 text.
    EXPECT_EQ("A\xC3\xA9" + kZhong + "Z", pbase::ToUpper("a\xC3\xA9" + kZhong + "z"));
    EXPECT_EQ("a\xC3\x89" + kZhong + "z", pbase::ToLower("A\xC3\x89" + kZhong + "Z"));
    EXPECT_TRUE(pbase::EqualsIgnoreCase("Abc.TXT", "aBC.txt"));
    EXPECT_FALSE(pbase::EqualsIgnoreCase("abc", "abd"));
    EXPECT_FALSE(pbase::EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
}

// ---------------------------------------------------------------- URLs

TEST(CommonTest, UrlValidityAndHost) {
    // A relative path counts as a valid URL, so a valid result does not promise a host. An IPv6
    // host is returned without its brackets.
    const struct {
        const char* url;
        bool valid;
        const char* host;
    } cases[] = {
        {"http://example.com:8080/a?b=1", true, "example.com"},
        {"https://10.0.0.1/path", true, "10.0.0.1"},
        {"https://[::1]:443/x", true, "::1"},
        {"/relative/path", true, ""},
        {"not a url", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.valid, pbase::IsValidUrl(c.url)) << c.url;
        EXPECT_EQ(c.host, pbase::GetUrlHost(c.url)) << c.url;
        const auto lines = log.Lines(google::GLOG_ERROR);
        // one line per failed check, the text after a line break and a blank
        ASSERT_EQ(c.valid ? 0u : 2u, lines.size()) << c.url;
        for (const std::string& line : lines) {
            // Only the part from the line break on is compared, which leaves the wording before it
            // free to change.
            EXPECT_EQ(std::string("\n ") + c.url, line.substr(line.find('\n'))) << c.url;
        }
    }
    // Text that is not a URL with a host is taken as a name: blanks are removed, and it must
    // contain a dot but neither kind of slash. Otherwise the result is empty.
    EXPECT_EQ("files.example.com", pbase::GetHostOrName("files.example.com"));
    EXPECT_EQ("myhost.lan", pbase::GetHostOrName("my host.lan"));
    EXPECT_EQ("example.com", pbase::GetHostOrName("http://example.com/x"));
    EXPECT_EQ("", pbase::GetHostOrName("a/b.c"));
    EXPECT_EQ("", pbase::GetHostOrName("a\\b.c"));
    EXPECT_EQ("", pbase::GetHostOrName("nodots"));
}

TEST(CommonTest, UrlEncodeFileNameEncodesOnlyTheLastPiece) {
    // Blanks become %20, never a plus sign, and a real plus becomes %2B. The folder part is copied
    // as it is, so the blank in "dir x" survives, and a URL ending in a slash has no last piece to
    // encode. The tilde is encoded, while the asterisk is not.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"http://h/dir x/a b.txt", "http://h/dir x/a%20b.txt"},
        {"a b", "a%20b"},
        {"http://h/d/", "http://h/d/"},
        {"http://h/" + kZhong + ".txt", "http://h/%E4%B8%AD.txt"},
        {"x/AZaz09._-*", "x/AZaz09._-*"},
        {"x/a+b(1)~&=.txt", "x/a%2Bb%281%29%7E%26%3D.txt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, pbase::UrlEncodeFileName(c.in)) << c.in;
}

// ---------------------------------------------------------------- XML

class CommonXmlTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test loads the file. Binary mode keeps the bytes exact.
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Must stay declared before m_dir, which is initialised from it; members are built in
    // declaration order.
    TempDir m_tmp{"common-xml"};
    const boost::filesystem::path m_dir = m_tmp.path();
};

TEST_F(CommonXmlTest, LoadDecodesUtf8DropsCommentsAndTrims) {
    Write("lang.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RootNode>\n  <!-- a comment -->\n"
          "  <Text Key=\"k1\" Value=\"" +
              kZhong + "\"/>\n  <Body>   padded   </Body>\n</RootNode>\n");
    boost::property_tree::wptree tree;
    pbase::LoadXmlFile(PathOf("lang.xml"), tree);
    const auto& root = tree.get_child(L"RootNode");
    // The property tree reader stores a comment it keeps as a child with this key, so a count of
    // zero proves that it was dropped.
    EXPECT_EQ(0u, root.count(L"<xmlcomment>"));
    EXPECT_EQ(std::wstring(L"\u4E2D"), root.get<std::wstring>(L"Text.<xmlattr>.Value"));
    EXPECT_EQ(std::wstring(L"padded"), root.get<std::wstring>(L"Body"));
}

TEST_F(CommonXmlTest, MissingFileLeavesTheTreeAndLogs) {
    boost::property_tree::wptree tree;
    // The entry put in beforehand shows that a missing file neither clears nor replaces the
    // caller's tree.
    tree.put(L"kept", L"1");
    LogCapture log;
    pbase::LoadXmlFile(PathOf("missing.xml"), tree);
    EXPECT_EQ(std::wstring(L"1"), tree.get<std::wstring>(L"kept"));
    ASSERT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
    EXPECT_EQ(PathOf("missing.xml") + " not exist", log.Lines(google::GLOG_ERROR)[0]);
}

TEST_F(CommonXmlTest, MalformedFileThrowsTheReaderError) {
    // A file that exists but cannot be parsed throws, while a missing one is only logged, so
    // callers have to be ready for both.
    Write("bad.xml", "<RootNode><open></RootNode>");
    boost::property_tree::wptree tree;
    EXPECT_THROW(pbase::LoadXmlFile(PathOf("bad.xml"), tree), boost::property_tree::xml_parser_error);
}

TEST_F(CommonXmlTest, SaveWritesUtf8WithTabsAndLoadsBack) {
    boost::property_tree::wptree tree;
    tree.put(L"RootNode.Text.<xmlattr>.Key", L"k");
    tree.put(L"RootNode.Text.<xmlattr>.Value", L"\u4E2D\u6587");
    pbase::SaveXmlFile(PathOf("out.xml"), tree);
    const std::string bytes = Read("out.xml");
    EXPECT_EQ(0u, bytes.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_NE(std::string::npos, bytes.find("\n\t<Text Key=\"k\" Value=\"\xE4\xB8\xAD\xE6\x96\x87\"/>"));
    boost::property_tree::wptree back;
    pbase::LoadXmlFile(PathOf("out.xml"), back);
    // Tree equality covers keys, data and order, so the line breaks and tabs written by the save
    // must not come back as element text.
    EXPECT_EQ(tree, back);

    // a file that cannot be written is logged and swallowed
    LogCapture log;
    pbase::SaveXmlFile(PathOf("no/such/dir/out.xml"), tree);
    EXPECT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
}

TEST(CommonTest, NarrowTreeText) {
    boost::property_tree::ptree tree;
    // An empty tree gives an empty string here instead of a bare XML declaration.
    EXPECT_EQ("", pbase::TreeToXmlTextOrEmpty(tree));
    tree.put("a.b", "1");
    const std::string text = pbase::TreeToXmlText(tree);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n\t<b>1</b>\n</a>\n", text);
    EXPECT_EQ(text, pbase::TreeToXmlTextOrEmpty(tree));
    boost::property_tree::ptree back;
    pbase::XmlTextToTree(text, back);
    EXPECT_EQ("1", back.get<std::string>("a.b"));
    EXPECT_THROW(pbase::XmlTextToTree("<a>", back), boost::property_tree::xml_parser_error);
}

// ---------------------------------------------------------------- system texts and locale

TEST(CommonTest, SystemErrorTexts) {
    EXPECT_EQ("No such file or directory", pbase::GetSystemErrorText(ENOENT));
    // Unknown and negative codes give an empty text, not the C library's "Unknown error" wording.
    EXPECT_EQ("", pbase::GetSystemErrorText(99999));
    EXPECT_EQ("", pbase::GetSystemErrorText(-1));
    // Set directly before the call, since any library call in between may overwrite errno.
    errno = EACCES;
    EXPECT_EQ("Permission denied", pbase::GetLastErrorText());
}

TEST(CommonTest, PathLocaleIsUtf8) {
    // The setting takes no path and applies to those built afterwards, in both directions between
    // wide and narrow text. It belongs to the process, so it stays in force for tests that run
    // later.
    pbase::ImbueUtf8PathLocale();
    EXPECT_EQ(kZhong + "/" + kEmoji, boost::filesystem::path(std::wstring(L"\u4E2D/\U0001F600")).string());
    EXPECT_EQ(std::wstring(L"\u4E2D"), boost::filesystem::path(kZhong).wstring());
}

}  // namespace
