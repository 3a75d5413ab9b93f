// The node record: construction, validity, JSON, block arithmetic, cluster ids and list helpers.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/DB/PFileInfo.h"
#include "base/Vendor/md5.h"
#include "common/TempDir.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using pbase::CPFileInfo;
using pbase::META_DEFAULT_SIZE;

// Equal to META_DEFAULT_SIZE, as the block size cases below show, so MiB10 + 1 is the smallest
// size that needs two blocks. The product fits an int before it is widened; the 64-bit type then
// keeps sums such as 3 * MiB10 in the type of llSize.
const int64_t MiB10 = 10 * 1024 * 1024;

TEST(PFileInfo, Construction) {
    CPFileInfo plain(false);
    EXPECT_EQ(plain.type, 1);
    EXPECT_EQ(plain.syncStatus, 4);
    EXPECT_TRUE(plain.strID.empty());
    EXPECT_EQ(plain.nCTime, 0);
    EXPECT_EQ(plain.llSize, 0);
    EXPECT_FALSE(plain.isEmpty || plain.isMergeCluster);

    // The clock is read on both sides of the constructor and the creation time is checked against
    // that range. An equality check would fail whenever the clock ticked in between.
    int32_t before = pbase::SCTimeEx::instance()->GetUTC();
    CPFileInfo fresh(true);
    int32_t after = pbase::SCTimeEx::instance()->GetUTC();
    EXPECT_EQ(fresh.strID.size(), 32u);
    EXPECT_EQ(fresh.strPathId, fresh.strID);
    EXPECT_GE(fresh.nCTime, before);
    EXPECT_LE(fresh.nCTime, after);
    EXPECT_EQ(fresh.nATime, fresh.nCTime);
    EXPECT_EQ(fresh.nMTime, fresh.nCTime);
    EXPECT_EQ(fresh.nChTime, fresh.nCTime);
    EXPECT_NE(CPFileInfo(true).strID, fresh.strID);
}

TEST(PFileInfo, Validity) {
    CPFileInfo root(false);
    // The root is valid with nothing but its id set, so IsValid exempts it from the name, parent
    // and store checks that apply to the other nodes below.
    root.strID = pbase::ROOT_NODE_ID;
    EXPECT_TRUE(root.IsValid());
    EXPECT_TRUE(root.IsRoot());

    CPFileInfo f(true);
    f.strName = "a.txt";
    f.strParentID = "P";
    f.strStoreId = "3";
    EXPECT_TRUE(f.IsValid());  // a file of size 0 needs no file object
    // One byte is enough to require a file object: size 0 without one is valid, size 1 without one
    // is not, and size 1 with one is valid again.
    f.llSize = 1;
    EXPECT_FALSE(f.IsValid());
    f.strFileObject = "900150983CD24FB0D6963F7D28E17F72";
    EXPECT_TRUE(f.IsValid());

    // A copy of a valid record in which nothing but the parent changes, so the refusal can only
    // come from the node being its own parent. Such a link would make a walk up the tree endless.
    CPFileInfo self = f;
    self.strParentID = self.strID;
    EXPECT_FALSE(self.IsValid());
    // The pointer to member walks the four required strings. Each pass starts from a fresh copy of
    // the valid record, so exactly one field is empty and a failure can be put down to that field.
    for (std::string CPFileInfo::*field :
         {&CPFileInfo::strID, &CPFileInfo::strName, &CPFileInfo::strParentID, &CPFileInfo::strStoreId}) {
        CPFileInfo missing = f;
        missing.*field = "";
        EXPECT_FALSE(missing.IsValid());
    }
    // The copy keeps llSize at 1. As a file it would now be invalid without its file object; as a
    // directory it stays valid, so the size rule applies to files alone.
    CPFileInfo dir = f;
    dir.type = pbase::TYPE_DIR;
    dir.strFileObject.clear();
    EXPECT_TRUE(dir.IsValid());
    EXPECT_TRUE(dir.IsDir());
}

// A two-block file of 10485761 bytes. The four times all differ, so a time written under the wrong
// key shows up, and the store id is numeric because ToJson throws on other ones.
CPFileInfo SampleFile() {
    CPFileInfo f(false);
    f.strID = "A1";
    f.strParentID = "P1";
    f.strStoreId = "12";
    f.strName = "report.docx";
    f.type = 1;
    f.llSize = MiB10 + 1;
    f.strCUserId = "1001";
    f.nCTime = 1600000001;
    f.nATime = 1600000002;
    f.nMTime = 1600000003;
    f.nChTime = 1600000004;
    f.strFileObject = "C1";
    f.nFileObjectOffset = 5;
    return f;
}

// Values of one kind differ from each other (users 1001 to 1004, times ending in 1 to 4), so a key
// read into the wrong field is caught. The size is above 32 bits to catch a narrowed read. Tests
// change or erase single keys of the returned copy.
json ServerJson() {
    return json{{"id", "N1"},
                {"parentId", "P1"},
                {"storeId", 7},
                {"type", 1},
                {"name", "a.txt"},
                {"size", 5000000000LL},
                {"createdBy", 1001},
                {"accessedBy", 1002},
                {"editedBy", 1003},
                {"modifiedBy", 1004},
                {"createdTime", 1600000001},
                {"accessedTime", 1600000002},
                {"editedTime", 1600000003},
                {"modifiedTime", 1600000004},
                {"sn", 42},
                {"pathId", 99},
                {"path", "/1/2/"},
                {"cluster", "C1"},
                {"isMergeCluster", true},
                {"offset", 12},
                {"state", 1},
                {"version", 3}};
}

TEST(PFileInfoJson, ToJsonKeys) {
    CPFileInfo f = SampleFile();
    json j = f.ToJson();
    // The record holds the store id as the string "12", and the JSON must hold the number. A JSON
    // string never equals a JSON number, so this line checks the conversion too.
    EXPECT_EQ(j["storeId"], 12);
    EXPECT_EQ(j["createdBy"], 0);  // always 0, whatever the user fields hold
    EXPECT_EQ(j["size"], MiB10 + 1);
    // The key names and field names cross here: "editedTime" carries nMTime, while "modifiedTime"
    // carries nChTime. The user keys follow the same pairing when they are read.
    EXPECT_EQ(j["editedTime"], 1600000003);
    EXPECT_EQ(j["modifiedTime"], 1600000004);
    EXPECT_EQ(j["cluster"], "C1");
    EXPECT_EQ(j["offset"], 5);
    // The test asks with contains because operator[] on a non-const JSON object would insert a
    // missing key as null.
    EXPECT_FALSE(j.contains("blocks"));
    EXPECT_FALSE(j.contains("isMergeCluster"));
    EXPECT_FALSE(j.contains("path"));

    // The merge flag and the block list are written only once they hold something. Block 1 is
    // added before block 0, yet the expected array runs by ascending index.
    f.isMergeCluster = true;
    f.mapBlk[1] = BlockInfo(1, 1, "B2");
    f.mapBlk[0] = BlockInfo(0, static_cast<int32_t>(MiB10), "B1");
    j = f.ToJson();
    EXPECT_EQ(j["isMergeCluster"], true);
    EXPECT_EQ(j["blocks"],
              json::parse(R"([{"index":0,"block":"B1","size":10485760},{"index":1,"block":"B2","size":1}])"));
}

TEST(PFileInfoJson, ToJsonRefusesStoreIdsThatAreNotInt32) {
    // The cast must consume the whole string and fit an int32_t: "12x" fails on its tail and
    // 2147483648 is one above the largest value. Nothing is sent with a store id cut short or
    // replaced by 0.
    for (const char* storeId : {"", "abc", "2147483648", "12x"}) {
        SCOPED_TRACE(storeId);
        CPFileInfo f = SampleFile();
        f.strStoreId = storeId;
        EXPECT_THROW(f.ToJson(), boost::bad_lexical_cast);
    }
}

TEST(PFileInfoJson, FromJsonReadsEveryKey) {
    CPFileInfo f(false);
    // These values have no key in the server's JSON. Status 2 also differs from the constructed
    // default of 4, so a FromJson that reset the record before filling it would be noticed.
    f.syncStatus = 2;
    f.attr = 9;
    f.strLocalDir = "/keep";
    f.FromJson(ServerJson());
    EXPECT_EQ(f.strID, "N1");
    EXPECT_EQ(f.strParentID, "P1");
    // Number 7 is stored as the string "7". Store, user and path ids are numbers on the wire but
    // strings in the record.
    EXPECT_EQ(f.strStoreId, "7");
    EXPECT_EQ(f.llSize, 5000000000LL);
    EXPECT_EQ(f.strCUserId, "1001");
    EXPECT_EQ(f.strAUserId, "1002");
    EXPECT_EQ(f.strMUserId, "1003");
    EXPECT_EQ(f.strChUserId, "1004");
    EXPECT_EQ(f.nCTime, 1600000001);
    EXPECT_EQ(f.nChTime, 1600000004);
    EXPECT_EQ(f.nSequenceId, 42);
    EXPECT_EQ(f.strPathId, "99");
    EXPECT_EQ(f.strNPath, "/1/2/");
    EXPECT_EQ(f.strFileObject, "C1");
    EXPECT_TRUE(f.isMergeCluster);
    EXPECT_EQ(f.nFileObjectOffset, 12);
    EXPECT_EQ(f.shareStatus, 1);
    EXPECT_EQ(f.version, 3);
    EXPECT_FALSE(f.isEmpty);  // a file's isEmpty follows its size
    // Fields the server does not describe are untouched.
    EXPECT_EQ(f.syncStatus, 2);
    EXPECT_EQ(f.attr, 9);
    EXPECT_EQ(f.strLocalDir, "/keep");
}

TEST(PFileInfoJson, RoundTripThroughServerForm) {
    CPFileInfo f = SampleFile();
    json j = f.ToJson();
    // ToJson writes no "path", and FromJson throws without it, so the test adds the server's part
    // before it reads the record back.
    j["path"] = "/";
    j["state"] = 0;
    CPFileInfo back(false);
    back.FromJson(j);
    // The users go out as 0, and the node path comes from the server's "path".
    EXPECT_EQ(back.strCUserId, "0");
    EXPECT_EQ(back.strMUserId, "0");
    f.strCUserId = "0";
    f.strMUserId = "0";
    f.strNPath = "/";
    EXPECT_TRUE(back == f) << back.ToJson().dump();
    // The equality operator leaves some fields out, so the two JSON forms are compared as well,
    // which covers keys it may skip.
    EXPECT_EQ(back.ToJson(), f.ToJson());
}

TEST(PFileInfoJson, OptionalKeysAndStringStoreId) {
    json j = ServerJson();
    j.erase("sn");
    j.erase("pathId");
    j.erase("version");
    j.erase("isMergeCluster");
    // A store id may arrive as a number or as a string, and a string is taken as it stands. A
    // record read this way can't go back through ToJson, which throws for "abc".
    j["storeId"] = "abc";
    CPFileInfo f(false);
    // The presets 5, "keep" and 8 differ from the 42, 99 and 3 of the full JSON. Their survival
    // shows that an absent optional key is skipped and not read as zero or empty.
    f.nSequenceId = 5;
    f.strPathId = "keep";
    f.version = 8;
    f.FromJson(j);
    EXPECT_EQ(f.strStoreId, "abc");
    EXPECT_EQ(f.nSequenceId, 5);
    EXPECT_EQ(f.strPathId, "keep");
    EXPECT_EQ(f.version, 8);
}

TEST(PFileInfoJson, IsEmptyOnlyReadForDirectories) {
    json dir = ServerJson();
    dir["type"] = 0;
    dir["size"] = 0;
    dir["isEmpty"] = true;
    CPFileInfo d(false);
    d.FromJson(dir);
    EXPECT_TRUE(d.isEmpty);

    json file = ServerJson();
    file["size"] = 0;
    // The key contradicts the size on purpose. The result is true because a file's flag is worked
    // out from size 0, whatever the server says.
    file["isEmpty"] = false;
    CPFileInfo f(false);
    f.FromJson(file);
    EXPECT_TRUE(f.isEmpty);

    // For a file the key isn't even converted, so a string there does no harm. For a directory it
    // is converted, and 1 is refused because a JSON number is not a JSON boolean.
    file["isEmpty"] = "not read for a file";
    EXPECT_NO_THROW(f.FromJson(file));
    dir["isEmpty"] = 1;
    EXPECT_THROW(d.FromJson(dir), json::type_error);
}

// FromJson assigns field by field and rolls nothing back when it throws. A caller that catches the
// exception holds a mix of new and old values and must not use the record as if it were complete.
TEST(PFileInfoJson, MissingRequiredKeyLeavesEarlierFieldsSet) {
    json j = ServerJson();
    j.erase("path");
    CPFileInfo f(false);
    f.strNPath = "old";
    try {
        f.FromJson(j);
        FAIL() << "no type error";
    } catch (const json::type_error& e) {
        // In nlohmann's JSON library 302 is the id for a value of the wrong type. The missing key
        // reads as null, which is why the message speaks of null and not of a missing key.
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
    }
    EXPECT_EQ(f.strStoreId, "7");
    EXPECT_EQ(f.strName, "a.txt");
    EXPECT_EQ(f.strMUserId, "1003");
    EXPECT_EQ(f.nMTime, 1600000003);
    EXPECT_EQ(f.strNPath, "old");
    EXPECT_EQ(f.strFileObject, "");  // read after "path": untouched
}

TEST(PFileInfoJson, RefusesMistypedValues) {
    // A boolean where a number is required must not read as 0 or 1.
    const char* numberKeys[] = {"type",       "size",        "createdBy",    "accessedBy", "editedBy",
                                "modifiedBy", "createdTime", "accessedTime", "editedTime", "modifiedTime",
                                "sn",         "pathId",      "offset",       "state",      "version"};
    // The optional keys "sn", "pathId" and "version" are in the list too: they may be absent, but
    // a null or a string under a key that is present is still refused.
    for (const char* key : numberKeys) {
        for (const json& bad : {json(true), json("12"), json(nullptr), json::array()}) {
            SCOPED_TRACE(std::string(key) + " = " + bad.dump());
            json j = ServerJson();
            j[key] = bad;
            CPFileInfo f(false);
            EXPECT_THROW(f.FromJson(j), json::type_error);
        }
    }
    const char* stringKeys[] = {"id", "parentId", "name", "path", "cluster"};
    for (const char* key : stringKeys) {
        for (const json& bad : {json(1), json(false), json(nullptr)}) {
            SCOPED_TRACE(std::string(key) + " = " + bad.dump());
            json j = ServerJson();
            j[key] = bad;
            CPFileInfo f(false);
            EXPECT_THROW(f.FromJson(j), json::type_error);
        }
    }
    // Numbers and strings are both good store ids, so the bad values here are the remaining kinds
    // of JSON value.
    for (const json& bad : {json(true), json(nullptr), json::object()}) {
        json j = ServerJson();
        j["storeId"] = bad;
        CPFileInfo f(false);
        EXPECT_THROW(f.FromJson(j), json::type_error) << bad.dump();
    }
    json j = ServerJson();
    j["isMergeCluster"] = 1;
    CPFileInfo f(false);
    EXPECT_THROW(f.FromJson(j), json::type_error);
    EXPECT_THROW(f.FromJson(json::array()), json::type_error);
}

// A file's offset into its shared block that no block can hold leaves the record incomplete: read
// cut to 32 bits, it named another file's bytes.
TEST(PFileInfoJson, AnOffsetNoBlockCanHoldMakesNoCompleteRecord) {
    // The offsets are held as JSON so that one table can mix signed, negative and unsigned 64-bit
    // numbers. Cut to 32 bits, (1 << 32) + 5 would become 5, a believable offset into the wrong
    // place.
    const struct {
        json offset;
        bool bValid;
    } cases[] = {{0, true},
                 {4096, true},
                 {INT32_MAX, true},
                 {int64_t(INT32_MAX) + 1, false},
                 {(int64_t(1) << 32) + 5, false},
                 {int64_t(1) << 62, false},
                 {UINT64_MAX, false},
                 {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.dump());
        json j = ServerJson();
        // Everything else a file needs is in place, including a cluster because the size is above
        // 0, so the offset alone decides IsValid. A bad offset doesn't make FromJson throw;
        // callers learn of it from IsValid.
        j["type"] = 1;
        j["size"] = 5;
        j["cluster"] = "5F00B8B21E7D0FEA5E9B2511C88CE72F";
        j["offset"] = c.offset;
        CPFileInfo f(false);
        f.FromJson(j);
        EXPECT_EQ(f.IsValid(), c.bValid);
        if (c.bValid) EXPECT_EQ(f.nFileObjectOffset, c.offset.get<int64_t>());
    }
}

TEST(PFileInfoJson, FloatingNumbersAreTruncated) {
    json j = ServerJson();
    // 0.0 is a number and is accepted for an integer field; only the fraction is lost, so 12.9
    // becomes 12.
    j["type"] = 0.0;
    j["size"] = 12.9;
    CPFileInfo f(false);
    f.FromJson(j);
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.llSize, 12);
}

TEST(PFileInfoBlocks, CountsAndSizes) {
    struct Case {
        int64_t size;
        uint32_t total;
    };
    // The count rounds up: 10485760 bytes give 1 block and 10485761 give 2. The last case is
    // 5368709120 bytes, past 32 bits, and 5368709120 / 10485760 = 512 exactly.
    const Case totals[] = {
        {0, 0}, {1, 1}, {MiB10 - 1, 1}, {MiB10, 1}, {MiB10 + 1, 2}, {3 * MiB10, 3}, {5LL * 1024 * 1024 * 1024, 512}};
    for (const auto& c : totals) {
        EXPECT_EQ(CPFileInfo::GetBlkTotal(META_DEFAULT_SIZE, c.size), c.total) << c.size;
    }

    struct SizeCase {
        uint32_t blk;
        int64_t size;
        uint32_t index;
        uint32_t expected;
    };
    // The last block holds the remainder: 3000 - 2 * 1024 = 952. When the size is an exact
    // multiple, as with 2048 and index 1, the last block is a full 1024 and not 0.
    const SizeCase sizes[] = {
        {META_DEFAULT_SIZE, 0, 0, 0},
        {META_DEFAULT_SIZE, 0, 7, 0},  // every index passes for an empty file
        {META_DEFAULT_SIZE, MiB10 + 1, 0, META_DEFAULT_SIZE},
        {META_DEFAULT_SIZE, MiB10 + 1, 1, 1},
        {META_DEFAULT_SIZE, MiB10, 0, META_DEFAULT_SIZE},
        {META_DEFAULT_SIZE, 5, 0, 5},
        {1024, 3000, 2, 952},
        {1024, 2048, 1, 1024},
    };
    for (const auto& c : sizes) {
        EXPECT_EQ(CPFileInfo::GetBlkSize(c.blk, c.size, c.index), c.expected) << c.size << " " << c.index;
    }

    EXPECT_EQ(CPFileInfo::BlkIndexOfOffset(0), 0);
    EXPECT_EQ(CPFileInfo::BlkIndexOfOffset(MiB10 - 1), 0);
    EXPECT_EQ(CPFileInfo::BlkIndexOfOffset(MiB10), 1);
    EXPECT_EQ(CPFileInfo::BlkIndexOfOffset(100 * MiB10 + 5), 100);
    CPFileInfo f(false);
    // 2 * 10485760 + 3 = 20971523 lies in block 2. The index is both returned and kept in the
    // record.
    EXPECT_EQ(f.SetBlkIndexFromOffset(static_cast<int32_t>(2 * MiB10 + 3)), 2);
    EXPECT_EQ(f.GetBlkIndex(), 2);
}

TEST(PFileInfoBlocksDeathTest, OutOfRangeIsFatal) {
    // A death test runs the call in a child process and matches its error output. The 10485761
    // bytes make 2 blocks, so index 1 is the last one and 2 aborts. The pattern holds the text of
    // the check itself, so renaming its parameters breaks this test.
    EXPECT_DEATH(CPFileInfo::GetBlkSize(META_DEFAULT_SIZE, MiB10 + 1, 2),
                 "Check failed: nIndex <= GetBlkTotal\\(nDefaultBlkSize, llSize\\) - 1 ");
    EXPECT_DEATH(CPFileInfo::GetBlkTotal(META_DEFAULT_SIZE + 1, 5),
                 "Check failed: nDefaultBlkSize <= META_DEFAULT_SIZE ");
}

TEST(PFileInfo, ServerSideStatus) {
    // The position in the array is the status: 1, 4, 5 and 7 count as server side.
    const bool expected[] = {false, true, false, false, true, true, false, true, false};
    for (int s = 0; s <= 8; ++s) {
        EXPECT_EQ(CPFileInfo::IsServerSideStatus(s), expected[s]) << s;
    }
    CPFileInfo f(false);
    EXPECT_TRUE(f.IsServerSideStatus());  // 4 by default
}

TEST(PFileInfoCluster, IdsFromBlockNames) {
    // Without blocks the id stays empty; it is not the MD5 of an empty string, so it can't be
    // mistaken for a real cluster.
    EXPECT_EQ(pbase::MakeClusterId(pbase::BlockIdMap()), "");
    const std::string b0 = pbase::GetStringMd5("block zero");
    const std::string b1 = pbase::GetStringMd5("block one");

    pbase::BlockIdMap one{{0, {b0, 10}}};
    EXPECT_EQ(pbase::MakeClusterId(one), pbase::GetStringMd5(b0));
    EXPECT_NE(pbase::MakeClusterId(one), b0);  // the id of one block is not the block's own name

    // Ascending index order, whatever the insertion order.
    pbase::BlockIdMap two;
    two[1] = {b1, 1};
    two[0] = {b0, static_cast<int32_t>(MiB10)};
    // The names are joined and hashed once. The block sizes don't enter the id.
    EXPECT_EQ(pbase::MakeClusterId(two), pbase::GetStringMd5(b0 + b1));

    // A record's own block map must give the same id as the plain map above, through the method
    // and through the free function alike.
    CPFileInfo f(false);
    f.mapBlk[1] = BlockInfo(1, 1, b1);
    f.mapBlk[0] = BlockInfo(0, static_cast<int32_t>(MiB10), b0);
    EXPECT_EQ(f.GetClusterFromBlocks(), pbase::GetStringMd5(b0 + b1));
    EXPECT_EQ(pbase::MakeClusterId(f.mapBlk), pbase::GetStringMd5(b0 + b1));
}

std::vector<CPFileInfo> Records(const std::vector<std::pair<std::string, std::string>>& idStore) {
    std::vector<CPFileInfo> v;
    for (const auto& p : idStore) {
        CPFileInfo f(false);
        f.strID = p.first;
        f.strStoreId = p.second;
        v.push_back(f);
    }
    return v;
}

std::vector<std::string> Ids(const std::vector<CPFileInfo>& v) {
    std::vector<std::string> ids;
    for (const auto& f : v) {
        ids.push_back(f.strID);
    }
    return ids;
}

TEST(PFileInfoLists, GroupPerStore) {
    auto records = Records({{"1", "A"}, {"2", "B"}, {"3", "A"}, {"4", "C"}});
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    // Store A holds records 1 and 3, which arrive in one call with their order kept, although
    // record 2 of store B lies between them.
    EXPECT_TRUE(pbase::GroupFileInfosPerStore(records, [&](std::vector<CPFileInfo>& group, const std::string& store) {
        calls.emplace_back(store, Ids(group));
        return true;
    }));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("A"), std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(calls[1], std::make_pair(std::string("B"), std::vector<std::string>{"2"}));
    EXPECT_EQ(calls[2], std::make_pair(std::string("C"), std::vector<std::string>{"4"}));
    EXPECT_EQ(records.size(), 4u);  // the caller's list is not consumed

    // A callback that returns false ends the grouping: of three stores only the first is visited,
    // and the false is passed on as the result.
    int n = 0;
    EXPECT_FALSE(pbase::GroupFileInfosPerStore(records, [&](std::vector<CPFileInfo>&, const std::string&) {
        ++n;
        return false;
    }));
    EXPECT_EQ(n, 1);

    EXPECT_TRUE(pbase::GroupFileInfosPerStore({}, [&](std::vector<CPFileInfo>&, const std::string&) {
        ADD_FAILURE() << "called for an empty list";
        return true;
    }));
}

TEST(PFileInfoLists, SplitIntoBatches) {
    struct Case {
        size_t count, n;
        std::vector<size_t> batches;
    };
    // The last batch takes what is left: 45 records by 20 give 20, 20 and 5. 40 records leave no
    // empty batch behind, and no records mean no call.
    const Case cases[] = {{45, 20, {20, 20, 5}}, {40, 20, {20, 20}}, {1, 20, {1}}, {0, 20, {}}, {3, 1, {1, 1, 1}}};
    for (const auto& c : cases) {
        std::vector<CPFileInfo> records(c.count, CPFileInfo(false));
        for (size_t i = 0; i < c.count; ++i) {
            // Numbered ids let the joined batches be compared with the input, so a lost, repeated
            // or reordered record fails even when the batch sizes are right.
            records[i].strID = std::to_string(i);
        }
        std::vector<size_t> sizes;
        std::vector<std::string> order;
        pbase::SplitIntoBatches(records, c.n, [&](std::vector<CPFileInfo>& batch) {
            sizes.push_back(batch.size());
            for (const auto& r : batch) {
                order.push_back(r.strID);
            }
        });
        EXPECT_EQ(sizes, c.batches) << c.count << "/" << c.n;
        EXPECT_EQ(order, Ids(records));
    }
}

TEST(PFileInfoNames, OfficeAndTempFiles) {
    struct Case {
        const char* name;
        bool office;
        bool temp;
    };
    // The office extensions are matched with their case, the tmp extension without it. A "~$"
    // prefix makes a temporary file only in front of an office extension, and both slashes end the
    // folder part.
    const Case cases[] = {
        {"a.docx", true, false}, {"a.DOCX", false, false},  {"~$a.docx", true, true},     {"x.TMP", false, true},
        {"x.tmp", false, true},  {"~$a.txt", false, false}, {"dir/~$b.xlsx", true, true}, {"dir\\~$b.pptx", true, true},
        {"a.xlst", true, false}, {"a.pdf", false, false},   {"noext", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IsOfficeFile is given the bare name, while IsTempFile gets the whole path and has to
        // find the name itself.
        EXPECT_EQ(pbase::IsOfficeFile(pbase::GetFileName(c.name)), c.office);
        EXPECT_EQ(pbase::IsTempFile(c.name), c.temp);
    }
    EXPECT_TRUE(pbase::HasSlash("a/b"));
    EXPECT_FALSE(pbase::HasSlash("a\\b"));
}

TEST(PFileInfo, EqualityComparesTheListedFieldsOnly) {
    CPFileInfo a = SampleFile();
    CPFileInfo b = a;
    // Sync status, access time and accessing user may differ between equal records, so equality
    // can't be used to notice a change in them.
    b.syncStatus = 1;
    b.nATime = 5;
    b.strAUserId = "x";
    EXPECT_TRUE(a == b);
    b.strMUserId = "other";
    EXPECT_FALSE(a == b);
}

TEST(PFileInfo, LocalPaths) {
    CPFileInfo f(false);
    f.strLocalDir = "/home/u/docs";
    f.strName = "a.txt";
    EXPECT_EQ(f.GetLocalPath(), "/home/u/docs/a.txt");
    EXPECT_EQ(f.GetLocalPathNormalized(), "\\home\\u\\docs\\a.txt");
    f.strLocalDir = "/home/u/docs/";  // as the directory tree writes folders
    // The separator is added only when the folder lacks one, so a trailing slash isn't doubled.
    EXPECT_EQ(f.GetLocalPath(), "/home/u/docs/a.txt");
}

class PFileInfoDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "sub");
        std::ofstream((dir_ / "f.bin").string()) << "12345";
        // The time is set after the temporary stream has closed the file at the end of its
        // statement; a later write would move it. A fixed time allows an exact comparison.
        fs::last_write_time(dir_ / "f.bin", 1500000000);
    }
    TempDir tmp_{"pfi"};
    // Initialized from tmp_, so it has to be declared after it.
    const fs::path dir_ = tmp_.path();
};

TEST_F(PFileInfoDiskTest, LoadLocalFile) {
    CPFileInfo f((dir_ / "f.bin").string(), "PID", "9", "1001");
    EXPECT_EQ(f.strName, "f.bin");
    EXPECT_EQ(f.strLocalDir, dir_.generic_string());
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(f.llSize, 5);
    EXPECT_EQ(f.nMTime, 1500000000);
    EXPECT_EQ(f.nChTime, 1500000000);
    EXPECT_EQ(f.strID.size(), 32u);
    EXPECT_EQ(f.strPathId, f.strID);
    EXPECT_EQ(f.strParentID, "PID");
    EXPECT_EQ(f.strCUserId, "1001");
    EXPECT_EQ(f.strAUserId, "1001");
    EXPECT_EQ(f.strMUserId, "1001");
    EXPECT_EQ(f.strChUserId, "");

    // Given an id, the constructor uses it for the path id as well instead of making one. For a
    // directory the size stays 0 and the accessing user stays empty.
    CPFileInfo d((dir_ / "sub").string(), "ID1", "PID", "9", "1001");
    EXPECT_EQ(d.strID, "ID1");
    EXPECT_EQ(d.strPathId, "ID1");
    EXPECT_EQ(d.type, pbase::TYPE_DIR);
    EXPECT_EQ(d.llSize, 0);
    EXPECT_EQ(d.strAUserId, "");

    CPFileInfo only((dir_ / "f.bin").string());
    EXPECT_EQ(only.llSize, 5);
    EXPECT_EQ(only.strID.size(), 32u);
}

TEST_F(PFileInfoDiskTest, LoadLocalFileOfMissingPathKeepsWhatItHas) {
    CPFileInfo f(false);
    // 77 is a marker: it shows that a failed lookup leaves the size alone, while the name is still
    // taken from the path.
    f.llSize = 77;
    f.LoadLocalFile((dir_ / "missing.bin").string());  // logged, never thrown
    EXPECT_EQ(f.strName, "missing.bin");
    EXPECT_EQ(f.llSize, 77);
}

}  // namespace
