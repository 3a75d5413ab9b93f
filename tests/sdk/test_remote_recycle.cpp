// Recycle-bin calls against the test peer.
#include <algorithm>
#include <string>
#include <vector>

#include "psdk/sdk/precyclebin.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Tests listing, inspecting, restoring and purging deleted files. The fixture builds a directory
// "old" with a.bin and sub/b.bin inside, next to loose.txt, and deletes both top entries, so a
// test starts with two items in the bin and an empty store root. The first two tests walk through
// this state, where a call can change what the next one finds. The last one mostly swaps the
// peer's replies for canned ones to check codes, logging and JSON parsing.
class RemoteRecycleTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        m_dir = MakeNode(m_strStore, kRoot, "old", 0);
        m_sub = MakeNode(m_strStore, m_dir["id"], "sub", 0);
        // The sizes 100 and 23 add up to the 123 that the directory detail reports; b.bin lies one
        // level deeper, so the sum has to include subdirectories.
        MakeNode(m_strStore, m_dir["id"], "a.bin", 1, 100);
        MakeNode(m_strStore, m_sub["id"], "b.bin", 1, 23);
        m_file = MakeNode(m_strStore, kRoot, "loose.txt", 1, 5);
        // A failed ASSERT in SetUp keeps the test body from running with a bin that was not
        // filled.
        ASSERT_EQ(psdk::CRemoteFile(m_strStore).DeleteFiles({m_dir["id"], m_file["id"]}).m_strCode, "OK");
        peer().ClearRequests();
    }
    json m_dir, m_sub, m_file;
};

TEST_F(RemoteRecycleTest, RequestsOfEachCall) {
    psdk::CRecycleBin bin;
    std::vector<pbase::CPFileInfo> files;
    int32_t t = 0;
    psdk::RecycleDirectoryInfo detail;
    const std::string dirId = m_dir["id"], fileId = m_file["id"];
    // The order matters: the first three rows need both entries in the bin, and restore then takes
    // loose.txt out. ClearRecycle comes last and returns OK although the bin is empty by then.
    RunRequests({
        {"list",
         [&] { return bin.GetRecycleFiles(files); },
         "OK",
         "GET",
         "/api/RecycleFiles",
         {{"X-PFS-StoreId", std::nullopt}}},
        {"time", [&] { return bin.GetRecycleModifyTime(t); }, "OK", "GET", "/api/RecycleModifyTime", {}},
        {"detail",
         [&] { return bin.GetRecycleDirectoryDetail(dirId, detail); },
         "OK",
         "GET",
         "/api/RecycleDirectoryDetail",
         {{"X-PFS-DirId", dirId}}},
        {"restore",
         [&] { return bin.RestoreFiles({fileId}); },
         "OK",
         "PUT",
         "/api/RestoreFiles",
         {},
         "[\"" + fileId + "\"]"},
        {"delete two in order",
         [&] {
             // The row before restored loose.txt, so the batch is refused as a whole. The
             // directory is not deleted although it is listed first: the next row still finds it
             // and succeeds.
             return bin.DeleteRecycleFiles({dirId, fileId});
         },
         "FileNotExist",
         "DELETE",
         "/api/RecycleFiles",
         {},
         "[\"" + dirId + "\",\"" + fileId + "\"]"},
        {"delete", [&] { return bin.DeleteRecycleFiles({dirId}); }, "OK", "DELETE", "/api/RecycleFiles", {}},
        {"empty", [&] { return bin.ClearRecycle(); }, "OK", "DELETE", "/api/ClearRecycle", {}, std::string()},
    });
    // Filled by the first row, before anything left the bin. "old" is one entry; its contents are
    // not listed separately.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_GT(t, 0);
    EXPECT_EQ(detail.id, dirId);
    EXPECT_EQ(detail.pId, kRoot);
    EXPECT_EQ(detail.storeId, m_strStore);
    EXPECT_EQ(detail.userId, "1001");
    EXPECT_EQ(detail.name, "old");
    EXPECT_EQ(detail.path, "/old");
    EXPECT_EQ(detail.size, 123);
    // Counts what lies below "old" and not the directory itself: sub is the one directory, a.bin
    // and b.bin are the two files.
    EXPECT_EQ(detail.dirNum, 1);
    EXPECT_EQ(detail.fileNum, 2);
    EXPECT_GT(detail.time, 0);
}

TEST_F(RemoteRecycleTest, RestoreBringsTheSubtreeBack) {
    psdk::CRecycleBin bin;
    psdk::CRemoteFile rf(m_strStore);
    EXPECT_TRUE(ServerChildren(m_strStore, kRoot).empty());
    // A new node of the same name blocks the restore.
    json clash = MakeNode(m_strStore, kRoot, "old", 1);
    // The clash is a file and the deleted node a directory, so the name alone decides.
    EXPECT_EQ(bin.RestoreFiles({m_dir["id"]}).m_strCode, "FileNameRepeat");
    // Unlike DeleteFiles, RemoveFiles bypasses the bin: the clash is missing from the bin listing
    // below, yet its id is among the deleted ones.
    ASSERT_EQ(rf.RemoveFiles({clash["id"]}).m_strCode, "OK");

    int32_t before = 0, after = 0;
    ASSERT_EQ(bin.GetRecycleModifyTime(before).m_strCode, "OK");
    ASSERT_EQ(bin.RestoreFiles({m_dir["id"]}).m_strCode, "OK");
    ASSERT_EQ(bin.GetRecycleModifyTime(after).m_strCode, "OK");
    // Not strictly greater, since both reads may yield the same time value.
    EXPECT_GE(after, before);
    EXPECT_EQ(ServerChildren(m_strStore, kRoot), std::vector<std::string>{"old"});
    // Found under the old id of sub, so the restore kept the ids as well as the nested content.
    EXPECT_EQ(ServerChildren(m_strStore, m_sub["id"]), std::vector<std::string>{"b.bin"});
    // Restored nodes are no longer reported as deleted.
    uint32_t del = 0;
    std::vector<std::string> ids;
    ASSERT_EQ(psdk::CRemoteStore(m_strStore).GetDeletedFilesByTimestamp("", del, ids, false).m_strCode, "OK");
    // Both lists are sorted so that the comparison does not depend on the order in which the peer
    // reports ids.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {m_file["id"], clash["id"]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);

    std::vector<pbase::CPFileInfo> left;
    ASSERT_EQ(bin.GetRecycleFiles(left).m_strCode, "OK");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].strName, "loose.txt");
    ASSERT_EQ(bin.ClearRecycle().m_strCode, "OK");
    // Emptied by hand, so that the entry from the first listing can't be taken for a result of the
    // second.
    left.clear();
    ASSERT_EQ(bin.GetRecycleFiles(left).m_strCode, "OK");
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(bin.RestoreFiles({m_file["id"]}).m_strCode, "FileNotExist");
}

TEST_F(RemoteRecycleTest, RepliesOfTheWrongShape) {
    psdk::CRecycleBin bin;
    LogCapture log;
    std::vector<pbase::CPFileInfo> files;
    peer().Fail(".*/RecycleFiles", "json", {{"status", 404}, {"code", "NotFound"}, {"times", 1}});
    EXPECT_EQ(bin.GetRecycleFiles(files).m_strCode, "NotFound");
    // A 404 passes its code on without an error line, whereas the 500 below is logged once.
    EXPECT_EQ(log.CountAt("GET /RecycleFiles result http status", google::GLOG_ERROR), 0);
    peer().Fail(".*/RecycleFiles", "json", {{"status", 500}, {"code", "InternalError"}, {"times", 1}});
    EXPECT_EQ(bin.GetRecycleFiles(files).m_strCode, "InternalError");
    EXPECT_EQ(log.CountAt("GET /RecycleFiles result http status 500", google::GLOG_ERROR), 1);
    peer().Fail(".*/ClearRecycle", "json", {{"status", 500}, {"code", "InternalError"}, {"times", 1}});
    EXPECT_EQ(bin.ClearRecycle().m_strCode, "InternalError");
    EXPECT_EQ(log.CountAt("DELETE /ClearRecycle result http status 500", google::GLOG_ERROR), 1);

    // Null and an empty array both mean an empty bin, not a malformed reply.
    for (const json& data : {json(nullptr), json::array()}) {
        peer().Fail(".*/RecycleFiles", "json", {{"status", 200}, {"code", "OK"}, {"data", data}, {"times", 1}});
        std::vector<pbase::CPFileInfo> none;
        EXPECT_EQ(bin.GetRecycleFiles(none).m_strCode, "OK");
        EXPECT_TRUE(none.empty());
    }

    // A node made by the peer serves as a known good record. The copy without cluster goes last,
    // so the two before it show that records already read stay in the vector when parsing fails.
    json node = peer().Control("POST", "node", {{"storeId", m_strStore}, {"name", "z"}, {"type", 1}});
    json broken = node;
    broken.erase("cluster");
    peer().Fail(".*/RecycleFiles", "json",
                {{"status", 200}, {"code", "OK"}, {"data", json::array({node, node, broken})}, {"times", 1}});
    std::vector<pbase::CPFileInfo> two;
    psdk::Result r = bin.GetRecycleFiles(two);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_EQ(r.m_strMessage.rfind("json parse error: ", 0), 0u);
    EXPECT_EQ(two.size(), 2u);

    // Starts at 7, so 42 must come from the reply. The number is accepted; the text "42" in the
    // reply after it is not.
    int32_t t = 7;
    peer().Fail(".*/RecycleModifyTime", "json", {{"status", 200}, {"code", "OK"}, {"data", 42}, {"times", 1}});
    EXPECT_EQ(bin.GetRecycleModifyTime(t).m_strCode, "OK");
    EXPECT_EQ(t, 42);
    peer().Fail(".*/RecycleModifyTime", "json", {{"status", 200}, {"code", "OK"}, {"data", "42"}, {"times", 1}});
    EXPECT_EQ(bin.GetRecycleModifyTime(t).m_strCode, "InvalidJson");

    psdk::RecycleDirectoryInfo detail;
    peer().Fail(".*/RecycleDirectoryDetail", "json",
                {{"status", 200}, {"code", "OK"}, {"data", {{"id", "x"}, {"pId", 3}}}, {"times", 1}});
    EXPECT_EQ(bin.GetRecycleDirectoryDetail("x", detail).m_strCode, "InvalidJson");
    // The id was stored before parsing failed, so after InvalidJson the record may be partly
    // filled.
    EXPECT_EQ(detail.id, "x");
    // The canned reply was good for one call, so this one gets the peer's own answer.
    EXPECT_EQ(bin.GetRecycleDirectoryDetail("nope", detail).m_strCode, "FileNotExist");
}

}  // namespace
}  // namespace remotetest
