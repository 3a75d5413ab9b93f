// File and directory calls against the test peer: the requests they send, the replies they
// map, and what they change on the server.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/DB/PDirInfo.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/precyclebin.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Adds nothing to the fixture but a suite name of its own. RemoteTest::SetUp runs before each
// test, so m_strStore is set and the peer's request record is empty when a test body starts.
class RemoteFileTest : public RemoteTest {};

// Runs one table of calls against a single server state and compares what the peer recorded with
// what each row expects. Row order matters: most file rows use the node made here, the remove row
// deletes it, and the last head row depends on that to get FileNotExist.
TEST_F(RemoteFileTest, RequestsOfEachCall) {
    psdk::CRemoteFile rf(m_strStore);
    json file = MakeNode(m_strStore, kRoot, "f.txt", 1);
    std::string id = file["id"];
    // Shared output arguments. The row lambdas capture them by reference, which works because
    // RunRequests calls the lambdas before this scope ends. Their contents are not checked here,
    // only the requests.
    pbase::CPFileInfo info;
    std::vector<pbase::CPFileInfo> list;
    const std::string s = m_strStore;
    // RunRequests clears the record before each row, so the traffic of MakeNode and of earlier
    // rows is not counted. In the first row the space becomes %20 and the bytes C3 A9 become
    // %C3%A9; the dot ends the hex escape in the literal. A nullopt header must be absent: a time
    // of 0 is left out, not sent as "0". The attribute 4294967295 is the largest 32-bit unsigned
    // value and would show up as -1 if formatted as signed.
    RunRequests({
        {"create file, space and non-ASCII name encoded",
         [&] { return rf.CreateFile(kRoot, "a b\xC3\xA9.txt", info); },
         "OK",
         "POST",
         "/api/File/Create",
         {{"X-PFS-StoreId", s},
          {"X-PFS-DirId", kRoot},
          {"X-PFS-Name", "a%20b%C3%A9.txt"},
          {"Authorization", "Bearer " + m_login.strToken}}},
        {"create directory",
         [&] { return rf.CreateDirectory(kRoot, "d", info); },
         "OK",
         "POST",
         "/api/Directory",
         {{"X-PFS-StoreId", s}, {"X-PFS-DirId", kRoot}, {"X-PFS-Name", "d"}}},
        {"list with empty test",
         [&] { return rf.GetDirectSubFiles(kRoot, true, list); },
         "OK",
         "GET",
         "/api/DirectSubFiles",
         {{"X-PFS-StoreId", s}, {"X-PFS-DirId", kRoot}, {"X-PFS-CheckSubEmpty", "true"}}},
        {"list without empty test",
         [&] { return rf.GetDirectSubFiles(kRoot, list); },
         "OK",
         "GET",
         "/api/DirectSubFiles",
         {{"X-PFS-CheckSubEmpty", std::nullopt}}},
        {"file info",
         [&] { return rf.GetFileInfo(id, info); },
         "OK",
         "GET",
         "/api/FileInfo",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"attributes",
         [&] { return rf.SetFileWinAttr(id, 4294967295u); },
         "OK",
         "PUT",
         "/api/FileWinAttr",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}, {"X-PFS-Attribute", "4294967295"}}},
        {"times, only the modification time",
         [&] { return rf.SetFileTime(id, 0, 0, 1700000000u, 0); },
         "OK",
         "PUT",
         "/api/FileTime",
         {{"X-PFS-FileId", id},
          {"X-PFS-MTime", "1700000000"},
          {"X-PFS-CTime", std::nullopt},
          {"X-PFS-ATime", std::nullopt},
          {"X-PFS-ChTime", std::nullopt}}},
        {"times all 0",
         [&] { return rf.SetFileTime(id, 0, 0, 0, 0); },
         "OK",
         "PUT",
         "/api/FileTime",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}, {"X-PFS-MTime", std::nullopt}}},
        {"rename keeps a slash unencoded; the server refuses it",
         [&] { return rf.RenameFile(id, "x/y z"); },
         "InvalidFileName",
         "PUT",
         "/api/RenameFile",
         {{"X-PFS-FileId", id}, {"X-PFS-Name", "x/y%20z"}}},
        {"head",
         [&] { return rf.HeadFile(id); },
         "OK",
         "HEAD",
         "/api/File",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", id}}},
        {"delete, empty list still sent",
         [&] { return rf.DeleteFiles({}); },
         "OK",
         "DELETE",
         "/api/DeleteFiles",
         {{"X-PFS-StoreId", s}},
         std::string("[]")},
        {"remove",
         [&] { return rf.RemoveFiles({id}); },
         "OK",
         "DELETE",
         "/api/RemoveFiles",
         {{"X-PFS-StoreId", s}},
         "[\"" + id + "\"]"},
        {"head of a removed file", [&] { return rf.HeadFile(id); }, "FileNotExist", "HEAD", "/api/File", {}},
    });
}

// Each of the four time headers reaches the server under its own name and sets its own time.
TEST_F(RemoteFileTest, FileTimeSendsEachTimeUnderItsOwnHeader) {
    // Sets the times one at a time and then together, checking both the headers sent and the times
    // the server reports afterwards. A swapped pair of headers or arguments would put a value in
    // the wrong slot.
    psdk::CRemoteFile rf(m_strStore);
    std::string id = MakeNode(m_strStore, kRoot, "t.txt", 1)["id"];
    // The array order is creation, access, modification, change, as SetFileTime takes its
    // arguments. The names array and the expected array below use the same order, so one index k
    // serves all of them; reordering one means reordering the others.
    const std::vector<std::pair<std::string, std::array<uint32_t, 4>>> cases = {
        {"X-PFS-CTime", {1600000001u, 0, 0, 0}},
        {"X-PFS-ATime", {0, 1600000002u, 0, 0}},
        {"X-PFS-MTime", {0, 0, 1600000003u, 0}},
        {"X-PFS-ChTime", {0, 0, 0, 1600000004u}},
        {"all four", {1700000001u, 1700000002u, 1700000003u, 1700000004u}},
    };
    const char* names[] = {"X-PFS-CTime", "X-PFS-ATime", "X-PFS-MTime", "X-PFS-ChTime"};
    // The starting times come from the server, because a time that is not sent must keep its old
    // value and the test has to know that value.
    pbase::CPFileInfo before;
    ASSERT_EQ(rf.GetFileInfo(id, before).m_strCode, "OK");
    // The casts bring the record's fields to the element type of the arrays, so that the braced
    // initialisation does not narrow and the comparison below is between equal types.
    std::array<uint32_t, 4> expected = {static_cast<uint32_t>(before.nCTime), static_cast<uint32_t>(before.nATime),
                                        static_cast<uint32_t>(before.nMTime), static_cast<uint32_t>(before.nChTime)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto& t = c.second;
        // Without this, at(0) would return the request of the first round in every later round.
        peer().ClearRequests();
        ASSERT_EQ(rf.SetFileTime(id, t[0], t[1], t[2], t[3]).m_strCode, "OK");
        // On an empty array at(0) throws, so a request that was not sent ends the test here
        // instead of reading a missing element.
        json rec = peer().Requests("/api/FileTime").at(0);
        for (size_t k = 0; k < 4; ++k) {
            // Zero means "do not change", so the header must be present exactly when the value is
            // nonzero. The first case therefore expects X-PFS-CTime alone.
            EXPECT_EQ(PeerServer::HasHeader(rec, names[k]), t[k] != 0) << names[k];
            if (t[k] != 0) {
                EXPECT_EQ(PeerServer::HeaderOf(rec, names[k]), std::to_string(t[k]));
                // Expected values carry over from round to round. After the second case the array
                // holds 1600000001 and 1600000002 followed by the two times read at the start,
                // which proves that the second call left the first time alone.
                expected[k] = t[k];
            }
        }
        pbase::CPFileInfo back;
        ASSERT_EQ(rf.GetFileInfo(id, back).m_strCode, "OK");
        // The outer parentheses keep the commas of the template arguments and the initialiser from
        // being taken as separate macro arguments.
        EXPECT_EQ((std::array<uint32_t, 4>{static_cast<uint32_t>(back.nCTime), static_cast<uint32_t>(back.nATime),
                                           static_cast<uint32_t>(back.nMTime), static_cast<uint32_t>(back.nChTime)}),
                  expected);
    }
}

// Covers calls that must be refused on the client. The rows leave the method empty, so RunRequests
// demands that the peer recorded no request at all.
TEST_F(RemoteFileTest, ArgumentChecksSendNothing) {
    psdk::CRemoteFile rf(m_strStore);
    psdk::CRemoteFile noStore("");
    pbase::CPFileInfo info;
    std::vector<pbase::CPFileInfo> list;
    // Must be created before the table runs, because the log counts at the end include the lines
    // written by its rows.
    LogCapture log;
    // The first row breaks two rules, no store and the name "con", and expects InvalidArgument,
    // which pins the store check ahead of the name check. An empty name gives InvalidFileName on
    // create but InvalidArgument on rename.
    RunRequests({
        {"create without store", [&] { return noStore.CreateFile(kRoot, "con", info); }, "InvalidArgument"},
        {"create without directory", [&] { return rf.CreateFile("", "a", info); }, "InvalidArgument"},
        {"create named con", [&] { return rf.CreateFile(kRoot, "con", info); }, "InvalidFileName"},
        {"create with ?", [&] { return rf.CreateFile(kRoot, "a?b", info); }, "InvalidFileName"},
        {"create with 256 units", [&] { return rf.CreateDirectory(kRoot, std::string(256, 'x'), info); },
         "InvalidFileName"},
        {"create with empty name", [&] { return rf.CreateFile(kRoot, "", info); }, "InvalidFileName"},
        {"list without store", [&] { return noStore.GetDirectSubFiles(kRoot, list); }, "InvalidArgument"},
        {"list without directory", [&] { return rf.GetDirectSubFiles("", list); }, "InvalidArgument"},
        {"info without file id", [&] { return rf.GetFileInfo("", info); }, "InvalidArgument"},
        {"rename without new name", [&] { return rf.RenameFile("abc", ""); }, "InvalidArgument"},
        {"attributes without file id", [&] { return rf.SetFileWinAttr("", 1); }, "InvalidArgument"},
        {"times without store", [&] { return noStore.SetFileTime("abc", 1, 1, 1, 1); }, "InvalidArgument"},
        {"subtree without directory", [&] { return rf.GetDirAllNodes("", std::make_shared<pbase::CProDirInfo>(), 10); },
         "InvalidArgument"},
    });
    // Messages and log lines of the checks that name their argument.
    EXPECT_EQ(rf.CreateFile(kRoot, "con", info).m_strMessage, "con");
    // These direct calls repeat failing cases because RunRequests compares the code and not the
    // message. For a refused name the message is the name itself.
    EXPECT_EQ(rf.GetFileInfo("", info).m_strMessage, "File id can't is empty!");
    EXPECT_EQ(noStore.GetFileInfo("x", info).m_strMessage, "StoreId can't is empty!");
    EXPECT_EQ(rf.GetDirAllNodes("", std::make_shared<pbase::CProDirInfo>(), 1).m_strMessage,
              "Directory id can't is empty!");
    // The capture also spans the direct calls above, so the counts are exact on purpose:
    // noStore.GetFileInfo returns this same text as its message but must not add a fourth log
    // line.
    EXPECT_EQ(log.CountAt("StoreId can't is empty!", google::GLOG_ERROR), 3);  // create, list, times
    EXPECT_EQ(log.CountAt("strDirId can't is empty!", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.CountAt("NewFileName can't is empty!", google::GLOG_ERROR), 1);
    EXPECT_EQ(log.CountAt("strFileId can't is empty!", google::GLOG_ERROR), 1);
    // GetFileInfo hands this text back in the result without logging it. The spelling with a space
    // differs from "strFileId", so the line counted just above does not match here.
    EXPECT_FALSE(log.Has("File id can't is empty!"));
    // Upper-case device names pass the rule and reach the server.
    EXPECT_EQ(rf.CreateFile(kRoot, "CON", info).m_strCode, "OK");
    EXPECT_EQ(info.strName, "CON");
}

// Makes the peer answer FileInfo with prepared replies and checks the result code that the client
// derives from HTTP status and body, and whether the caller's record is changed.
TEST_F(RemoteFileTest, RepliesMapToResults) {
    psdk::CRemoteFile rf(m_strStore);
    json file = MakeNode(m_strStore, kRoot, "keep.txt", 1, 0);
    std::string id = file["id"];
    // The kind selects the form of the peer's reply and extra supplies its details; both go to
    // Fail unchanged. The code is what GetFileInfo must return.
    struct Case {
        std::string kind;
        json extra;
        std::string code;
    };
    // A JSON error body passes its own code through, as 404 with FileNotExist does. Without a
    // usable code the status decides: 503 gives ServiceUnavailable, while 502 and 500 give
    // Unknown. With status 200 the body must hold a valid record, so a numeric id of 5 gives
    // InvalidJson.
    std::vector<Case> cases = {
        {"json", {{"status", 404}, {"code", "FileNotExist"}, {"message", "gone"}}, "FileNotExist"},
        {"json", {{"status", 403}, {"code", "PermissionDenied"}}, "PermissionDenied"},
        {"html", {{"status", 503}}, "ServiceUnavailable"},
        {"html", {{"status", 502}}, "Unknown"},
        {"text", {{"status", 500}}, "Unknown"},
        {"empty_json", {{"status", 500}}, "Unknown"},
        {"broken_json", {{"status", 200}}, "InvalidJson"},
        // A 2xx reply that is no JSON result holds no record.
        {"text", {{"status", 200}, {"body", "hello"}}, "InvalidJson"},
        {"empty_json", {{"status", 200}}, "InvalidJson"},
        {"raw", {{"status", 200}}, "InvalidJson"},
        // A 2xx reply whose data is not a node record.
        {"json", {{"status", 200}, {"code", "OK"}, {"data", {{"id", 5}}}}, "InvalidJson"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.extra.dump());
        // Drops the reply of the previous row, so that it cannot answer in place of the one set
        // next.
        peer().ClearFailures();
        peer().Fail(".*/FileInfo", c.kind, c.extra);
        pbase::CPFileInfo info;
        // A marker value: if a failed call wrote a name into the record, the check at the end of
        // the loop would see it.
        info.strName = "untouched";
        psdk::Result r = rf.GetFileInfo(id, info);
        EXPECT_EQ(r.m_strCode, c.code) << r.m_strMessage;
        EXPECT_EQ(info.strName, "untouched");
    }
    // The last row's reply must be gone before the next one is set up. The node made below
    // supplies a record in the server's own wire form, so the client can parse it fully.
    peer().ClearFailures();
    // A 2xx reply whose code is not "OK" still fills the record and passes its code on.
    json wire = peer().Control("POST", "node", {{"storeId", m_strStore}, {"name", "other.txt"}, {"type", 1}});
    peer().Fail(".*/FileInfo", "json", {{"status", 200}, {"code", "Partial"}, {"message", "m"}, {"data", wire}});
    pbase::CPFileInfo info;
    psdk::Result r = rf.GetFileInfo(id, info);
    EXPECT_EQ(r.m_strCode, "Partial");
    EXPECT_EQ(r.m_strMessage, "m");
    EXPECT_EQ(info.strName, "other.txt");
    // The data went into the record, and the result does not hand it out a second time as raw
    // text.
    EXPECT_TRUE(r.m_strData.empty());
}

// Pins the exact text of the error line for a failed request, and the calls that leave no such
// line.
TEST_F(RemoteFileTest, FailureLogLine) {
    psdk::CRemoteFile rf(m_strStore);
    peer().Fail(".*/Directory", "json", {{"status", 409}, {"code", "FileNameRepeat"}, {"message", "taken"}});
    LogCapture log;
    pbase::CPFileInfo info;
    EXPECT_EQ(rf.CreateDirectory(kRoot, "d", info).m_strCode, "FileNameRepeat");
    // The line holds method, path, status, code and message in that order. The path appears
    // without the "/api" prefix that the peer records.
    EXPECT_EQ(
        log.CountAt("POST /Directory result http status 409 , pfs error code FileNameRepeat taken", google::GLOG_ERROR),
        1)
        << log.Text();
    // HEAD of a file never logs and never tells a failure from a missing file.
    peer().Fail(".*/File", "html", {{"status", 500}});
    EXPECT_EQ(rf.HeadFile("abc").m_strCode, "FileNotExist");
    // The trailing space limits the match to the File path itself; a line about FileInfo or
    // another longer path would not count.
    EXPECT_FALSE(log.Has("/File "));
}

// Checks how a listing turns into records, first with real server content and then with a reply
// whose last element cannot be parsed.
TEST_F(RemoteFileTest, ListingRecordsAndBrokenElement) {
    psdk::CRemoteFile rf(m_strStore);
    json d = MakeNode(m_strStore, kRoot, "dir", 0);
    MakeNode(m_strStore, kRoot, "a.txt", 1, 10);
    MakeNode(m_strStore, d["id"], "inner.txt", 1, 3);
    std::vector<pbase::CPFileInfo> list(1);  // the list is appended to, not cleared
    ASSERT_EQ(rf.GetDirectSubFiles(kRoot, true, list).m_strCode, "OK");
    // One element was there before the call, and "dir" and "a.txt" were added. "inner.txt" lies
    // one level deeper and must not appear.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].strName, "dir");
    // The call asked for the empty test, and "inner.txt" makes the directory non-empty.
    EXPECT_FALSE(list[1].isEmpty);
    EXPECT_EQ(list[2].strName, "a.txt");
    // Starts at 1 to skip the element that was there before the call.
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].strStoreId, m_strStore);
        EXPECT_EQ(list[i].syncStatus, 4);
    }
    EXPECT_EQ(list[2].strNPath, "/1/");

    // The third element lacks "id": InvalidJson, the first two stay appended.
    json arr = json::array();
    // The nodes are created on the server to get complete records, then altered only in the copy
    // used for the reply.
    for (int i = 0; i < 3; ++i) {
        json n =
            peer().Control("POST", "node", {{"storeId", m_strStore}, {"name", "n" + std::to_string(i)}, {"type", 1}});
        if (i == 2) n.erase("id");
        // A store id that differs from the client's, and is a number instead of a string. The
        // records must still carry m_strStore, so the client fills that field from its own store
        // and not from the reply.
        n["storeId"] = 999;
        arr.push_back(n);
    }
    peer().Fail(".*/DirectSubFiles", "json", {{"status", 200}, {"code", "OK"}, {"data", arr}});
    LogCapture log;
    std::vector<pbase::CPFileInfo> partial;
    EXPECT_EQ(rf.GetDirectSubFiles(kRoot, partial).m_strCode, "InvalidJson");
    // Elements are converted and appended in order, so the failure at the third leaves two behind.
    // A caller that gets InvalidJson cannot assume an unchanged list.
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].strStoreId, m_strStore);
    EXPECT_EQ(log.CountAt("GET /DirectSubFiles result json parse error: ", google::GLOG_ERROR), 1);
}

// Follows one directory and its file through their whole life. Each step uses the state left by
// the one before, so the steps cannot be reordered.
TEST_F(RemoteFileTest, CreateListRenameDeleteRestore) {
    psdk::CRemoteFile rf(m_strStore);
    pbase::CPFileInfo dir, file;
    ASSERT_EQ(rf.CreateDirectory(kRoot, "Docs", dir).m_strCode, "OK");
    ASSERT_EQ(rf.CreateFile(dir.strID, "plan 1.txt", file).m_strCode, "OK");
    EXPECT_EQ(file.strParentID, dir.strID);
    EXPECT_EQ(file.strName, "plan 1.txt");
    // Passes the same record again on purpose: the refused create must leave it intact, since
    // file.strID is used in the steps that follow.
    EXPECT_EQ(rf.CreateFile(dir.strID, "plan 1.txt", file).m_strCode, "FileNameRepeat");

    std::vector<pbase::CPFileInfo> list;
    ASSERT_EQ(rf.GetDirectSubFiles(dir.strID, list).m_strCode, "OK");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strID, file.strID);

    ASSERT_EQ(rf.RenameFile(file.strID, "plan 2.txt").m_strCode, "OK");
    pbase::CPFileInfo again;
    ASSERT_EQ(rf.GetFileInfo(file.strID, again).m_strCode, "OK");
    EXPECT_EQ(again.strName, "plan 2.txt");
    // Reads the peer's state directly, so the rename is confirmed without relying on the client's
    // own calls.
    EXPECT_EQ(ServerChildren(m_strStore, dir.strID), std::vector<std::string>{"plan 2.txt"});

    ASSERT_EQ(rf.SetFileWinAttr(file.strID, 0x21).m_strCode, "OK");
    EXPECT_EQ(peer().State()["nodes"][m_strStore][file.strID]["attr"], 0x21);

    // Deleting the directory takes the file with it into the recycle bin.
    ASSERT_EQ(rf.DeleteFiles({dir.strID}).m_strCode, "OK");
    EXPECT_EQ(rf.HeadFile(file.strID).m_strCode, "FileNotExist");
    // The listing call appends, so the old entry would otherwise make the check for an empty root
    // fail.
    list.clear();
    ASSERT_EQ(rf.GetDirectSubFiles(kRoot, list).m_strCode, "OK");
    EXPECT_TRUE(list.empty());
    // Fails without adding anything, which leaves the list empty for the listing after the
    // restore; that one relies on it to find exactly one element.
    EXPECT_EQ(rf.GetDirectSubFiles(dir.strID, list).m_strCode, "FileNotExist");

    psdk::CRecycleBin bin;
    std::vector<pbase::CPFileInfo> bin1;
    ASSERT_EQ(bin.GetRecycleFiles(bin1).m_strCode, "OK");
    // The bin shows the deleted directory as a single entry; the file inside is not listed
    // separately. Restoring the directory id alone brings the file back under its new name.
    ASSERT_EQ(bin1.size(), 1u);
    EXPECT_EQ(bin1[0].strID, dir.strID);
    ASSERT_EQ(bin.RestoreFiles({dir.strID}).m_strCode, "OK");
    ASSERT_EQ(rf.GetDirectSubFiles(dir.strID, list).m_strCode, "OK");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strName, "plan 2.txt");

    // Removed for good: nothing left to restore.
    ASSERT_EQ(rf.RemoveFiles({dir.strID}).m_strCode, "OK");
    std::vector<pbase::CPFileInfo> bin2;
    ASSERT_EQ(bin.GetRecycleFiles(bin2).m_strCode, "OK");
    EXPECT_TRUE(bin2.empty());
    EXPECT_TRUE(ServerChildren(m_strStore, kRoot).empty());
}

// The tree under "top" has three nodes: "sub", "a.bin" with 100 bytes and, inside "sub", "b.bin"
// with 20. Limits of 3 and 2 test both sides of the boundary.
TEST_F(RemoteFileTest, DirAllNodesHonoursTheLimit) {
    psdk::CRemoteFile rf(m_strStore);
    json d = MakeNode(m_strStore, kRoot, "top", 0);
    json sub = MakeNode(m_strStore, d["id"], "sub", 0);
    MakeNode(m_strStore, d["id"], "a.bin", 1, 100);
    MakeNode(m_strStore, sub["id"], "b.bin", 1, 20);

    auto tree = std::make_shared<pbase::CProDirInfo>();
    // The limit counts the nodes below the directory and not the directory itself, and a count
    // equal to the limit is still accepted.
    ASSERT_EQ(rf.GetDirAllNodes(d["id"], tree, 3).m_strCode, "OK");
    EXPECT_EQ(tree->GetChildMap().size(), 4u);  // the directory itself and its three nodes
    EXPECT_EQ(tree->GetRootInfo().strID, d["id"]);
    EXPECT_EQ(tree->GetRootInfo().strName, "top");
    // Both totals cover the whole subtree: "sub" is not counted as a file, and the size is 100 +
    // 20 = 120.
    EXPECT_EQ(tree->GetRootInfo().nFileCount, 2);
    EXPECT_EQ(tree->GetRootInfo().llSize, 120);

    auto small = std::make_shared<pbase::CProDirInfo>();
    psdk::Result r = rf.GetDirAllNodes(d["id"], small, 2);
    EXPECT_EQ(r.m_strCode, "DirTooManyNodes");
    EXPECT_EQ(r.m_strMessage, "Directory too many nodes, limit number 2");
    // A refused walk adds none of the three nodes; the map holds a single entry.
    EXPECT_EQ(small->GetChildMap().size(), 1u);
    // The record is not cleared between the two walks, so a count of one shows that the refused
    // walk stopped before listing.
    EXPECT_TRUE(peer().Requests(".*/FilesByTimestamp").size() == 1u);  // only the first, successful walk listed

    EXPECT_EQ(rf.GetDirAllNodes("0123456789abcdef0123456789abcdef", small, 2).m_strCode, "FileNotExist");
}

}  // namespace
}  // namespace remotetest
