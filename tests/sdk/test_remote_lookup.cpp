// Path and lookup calls against the test peer.
#include <string>

#include "test_remote_common.h"

namespace remotetest {
namespace {

// Checks the calls that resolve names, paths and ids, along with shell commands, usage records,
// permissions, user names and messages. The fixture makes a directory with a space in its name
// and, inside it, a file with a non-ASCII name, so paths to that file need encoding. A table test
// compares what goes over the wire. The other tests ask for missing things or queue canned
// replies, then check the returned code, the output argument and the level of the log lines.
class RemoteLookupTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        m_dir = MakeNode(m_strStore, kRoot, "my dir", 0);
        // The directory comes first because its id is the parent here. The bytes C3 A9 are one
        // letter in UTF-8, which lets the requests show that encoding works on bytes.
        m_file = MakeNode(m_strStore, m_dir["id"], "f\xC3\xA9.txt", 1, 4);
        peer().ClearRequests();
    }
    json m_dir, m_file;
};

TEST_F(RemoteLookupTest, RequestsOfEachCall) {
    psdk::CRemoteFile rf(m_strStore);
    psdk::CRemoteFile noStore("");
    const std::string s = m_strStore, dirId = m_dir["id"], fileId = m_file["id"];
    pbase::CPFileInfo info;
    // The checks run after the whole table, so results that are compared there need strings of
    // their own. path is first handed to the failing lookup of -5 and gets its value from the
    // absolute path row.
    std::string out, path, name, byPath;
    psdk::PathLocation loc;
    // The last row asks for message 7, so the peer must know it before the table runs.
    peer().Control("POST", "message", {{"id", 7}, {"storeId", s}, {"fileId", fileId}});
    // Names travel in two encodings. X-PFS-Name and X-PFS-NamePath carry base64, so the 7 bytes of
    // the file name become the 12 characters ZsOpLnR4dA==. X-PFS-Path is percent-encoded byte by
    // byte, which turns C3 A9 into %C3%A9 and a space into %20. The row without a directory lists
    // no request, while an empty store id does go out and is refused afterwards.
    RunRequests({
        {"repeat file, name in base64",
         [&] { return rf.GetRepeatFile(dirId, "f\xC3\xA9.txt", info); },
         "OK",
         "GET",
         "/api/RepeatFile",
         {{"X-PFS-StoreId", s}, {"X-PFS-DirId", dirId}, {"X-PFS-Name", "ZsOpLnR4dA=="}}},
        {"repeat file without store is still sent",
         [&] { return noStore.GetRepeatFile(dirId, "x", info); },
         "InvalidArgument",
         "GET",
         "/api/RepeatFile",
         {{"X-PFS-StoreId", ""}}},
        {"repeat file without directory", [&] { return rf.GetRepeatFile("", "x", info); }, "InvalidArgument"},
        {"id by name path",
         [&] { return rf.GetFileIdByNamePath("/my dir/f\xC3\xA9.txt", byPath); },
         "OK",
         "GET",
         "/api/FileIdByNamePath",
         {{"X-PFS-StoreId", s}, {"X-PFS-NamePath", "L215IGRpci9mw6kudHh0"}}},
        {"dir by path id",
         [&] { return rf.GetDirIdByPathId(m_dir["pathId"].get<int>(), out); },
         "OK",
         "GET",
         "/api/DirIdByPathId",
         {{"X-PFS-StoreId", s}, {"X-PFS-PathId", std::to_string(m_dir["pathId"].get<int>())}}},
        {"negative path id",
         [&] { return rf.GetDirIdByPathId(-5, path); },
         "FileNotExist",
         "GET",
         "/api/DirIdByPathId",
         {{"X-PFS-PathId", "-5"}}},
        {"shell command",
         [&] { return psdk::CRemoteFile::PostShellCommand("ls " + s); },
         "OK",
         "POST",
         "/api/shell/exec",
         {{"X-PFS-StoreId", std::nullopt}},
         "ls " + s},
        {"path location, spaces escaped and slashes kept",
         [&] { return psdk::CRemoteFile::GetPathLocation("/我的空间/alice private/my dir/f\xC3\xA9.txt", loc); },
         "OK",
         "GET",
         "/api/path/location",
         {{"X-PFS-Path", "/%E6%88%91%E7%9A%84%E7%A9%BA%E9%97%B4/alice%20private/my%20dir/f%C3%A9.txt"}}},
        {"usage record",
         [&] { return psdk::CRemoteFile::RecordLog("file_download", s, fileId); },
         "OK",
         "PUT",
         "/api/RecordLog",
         {{"X-PFS-logType", "file_download"}, {"X-PFS-storeId", s}, {"X-PFS-fileId", fileId}}},
        {"absolute path",
         [&] { return psdk::CRemoteFile::GetFileAbsolutePath(s, fileId, path); },
         "OK",
         "GET",
         "/api/FileAbsolutePath",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", fileId}}},
        {"permission",
         [&] { return psdk::CRemoteFile::CheckPermissions(s, fileId, "download"); },
         "OK",
         "GET",
         "/api/CheckPermissions",
         {{"X-PFS-StoreId", s}, {"X-PFS-FileId", fileId}, {"X-PFS-Permission", "download"}}},
        {"user name",
         [&] { return psdk::CRemoteFile::GetUserName(1001, name); },
         "OK",
         "GET",
         "/api/User",
         {{"X-PFS-UserId", "1001"}}},
        {"message",
         [&] { return psdk::CRemoteFile::GetMessageInfo(7, info); },
         "OK",
         "GET",
         "/api/Message/Info",
         {{"X-PFS-MessageId", "7"}}},
    });
    EXPECT_EQ(byPath, fileId);
    EXPECT_EQ(out, dirId);
    EXPECT_EQ(loc.type, "file");
    EXPECT_EQ(loc.storeId, s);
    EXPECT_EQ(loc.fileId, fileId);
    // The path starts with the display names of the space and the store, the same form that
    // GetPathLocation took in the table.
    EXPECT_EQ(path, "/我的空间/alice private/my dir/f\xC3\xA9.txt");
    EXPECT_EQ(name, "Alice");
    // The message row was the last to fill info, so this is the file that message 7 points to.
    EXPECT_EQ(info.strID, fileId);
    // The usage record's headers go out with the lower-case spelling.
    EXPECT_EQ(psdk::CRemoteFile::RecordLog("file_download", s, fileId).m_strCode, "OK");
    json rec = OnlyRequest(".*/RecordLog");
    bool exact = false;
    // HTTP ignores the case of header names, so only an exact comparison with the raw list shows
    // the spelling that was sent.
    for (const auto& h : rec["headers"]) exact = exact || h[0] == "X-PFS-logType";
    EXPECT_TRUE(exact) << rec.dump();
    // One record from the table row and one from the extra call above.
    EXPECT_EQ(peer().State()["extra"]["usage_log"].size(), 2u);
}

TEST_F(RemoteLookupTest, RepeatFileReplies) {
    psdk::CRemoteFile rf(m_strStore);
    pbase::CPFileInfo info;
    LogCapture log;
    EXPECT_EQ(rf.GetRepeatFile(m_dir["id"], "absent", info).m_strCode, "FileNotExist");
    // For this lookup a free name is an ordinary answer, so the 404 is logged as a warning and
    // leaves no error line.
    EXPECT_EQ(log.CountAt("GET /RepeatFile result http status 404", google::GLOG_WARNING), 1);
    EXPECT_EQ(log.CountAt("RepeatFile", google::GLOG_ERROR), 0);

    json broken = m_file;
    // The rest of the node is valid, so the missing id alone must make the reply unreadable.
    broken.erase("id");
    peer().Fail(".*/RepeatFile", "json", {{"status", 200}, {"code", "OK"}, {"data", broken}});
    psdk::Result r = rf.GetRepeatFile(m_dir["id"], "x", info);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.m_strMessage.rfind("json parse error: ", 0), 0u);
    EXPECT_NE(r.m_strMessage.find(" ; json content: {"), std::string::npos);
}

TEST_F(RemoteLookupTest, FailuresAndLogLines) {
    psdk::CRemoteFile rf(m_strStore);
    LogCapture log;
    // A marker value: both lookups below fail and must not write to it.
    std::string out = "untouched";
    EXPECT_EQ(rf.GetFileIdByNamePath("/nope", out).m_strCode, "FileNotExist");
    EXPECT_EQ(log.CountAt("FileIdByNamePath result", google::GLOG_ERROR), 0);
    EXPECT_EQ(rf.GetDirIdByPathId(9999, out).m_strCode, "FileNotExist");
    // The same 404 is an error line here, unlike for GetFileIdByNamePath just above.
    EXPECT_EQ(log.CountAt("GET /DirIdByPathId result http status 404", google::GLOG_ERROR), 1);
    EXPECT_EQ(out, "untouched");

    // A location whose store id is a number is kept as its decimal text; a 2xx reply with another
    // code leaves the record alone.
    json data = {{"type", "file"}, {"storeGroupId", 3}, {"storeId", 12}, {"fileId", "F"}};
    peer().Fail(".*/path/location", "json", {{"status", 200}, {"code", "OK"}, {"data", data}, {"times", 1}});
    psdk::PathLocation loc;
    ASSERT_EQ(psdk::CRemoteFile::GetPathLocation("/x", loc).m_strCode, "OK");
    EXPECT_EQ(loc.storeId, "12");
    // A fresh record is needed, since loc already holds "12" and could not show that nothing was
    // written.
    psdk::PathLocation loc2;
    peer().Fail(".*/path/location", "json", {{"status", 200}, {"code", "Moved"}, {"data", data}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetPathLocation("/x", loc2).m_strCode, "Moved");
    EXPECT_TRUE(loc2.storeId.empty());

    // The shell's data comes back as text, JSON or not.
    peer().Fail(".*/shell/exec", "raw",
                {{"status", 200}, {"body", "a\nb"}, {"content_type", "text/plain"}, {"times", 1}});
    // The body is not JSON and holds no code to read, so the 200 reply yields OK and the body
    // becomes the data unchanged, newline included.
    psdk::Result r = psdk::CRemoteFile::PostShellCommand("ls");
    EXPECT_EQ(r.m_strCode, "OK");
    EXPECT_EQ(r.m_strData, "a\nb");
    r = psdk::CRemoteFile::PostShellCommand("stores");
    // This reply's data is a JSON string, and m_strData keeps its JSON form, quotes included.
    EXPECT_EQ(r.m_strData, "\"" + m_strStore + " alice private\"");
}

TEST_F(RemoteLookupTest, PermissionChecks) {
    const std::string s = m_strStore, id = m_file["id"];
    EXPECT_EQ(psdk::CRemoteFile::CheckPermissions(s, id, "createFile").m_strCode, "OK");
    peer().Control("POST", "deny", {{"account", "alice"}, {"storeId", s}, {"permission", "createFile"}});
    EXPECT_EQ(psdk::CRemoteFile::CheckPermissions(s, id, "createFile").m_strCode, "PermissionDenied");
    // The denial covers one permission, so another one on the same file stays granted.
    EXPECT_EQ(psdk::CRemoteFile::CheckPermissions(s, id, "edit").m_strCode, "OK");
    // The denial is the server's own: creating there is refused too.
    pbase::CPFileInfo info;
    EXPECT_EQ(psdk::CRemoteFile(s).CreateFile(kRoot, "n.txt", info).m_strCode, "PermissionDenied");

    // A refusal never reads as granted, whatever its body.
    for (const char* kind : {"text", "html", "empty_json"}) {
        SCOPED_TRACE(kind);
        peer().ClearFailures();
        peer().Fail(".*/CheckPermissions", kind, {{"status", 403}});
        EXPECT_NE(psdk::CRemoteFile::CheckPermissions(s, id, "edit").m_strCode, "OK");
    }
    peer().ClearFailures();
    // Status and body disagree: a 500 whose code says OK. The status wins and the code becomes
    // Unknown, so a caller that compares with OK sees a failure.
    peer().Fail(".*/CheckPermissions", "json", {{"status", 500}, {"code", "OK"}});
    EXPECT_EQ(psdk::CRemoteFile::CheckPermissions(s, id, "edit").m_strCode, "Unknown");
}

TEST_F(RemoteLookupTest, UserNameAndMessage) {
    std::string name = "untouched";
    EXPECT_EQ(psdk::CRemoteFile::GetUserName(4242, name).m_strCode, "UserNotExist");
    EXPECT_EQ(name, "untouched");
    // The data has an id but no name. That is reported as InvalidJson, not passed on as an empty
    // name.
    peer().Fail(".*/User", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"id", 1}}}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetUserName(1001, name).m_strCode, "InvalidJson");
    pbase::CPFileInfo info;
    EXPECT_EQ(psdk::CRemoteFile::GetMessageInfo(99, info).m_strCode, "MessageNotExist");
    // The canned reply answers whether or not the peer has a message 1; what counts is that its
    // data does not describe a file.
    peer().Fail(".*/Message/Info", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"id", 1}}}, {"times", 1}});
    EXPECT_EQ(psdk::CRemoteFile::GetMessageInfo(1, info).m_strCode, "InvalidJson");
}

}  // namespace
}  // namespace remotetest
