// Block calls against the test peer's object service and block lists.
#include <string>
#include <vector>

#include "base/Common/Base64.h"
#include "base/Common/Common.h"
#include "base/Vendor/md5.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Exercises the block calls of CRemoteFile against a peer that serves both the object service and
// the block lists. Blocks are named by the MD5 of their bytes, so tests either compute a name and
// upload, or let PutPeerBlock place a block on the peer directly. Forced replies from Fail then
// stand in for the peer's own answers, to check how statuses, lengths and broken transfers turn
// into result codes. Throughout, a failed download must leave the caller's buffer as it was.
class RemoteBlockTest : public RemoteTest {
protected:
    // A block on the peer's object service; returns its name.
    static std::string PutPeerBlock(const std::string& bytes) {
        // The peer takes block contents as Base64 inside JSON, so arbitrary bytes survive the
        // trip. Only one block is sent, so its name is the first in the answer.
        json r = peer().Control("POST", "cluster", {{"blocks_b64", {pbase::Base64Encode(bytes)}}});
        return r["blocks"][0]["block"];
    }
    // Turns a plain bool into a Result, so calls that return bool fit the same table as those
    // returning a code; false becomes the code "False".
    static psdk::Result AsResult(bool b) { return psdk::Result(b ? "OK" : "False"); }
};

TEST_F(RemoteBlockTest, RequestsOfEachCall) {
    const std::string bytes = "0123456789";
    const std::string name = pbase::GetStringMd5(bytes);
    // This block is separate from the one the table uploads and deletes. Its 11 bytes are the size
    // expected of blocks[0] at the end.
    json cl = peer().Control("POST", "cluster", {{"blocks_b64", {pbase::Base64Encode("other block")}}});
    const std::string cluster = cl["cluster"];
    std::vector<BlockInfo> blocks;
    // The calls in the table fill these by reference, and they are checked once the whole table
    // has run.
    std::string data, range, rest;
    // The order of the rows matters: the put stores the block that the head and the gets read, and
    // the delete removes it, so the same head then gives BlockNotExist. Rows that stop after the
    // result code describe calls refused for an empty argument.
    RunRequests({
        {"block list",
         [&] { return psdk::CRemoteFile::GetBlockCluster(cluster, blocks); },
         "OK",
         "GET",
         "/api/BlockCluster",
         {{"X-PFS-BlockCluster", cluster}}},
        {"block list known",
         [&] { return AsResult(psdk::CRemoteFile::HeadBlockCluster(cluster)); },
         "OK",
         "HEAD",
         "/api/BlockCluster",
         {{"X-PFS-BlockCluster", cluster}}},
        {"put carries the MD5 and the bytes",
         [&] { return psdk::CRemoteFile::PutBlock(name, bytes.data(), bytes.size(), nullptr); },
         "OK",
         "PUT",
         "/oss/" + name,
         {{"Content-MD5", name}, {"Content-Type", "application/octet-stream"}},
         bytes},
        {"head",
         [&] { return psdk::CRemoteFile::HeadBlock(name); },
         "OK",
         "HEAD",
         "/oss/" + name,
         {{"Content-MD5", std::nullopt}}},
        {"get whole",
         [&] { return psdk::CRemoteFile::GetBlock("", name, data, nullptr, 10); },
         "OK",
         "GET",
         "/oss/" + name,
         {{"Content-Type", "application/octet-stream"}, {"Range", std::nullopt}}},
        {"get range",
         [&] { return psdk::CRemoteFile::GetBlockRange("", name, 2, 5, range, nullptr, 10); },
         "OK",
         "GET",
         "/oss/" + name,
         {{"Range", "2-5"}}},
        {"get range to 0",
         [&] { return psdk::CRemoteFile::GetBlockRange("", name, 7, 0, rest, nullptr); },
         "OK",
         "GET",
         "/oss/" + name,
         {{"Range", "7-0"}}},
        {"delete two",
         [&] {
             // The names travel in the path, each followed by a semicolon, the last one too. ABC
             // was not uploaded here, and the call still returns OK.
             return psdk::CRemoteFile::DeleteBlocks({name, "ABC"});
         },
         "OK",
         "DELETE",
         "/oss/" + name + ";ABC;",
         {}},
        {"head after delete",
         [&] { return psdk::CRemoteFile::HeadBlock(name); },
         "BlockNotExist",
         "HEAD",
         "/oss/" + name,
         {}},
        {"block list of an empty id", [&] { return psdk::CRemoteFile::GetBlockCluster("", blocks); },
         "InvalidArgument"},
        {"unknown block list",
         [&] { return AsResult(psdk::CRemoteFile::HeadBlockCluster("00")); },
         "False",
         "HEAD",
         "/api/BlockCluster",
         {}},
        {"empty block list id", [&] { return AsResult(psdk::CRemoteFile::HeadBlockCluster("")); }, "False"},
        {"head of an empty name", [&] { return psdk::CRemoteFile::HeadBlock(""); }, "Unknown"},
        {"delete nothing", [&] { return psdk::CRemoteFile::DeleteBlocks({}); }, "InvalidArgument"},
    });
    EXPECT_EQ(data, bytes);
    // The end of a range is exclusive, unlike in an HTTP byte range: 2-5 yields the bytes at 2, 3
    // and 4. An end of 0 means up to the end of the block, so 7-0 yields "789".
    EXPECT_EQ(range, "234");
    EXPECT_EQ(rest, "789");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].nBlkSize, 11);
    // The code for an empty name is only Unknown, so the message is what tells this case from
    // other failures.
    EXPECT_EQ(psdk::CRemoteFile::HeadBlock("").m_strMessage, "File block name can't is empty!");
}

// Only a 2xx HEAD says "exists" and only a 404 "BlockNotExist": an uploader that took a refused
// or failed HEAD for "exists" would skip the block and lose it.
TEST_F(RemoteBlockTest, HeadStatusTable) {
    // The block really is on the peer, so a code other than OK comes from the forced reply and not
    // from a missing block.
    const std::string name = PutPeerBlock("abc");
    struct Case {
        std::string kind;
        int status;
        std::string code;
    };
    // The status alone decides: 404 gives BlockNotExist with a JSON body or a raw one, and 204
    // counts as success just like 200. 503 has a code of its own, while the other errors here are
    // Unknown.
    for (const Case& c : std::vector<Case>{{"json", 404, "BlockNotExist"},
                                           {"raw", 404, "BlockNotExist"},
                                           {"raw", 200, "OK"},
                                           {"raw", 204, "OK"},
                                           {"json", 401, "Unknown"},
                                           {"text", 403, "Unknown"},
                                           {"html", 500, "Unknown"},
                                           {"html", 503, "ServiceUnavailable"},
                                           {"empty_json", 500, "Unknown"}}) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.status));
        peer().ClearFailures();
        peer().Fail(".*/oss/.*", c.kind, {{"status", c.status}});
        psdk::Result r = psdk::CRemoteFile::HeadBlock(name);
        EXPECT_EQ(r.m_strCode, c.code) << r.m_strMessage;
    }
}

TEST_F(RemoteBlockTest, PutIsCheckedByTheServer) {
    const std::string bytes(3000, 'q');
    const std::string name = pbase::GetStringMd5(bytes);
    // A body that does not match its MD5 is refused, and the refusal is a failure.
    const std::string wrong = pbase::GetStringMd5("something else");
    // The bytes are uploaded under the MD5 of a different text, so name and content disagree and
    // the server has to refuse them.
    psdk::Result r = psdk::CRemoteFile::PutBlock(wrong, bytes.data(), bytes.size(), nullptr);
    EXPECT_EQ(r.m_strCode, "InvalidDigest");
    EXPECT_EQ(peer().State()["blocks"].count(wrong), 0u);

    // With times set to 1 the rule is used up by the next request, so the two failures do not mix
    // and the later upload reaches the peer's normal handling. A plain text error has no code to
    // pass on and becomes Unknown, while the JSON one hands its DiskFull through.
    peer().Fail(".*/oss/.*", "text", {{"status", 500}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::PutBlock(name, bytes.data(), bytes.size(), nullptr).m_strCode, "Unknown");
    peer().Fail(".*/oss/.*", "json", {{"status", 500}, {"code", "DiskFull"}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::PutBlock(name, bytes.data(), bytes.size(), nullptr).m_strCode, "DiskFull");

    double sent = 0;
    // The last argument is the number of bytes uploaded so far. Keeping only the latest value
    // means that sent ends as the total, 3000. Returning 0 lets the transfer go on; a nonzero
    // value would stop it.
    psdk::ProgressFunc f = [&](void*, double, double, double, double up) {
        sent = up;
        return 0;
    };
    ASSERT_EQ(psdk::CRemoteFile::PutBlock(name, bytes.data(), bytes.size(), f).m_strCode, "OK");
    // The peer's state maps a block name to its size, not to its bytes, so the content is checked
    // by reading it back.
    EXPECT_EQ(peer().State()["blocks"][name], 3000);
    EXPECT_EQ(sent, 3000.0);
    std::string back;
    ASSERT_EQ(psdk::CRemoteFile::GetBlock("", name, back, nullptr, bytes.size()).m_strCode, "OK");
    EXPECT_EQ(back, bytes);
}

TEST_F(RemoteBlockTest, FetchedLengthIsChecked) {
    const std::string name = PutPeerBlock("0123456789");
    struct Case {
        uint64_t from, to, blockSize;
        std::string want;  // empty: a failure
    };
    // The expected length is cut to the block size where that is known: 8 to 20 of a 10-byte block
    // is 2 bytes, "89". A block size of 0 means it is not known; then 4 to 0 still reads to the
    // end and 1 to 3 gives "12".
    for (const Case& c : std::vector<Case>{
             {2, 5, 10, "234"}, {8, 20, 10, "89"}, {0, 0, 10, "0123456789"}, {4, 0, 0, "456789"}, {1, 3, 0, "12"}}) {
        SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
        std::string out;
        psdk::Result r = psdk::CRemoteFile::GetBlockRange("", name, c.from, c.to, out, nullptr, c.blockSize);
        EXPECT_EQ(r.m_strCode, "OK");
        EXPECT_EQ(out, c.want);
    }
    // A reply of the wrong length never reaches the caller's buffer.
    LogCapture log;
    // One marked buffer serves all the failing calls below, so a write by one of them shows up in
    // the next comparison.
    std::string out = "untouched";
    // The range 2 to 5 calls for 3 bytes. This reply has 1 and the next one has 4, so both too
    // short and too long are refused. The second call passes no block size, as 5 - 2 is enough to
    // know the length.
    peer().Fail(".*/oss/.*", "raw", {{"status", 206}, {"body", "2"}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetBlockRange("", name, 2, 5, out, nullptr, 10).m_strCode, "Unknown");
    peer().Fail(".*/oss/.*", "raw", {{"status", 206}, {"body", "2345"}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetBlockRange("", name, 2, 5, out, nullptr).m_strCode, "Unknown");
    // For a whole block the expected length is the block size passed in, so 9 bytes against 10
    // fail even though the status is 200.
    peer().Fail(".*/oss/.*", "raw", {{"status", 200}, {"body", "012345678"}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetBlock("", name, out, nullptr, 10).m_strCode, "Unknown");
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(log.CountAt("size error, expected 10 received 9", google::GLOG_ERROR), 1);

    // Errors leave the buffer alone and are logged with the path.
    EXPECT_EQ(psdk::CRemoteFile::GetBlock("", "FFFF", out, nullptr).m_strCode, "BlockNotExist");
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(log.CountAt("GET /FFFF http code result 404 , pfs error code BlockNotExist", google::GLOG_ERROR), 1);
    peer().Fail(".*/oss/.*", "text", {{"status", 500}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetBlock("", name, out, nullptr).m_strCode, "Unknown");
    EXPECT_EQ(out, "untouched");
}

// A transfer that breaks off after the reply's status line keeps the status but not the bytes:
// the caller gets a failure, never the sender's placeholder for a failed reply passed off as the
// block or the range (here stopped by the progress function once the length is known).
TEST_F(RemoteBlockTest, TransferThatBreaksOffAfterTheStatusIsNoBlock) {
    const std::string name = PutPeerBlock("0123456789");
    const std::string four = PutPeerBlock("abcd");
    // The total download size stays 0 until the length of the reply is known. Returning 1 from
    // then on aborts the transfer after the status has arrived.
    psdk::ProgressFunc fnStopAfterStatus = [](void*, double dltotal, double, double, double) {
        return dltotal > 0 ? 1 : 0;
    };
    std::string out = "untouched";
    // Both calls ask for exactly four bytes, so a substitute text of that length would satisfy the
    // length check; the broken transfer itself has to cause the failure. Which code is returned
    // does not matter here, as long as it is not OK.
    EXPECT_NE(psdk::CRemoteFile::GetBlockRange("", name, 0, 4, out, fnStopAfterStatus, 10).m_strCode, "OK");
    EXPECT_NE(psdk::CRemoteFile::GetBlock("", four, out, fnStopAfterStatus, 4).m_strCode, "OK");
    EXPECT_EQ(out, "untouched");
}

TEST_F(RemoteBlockTest, BlockListCheck) {
    json cl = peer().Control(
        "POST", "cluster",
        {{"blocks_b64", {pbase::Base64Encode("one"), pbase::Base64Encode("two"), pbase::Base64Encode("three")}}});
    const std::string cid = cl["cluster"];
    json list = cl["blocks"];
    std::vector<BlockInfo> blocks;
    ASSERT_EQ(psdk::CRemoteFile::GetBlockCluster(cid, blocks).m_strCode, "OK");
    ASSERT_EQ(blocks.size(), 3u);
    // Indexes start at 0, so the third block has index 2, and its size is the 5 bytes of "three".
    EXPECT_EQ(blocks[2].nBlkIndex, 2);
    EXPECT_EQ(blocks[2].strBlk, pbase::GetStringMd5("three"));
    EXPECT_EQ(blocks[2].nBlkSize, 5);

    // Serves the given data as a successful block list reply. The previous rule is cleared first,
    // and the new one has no limit on its uses, so it holds until the next call of this helper.
    auto answer = [&](const json& data) {
        peer().ClearFailures();
        peer().Fail(".*/BlockCluster", "json", {{"status", 200}, {"code", "OK"}, {"data", data}});
    };
    // Any order passes; the caller's list keeps the reply's order.
    answer(json::array({list[2], list[0], list[1]}));
    std::vector<BlockInfo> shuffled;
    EXPECT_EQ(psdk::CRemoteFile::GetBlockCluster(cid, shuffled).m_strCode, "OK");
    EXPECT_EQ(shuffled[0].nBlkIndex, 2);
    // A later element of the same index counts for the check; both stay in the list.
    json dup = list[1];
    // The altered element comes before the real one with index 1. The check passes only because
    // the later element replaces "X"; in the opposite order the names would no longer match the
    // id.
    dup["block"] = "X";
    answer(json::array({list[0], dup, list[1], list[2]}));
    std::vector<BlockInfo> two;
    EXPECT_EQ(psdk::CRemoteFile::GetBlockCluster(cid, two).m_strCode, "OK");
    EXPECT_EQ(two.size(), 4u);

    LogCapture log;
    struct Case {
        std::string name;
        json data;
        std::string id;
        std::string code;
    };
    // Each of these copies has one member spoiled, so the InvalidJson below can be traced to that
    // member.
    json textSize = list[0];
    textSize["size"] = "3";
    json noIndex = list[0];
    noIndex.erase("index");
    // A list that parses but does not fit the id gives InvalidBlockCluster, and one that cannot be
    // read gives InvalidJson. The lower-case id fails with a complete list, because the comparison
    // with the id is case-sensitive.
    for (const Case& c : std::vector<Case>{
             {"empty array", json::array(), cid, "InvalidBlockCluster"},
             {"empty data", nullptr, cid, "InvalidBlockCluster"},
             {"a block missing", json::array({list[0], list[2]}), cid, "InvalidBlockCluster"},
             {"lower-case id", list, pbase::ToLower(cid), "InvalidBlockCluster"},
             {"size as text", json::array({textSize}), cid, "InvalidJson"},
             {"no index", json::array({noIndex}), cid, "InvalidJson"},
         }) {
        SCOPED_TRACE(c.name);
        answer(c.data);
        std::vector<BlockInfo> out;
        EXPECT_EQ(psdk::CRemoteFile::GetBlockCluster(c.id, out).m_strCode, c.code);
    }
    // The two are the empty array and the null data, which is treated as a list of no blocks. The
    // row with a missing block still has two blocks, so it does not add to this count.
    EXPECT_EQ(log.CountAt("get all block name error, check error!block count is 0", google::GLOG_ERROR), 2);
    // One for the size given as text and one for the absent index.
    EXPECT_EQ(log.CountAt("GET /BlockCluster result json parse error: ", google::GLOG_ERROR), 2);
}

TEST_F(RemoteBlockTest, BucketModeSendsNothingToTheObjectService) {
    psdk::OssInfo oss;
    // The bucket url is the peer's own address, so a request sent there by mistake would appear
    // among the peer's recorded requests.
    psdk::SCS3Client::instance()->Init(peer().Url(), oss);
    const std::string name = pbase::GetStringMd5("x");
    std::string out = "untouched";
    std::vector<BlockInfo> blocks;
    // The results are collected first and compared after the client has been disabled, which keeps
    // the bucket mode limited to these calls.
    psdk::Result put = psdk::CRemoteFile::PutBlock(name, "x", 1, nullptr);
    psdk::Result head = psdk::CRemoteFile::HeadBlock("");
    psdk::Result get = psdk::CRemoteFile::GetBlock("", name, out, nullptr);
    psdk::Result range = psdk::CRemoteFile::GetBlockRange("", name, 0, 1, out, nullptr);
    psdk::Result del = psdk::CRemoteFile::DeleteBlocks({name});
    // The block list is always read from the API service.
    psdk::CRemoteFile::GetBlockCluster("00", blocks);
    // The client is a process-wide instance; left enabled, it would make block calls in later
    // tests fail as they do here.
    psdk::SCS3Client::instance()->Disable();
    for (const psdk::Result* r : {&put, &head, &get, &range, &del}) EXPECT_EQ(r->m_strCode, "Unknown");
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(peer().Requests("/oss/.*").empty());
    // The list was requested with an unknown id, so its result is not looked at; what counts is
    // that the request reached the API service.
    EXPECT_EQ(peer().Requests(".*/BlockCluster").size(), 1u);
}

}  // namespace
}  // namespace remotetest
