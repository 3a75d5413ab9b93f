// The commit of uploaded nodes against the test peer: every kind of node in one request and in the
// server's tree afterwards, refusals passed back unchanged, and the block-list check.
#include <string>
#include <vector>

#include "base/Vendor/md5.h"
#include "psdk/sdk/pfileupload_batch.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

const int64_t kMiB = 1024 * 1024;

class BatchCommitTest : public RemoteTest {
protected:
    // Nothing here sets strID, yet the tests use it at once as a parent id and as a key in the
    // server's tree: it comes from the constructor called with true.
    pbase::CPFileInfo Node(const std::string& parent, const std::string& name, int type, int64_t size = 0) {
        pbase::CPFileInfo info(true);
        info.strStoreId = m_strStore;
        info.strParentID = parent;
        info.strName = name;
        info.type = type;
        info.llSize = size;
        return info;
    }
    // Puts the bytes on the object service; returns the block's name.
    static std::string PutBlock(const std::string& bytes) {
        // A block is named by the MD5 of its bytes, so equal content gets an equal name.
        const std::string name = pbase::GetBufferMd5(bytes.data(), static_cast<uint32_t>(bytes.size()));
        psdk::Result r = psdk::CRemoteFile::PutBlock(name, bytes.data(), bytes.size(), psdk::NoProgress);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
        return name;
    }
    // The cluster id is derived from the finished map, so the map is filled first. Changing mapBlk
    // afterwards leaves strFileObject stale; a test that wants a wrong id has to set it after this
    // call.
    static void SetBlocks(pbase::CPFileInfo& info, const std::vector<BlockInfo>& blocks) {
        info.mapBlk.clear();
        for (const auto& b : blocks) info.mapBlk[b.nBlkIndex] = b;
        info.strFileObject = pbase::MakeClusterId(info.mapBlk);
    }
    // Reads the peer's state at the time of the call. An id the server does not hold gives a null
    // value, which the refusal test relies on.
    json ServerNode(const std::string& id) { return peer().State()["nodes"][m_strStore][id]; }
};

TEST_F(BatchCommitTest, OneCommitLandsEveryKindOfNode) {
    pbase::CPFileInfo dir = Node(kRoot, "docs", pbase::TYPE_DIR);
    pbase::CPFileInfo empty = Node(dir.strID, "empty.txt", pbase::TYPE_FILE, 0);
    // A file of three blocks (its sizes as the record gives them).
    pbase::CPFileInfo big = Node(dir.strID, "big.bin", pbase::TYPE_FILE, 2 * 10 * kMiB + 5);
    // The size 2 * 10 MiB + 5 calls for three blocks: two full ones and a rest of 5 bytes. The
    // uploaded texts are far shorter than the sizes declared for them, which spares the test 20
    // MiB of data.
    SetBlocks(big, {BlockInfo(0, 10 * kMiB, PutBlock("part one")), BlockInfo(1, 10 * kMiB, PutBlock("part two")),
                    BlockInfo(2, 5, PutBlock("three"))});
    // Two small files in one merged block.
    const std::string merged = PutBlock("aaabbbbb");
    // The merged block holds 8 bytes: "aaa" is this file's 3 bytes at offset 0 and "bbbbb" the
    // other's 5 bytes.
    pbase::CPFileInfo small1 = Node(dir.strID, "小.txt", pbase::TYPE_FILE, 3);
    pbase::CPFileInfo small2 = Node(kRoot, "b.txt", pbase::TYPE_FILE, 5);
    // Goes through pointers so that the records themselves change and not copies. Both list the
    // whole block with its 8 bytes, not their own share, and so get the same cluster id; size and
    // offset tell them apart.
    for (auto* p : {&small1, &small2}) {
        SetBlocks(*p, {BlockInfo(0, 8, merged)});
        p->isMergeCluster = true;
    }
    // The second file starts where the first ends, after 3 bytes.
    small2.nFileObjectOffset = 3;
    // The vector holds copies, so every change to a record has to come before this line.
    const std::vector<pbase::CPFileInfo> records = {dir, empty, big, small1, small2};
    peer().ClearRequests();

    LogCapture log;
    psdk::HttpResult r = psdk::PostBatchFileMeta(records, m_strStore);
    EXPECT_EQ(r.m_nHttpStatus, 200);
    EXPECT_EQ(r.m_strCode, "OK") << r.m_strMessage;
    EXPECT_TRUE(log.Lines(google::GLOG_ERROR).empty());

    // The request: the store in its header, the records in their order and their JSON form.
    json rec = OnlyRequest("/api/BatchFileMeta");
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(PeerServer::HeaderOf(rec, "X-PFS-StoreId"), m_strStore);
    EXPECT_EQ(PeerServer::HeaderOf(rec, "Content-Type"), "application/json");
    const std::string body = rec["body"];
    EXPECT_NE(body.find("\"小.txt\""), std::string::npos);  // raw UTF-8, compact
    EXPECT_EQ(body.find("\n"), std::string::npos);
    json sent = json::parse(body);
    ASSERT_EQ(sent.size(), records.size());
    // Compared index by index, so a changed order fails as well as changed content.
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(sent[i], records[i].ToJson()) << i;
    // The folder and the empty file leave the blocks key out altogether, and a file that is not
    // merged leaves out isMergeCluster.
    EXPECT_FALSE(sent[0].contains("blocks"));
    EXPECT_FALSE(sent[1].contains("blocks"));
    EXPECT_FALSE(sent[2].contains("isMergeCluster"));
    EXPECT_EQ(sent[4]["isMergeCluster"], true);
    EXPECT_EQ(sent[4]["offset"], 3);

    // The server's tree.
    EXPECT_EQ(ServerNode(dir.strID)["type"], 0);
    EXPECT_EQ(ServerNode(dir.strID)["parentId"], kRoot);
    EXPECT_EQ(ServerNode(empty.strID)["parentId"], dir.strID);
    EXPECT_EQ(ServerNode(empty.strID)["size"], 0);
    EXPECT_EQ(ServerNode(big.strID)["cluster"], big.strFileObject);
    EXPECT_EQ(ServerNode(big.strID)["size"], 2 * 10 * kMiB + 5);
    EXPECT_EQ(ServerNode(small1.strID)["name"], "小.txt");
    EXPECT_EQ(ServerNode(small2.strID)["isMergeCluster"], true);
    EXPECT_EQ(ServerNode(small2.strID)["offset"], 3);
    // The expected names are in sorted order, not in the order of the commit, where empty.txt came
    // before big.bin.
    EXPECT_EQ(ServerChildren(m_strStore, dir.strID), (std::vector<std::string>{"big.bin", "empty.txt", "小.txt"}));
    // The block lists are the server's now.
    std::vector<BlockInfo> blocks;
    ASSERT_EQ(psdk::CRemoteFile::GetBlockCluster(big.strFileObject, blocks).m_strCode, "OK");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].strBlk, big.mapBlk[2].strBlk);
    // Emptied so that the size of 1 below counts only the second file's answer.
    blocks.clear();
    ASSERT_EQ(psdk::CRemoteFile::GetBlockCluster(small1.strFileObject, blocks).m_strCode, "OK");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].strBlk, merged);

    // Committing a node again updates it in place.
    dir.strName = "papers";
    // The id is unchanged and only the name differs. The root must then list "papers" in place of
    // "docs"; a third entry would mean that the commit had added a node.
    ASSERT_EQ(psdk::PostBatchFileMeta({dir}, m_strStore).m_strCode, "OK");
    EXPECT_EQ(ServerNode(dir.strID)["name"], "papers");
    EXPECT_EQ(ServerChildren(m_strStore, kRoot), (std::vector<std::string>{"b.txt", "papers"}));
}

TEST_F(BatchCommitTest, AMissingBlockIsRefusedAndNothingLands) {
    pbase::CPFileInfo dir = Node(kRoot, "docs", pbase::TYPE_DIR);
    pbase::CPFileInfo file = Node(dir.strID, "a.bin", pbase::TYPE_FILE, 11);
    // The block's name is a proper MD5 and the cluster id matches the list, so the only thing
    // wrong is that the block was never uploaded.
    SetBlocks(file, {BlockInfo(0, 11, pbase::GetStringMd5("never sent"))});
    LogCapture log;
    psdk::HttpResult r = psdk::PostBatchFileMeta({dir, file}, m_strStore);
    EXPECT_EQ(r.m_nHttpStatus, 400);
    EXPECT_EQ(r.m_strCode, "BlockNotExist");
    // The log line ends with the name of the missing block, so the log tells which one to look
    // for.
    EXPECT_TRUE(log.HasLine(
        "POST /BatchFileMeta result http status 400 , pfs error code BlockNotExist " + file.mapBlk[0].strBlk,
        google::GLOG_ERROR));
    // The folder is valid by itself, but it shares the request with the refused file. Its absence
    // shows that a batch lands whole or not at all.
    EXPECT_TRUE(ServerNode(dir.strID).is_null());
    EXPECT_TRUE(ServerNode(file.strID).is_null());
}

TEST_F(BatchCommitTest, RefusalsComeBackAsTheServerGaveThem) {
    pbase::CPFileInfo orphan = Node("0123456789ABCDEF0123456789ABCDEF", "x", pbase::TYPE_DIR);
    pbase::CPFileInfo wrongCluster = Node(kRoot, "w.bin", pbase::TYPE_FILE, 3);
    SetBlocks(wrongCluster, {BlockInfo(0, 3, PutBlock("abc"))});
    // Has to follow SetBlocks, which would otherwise overwrite it with the matching id.
    wrongCluster.strFileObject = pbase::GetStringMd5("other");
    pbase::CPFileInfo elsewhere = Node(kRoot, "y", pbase::TYPE_DIR);
    // The record and the store argument both say 999, so the refusal is about the missing store
    // and not about a mismatch between the two.
    elsewhere.strStoreId = "999";
    struct Case {
        const char* name;
        pbase::CPFileInfo record;
        std::string store;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"parent missing", orphan, m_strStore, 404, "FileNotExist"},
        {"cluster not of its blocks", wrongCluster, m_strStore, 400, "InvalidBlockCluster"},
        {"store missing", elsewhere, "999", 404, "StoreNotExist"},
    };
    // Each record goes alone, so a refusal has one cause, and a new LogCapture for each round
    // makes the count of 1 apply to that call only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        psdk::HttpResult r = psdk::PostBatchFileMeta({c.record}, c.store);
        EXPECT_EQ(r.m_nHttpStatus, c.status);
        EXPECT_EQ(r.m_strCode, c.code);
        EXPECT_EQ(log.Count("POST /BatchFileMeta result http status", google::GLOG_ERROR), 1);
    }
    // A server that fails outright: its status is passed back, nothing is retried here.
    peer().ClearRequests();
    peer().Fail("/api/BatchFileMeta", "html", {{"status", 503}});
    psdk::HttpResult r = psdk::PostBatchFileMeta({Node(kRoot, "z", pbase::TYPE_DIR)}, m_strStore);
    EXPECT_EQ(r.m_nHttpStatus, 503);
    EXPECT_EQ(peer().Requests("/api/BatchFileMeta").size(), 1u);
}

// Status 0 marks a call that never reached the network. An empty store id is an error and is
// logged; an empty list is simply done and returns OK. The last check has no path pattern, so a
// request of any kind would fail it.
TEST_F(BatchCommitTest, NothingIsSentForAnEmptyStoreIdOrList) {
    LogCapture log;
    psdk::HttpResult r = psdk::PostBatchFileMeta({Node(kRoot, "d", pbase::TYPE_DIR)}, "");
    EXPECT_EQ(r.m_nHttpStatus, 0);
    EXPECT_EQ(r.m_strCode, "InvalidArgument");
    EXPECT_TRUE(log.HasLine("StoreId can't is empty!", google::GLOG_ERROR));
    r = psdk::PostBatchFileMeta({}, m_strStore);
    EXPECT_EQ(r.m_nHttpStatus, 0);
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_TRUE(peer().Requests().empty());
}

// A block list that does not fit the size is logged and sent all the same: the server decides.
TEST_F(BatchCommitTest, BlockListsThatDoNotFitTheirSizeAreLoggedAndSent) {
    // One uploaded block serves every list below, so no commit names a block the server lacks and
    // only the number of blocks varies.
    const std::string block = PutBlock("some bytes");
    // The expected line spells out the checked condition as source text, so rewording that
    // condition in the code means changing this string too.
    const std::string kLine =
        "condition fileInfo.llSize != 0 ? (fileInfo.mapBlk.size() == fileInfo.GetBlkTotal((10*(1024 * 1024LL)), "
        "fileInfo.llSize)) : fileInfo.mapBlk.empty() is FALSE";
    struct Case {
        int64_t size;
        int blocks;
        bool logged;
    };
    // The block count is the size divided by 10 MiB, rounded up: 10 MiB needs 1 block and one byte
    // more needs 2. Size 0 needs an empty list, so 0 with 1 block is logged, as is 1 byte with
    // none.
    const Case cases[] = {
        {0, 0, false}, {10 * kMiB, 1, false}, {10 * kMiB + 1, 2, false}, {10 * kMiB + 1, 1, true},
        {0, 1, true},  {1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.blocks) + " blocks");
        // Size and count are both part of the name, so the cases do not collide under the root
        // they share.
        pbase::CPFileInfo f =
            Node(kRoot, "f" + std::to_string(c.size) + "-" + std::to_string(c.blocks), pbase::TYPE_FILE, c.size);
        std::vector<BlockInfo> blocks;
        for (int i = 0; i < c.blocks; ++i) blocks.emplace_back(i, 10, block);
        SetBlocks(f, blocks);
        peer().ClearRequests();
        LogCapture log;
        psdk::PostBatchFileMeta({f}, m_strStore);
        // Compares with the flag in both directions, so a fitting list must also stay out of the
        // log.
        EXPECT_EQ(log.HasLine(kLine, google::GLOG_ERROR), c.logged);
        EXPECT_EQ(peer().Requests("/api/BatchFileMeta").size(), 1u);
    }
}

TEST_F(BatchCommitTest, HundredsOfRecordsGoInOneRequestInOrder) {
    std::vector<pbase::CPFileInfo> records;
    records.push_back(Node(kRoot, "top", pbase::TYPE_DIR));
    // Node builds its result completely before push_back can reallocate the vector, so reading
    // records[0] in the argument does not dangle.
    for (int i = 0; i < 300; ++i) records.push_back(Node(records[0].strID, "d" + std::to_string(i), pbase::TYPE_DIR));
    ASSERT_EQ(psdk::PostBatchFileMeta(records, m_strStore).m_strCode, "OK");
    json sent = json::parse(OnlyRequest("/api/BatchFileMeta")["body"].get<std::string>());
    ASSERT_EQ(sent.size(), 301u);
    // The sent list has 301 entries, the folder "top" and its 300 children, and each must stand at
    // the index it had in records.
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(sent[i]["id"], records[i].strID);
    EXPECT_EQ(ServerChildren(m_strStore, records[0].strID).size(), 300u);
}

}  // namespace
}  // namespace remotetest
