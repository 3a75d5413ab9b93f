// The end of an edit: an unchanged document gives back its lock, a changed one goes up over the
// server file (asking first when the server has a newer version) and its lock comes off at the
// commit; locks of others are left alone; a deleted copy still gives back its lock.
#include "base/Adapter/FileEx_Win.h"
#include "base/Common/ReadFileObject.h"
#include "docs/DocsFixture.h"

namespace docstest {
namespace {

class EditTest : public DocsTest {
protected:
    void SetUp() override {
        DocsTest::SetUp();
        InitOpenedFiles();
        m_team = StoreId(MakeStore("cooperative", "team"));
    }
    // A document opened for editing: on the server (version 1), its local copy, its row, and the
    // server lock of this user (in a shared store).
    json Open(const std::string& store, const std::string& name, const std::string& content, bool lock = true) {
        const json file = MakeFile(store, name, content);
        const std::string path = Local(name);
        WriteText(path, content);
        COpenedFile::Instance()->Insert(OpenedFileInfo(store, file["parentId"], file["id"], file["cluster"], path,
                                                       file["version"], OPENED_FILE_OPENED));
        if (lock && store != "1") SetLock(store, file["id"], "alice", "exclusive");
        return file;
    }
    void Finish(const std::string& store, const json& file) {
        SCMsgHander::instance()->OnEditFinished(store, file["parentId"], file["id"], Local(file["name"]));
    }
    OpenedFileInfo Row(const json& file) {
        OpenedFileInfo row;
        COpenedFile::Instance()->Get(file["id"], row);
        return row;
    }
    size_t Uploads() { return peer().Requests(".*/UploadTask", "POST").size(); }

    std::string m_team;
};

TEST_F(EditTest, AnUnchangedDocumentOnlyGivesBackItsLock) {
    const json doc = Open(m_team, "doc.txt", "same");
    Finish(m_team, doc);
    Notice n;
    ASSERT_TRUE(WaitNotice(
        "unlockFile", [](const json&) { return true; }, &n));
    EXPECT_EQ(n.data,
              json({{"code", "OK"}, {"message", "OK"}, {"data", {{"storeId", m_team}, {"fileId", doc["id"]}}}}));
    EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    EXPECT_EQ(Uploads(), 0u);

    // A private store has no lock to give back: nothing is asked, nothing said.
    const json own = Open("1", "own.txt", "same");
    peer().ClearRequests();
    Finish("1", own);
    EXPECT_TRUE(peer().Requests(".*/FileLock").empty());
    EXPECT_EQ(NoticesOf("unlockFile").size(), 1u);
}

TEST_F(EditTest, LocksOfOthersAreLeftAlone) {
    struct Case {
        const char* name;
        const char* lockBy;  // nullptr: none
        const char* type;
        const char* error;  // code of an "error" notification, or nullptr
    } cases[] = {
        {"shared.txt", "alice", "shared", nullptr},
        {"bobs.txt", "bob", "exclusive", nullptr},
        {"free.txt", nullptr, nullptr, "FileIsNotLocked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json doc = Open(m_team, c.name, "same", false);
        if (c.lockBy) SetLock(m_team, doc["id"], c.lockBy, c.type);
        const size_t errors = NoticesOf("error").size();
        Finish(m_team, doc);
        if (c.error) {
            ASSERT_TRUE(WaitFor([&] { return NoticesOf("error").size() == errors + 1; }));
            EXPECT_EQ(NoticesOf("error").back().data["code"], c.error);
        } else {
            EXPECT_EQ(LockOf(m_team, doc["id"])["type"], c.type);
        }
        EXPECT_TRUE(peer().Requests(".*/UnLockFile").empty());
    }
    EXPECT_TRUE(NoticesOf("unlockFile").empty());
}

TEST_F(EditTest, AChangedDocumentGoesUpAndItsLockComesOffAtTheCommit) {
    const json doc = Open(m_team, "doc.txt", "before");
    WriteText(Local("doc.txt"), "after the edit");
    SetMTime(Local("doc.txt"), 1700000000);
    Finish(m_team, doc);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    const json req = peer().Requests(".*/UploadTask", "POST").at(0);
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Conflict"), "replace");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Type"), "1");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-Size"), "14");
    EXPECT_EQ(peertest::PeerServer::HeaderOf(req, "X-PFS-ParentId"), doc["parentId"]);

    // At the commit: the lock comes off and the row names the uploaded content.
    ASSERT_TRUE(WaitFor([&] { return Row(doc).nStatus == OPENED_FILE_EDIT_UPLOADED; }));
    const json node = FileNode(m_team, doc["id"]);
    EXPECT_EQ(node["version"], 2);
    const OpenedFileInfo row = Row(doc);
    EXPECT_EQ(row.nVersion, 2);
    EXPECT_EQ(row.strBlkCluser, node["cluster"]);
    EXPECT_EQ(row.strBlkCluser, pbase::GetFileObjectId(Local("doc.txt")));
    EXPECT_EQ(row.nLastMTime, 1700000000);
    EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    ASSERT_TRUE(WaitNotice("unlockFile", [&](const json& d) { return d["data"]["fileId"] == doc["id"]; }));
    ASSERT_TRUE(WaitNotice("uploadTask", [&](const json& d) {
        return d["data"]["fileId"] == doc["id"] && d["data"]["Progress"]["Percent"] == 100 &&
               d["data"]["status"] == "commitToStore";
    }));
    int32_t kind = -1;
    EXPECT_TRUE(psdk::SCFileUpload2::instance()->GetTaskKind("1", kind));
    EXPECT_EQ(kind, 1);
    EXPECT_FALSE(SCMsgHander::instance()->HasEditedUpload("1"));
}

TEST_F(EditTest, ANewerServerVersionIsUploadedOverOnlyWhenTheUserSaysSo) {
    const json doc = Open(m_team, "doc.txt", "before");
    NewVersion(m_team, doc["id"], "bob's version");
    WriteText(Local("doc.txt"), "mine");
    Finish(m_team, doc);  // the prompt's default answer: Cancel
    ASSERT_EQ(platform::UserPrompt::Asked().size(), 1u);
    const platform::PromptRecord asked = platform::UserPrompt::Asked()[0];
    EXPECT_EQ(asked.caption, SCLangCfg::instance()->GetText("appName"));
    EXPECT_NE(asked.text.find("doc.txt just now"), std::string::npos) << asked.text;
    EXPECT_EQ(asked.type, platform::MB_OKCANCEL | platform::MB_ICONWARNING | platform::MB_TOPMOST);
    EXPECT_EQ(Uploads(), 0u);
    EXPECT_EQ(LockOf(m_team, doc["id"])["lockedBy"], std::stoi(UserId()));
    // The answer is kept with the row, for this copy.
    EXPECT_EQ(Row(doc).nStatus, OPENED_FILE_DECLINED);
    EXPECT_EQ(static_cast<uint32_t>(Row(doc).nLastMTime), pbase::GetFileWriteTime(Local("doc.txt")));

    // The same copy again: the answer stands, and the question is not put again.
    platform::UserPrompt::QueueAnswers({platform::IDOK});
    Finish(m_team, doc);
    EXPECT_EQ(platform::UserPrompt::Asked().size(), 1u);
    EXPECT_EQ(Uploads(), 0u);

    // Saved again: a new copy, a new question.
    WriteText(Local("doc.txt"), "mine, saved again");
    SetMTime(Local("doc.txt"), 1700000000);
    Finish(m_team, doc);
    EXPECT_EQ(platform::UserPrompt::Asked().size(), 2u);
    EXPECT_EQ(Uploads(), 1u);
    ASSERT_TRUE(WaitFor([&] { return Row(doc).nStatus == OPENED_FILE_EDIT_UPLOADED; }));
    EXPECT_EQ(Row(doc).nVersion, 3);
}

TEST_F(EditTest, FailuresAreNotified) {
    // No row for the document.
    const json norow = MakeFile(m_team, "norow.txt", "x");
    WriteText(Local("norow.txt"), "x");
    Finish(m_team, norow);
    ASSERT_TRUE(WaitNotice("error", [&](const json& d) {
        return d == json({{"code", "Unknown"},
                          {"message", Local("norow.txt") + " open file information not exist!"},
                          {"data", nullptr}});
    }));

    // The server is behind the row: an exception, reported.
    const json behind = Open(m_team, "behind.txt", "x");
    OpenedFileInfo row = Row(behind);
    row.nVersion = 5;
    COpenedFile::Instance()->Insert(row);
    WriteText(Local("behind.txt"), "changed");
    Finish(m_team, behind);
    ASSERT_TRUE(WaitNotice("error", [](const json& d) {
        return d["message"] ==
               "The remote version number 1 is less than the local version number 5, which is an exception.";
    }));

    // The upload can't be created: reported, and the row goes.
    const json refused = Open(m_team, "refused.txt", "x");
    WriteText(Local("refused.txt"), "changed");
    peer().Fail(".*/UploadTask", "json", {{"status", 403}, {"code", "PermissionDenied"}, {"method", "POST"}});
    Finish(m_team, refused);
    ASSERT_TRUE(WaitNotice("error", [](const json& d) { return d["code"] == "PermissionDenied"; }));
    OpenedFileInfo gone;
    EXPECT_FALSE(COpenedFile::Instance()->Get(refused["id"], gone));
    EXPECT_EQ(LockOf(m_team, refused["id"])["type"], "exclusive");
}

TEST_F(EditTest, ADeletedCopyStillGivesBackItsLock) {
    const json doc = Open(m_team, "doc.txt", "x");
    fs::remove(Local("doc.txt"));
    Finish(m_team, doc);
    ASSERT_TRUE(WaitNotice("unlockFile", [&](const json& d) { return d["data"]["fileId"] == doc["id"]; }));
    EXPECT_TRUE(LockOf(m_team, doc["id"]).is_null());
    EXPECT_EQ(Uploads(), 0u);
}

}  // namespace
}  // namespace docstest
