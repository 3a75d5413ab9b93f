// Transfer control and progress over a real websocket: control notifications with the call's own
// result, progress notifications of downloads and uploads, folders reported for opening, and the
// upload route.
#include "docs/DocsFixture.h"

namespace docstest {
namespace {

using Headers = std::map<std::string, std::string>;

// Adds a fresh cooperative store for each test; the tests send its id, kept in m_team as text, in
// the X-PFS-StoreId header.
class TransferTest : public DocsTest {
protected:
    void SetUp() override {
        DocsTest::SetUp();
        InitOpenedFiles();
        WriteText(HoldFile(), "");
        m_team = StoreId(MakeStore("cooperative", "team"));
    }
    // Turns the numeric id of a reply into decimal text, the form in which the X-PFS-TaskId header
    // and the notices' taskId carry it. A reply without an id, such as a failure, gives "", so
    // callers can check for that.
    static std::string TaskOf(const psdk::HttpResult& r) {
        json d = r.GetDataJson();
        return d.is_object() && d.contains("id") ? std::to_string(d["id"].get<int64_t>()) : "";
    }
    std::string m_team;
};

TEST_F(TransferTest, ControlNotificationsCarryTheCallsResult) {
    // The routes are member function pointers of one signature, so the same checks run for all
    // six; the first three report under "downloadTask", the others under "uploadTask".
    struct Case {
        psdk::HttpResult (CMsgHander::*route)(CHttpExchange&);
        const char* msgId;
        const char* status;
    } cases[] = {
        {&CMsgHander::OnPauseDownload, "downloadTask", "paused"},
        {&CMsgHander::OnContinueDownload, "downloadTask", "continued"},
        {&CMsgHander::OnCancelDownload, "downloadTask", "canceled"},
        {&CMsgHander::OnPauseUpload, "uploadTask", "paused"},
        {&CMsgHander::OnContinueUpload, "uploadTask", "continued"},
        {&CMsgHander::OnCancelUpload, "uploadTask", "canceled"},
    };
    // A task the server does not know: the reply is the failure, and so is the notification.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Notices pile up during the test and three cases share one msgId, so the count is taken
        // before the call and the wait is for exactly one more: if "paused" left 1 notice,
        // "continued" waits for 2.
        const size_t before = NoticesOf(c.msgId).size();
        psdk::HttpResult r = Call(c.route, {{"X-PFS-TaskId", "999"}});
        // The failure travels in the body's code; the HTTP status stays 200.
        EXPECT_EQ(r.m_nHttpStatus, 200);
        EXPECT_EQ(r.m_strCode, "TaskNotExist");
        // The notice comes over the websocket, apart from the call's return, so it has to be
        // waited for. ASSERT stops the test here, since back() on an empty list is undefined.
        ASSERT_TRUE(WaitFor([&] { return NoticesOf(c.msgId).size() == before + 1; }));
        const json n = NoticesOf(c.msgId).back().data;
        EXPECT_EQ(n["code"], "TaskNotExist");
        EXPECT_EQ(n["message"], r.m_strMessage);
        // The status names the action asked for, even though the action failed.
        EXPECT_EQ(n["data"], json({{"taskId", "999"}, {"status", c.status}}));
    }

    // A running download paused, continued and cancelled: "OK" each time.
    const json file = MakeFile(m_team, "slow.bin", std::string(300000, 's'));
    // Holds back the GETs under /oss/ by 400 ms, so that the download is still running when the
    // control calls below reach it.
    peer().Fail("/oss/.*", "delay", {{"delay_ms", 400}, {"method", "GET"}});
    psdk::HttpResult r =
        Call(&CMsgHander::OnDownload,
             {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", file["id"]}, {"X-PFS-PathOptions", Local("d")}});
    const std::string task = TaskOf(r);
    ASSERT_FALSE(task.empty()) << r.ToJsonString();
    // The order matters: continue needs the paused task that the step before leaves, and cancel
    // comes last because it ends the task.
    for (const auto& step : std::vector<std::pair<decltype(&CMsgHander::OnPauseDownload), const char*>>{
             {&CMsgHander::OnPauseDownload, "paused"},
             {&CMsgHander::OnContinueDownload, "continued"},
             {&CMsgHander::OnCancelDownload, "canceled"}}) {
        psdk::HttpResult res = Call(step.first, {{"X-PFS-TaskId", task}});
        EXPECT_EQ(res.m_strCode, "OK") << step.second;
        Notice n;
        // Progress notices use the same "downloadTask" id, so the match needs both this task's id
        // and the status of this step.
        ASSERT_TRUE(WaitNotice(
            "downloadTask",
            [&](const json& d) { return d["data"]["taskId"] == task && d["data"]["status"] == step.second; }, &n));
        // Compares the whole object, so an extra or missing field fails too.
        EXPECT_EQ(n.data,
                  json({{"code", "OK"}, {"message", "OK"}, {"data", {{"taskId", task}, {"status", step.second}}}}));
    }
}

TEST_F(TransferTest, DownloadProgressAndFoldersToOpen) {
    const json file = MakeFile(m_team, "doc.txt", "hello");
    psdk::HttpResult r =
        Call(&CMsgHander::OnDownload,
             {{"X-PFS-StoreId", m_team}, {"X-PFS-FileId", file["id"]}, {"X-PFS-PathOptions", Local("d")}});
    Notice last;
    ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &last));
    EXPECT_EQ(last.data["code"], "OK");
    EXPECT_EQ(last.data["message"], "OK");
    const json& d = last.data["data"];
    EXPECT_EQ(d["taskId"], TaskOf(r));
    EXPECT_EQ(d["type"], "download");
    EXPECT_EQ(d["fileId"], file["id"]);
    EXPECT_EQ(d["name"], "doc.txt");
    EXPECT_TRUE(d["status"].is_string());
    const json& p = d["Progress"];
    EXPECT_EQ(p["Percent"], 100);
    // "hello" is 5 bytes in one file, which gives the size here and the file count below.
    EXPECT_EQ(p["FinishedSize"], 5);
    EXPECT_EQ(p["FinishedFileNum"], 1);
    EXPECT_TRUE(p["FinishedDirNum"].is_number());
    // The speed depends on timing, so the check is for its unit and not for a figure.
    EXPECT_TRUE(p["Speed"].get<std::string>().find("B/S") != std::string::npos);
    EXPECT_EQ(p["RemainingTime"].size(), 3u);
    EXPECT_TRUE(p["RemainingTime"]["Hour"].is_number());

    // A folder the UI wants opened is reported, then the task's end (its entry used up).
    const json dir = MakeDir(m_team, "folder");
    // The last argument is the parent id, which puts in.txt inside the folder; the message
    // download at the end of the test reads it back from there.
    MakeFile(m_team, "in.txt", "in", dir["id"]);
    r = Call(&CMsgHander::OnDownload, {{"X-PFS-StoreId", m_team},
                                       {"X-PFS-FileId", dir["id"]},
                                       {"X-PFS-PathOptions", Local("d")},
                                       {"X-PFS-OpenAfterDownload", "true"}});
    // Store folders take no open-after entry.
    EXPECT_FALSE(SCMsgHander::instance()->HasOpenAfterDownload(TaskOf(r)));
    ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &last));
    // Looked at after the task's end, because a report for opening precedes the end, as the
    // message case below checks.
    EXPECT_TRUE(NoticesOf("openDirectory").empty());

    // A message's folder with open-after is reported for opening.
    peer().Control("POST", "message", {{"id", 3}, {"storeId", std::stoi(m_team)}, {"fileId", dir["id"]}});
    // No store or file id is sent: the message with id 3, set up just above, names both.
    r = Call(&CMsgHander::OnDownload,
             {{"X-PFS-MessageId", "3"}, {"X-PFS-PathOptions", Local("m")}, {"X-PFS-OpenAfterDownload", "true"}});
    ASSERT_EQ(r.m_strCode, "OK") << r.ToJsonString();
    ASSERT_TRUE(WaitTaskEnd("downloadTask", TaskOf(r), &last));
    EXPECT_EQ(last.data["data"]["type"], "download");
    std::vector<Notice> all = Notices();
    // The list's size stands for "not found", as no index can reach it. The ASSERT_LT on open
    // below must come before all[open] is read.
    size_t open = all.size(), end = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].id == "openDirectory") open = i;
        // The list still holds the notices of the two earlier downloads, so the task id is
        // compared as well as the percentage.
        if (all[i].id == "downloadTask" && all[i].data["data"]["taskId"] == TaskOf(r) &&
            all[i].data["data"]["Progress"]["Percent"] == 100)
            end = i;
    }
    ASSERT_LT(open, all.size());
    EXPECT_LT(open, end);
    // The message field is itself JSON text, made with dump(), so a reader has to parse it a
    // second time to get localPath; data is null.
    EXPECT_EQ(all[open].data,
              json({{"code", "OK"}, {"message", json({{"localPath", Local("m/folder")}}).dump()}, {"data", nullptr}}));
    EXPECT_EQ(ReadText(Local("m/folder/in.txt")), "in");
}

TEST_F(TransferTest, UploadRoute) {
    const json existing = MakeFile(m_team, "a b.txt", "old");
    // A row of that document: a UI upload never touches it.
    OpenedFileInfo row(m_team, existing["parentId"], existing["id"], "ROWCLUSTER", Local("elsewhere.txt"), 1,
                       OPENED_FILE_OPENED);
    // The row names another local path and version 1, so a change made by the upload would show in
    // the cluster, version or status compared at the end.
    COpenedFile::Instance()->Insert(row);
    WriteText(Local("up/a b.txt"), "new content");
    // The path is sent percent-encoded: "a%20b.txt" must reach the file written above as "a
    // b.txt".
    psdk::HttpResult r = Call(&CMsgHander::OnUpload, {{"X-PFS-StoreId", m_team},
                                                      {"X-PFS-ParentId", existing["parentId"]},
                                                      {"X-PFS-LocalPath", Local("up/a%20b.txt")},
                                                      {"X-PFS-Replace", "true"}});
    ASSERT_EQ(r.m_strCode, "OK") << r.ToJsonString();
    const std::string task = TaskOf(r);
    Notice last;
    ASSERT_TRUE(WaitTaskEnd("uploadTask", task, &last));
    EXPECT_EQ(last.data["code"], "OK") << last.data.dump();
    // Unlike the download notices, which carry "type", the upload ones leave it out.
    EXPECT_FALSE(last.data["data"].contains("type"));
    EXPECT_EQ(last.data["data"]["fileId"], existing["id"]);
    // The same file id at version 2 shows that the document was replaced and no second one was
    // made.
    EXPECT_EQ(FileNode(m_team, existing["id"])["version"], 2);
    json req = peer().Requests(".*/UploadTask", "POST").back();
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Type"), "1");
    // "new content" is 3 + 1 + 7 = 11 bytes.
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Size"), "11");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Conflict"), "replace");
    // Starts at a value other than the expected 2, so a lookup that writes nothing cannot pass.
    int32_t kind = -1;
    EXPECT_TRUE(psdk::SCFileUpload2::instance()->GetTaskKind(task, kind));
    EXPECT_EQ(kind, 2);
    OpenedFileInfo after;
    ASSERT_TRUE(COpenedFile::Instance()->Get(existing["id"], after));
    EXPECT_EQ(after.strBlkCluser, "ROWCLUSTER");
    EXPECT_EQ(after.nVersion, 1);
    EXPECT_EQ(after.nStatus, OPENED_FILE_OPENED);

    // A folder goes up as type 0 with size 0; a path that is not there ends the request.
    WriteText(Local("up/sub/x.txt"), "x");
    r = Call(
        &CMsgHander::OnUpload,
        {{"X-PFS-StoreId", m_team}, {"X-PFS-ParentId", existing["parentId"]}, {"X-PFS-LocalPath", Local("up/sub")}});
    ASSERT_TRUE(WaitTaskEnd("uploadTask", TaskOf(r), &last));
    req = peer().Requests(".*/UploadTask", "POST").back();
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Type"), "0");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Size"), "0");
    // This upload sent no X-PFS-Replace header, which gives "none" where the first one gave
    // "replace".
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Conflict"), "none");
    // The failure names the path (the request is answered 400 with this text).
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {Local("missing"), " not exist!"}, {"/dev/null", " is neither a file nor a folder"}}) {
        try {
            // The refusal reaches the test as an exception thrown through Call, so there is no
            // result to look at.
            Call(&CMsgHander::OnUpload, {{"X-PFS-StoreId", m_team}, {"X-PFS-LocalPath", c.first}});
            // ADD_FAILURE does not leave the loop, so the second path is still tried after the
            // first one fails.
            ADD_FAILURE() << c.first << " was taken";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.first + c.second);
        }
    }
}

}  // namespace
}  // namespace docstest
