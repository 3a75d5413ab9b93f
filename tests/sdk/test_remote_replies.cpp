// Every REST call against every kind of failed reply: none may report a failure as success.
#include <functional>
#include <string>
#include <vector>

#include "base/DB/PDirInfo.h"
#include "psdk/sdk/precyclebin.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Runs a table of SDK calls against one kind of failed reply after another and checks that none of
// them returns OK. The peer gives the queued reply for any URL, so a call needs no real file,
// block or store behind it. The calls are named lambdas that share their output variables, and
// just the returned code is compared. A second test lets the peer send bodies larger than the call
// can use and expects an error that is logged once, not a growing buffer.
class RemoteRepliesTest : public RemoteTest {};

// One row of the table. The lambdas capture local variables by reference, so a Call must not
// outlive the test body that declares them.
struct Call {
    std::string name;
    std::function<psdk::Result()> fn;
    // Rows that leave this out get false and are run against the reply with status 200 as well.
    bool head = false;  // a HEAD: no body, so only the status counts
};

TEST_F(RemoteRepliesTest, NoFailureReadsAsSuccess) {
    psdk::CRemoteFile rf(m_strStore);
    psdk::CRemoteStore store(m_strStore);
    psdk::CRecycleBin bin;
    // No node is made for this id. The canned reply arrives whether or not it exists.
    const std::string s = m_strStore, id = "0123456789abcdef0123456789abcdef";
    // Targets for the output arguments. Calls and reply kinds reuse them, and they may keep parts
    // of a failed parse, which does not matter because just the result is checked.
    pbase::CPFileInfo info;
    std::vector<pbase::CPFileInfo> list;
    std::vector<std::string> texts;
    std::string out;
    psdk::PathLocation loc;
    psdk::FileLockInfo lock;
    std::vector<psdk::FileVersionInfo> versions;
    psdk::FileVersionInfo version;
    psdk::ShareCodeInfo code;
    std::vector<BlockInfo> blocks;
    psdk::StoreInfo storeInfo;
    std::vector<psdk::StoreInfo> stores;
    psdk::MirrorInfo mirror;
    psdk::UserView view;
    psdk::RecycleDirectoryInfo detail;
    uint32_t ts = 0;
    int32_t n = 0;
    // A call is covered only if it has a row here, so a new SDK call needs one too.
    // HeadBlockCluster returns a bool and is wrapped in a Result, with "No" for false, so that the
    // loop can treat it like the rest.
    const std::vector<Call> calls = {
        {"CreateFile", [&] { return rf.CreateFile(kRoot, "a", info); }},
        {"CreateDirectory", [&] { return rf.CreateDirectory(kRoot, "a", info); }},
        {"GetDirectSubFiles", [&] { return rf.GetDirectSubFiles(kRoot, list); }},
        {"GetFileInfo", [&] { return rf.GetFileInfo(id, info); }},
        {"GetDirAllNodes", [&] { return rf.GetDirAllNodes(id, std::make_shared<pbase::CProDirInfo>(), 9); }},
        {"DeleteFiles", [&] { return rf.DeleteFiles({id}); }},
        {"RemoveFiles", [&] { return rf.RemoveFiles({id}); }},
        {"RenameFile", [&] { return rf.RenameFile(id, "b"); }},
        {"SetFileWinAttr", [&] { return rf.SetFileWinAttr(id, 1); }},
        {"SetFileTime", [&] { return rf.SetFileTime(id, 1, 2, 3, 4); }},
        {"HeadFile", [&] { return rf.HeadFile(id); }, true},
        {"GetRepeatFile", [&] { return rf.GetRepeatFile(kRoot, "a", info); }},
        {"GetFileIdByNamePath", [&] { return rf.GetFileIdByNamePath("/a", out); }},
        {"GetDirIdByPathId", [&] { return rf.GetDirIdByPathId(2, out); }},
        {"PostShellCommand", [&] { return psdk::CRemoteFile::PostShellCommand("ls"); }},
        {"GetPathLocation", [&] { return psdk::CRemoteFile::GetPathLocation("/a", loc); }},
        {"RecordLog", [&] { return psdk::CRemoteFile::RecordLog("t", s, id); }},
        {"GetFileAbsolutePath", [&] { return psdk::CRemoteFile::GetFileAbsolutePath(s, id, out); }},
        {"CheckPermissions", [&] { return psdk::CRemoteFile::CheckPermissions(s, id, "edit"); }},
        {"GetUserName", [&] { return psdk::CRemoteFile::GetUserName(1001, out); }},
        {"GetMessageInfo", [&] { return psdk::CRemoteFile::GetMessageInfo(1, info); }},
        {"CreateFileTask",
         [&] {
             // The outer braces are the collection, the inner ones its single entry of file id and
             // store id.
             return psdk::CRemoteFile::CreateFileTask("move", {{id, s}}, s, kRoot, out);
         }},
        {"GetFileTask", [&] { return psdk::CRemoteFile::GetFileTask("t", out, out, out); }},
        {"SetFileTaskOperate", [&] { return psdk::CRemoteFile::SetFileTaskOperate("t", "skip"); }},
        {"PutFileTask", [&] { return psdk::CRemoteFile::PutFileTask("t"); }},
        {"CreateCopyTask",
         [&] {
             return psdk::CRemoteFile::CreateCopyTask({{id, s}}, s, kRoot);
         }},
        {"GetTask", [&] { return psdk::CRemoteFile::GetTask("t"); }},
        {"LockFile", [&] { return psdk::CRemoteFile::LockFile(s, id); }},
        {"UnLockFile", [&] { return psdk::CRemoteFile::UnLockFile(s, id); }},
        {"GetFileLock", [&] { return psdk::CRemoteFile::GetFileLock(s, id, lock); }},
        {"GetFileVersions", [&] { return rf.GetFileVersions(id, versions); }},
        {"GetFileVersion", [&] { return rf.GetFileVersion(id, version, 1); }},
        {"GetShareCode", [&] { return rf.GetShareCode(id, code); }},
        {"PutShareCode", [&] { return rf.PutShareCode(id, "p", 0); }},
        {"DeleteShareCode", [&] { return rf.DeleteShareCode(id); }},
        {"GetBlockCluster", [&] { return psdk::CRemoteFile::GetBlockCluster("C", blocks); }},
        {"HeadBlockCluster", [&] { return psdk::Result(psdk::CRemoteFile::HeadBlockCluster("C") ? "OK" : "No"); },
         true},
        {"PutBlock", [&] { return psdk::CRemoteFile::PutBlock("B", "x", 1, nullptr); }},
        {"HeadBlock", [&] { return psdk::CRemoteFile::HeadBlock("B"); }, true},
        {"GetBlock", [&] { return psdk::CRemoteFile::GetBlock("", "B", out, nullptr); }},
        {"GetBlockRange", [&] { return psdk::CRemoteFile::GetBlockRange("", "B", 0, 1, out, nullptr); }},
        {"DeleteBlocks", [&] { return psdk::CRemoteFile::DeleteBlocks({"B"}); }},
        {"GetRecycleFiles", [&] { return bin.GetRecycleFiles(list); }},
        {"DeleteRecycleFiles", [&] { return bin.DeleteRecycleFiles({id}); }},
        {"RestoreFiles", [&] { return bin.RestoreFiles({id}); }},
        {"GetRecycleModifyTime", [&] { return bin.GetRecycleModifyTime(n); }},
        {"ClearRecycle", [&] { return bin.ClearRecycle(); }},
        {"GetRecycleDirectoryDetail", [&] { return bin.GetRecycleDirectoryDetail(id, detail); }},
        {"GetStore", [&] { return store.GetStore(storeInfo); }},
        {"PutStoreMirror", [&] { return store.PutStoreMirror(); }},
        {"GetStoreMirror", [&] { return store.GetStoreMirror(mirror); }},
        {"GetFilesByTimestamp", [&] { return store.GetFilesByTimestamp(kRoot, ts, list, false); }},
        {"GetFileCountByTimestamp", [&] { return store.GetFileCountByTimestamp(kRoot, 0, n, false); }},
        {"GetDeletedFilesByTimestamp", [&] { return store.GetDeletedFilesByTimestamp(kRoot, ts, texts, false); }},
        {"GetAllSubFiles", [&] { return store.GetAllSubFiles(kRoot, 0, 9, 0, list); }},
        {"GetUserView", [&] { return store.GetUserView(view); }},
        {"GetStores", [&] { return psdk::CRemoteStore::GetStores("private", stores); }},
        {"GetStoreView", [&] { return psdk::CRemoteStore::GetStoreView(texts); }},
        {"CreateStore", [&] { return psdk::CRemoteStore::CreateStore("n", "public", out); }},
        {"UpdateStore", [&] { return psdk::CRemoteStore::UpdateStore(s, "n", "", 0); }},
        {"DeleteStore", [&] { return psdk::CRemoteStore::DeleteStore(s, "secret"); }},
    };
    struct Kind {
        std::string kind;
        int status;
    };
    // Five kinds come with an error status, which must be enough to fail the call whatever the
    // body holds. broken_json comes with 200, so there the call has to notice the unreadable body
    // itself.
    for (const Kind& k : std::vector<Kind>{
             {"html", 503}, {"text", 500}, {"empty_json", 502}, {"raw", 404}, {"json", 401}, {"broken_json", 200}}) {
        // Without a "times" entry a queued reply stays in force, so the previous kind has to be
        // cleared before the next one is set.
        peer().ClearFailures();
        peer().Fail(".*", k.kind, {{"status", k.status}, {"code", "ExpiredToken"}});
        for (const Call& c : calls) {
            if (c.head && k.status == 200) continue;  // a HEAD with status 200 succeeded
            // All rows share the checks below, so this trace is what tells which call and which
            // reply went wrong.
            SCOPED_TRACE(c.name + " against " + k.kind + " " + std::to_string(k.status));
            psdk::Result r = c.fn();
            EXPECT_NE(r.m_strCode, "OK") << r.m_strMessage;
            // An empty code would pass the comparison with OK, yet tell the caller nothing about
            // the failure.
            EXPECT_FALSE(r.m_strCode.empty());
        }
    }
}

// A server that sends a body without end (or far longer than the call can want): the call fails
// with a clear error once the body passes what it takes, instead of filling the memory.
TEST_F(RemoteRepliesTest, AnEndlessReplyFailsTheCallInsteadOfFillingTheMemory) {
    psdk::CRemoteFile rf(m_strStore);
    std::string out;
    std::vector<pbase::CPFileInfo> list;
    struct Case {
        std::string name;
        std::function<psdk::Result()> fn;
        // Set per case, so that the flood carries the content type that suits the call: raw bytes
        // for a block, JSON for a listing.
        std::string contentType;
        uint64_t bytes;  // sent by the server: past what the call takes
    };
    // The sizes have to stay above the limit each call applies. A block of known size and a range
    // both ask for 1 << 20, which is 1048576 bytes, and are sent 8 MiB, eight times as much.
    // GetBlock without a size gets 64 MiB. The listing's size is derived from kMaxReplyBytes and
    // so follows that limit if it changes; the fixed sizes do not follow theirs.
    const std::vector<Case> cases = {
        // A block is never larger than the largest block, a range than the bytes asked for.
        {"GetBlock", [&] { return psdk::CRemoteFile::GetBlock("", "B", out, nullptr); }, "application/octet-stream",
         64ull << 20},
        {"GetBlock of a known size",
         [&] { return psdk::CRemoteFile::GetBlock("", "B", out, nullptr, 1 << 20); }, "application/octet-stream",
         8ull << 20},
        {"GetBlockRange", [&] { return psdk::CRemoteFile::GetBlockRange("", "B", 0, 1 << 20, out, nullptr); },
         "application/octet-stream", 8ull << 20},
        // A listing: any reply past the bound of every call.
        {"GetDirectSubFiles", [&] { return rf.GetDirectSubFiles(kRoot, list); }, "application/json",
         psdk::kMaxReplyBytes + (16ull << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearFailures();
        // The 200 rules out an error status as the cause of the failure, which leaves the size of
        // the body.
        peer().Fail(".*", "flood", {{"status", 200}, {"content_type", c.contentType}, {"bytes", c.bytes}});
        // Created anew in each round, so the count of 1 below does not include refusals logged by
        // earlier cases.
        LogCapture log;
        // The call has to return by itself: the loop sets no time limit, so a reader without a
        // bound would first take in the whole flood.
        psdk::Result r = c.fn();
        EXPECT_NE(r.m_strCode, "OK");
        EXPECT_TRUE(log.Has("reply refused: its body is larger than", google::GLOG_ERROR));
        // Answered, so not retried.
        EXPECT_EQ(log.Count("reply refused"), 1);
    }
    // The pattern matches any URL, so a leftover entry would also flood requests made after the
    // loop.
    peer().ClearFailures();
}

}  // namespace
}  // namespace remotetest
