// The resume task after a restart: the start pass over rows left by an earlier run, and the watch
// that uploads snapshots of changed copies (once per copy in flight, with the snapshot's time; a save
// of the same bytes is none), asks before going over a newer server version, and keeps watching when
// one row fails.
#include <algorithm>

#include <boost/format.hpp>

#include <Poco/URI.h>
#include <sqlite3.h>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/ReadFileObject.h"
#include "docs/DocsFixture.h"

namespace docstest {
namespace {

class ResumeTest : public DocsTest {
protected:
    void SetUp() override {
        DocsTest::SetUp();
        m_team = StoreId(MakeStore("cooperative", "team"));
        m_now = static_cast<uint32_t>(::time(nullptr));
    }
    // Rows as an earlier run of the service left them.
    void LeaveRows(const std::vector<OpenedFileInfo>& rows) {
        COpenedFile earlier;
        earlier.Open(DbDir() + "/openFiles.db");
        for (const auto& r : rows) earlier.Insert(r);
    }
    // The next login: the start pass runs, then a watch pass every few milliseconds.
    void Restart(int64_t periodMs) {
        InitOpenedFiles(periodMs, [this] { return m_now.load(); });
    }
    // A document on the server with its local copy, as opened at version 1.
    OpenedFileInfo Document(const std::string& name, const std::string& content, json* file = nullptr) {
        const json f = MakeFile(m_team, name, content);
        if (file) *file = f;
        const std::string path = Local(name);
        WriteText(path, content);
        SetMTime(path, m_now - 1000);
        OpenedFileInfo row(m_team, f["parentId"], f["id"], f["cluster"], path, 1, OPENED_FILE_OPENED);
        return row;
    }
    // The copy written by its editor at a time the watch takes for settled.
    // The bytes appear with their time at once (moved into place): a watch pass between the write
    // and the time would see a copy written "now" by the real clock, ahead of the test's clock.
    void Edit(const OpenedFileInfo& row, const std::string& content, uint32_t mtime) {
        const std::string part = row.strAbsPath + ".part";
        WriteText(part, content);
        SetMTime(part, mtime);
        fs::rename(part, row.strAbsPath);
    }
    std::vector<std::string> UploadedPaths() {
        std::vector<std::string> out;
        for (const auto& r : peer().Requests(".*/UploadTask", "POST")) {
            std::string path;
            Poco::URI::decode(peertest::PeerServer::HeaderOf(r, "X-PFS-LocalPath"), path);
            out.push_back(path);
        }
        return out;
    }
    OpenedFileInfo Row(const std::string& id) {
        OpenedFileInfo row;
        row.nStatus = -1;
        COpenedFile::Instance()->Get(id, row);
        return row;
    }

    std::string m_team;
    std::atomic<uint32_t> m_now{0};
};

TEST_F(ResumeTest, StartPassAfterARestart) {
    OpenedFileInfo old = Document("old.txt", "x");
    old.nLastMTime = m_now - 1296001;  // last written more than 15 days ago
    OpenedFileInfo never = Document("never.txt", "x");
    never.nLastMTime = 0;  // no copy when the row was made
    OpenedFileInfo missing = Document("missing.txt", "x");
    fs::remove(missing.strAbsPath);
    OpenedFileInfo done = Document("done.txt", "x");
    done.nStatus = OPENED_FILE_EDIT_UPLOADED;
    Edit(done, "edited, upload committed", m_now - 100);
    OpenedFileInfo same = Document("same.txt", "unchanged");
    OpenedFileInfo first = Document("first.txt", "x");
    Edit(first, "edited while the service was away", m_now - 100);
    OpenedFileInfo second = Document("second.txt", "x");
    Edit(second, "also edited", m_now - 100);
    LeaveRows({old, never, missing, done, same, first, second});
    WriteText(UserDir() + "/cache/snapshot/LEFTOVER/x.txt", "old snapshot");

    Restart(3600 * 1000);
    OpenedFileInfo row;
    for (const OpenedFileInfo* gone : {&old, &never, &missing}) {
        EXPECT_FALSE(COpenedFile::Instance()->Get(gone->strFileId, row)) << gone->strAbsPath;
    }
    EXPECT_FALSE(fs::exists(UserDir() + "/cache/snapshot"));
    // One message for the documents left with edits, then each goes the way of a finished edit
    // (each on a thread of its own: no answer holds back the others).
    ASSERT_TRUE(WaitFor([&] { return UploadedPaths().size() == 2 && platform::UserPrompt::Asked().size() == 1; }));
    const platform::PromptRecord asked = platform::UserPrompt::Asked()[0];
    EXPECT_EQ(asked.text,
              "The changes to first.txt and other files (2 in all) have not finished uploading. Continue the "
              "upload?");
    EXPECT_EQ(asked.type, platform::MB_OK | platform::MB_ICONWARNING | platform::MB_TOPMOST);
    std::vector<std::string> uploaded = UploadedPaths();
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, (std::vector<std::string>{first.strAbsPath, second.strAbsPath}));
    ASSERT_TRUE(WaitFor([&] {
        return Row(first.strFileId).nStatus == OPENED_FILE_EDIT_UPLOADED &&
               Row(second.strFileId).nStatus == OPENED_FILE_EDIT_UPLOADED;
    }));
    EXPECT_EQ(FileNode(m_team, first.strFileId)["version"], 2);
    EXPECT_EQ(Row(done.strFileId).nStatus, OPENED_FILE_EDIT_UPLOADED);
    EXPECT_EQ(Row(same.strFileId).nStatus, OPENED_FILE_OPENED);

    // One document left: the message names it alone. None: no message.
    COpenedFile::Instance()->StopResume();
    platform::UserPrompt::Reset();
    Edit(same, "edited now", m_now - 100);
    Restart(3600 * 1000);
    ASSERT_TRUE(WaitFor([&] {
        return Row(same.strFileId).nStatus == OPENED_FILE_EDIT_UPLOADED && platform::UserPrompt::Asked().size() == 1;
    }));
    EXPECT_EQ(platform::UserPrompt::Asked()[0].text,
              "The changes to same.txt have not finished uploading. Continue the upload?");
    ASSERT_TRUE(WaitFor([&] { return Row(same.strFileId).nStatus == OPENED_FILE_EDIT_UPLOADED; }));
    COpenedFile::Instance()->StopResume();
    platform::UserPrompt::Reset();
    Restart(3600 * 1000);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
}

TEST_F(ResumeTest, WatchUploadsOneSnapshotAtATimeWithItsOwnTime) {
    json file;
    OpenedFileInfo doc = Document("doc.txt", "v1", &file);
    LeaveRows({doc});
    // The commit takes a while: many passes run while the upload is in flight.
    peer().Fail(".*/CommitTask", "delay", {{"delay_ms", 300}, {"times", 1}});
    Restart(5);
    Edit(doc, "saved once", m_now - 60);
    ASSERT_TRUE(WaitFor([&] { return UploadedPaths().size() == 1; }));
    const std::string snapshot = UploadedPaths()[0];
    EXPECT_EQ(fs::path(snapshot).filename(), "doc.txt");
    EXPECT_EQ(fs::path(snapshot).parent_path().parent_path().string(), UserDir() + "/cache/snapshot");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(peer().Requests(".*/UploadTask", "POST")[0], "X-PFS-Conflict"), "replace");
    // Saved again while the snapshot goes up.
    Edit(doc, "saved twice", m_now - 30);
    WaitPasses(5);
    EXPECT_EQ(UploadedPaths().size(), 1u);

    // The first commit records the snapshot's time, so the second save goes up too.
    ASSERT_TRUE(WaitFor([&] { return UploadedPaths().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Row(doc.strFileId).nLastMTime == static_cast<int32_t>(m_now - 30); }));
    const OpenedFileInfo row = Row(doc.strFileId);
    EXPECT_EQ(row.nStatus, OPENED_FILE_RESUMED);
    EXPECT_EQ(row.nVersion, 3);
    EXPECT_EQ(row.strBlkCluser, pbase::GetFileObjectId(doc.strAbsPath));
    WaitPasses(5);
    EXPECT_EQ(UploadedPaths().size(), 2u);
    int32_t kind = -1;
    EXPECT_TRUE(psdk::SCFileUpload2::instance()->GetTaskKind("2", kind));
    EXPECT_EQ(kind, 0);
}

TEST_F(ResumeTest, ASaveThatChangedNothingIsNoNewVersion) {
    json file;
    OpenedFileInfo doc = Document("doc.txt", "v1", &file);
    LeaveRows({doc});
    Restart(5);
    // An autosave or `touch` of the content the row came from: no version, and the row takes the time.
    Edit(doc, "v1", m_now - 60);
    ASSERT_TRUE(WaitFor([&] { return Row(doc.strFileId).nLastMTime == static_cast<int32_t>(m_now - 60); }));
    WaitPasses(3);
    EXPECT_TRUE(UploadedPaths().empty());

    // A real change goes up once; saving the same bytes again after it makes nothing more.
    Edit(doc, "v2", m_now - 50);
    ASSERT_TRUE(WaitFor([&] { return Row(doc.strFileId).nStatus == OPENED_FILE_RESUMED; }));
    Edit(doc, "v2", m_now - 40);
    ASSERT_TRUE(WaitFor([&] { return Row(doc.strFileId).nLastMTime == static_cast<int32_t>(m_now - 40); }));
    WaitPasses(3);
    EXPECT_EQ(UploadedPaths().size(), 1u);
    EXPECT_EQ(FileNode(m_team, file["id"])["version"], 2);
}

TEST_F(ResumeTest, WatchDecisions) {
    json recent, newer, ahead, unknown, declined;
    OpenedFileInfo rRecent = Document("recent.txt", "x", &recent);
    OpenedFileInfo rNewer = Document("newer.txt", "x", &newer);
    OpenedFileInfo rAhead = Document("ahead.txt", "x", &ahead);
    OpenedFileInfo rUnknown = Document("unknown.txt", "x", &unknown);
    OpenedFileInfo rDeclined = Document("declined.txt", "x", &declined);
    rAhead.nVersion = 4;  // the server is behind the row
    rUnknown.strFileId = "NOSUCHFILEONTHESERVER";
    rDeclined.nStatus = OPENED_FILE_DECLINED;
    NewVersion(m_team, newer["id"], "someone else's");
    LeaveRows({rRecent, rNewer, rAhead, rUnknown, rDeclined});
    Restart(5);
    WaitPasses(1);

    Edit(rRecent, "just saved", m_now - 5);  // within 8 seconds: left for a later pass
    Edit(rNewer, "mine", m_now - 60);
    Edit(rAhead, "mine", m_now - 60);
    Edit(rUnknown, "mine", m_now - 60);
    Edit(rDeclined, "mine", m_now - 60);
    WaitPasses(5);
    // The server's newer version: asked, and Cancel (the default) ends the watch of that row.
    ASSERT_TRUE(WaitFor([&] { return Row(newer["id"]).nStatus == OPENED_FILE_DECLINED; }));
    ASSERT_GE(platform::UserPrompt::Asked().size(), 1u);
    EXPECT_NE(platform::UserPrompt::Asked()[0].text.find("newer.txt just now"), std::string::npos);
    EXPECT_EQ(platform::UserPrompt::Asked().size(), 1u);
    // The row ahead of the server: an error every pass, the row left as it is.
    ASSERT_TRUE(WaitNotice("error", [](const json& d) {
        return d["message"] ==
               "The remote version number 1 is less than the local version number 4, which is an exception.";
    }));
    EXPECT_EQ(Row(ahead["id"]).nVersion, 4);
    // A file the server does not know: reported, and the others are still watched.
    ASSERT_TRUE(WaitNotice("error", [](const json& d) { return d["code"] == "FileNotExist"; }));
    EXPECT_TRUE(UploadedPaths().empty());

    m_now += 10;  // the recent save has settled
    ASSERT_TRUE(WaitFor([&] { return UploadedPaths().size() == 1; }));
    EXPECT_EQ(fs::path(UploadedPaths()[0]).filename(), "recent.txt");
    ASSERT_TRUE(WaitFor([&] { return Row(recent["id"]).nStatus == OPENED_FILE_RESUMED; }));
    WaitPasses(3);
    EXPECT_EQ(UploadedPaths().size(), 1u);
    EXPECT_EQ(Row(declined["id"]).nStatus, OPENED_FILE_DECLINED);
}

// The person kept the server's newer version for two copies, and an earlier version of the service
// kept those answers in a table of their own, by each copy's content; one copy was saved again
// since. After the upgrade the answer stands for the copy as it was: that one is neither offered nor
// asked about, the copy saved since is asked about, and each answer is kept once, as its row's
// status, the earlier table gone.
TEST_F(ResumeTest, AnswersKeptByAnEarlierVersionStandAfterTheUpgrade) {
    json kept, changed;
    OpenedFileInfo rKept = Document("colors.csv", "red", &kept);
    OpenedFileInfo rChanged = Document("sizes.csv", "small", &changed);
    for (const json* f : {&kept, &changed}) NewVersion(m_team, (*f)["id"], "bob's");
    Edit(rKept, "mine", m_now - 100);
    Edit(rChanged, "mine too", m_now - 100);
    LeaveRows({rKept, rChanged});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((DbDir() + "/openFiles.db").c_str(), &db), SQLITE_OK);
    std::string sql =
        "create table declinedCopies(fileId TEXT PRIMARY KEY, copyCluster TEXT, serverVersion INTEGER);";
    for (const OpenedFileInfo* r : {&rKept, &rChanged}) {
        sql += "insert into declinedCopies values('" + r->strFileId + "', '" + pbase::GetFileObjectId(r->strAbsPath) +
               "', 2);";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Edit(rChanged, "mine, saved again", m_now - 90);

    Restart(5);
    // The start pass offers the copy saved since alone, whose edit's end asks (Cancel, the default).
    ASSERT_TRUE(WaitFor([&] { return Row(changed["id"]).nStatus == OPENED_FILE_DECLINED; }));
    WaitPasses(3);
    std::vector<std::string> asked;
    for (const auto& a : platform::UserPrompt::Asked()) asked.push_back(a.text);
    // The notice of the document left with edits and the question about it, on threads of their own.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "The changes to sizes.csv have not finished uploading. Continue the upload?",
                         (boost::format(SCLangCfg::instance()->GetText("uploadConflict")) % "sizes.csv just now").str()}));
    EXPECT_TRUE(UploadedPaths().empty());
    for (const OpenedFileInfo* r : {&rKept, &rChanged}) {
        const OpenedFileInfo row = Row(r->strFileId);
        EXPECT_EQ(row.nStatus, OPENED_FILE_DECLINED) << r->strAbsPath;
        EXPECT_EQ(static_cast<uint32_t>(row.nLastMTime), pbase::GetFileWriteTime(r->strAbsPath)) << r->strAbsPath;
    }
    ASSERT_EQ(sqlite3_open((DbDir() + "/openFiles.db").c_str(), &db), SQLITE_OK);
    int tables = -1;
    sqlite3_exec(
        db, "select count(*) from sqlite_master where name = 'declinedCopies'",
        [](void* p, int, char** v, char**) {
            *static_cast<int*>(p) = std::atoi(v[0]);
            return 0;
        },
        &tables, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(tables, 0);
}

TEST_F(ResumeTest, RefusedUploadsDropTheRowUnreachableServersKeepIt) {
    OpenedFileInfo refused = Document("refused.txt", "x");
    LeaveRows({refused});
    peer().Fail(".*/UploadTask", "json",
                {{"status", 403}, {"code", "PermissionDenied"}, {"method", "POST"}, {"times", 1}});
    Restart(5);
    Edit(refused, "mine", m_now - 60);
    ASSERT_TRUE(WaitNotice("error", [](const json& d) { return d["code"] == "PermissionDenied"; }));
    ASSERT_TRUE(WaitFor([&] { return Row(refused.strFileId).nStatus == -1; }));

    // The server can't be reached: nothing said, tried again later.
    OpenedFileInfo later = Document("later.txt", "x");
    COpenedFile::Instance()->Insert(later);
    peer().Fail(".*/UploadTask", "drop", {{"method", "POST"}, {"times", 3}});  // every try of one call
    Edit(later, "mine", m_now - 60);
    ASSERT_TRUE(WaitFor([&] { return Row(later.strFileId).nStatus == OPENED_FILE_RESUMED; }));
    EXPECT_EQ(NoticesOf("error").size(), 1u);
}

}  // namespace
}  // namespace docstest
