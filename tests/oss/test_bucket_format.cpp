// Bucket file format: exact bytes of both heads, their validity rules, flags and ids.
#include <gtest/gtest.h>

#include <cstring>

#include "oss_test_util.h"
#include "poss/oss/MetaStorager.h"

using namespace SFileSystem;

namespace {

// Pins the on-disk layout of the bucket and block heads by serializing known values, comparing the
// bytes with hand-written arrays and parsing them back. Further cases flip one field at a time to
// find where each head stops being valid. The rest covers how a flag byte packs two values, how
// ids are set and ordered, and how sizes round up to clusters. A change that breaks the byte
// comparisons would also make existing bucket files unreadable.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(BucketFormat, BucketHeadGoldenBytes) {
    BucketHead_ head;
    head.id.Set("0123456789ABCDEF0123456789ABCDEF");
    head.nVersion = 1;
    head.nCTime = 0x5F5E1000;
    uint8_t buf[BUCKET_HEAD_SIZE];
    head.Serialize(buf);

    // The head fills 200 bytes: magic at 0, id at 11, version at 43, time at 44, and zeros from 48
    // on. Comparing the whole buffer also proves that Serialize clears the padding.
    std::vector<uint8_t> expected(200, 0);
    memcpy(expected.data(), "BUCKET-TALO", 11);
    memcpy(expected.data() + 11, "0123456789ABCDEF0123456789ABCDEF", 32);
    expected[43] = 0x01;
    // The time is little-endian: 0x5F5E1000 is stored as 00 10 5E 5F.
    expected[44] = 0x00;
    expected[45] = 0x10;
    expected[46] = 0x5E;
    expected[47] = 0x5F;
    EXPECT_EQ(expected, Bytes(buf, sizeof(buf)));

    BucketHead_ back;
    back.Parse(buf);
    EXPECT_TRUE(back.IsValid());
    EXPECT_EQ(head.id, back.id);
    EXPECT_EQ(0x5F5E1000, back.nCTime);
}

TEST(BucketFormat, MetaHeadGoldenBytes) {
    MetaHead_ head;
    head.md5.FromHex("000102030405060708090A0B0C0D0E0F");
    head.falg = MetaFalg(STATUS_COMPLETE | COMPRESS_SNAPPY);
    head.llOffset = 0x0102030405061000LL;
    head.nSize = 5000;
    head.nCTime = 0x5F5E1000;
    uint8_t buf[META_HEAD_SIZE];
    head.Serialize(buf);

    // Magic at 0, md5 at 2, flag at 18, offset at 19, size at 27, time at 31, then five zero
    // bytes. The fields are packed without alignment, and numbers are little-endian: 5000 is
    // 0x1388, stored as 88 13 00 00.
    const uint8_t expected[40] = {'M',  'T',  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                  0x0C, 0x0D, 0x0E, 0x0F, 0x12, 0x00, 0x10, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x88,
                                  0x13, 0x00, 0x00, 0x00, 0x10, 0x5E, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(expected, 40), Bytes(buf, 40));

    MetaHead_ back;
    back.Parse(buf);
    EXPECT_TRUE(back.IsValid());
    EXPECT_EQ(head.md5, back.md5);
    EXPECT_EQ(head.falg, back.falg);
    EXPECT_EQ(head.llOffset, back.llOffset);
    EXPECT_EQ(5000u, back.nSize);
}

// The accepted versions fit a signed byte no greater than 1: 0x80 reads as -128 and 0xFF as -1,
// while 2 is refused. Id and time stay zero here, so validity does not depend on them.
TEST(BucketFormat, BucketHeadValidity) {
    struct Case {
        uint8_t version;
        const char* magic;
        bool valid;
    } cases[] = {{1, "BUCKET-TALO", true},    {0, "BUCKET-TALO", true},  {0xFF, "BUCKET-TALO", true},
                 {0x80, "BUCKET-TALO", true}, {2, "BUCKET-TALO", false}, {1, "BUCKET-TALX", false}};
    for (const auto& c : cases) {
        uint8_t buf[BUCKET_HEAD_SIZE] = {0};
        memcpy(buf, c.magic, 11);
        buf[43] = c.version;
        BucketHead_ head;
        head.Parse(buf);
        EXPECT_EQ(c.valid, head.IsValid()) << c.magic << " version " << int(c.version);
    }
}

TEST(BucketFormat, MetaHeadValidity) {
    // Each case starts from a fresh valid head and changes one field, so a failure points to that
    // field's rule. The size limit is exclusive: 20971520 is 20 MiB and already too large.
    auto good = [] {
        MetaHead_ h;
        h.md5.FromHex("00000000000000000000000000000001");
        h.falg = MetaFalg(STATUS_COMPLETE);
        h.llOffset = 4096;
        h.nSize = 1;
        h.nCTime = 1;
        return h;
    };
    EXPECT_TRUE(good().IsValid());
    struct Case {
        const char* name;
        void (*change)(MetaHead_&);
        bool valid;
    } cases[] = {
        {"size 20971519", [](MetaHead_& h) { h.nSize = 20971519; }, true},
        {"size 20971520", [](MetaHead_& h) { h.nSize = 20971520; }, false},
        {"size 0", [](MetaHead_& h) { h.nSize = 0; }, false},
        {"zero md5", [](MetaHead_& h) { h.md5 = pbase::CMd5Blob(); }, false},
        {"flag 0", [](MetaHead_& h) { h.falg = MetaFalg(0); }, false},
        {"flag 0x80", [](MetaHead_& h) { h.falg = MetaFalg(-128); }, false},
        {"flag 127", [](MetaHead_& h) { h.falg = MetaFalg(127); }, true},
        {"offset -1", [](MetaHead_& h) { h.llOffset = -1; }, false},
        {"offset 0", [](MetaHead_& h) { h.llOffset = 0; }, true},
        {"time 0", [](MetaHead_& h) { h.nCTime = 0; }, false},
        {"magic", [](MetaHead_& h) { h.szMagic[1] = 'X'; }, false},
    };
    for (const auto& c : cases) {
        MetaHead_ h = good();
        c.change(h);
        EXPECT_EQ(c.valid, h.IsValid()) << c.name;
    }
    // A new head is not valid until the writer fills it in.
    MetaHead_ fresh;
    // The constructor sets a time but leaves the offset at -1, which is enough to make the head
    // invalid.
    EXPECT_EQ(-1, fresh.llOffset);
    EXPECT_NE(0u, fresh.nCTime);
    EXPECT_FALSE(fresh.IsValid());
}

TEST(BucketFormat, FlagAndBucketId) {
    MetaFalg f(STATUS_WRITING);
    // Status sits in the low four bits and compression in the high ones, so each setter must keep
    // the other half: 0x11 becomes 0x12 when only the status changes.
    f.SetCompress(COMPRESS_SNAPPY);
    EXPECT_EQ(0x11, f.GetInt());
    f.SetStatus(STATUS_COMPLETE);
    EXPECT_EQ(0x12, f.GetInt());
    EXPECT_EQ(STATUS_COMPLETE, f.GetStatus());
    EXPECT_EQ(COMPRESS_SNAPPY, f.GetCompress());
    EXPECT_TRUE(f.IsValid());

    BucketId id;
    EXPECT_TRUE(id.IsEmpty());
    id.Set(std::string(32, 'A'));
    EXPECT_EQ(std::string(32, 'A'), id.ToString());
    id.Set(std::string(40, 'B'));  // too long: empty
    EXPECT_TRUE(id.IsEmpty());
    BucketId a, b;
    a.Set(std::string(32, '1'));
    b.Set(std::string(32, '2'));
    EXPECT_TRUE(a < b);
    a.Generate();
    EXPECT_EQ(32u, a.ToString().find_first_not_of("0123456789ABCDEF") == std::string::npos ? 32u : 0u);
}

TEST(BucketFormat, AlignCluster) {
    // Sizes round up to a multiple of 4096, an exact multiple stays as it is, and zero gives -1
    // instead of an empty cluster.
    EXPECT_EQ(4096, CMetaStorager::AlignCluster(4096));
    EXPECT_EQ(8192, CMetaStorager::AlignCluster(4097));
    EXPECT_EQ(4096, CMetaStorager::AlignCluster(200));
    EXPECT_EQ(-1, CMetaStorager::AlignCluster(0));
}

}  // namespace
