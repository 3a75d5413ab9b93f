// MD5 digests, binary digests and base64.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/Base64.h"
#include "base/Vendor/md5.h"
#include "common/TempDir.h"

namespace {

namespace fs = boost::filesystem;

// Checks the MD5 and base64 helpers against known answers and against each other. The digest tests
// run the same texts through the one-call functions and through an MD5 object, which takes Update
// calls, gives its result once through Digest or ToString, and needs Reset before it is used
// again. The file tests share a fixture that writes a large file, and they compare GetFileMd5 with
// GetStringMd5 over the same bytes. The rest covers CMd5Blob, which holds a digest as 16 bytes,
// and base64 in both directions, including where the decoder stops.
struct Md5Case {
    std::string input;
    std::string digest;
};

// RFC 1321 test suite, upper case.
const Md5Case kRfc1321[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Md5, Rfc1321VectorsThroughEveryEntryPoint) {
    for (const auto& c : kRfc1321) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(pbase::GetStringMd5(c.input), c.digest);
        EXPECT_EQ(pbase::GetBufferMd5(c.input.data(), static_cast<uint32_t>(c.input.size())), c.digest);
        EXPECT_EQ(MD5(c.input).ToString(), c.digest);

        // Fed one byte at a time, across the 64-byte block boundaries.
        MD5 md5;
        // Only the 80-character input fills a whole 64-byte block while it is being fed. The
        // 62-character one needs a second block at the end, because MD5 adds at least 9 bytes of
        // padding and length: 62 + 9 = 71.
        for (char ch : c.input) {
            md5.Update(&ch, 1);
        }
        EXPECT_EQ(md5.ToString(), c.digest);
    }
}

TEST(Md5, StringsAreJoinedWithoutSeparator) {
    EXPECT_EQ(pbase::GetStringsMd5({}), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(pbase::GetStringsMd5({"AB", "CD"}), pbase::GetStringMd5("ABCD"));
    // The empty piece adds nothing, so this is the digest of "abc". Lists that differ only in
    // where the text is cut therefore share one digest.
    EXPECT_EQ(pbase::GetStringsMd5({"a", "", "bc"}), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, ResetStartsOverAndDigestKeepsRunningState) {
    MD5 md5("garbage");
    // Drops what the constructor took in, so the digest below covers only "ab" and "c".
    md5.Reset();
    md5.Update("ab");
    md5.Update(std::string("c"));
    EXPECT_EQ(md5.ToString(), "900150983CD24FB0D6963F7D28E17F72");
    // Reset clears the handed-out flag, so the object can be used again.
    md5.Reset();
    md5.Update("a");
    EXPECT_EQ(md5.ToString(), "0CC175B9C0F1B6A831C399E269772661");
}

TEST(Md5DeathTest, SecondDigestEndsTheProcess) {
    MD5 md5("abc");
    // Digest already hands out the result, so the ToString after it trips the check. EXPECT_DEATH
    // makes that call in a child process, which keeps the test run alive.
    md5.Digest();
    EXPECT_DEATH(md5.ToString(), "Check failed: !bOver ");
}

TEST(Md5, IsSameMd5IgnoresCase) {
    EXPECT_TRUE(pbase::IsSameMd5("900150983CD24FB0D6963F7D28E17F72", "9098b617171e5464c43a69093fed6963"));
    EXPECT_FALSE(pbase::IsSameMd5("900150983CD24FB0D6963F7D28E17F72", "909A3ED58D18259457CFC1C430BC66DD"));
}

class Md5FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Larger than one 512 KiB read, and not a multiple of it.
        content_.resize(0x80000 * 2 + 12345);
        // 131 is odd, so every 256 consecutive bytes hold each byte value once, starting 7, 138,
        // 13. Zero bytes are among them, so code that treats the content as C text would give
        // another digest.
        for (size_t i = 0; i < content_.size(); ++i) {
            content_[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        }
        path_ = (dir_ / "data.bin").string();
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(content_.size()));
    }
    TempDir tmp_{"md5"};
    // Must stay below tmp_: members are initialised in declaration order and this one reads tmp_.
    const fs::path dir_ = tmp_.path();
    std::string content_;
    std::string path_;
};

TEST_F(Md5FileTest, SizeSelectsTheLeadingBytes) {
    const std::string whole = pbase::GetStringMd5(content_);
    // A size of 0 means the whole file, not zero bytes of it.
    EXPECT_EQ(pbase::GetFileMd5(path_, 0), whole);
    EXPECT_EQ(pbase::GetFileMd5(path_, static_cast<int64_t>(content_.size()) * 3), whole);  // beyond the end
    EXPECT_EQ(pbase::GetFileMd5(path_, 0x80000), pbase::GetStringMd5(content_.substr(0, 0x80000)));
    EXPECT_EQ(pbase::GetFileMd5(path_, 10), pbase::GetStringMd5(content_.substr(0, 10)));
}

TEST_F(Md5FileTest, MissingFileGivesEmptyText) { EXPECT_EQ(pbase::GetFileMd5((dir_ / "none.bin").string(), 0), ""); }

// A folder opens for reading but every read fails: no digest, rather than that of no bytes.
TEST_F(Md5FileTest, UnreadableFileGivesEmptyText) {
    EXPECT_EQ(pbase::GetFileMd5(dir_.string(), 0), "");
    EXPECT_EQ(pbase::GetFileMd5(dir_.string(), 100), "");
}

TEST_F(Md5FileTest, StreamIsDigestedAndClosed) {
    std::ifstream in(path_, std::ios::binary);
    MD5 md5(in);
    EXPECT_FALSE(in.is_open());
    EXPECT_EQ(md5.ToString(), pbase::GetStringMd5(content_));

    // A stream that never opened counts as no input and gives the digest of no bytes, whereas
    // GetFileMd5 answers a missing file with empty text.
    std::ifstream failed((dir_ / "none.bin").string(), std::ios::binary);
    EXPECT_EQ(MD5(failed).ToString(), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5Blob, HexRoundTripAndLengthRules) {
    const std::string lower = "9098b617171e5464c43a69093fed6963";
    pbase::CMd5Blob blob(lower);
    EXPECT_FALSE(blob.IsEmpty());
    EXPECT_EQ(blob.ToHex(), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(blob.Get()[0], 0x90);
    EXPECT_EQ(blob.Get()[15], 0x72);

    pbase::CMd5Blob shortText(lower.substr(1));  // 31 characters
    EXPECT_TRUE(shortText.IsEmpty());
    EXPECT_EQ(shortText.ToHex(), std::string(32, '0'));

    // Text of the wrong length clears the blob instead of keeping the old value. Set, tested
    // below, does the opposite: given 15 bytes it leaves the value as it was.
    blob.FromHex(lower + "0");  // 33 characters clear a set value
    EXPECT_TRUE(blob.IsEmpty());
}

TEST(Md5Blob, SetTakesExactlySixteenBytes) {
    const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    pbase::CMd5Blob blob(bytes, 16);
    EXPECT_EQ(blob.ToHex(), "0102030405060708090A0B0C0D0E0F10");
    const unsigned char other[16] = {0xFF};
    blob.Set(other, 15);
    EXPECT_EQ(blob.ToHex(), "0102030405060708090A0B0C0D0E0F10");
    // Assign takes no length, so the caller must supply a full 16 bytes; here the 15 after 0xFF
    // are zero.
    blob.Assign(other);
    EXPECT_EQ(blob.ToHex(), "FF000000000000000000000000000000");
}

TEST(Md5Blob, OrdersLikeUnsignedBytes) {
    pbase::CMd5Blob low("7F000000000000000000000000000000");
    pbase::CMd5Blob high("80000000000000000000000000000000");  // would sort first as signed char
    pbase::CMd5Blob last("8000000000000000000000000000000F");
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(high < last);
    // A value must not be less than itself, or ordered containers and sorts could not use this
    // operator.
    EXPECT_FALSE(high < high);
    EXPECT_TRUE(high == pbase::CMd5Blob("80000000000000000000000000000000"));
    EXPECT_FALSE(low == high);
}

struct Base64Case {
    std::string plain;
    std::string encoded;
};

TEST(Base64, EncodeAndDecodeTable) {
    // RFC 4648 section 10, plus the three groups of the classic example.
    const Base64Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Man", "TWFu"},
        {"Ma", "TWE="},
        {"M", "TQ=="},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    // The last case yields the two alphabet characters that are not alphanumeric: FB FF 00 splits
    // into the 6-bit values 62, 63, 60 and 0, which are "+/8A". Its explicit length of 3 keeps the
    // zero byte in the string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(pbase::Base64Encode(c.plain), c.encoded);
        EXPECT_EQ(pbase::Base64Decode(c.encoded), c.plain);
    }
}

TEST(Base64, DecoderStopsAtFirstCharacterOutsideTheAlphabet) {
    const Base64Case cases[] = {
        {"Man", "TWFu\nTWFu"},  // a line break ends the input
        {"Man", "TWFu TWFu"},   // so does a blank
        {"Man", "TWFu-_"},      // and the URL-safe characters
        {"Ma", "TWE=TWFu"},     // the first "=" ends it
        {"Man", "TWFuT"},       // a single leftover character gives nothing
        {"", "*TWFu"},
    };
    // Here plain is the expected result for a cut-off input. In "TWFuT" the last character carries
    // only 6 bits, too few for a byte, so the result stays "Man".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(pbase::Base64Decode(c.encoded), c.plain);
    }
}

TEST(Base64, ByteFormsReportLength) {
    const unsigned char bytes[] = {0x00, 0x10, 0x83, 0xFF};
    std::string encoded = pbase::Base64Encode(bytes, sizeof(bytes));
    EXPECT_EQ(encoded, "ABCD/w==");
    // Starts at a value that is not the answer, so the check below shows that the decoder sets it.
    size_t n = 99;
    std::string decoded =
        pbase::Base64Decode(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(decoded, std::string(reinterpret_cast<const char*>(bytes), 4));
}

}  // namespace
