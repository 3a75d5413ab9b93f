// The facade's one-call operations against the test peer: each reaches the server once and reduces
// the outcome to its bool, code text or reply; and the server-side move and copy tasks with their
// conflict questions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UserPrompt.h"
#include "sdk/test_remote_common.h"
#include "vd/net/protocol.h"

using json = nlohmann::json;
using peertest::PeerServer;
using remotetest::kRoot;

namespace {

// Runs a CProtocol against the test peer. The prompt's queued answers and its record of questions
// are reached through static calls, so they would outlive a test; they are reset on both sides of
// each one. The short poll interval keeps tests that wait on a server task quick.
class ProtocolCallsTest : public remotetest::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        platform::UserPrompt::Reset();
        m_protocol.SetTaskPollInterval(1);
    }
    void TearDown() override {
        platform::UserPrompt::Reset();
        RemoteTest::TearDown();
    }
    // Turns a bool into text so that calls with different result types can share one table of
    // expected strings.
    static std::string Flag(bool b) { return b ? "true" : "false"; }
    // Reads the node from the peer's current state, not from anything the client holds. An unknown
    // id gives a null value, which the checks for deleted nodes rely on.
    json Node(const std::string& id) { return peer().State()["nodes"][m_strStore][id]; }

    CProtocol m_protocol;
};

// Each operation: one request to its path, and its reduced outcome on success and on a refusal.
TEST_F(ProtocolCallsTest, EachCallMakesOneRequestAndReducesItsOutcome) {
    // Each file has its own part: a.txt is renamed, changed and locked, b.txt occupies the name
    // for the rename clash, and c.txt and d.txt are used up by the delete and remove rows.
    json dir = MakeNode(m_strStore, kRoot, "docs", 0);
    json file = MakeNode(m_strStore, dir["id"], "a.txt", 1, 0);
    json other = MakeNode(m_strStore, dir["id"], "b.txt", 1, 0);
    json gone = MakeNode(m_strStore, dir["id"], "c.txt", 1, 0);
    json gone2 = MakeNode(m_strStore, dir["id"], "d.txt", 1, 0);
    json cluster = peer().Control("POST", "cluster", {{"blocks_b64", {"aGVsbG8gd29ybGQ="}}});  // "hello world"
    const std::string block = cluster["blocks"][0]["block"];
    const std::string s = m_strStore;
    const std::string f = file["id"];

    // The call is stored as a lambda so that it runs inside the loop, after the request log has
    // been emptied, and not while the table is being built.
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string expected;
        std::string path;  // the one request it makes
    };
    // Outputs shared by the rows. The lambdas capture them by reference, so they must be declared
    // before the table and outlive it; some are examined again after the loop.
    std::vector<BlockInfo> blocks;
    std::vector<pbase::CPFileInfo> listed;
    std::string bytes;
    uint32_t ts = 0;
    int32_t count = -1;
    std::vector<std::string> ids;
    // No id is assigned here, yet the node is later looked up by committed.strID, so the id must
    // already exist before the commit is sent.
    pbase::CPFileInfo committed(true);
    committed.strStoreId = s;
    committed.strParentID = kRoot;
    committed.strName = "committed";
    committed.type = pbase::TYPE_DIR;
    // The row order matters. The clash row tries to rename a file that already became a2.txt,
    // unlock follows lock, and each "missing" row reuses the output variables of the successful
    // row before it.
    const std::vector<Case> cases = {
        {"commit",
         [&] {
             auto r = m_protocol.BatchFileMeta(s, {committed});
             return std::to_string(r.m_nHttpStatus) + " " + r.m_strCode;
         },
         "200 OK", "/api/BatchFileMeta"},
        {"list", [&] { return Flag(m_protocol.GetDirectSubFiles(s, dir["id"], listed)); }, "true",
         "/api/DirectSubFiles"},
        {"list missing", [&] { return Flag(m_protocol.GetDirectSubFiles(s, "0123", listed)); }, "false",
         "/api/DirectSubFiles"},
        {"rename", [&] { return m_protocol.RenameFile(s, f, "a2.txt"); }, "OK", "/api/RenameFile"},
        {"rename clash", [&] { return m_protocol.RenameFile(s, f, "b.txt"); }, "FileNameRepeat", "/api/RenameFile"},
        {"attr", [&] { return Flag(m_protocol.SetFileWinAttr(s, f, 1)); }, "true", "/api/FileWinAttr"},
        {"attr missing", [&] { return Flag(m_protocol.SetFileWinAttr(s, "0123", 1)); }, "false", "/api/FileWinAttr"},
        {"time", [&] { return Flag(m_protocol.SetFileTime(s, f, 10, 20, 30, 40)); }, "true", "/api/FileTime"},
        {"lock",
         [&] {
             auto r = m_protocol.LockFile(s, f);
             return std::to_string(r.m_nHttpStatus) + " " + r.m_strCode;
         },
         "200 OK", "/api/LockFile"},
        {"unlock",
         [&] {
             auto r = m_protocol.UnLockFile(s, f);
             return std::to_string(r.m_nHttpStatus) + " " + r.m_strCode;
         },
         "200 OK", "/api/UnLockFile"},
        {"lock missing",
         [&] {
             // The refusal arrives with HTTP status 200, so the status alone cannot tell it from
             // success; the code text has to be checked as well.
             auto r = m_protocol.LockFile(s, "0123");
             return std::to_string(r.m_nHttpStatus) + " " + r.m_strCode;
         },
         "200 FileNotExist", "/api/LockFile"},
        {"cluster", [&] { return Flag(m_protocol.GetBlockCluster(cluster["cluster"], blocks)); }, "true",
         "/api/BlockCluster"},
        {"cluster missing", [&] { return Flag(m_protocol.GetBlockCluster("ABC", blocks)); }, "false",
         "/api/BlockCluster"},
        {"block", [&] { return Flag(m_protocol.GetBlock("x.txt", block, bytes, 11, psdk::NoProgress)) + " " + bytes; },
         "true hello world", "/oss/" + block},
        {"range",
         [&] {
             // Counting from 0, the "w" of "hello world" is at offset 6 and the last letter at 10,
             // so 6 and 11 select the five bytes "world". The result also shows that the output is
             // replaced, since the previous row left the full text in it.
             return Flag(m_protocol.GetBlockRange("x.txt", block, 6, 11, bytes, 11, psdk::NoProgress)) + " " + bytes;
         },
         "true world", "/oss/" + block},
        {"block missing",
         [&] { return Flag(m_protocol.GetBlock("x.txt", std::string(32, 'A'), bytes, 0, psdk::NoProgress)); }, "false",
         "/oss/" + std::string(32, 'A')},
        {"delete", [&] { return m_protocol.DeleteFiles(s, {gone["id"]}); }, "OK", "/api/DeleteFiles"},
        {"remove", [&] { return m_protocol.RemoveFiles(s, {gone2["id"]}); }, "OK", "/api/RemoveFiles"},
        {"remove missing", [&] { return m_protocol.RemoveFiles(s, {"0123"}); }, "FileNotExist", "/api/RemoveFiles"},
        {"changed", [&] { return Flag(m_protocol.GetFilesByTimestamp(s, ts, listed)); }, "true",
         "/api/FilesByTimestamp"},
        {"count", [&] { return Flag(m_protocol.GetFileCountByTimestamp(s, 0, count)); }, "true",
         "/api/FileCountByTimestamp"},
        {"deleted", [&] { return Flag(m_protocol.GetDeletedFilesByTimestamp(s, ts, ids)); }, "true",
         "/api/DeletedFilesByTimestamp"},
        {"all", [&] { return Flag(m_protocol.GetAllSubFiles(s, kRoot, 0, 100, 0, listed)); }, "true",
         "/api/AllSubFiles"},
    };
    // Emptying the log before each row makes the count belong to that row's call alone. The count
    // is an ASSERT because recs[0] means nothing if no request was made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer().ClearRequests();
        listed.clear();
        EXPECT_EQ(c.call(), c.expected);
        json recs = peer().Requests();
        ASSERT_EQ(recs.size(), 1u) << recs.dump();
        EXPECT_EQ(recs[0]["path"], c.path);
    }

    // What arrived and what changed on the server.
    EXPECT_EQ(Node(committed.strID)["name"], "committed");
    // Checked after the clash row, so this also shows that the refused rename left the name a2.txt
    // in place.
    EXPECT_EQ(Node(f)["name"], "a2.txt");
    EXPECT_EQ(Node(f)["attr"], 1);
    EXPECT_TRUE(Node(gone["id"]).is_null());
    EXPECT_TRUE(Node(gone2["id"]).is_null());
    // DeleteFiles takes the node out of the tree but lists it in the store's recycle bin. For the
    // file passed to RemoveFiles, only its absence from the tree is checked.
    EXPECT_EQ(peer().State()["recycle"][m_strStore].count(gone["id"].get<std::string>()), 1u);
    // The failed lookup of cluster ABC ran later with the same vector, so the single block here
    // also shows that a failure leaves the earlier result alone.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].strBlk, block);
    // The timestamp calls ask about the root, without the user's own changes.
    for (const char* p : {"/api/FilesByTimestamp", "/api/FileCountByTimestamp", "/api/DeletedFilesByTimestamp"}) {
        // Every pass makes all three calls again on an empty log, then examines the request whose
        // path is p.
        peer().ClearRequests();
        m_protocol.GetFileCountByTimestamp(s, 0, count);
        m_protocol.GetFilesByTimestamp(s, ts, listed);
        m_protocol.GetDeletedFilesByTimestamp(s, ts, ids);
        json rec = OnlyRequest(p);
        EXPECT_FALSE(PeerServer::HasHeader(rec, "X-PFS-DirId")) << p;  // the whole store
        EXPECT_EQ(PeerServer::HeaderOf(rec, "X-PFS-IgnoreOwn"), "true") << p;
    }
    // A listing does not ask whether sub-folders are empty.
    peer().ClearRequests();
    m_protocol.GetDirectSubFiles(s, dir["id"], listed);
    EXPECT_FALSE(PeerServer::HasHeader(peer().Requests("/api/DirectSubFiles").at(0), "X-PFS-CheckSubEmpty"));
    // The block's content type comes from the file name given.
    peer().ClearRequests();
    m_protocol.GetBlock("report.pdf", block, bytes, 11, psdk::NoProgress);
    EXPECT_EQ(PeerServer::HeaderOf(OnlyRequest("/oss/.*"), "Content-Type"), "application/pdf");
}

// ---- server-side move and copy ----

class FileTaskTest : public ProtocolCallsTest {
protected:
    // Builds two folders, with a.txt in the first. The log is emptied last so that the request
    // counts in the tests start from zero.
    void SetUp() override {
        ProtocolCallsTest::SetUp();
        m_from = MakeNode(m_strStore, kRoot, "from", 0)["id"];
        m_to = MakeNode(m_strStore, kRoot, "to", 0)["id"];
        m_file = MakeNode(m_strStore, m_from, "a.txt", 1, 0)["id"];
        peer().ClearRequests();
    }
    // Returns the answers the server recorded for the first task it lists, or an empty list if
    // there is no task. It is therefore meant for tests that start a single task.
    std::vector<std::string> Answers() {
        json tasks = peer().State()["tasks"];
        if (tasks.empty()) return {};
        return tasks.begin().value()["answers"].get<std::vector<std::string>>();
    }
    std::string m_from, m_to, m_file;
};

// A task is created with POST and followed with GET. When the first poll already reports the end,
// there is no second poll and no question.
TEST_F(FileTaskTest, ATaskDoneAtOncePollsOnceAndAsksNothing) {
    EXPECT_EQ(m_protocol.MoveItems(m_strStore, m_file, m_strStore, m_to), "OK");
    EXPECT_EQ(peer().Requests("/api/FileTask", "POST").size(), 1u);
    EXPECT_EQ(peer().Requests("/api/FileTask", "GET").size(), 1u);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    EXPECT_EQ(Node(m_file)["parentId"], m_to);
    json post = peer().Requests("/api/FileTask", "POST").at(0);
    EXPECT_EQ(PeerServer::HeaderOf(post, "X-PFS-Operate"), "move");
    // The items travel as a JSON object that maps each file id to the id of its source store.
    EXPECT_EQ(json::parse(post["body"].get<std::string>()), json({{m_file, m_strStore}}));

    // The move has already put the file into the second folder, so this copies it back to the
    // first. Both folders then hold an a.txt, which shows that a copy keeps its source.
    EXPECT_EQ(m_protocol.CopyItems(m_strStore, m_file, m_strStore, m_from), "OK");
    EXPECT_EQ(ServerChildren(m_strStore, m_from), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ServerChildren(m_strStore, m_to), std::vector<std::string>{"a.txt"});
}

// Follows two conflicts through one task: a poll reports the conflict, the user is asked, the
// answer goes out with PUT, and polling resumes. Skipping the only item means nothing was moved,
// so the result is FileNameRepeat and not OK.
TEST_F(FileTaskTest, EachConflictAsksAndItsAnswerGoesToTheServer) {
    MakeNode(m_strStore, m_to, "a.txt", 1, 0);
    // A first conflict scripted by the server, then the real one.
    peer().Fail("/api/FileTask", "json",
                {{"method", "GET"},
                 {"status", 200},
                 {"code", "OK"},
                 {"data", {{"state", "conflict"}, {"info", "Name conflict"}, {"message", "first"}}},
                 {"times", 1}});
    // Answers are used in the order queued: Yes is sent as "replace" for the scripted conflict, No
    // as "skip" for the real one.
    platform::UserPrompt::QueueAnswers({platform::IDYES, platform::IDNO});
    // Skipped: the node did not move, and the task says so.
    EXPECT_EQ(m_protocol.RunFileTask("move", m_strStore, m_file, m_strStore, m_to, false), "FileNameRepeat");

    auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].text, "first");
    EXPECT_EQ(asked[0].caption, "Name conflict");
    EXPECT_EQ(asked[0].type, platform::MB_ICONQUESTION | platform::MB_YESNOCANCEL);
    // The captions mean replace, skip and cancel, in the order of the Yes, No and Cancel buttons
    // they relabel.
    EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"替换", "跳过", "取消"}));
    EXPECT_EQ(asked[1].text, "\"a.txt\" already exists in the destination folder");
    std::vector<std::string> sent;
    for (const auto& r : peer().Requests("/api/FileTask", "PUT"))
        sent.push_back(PeerServer::HeaderOf(r, "X-PFS-Operate"));
    EXPECT_EQ(sent, (std::vector<std::string>{"replace", "skip"}));
    EXPECT_EQ(Node(m_file)["parentId"], m_from);  // skipped
}

// Cancel ends the whole task, unlike No, which passes over one item. The target folder keeps just
// the a.txt it had before.
TEST_F(FileTaskTest, ClosingTheQuestionCancelsTheTask) {
    MakeNode(m_strStore, m_to, "a.txt", 1, 0);
    platform::UserPrompt::QueueAnswers({platform::IDCANCEL});
    // A cancelled task is no success, although the server reports it ended.
    EXPECT_EQ(m_protocol.RunFileTask("copy", m_strStore, m_file, m_strStore, m_to, true), "FileNameRepeat");
    EXPECT_EQ(Answers(), std::vector<std::string>{"cancel"});
    // A cancelling PUT carries no X-PFS-Operate header, while replace and skip are named in it.
    EXPECT_FALSE(PeerServer::HasHeader(peer().Requests("/api/FileTask", "PUT").at(0), "X-PFS-Operate"));
    EXPECT_EQ(ServerChildren(m_strStore, m_to), std::vector<std::string>{"a.txt"});
}

// The last argument of RunFileTask decides whether the failure is shown to the user. The returned
// code is the same either way.
TEST_F(FileTaskTest, AFailedTaskIsPermissionDeniedAndShownOnlyWhenAsked) {
    // A folder cannot go into itself.
    for (bool show : {false, true}) {
        // Clears the record of questions, so that each pass counts only its own message.
        platform::UserPrompt::Reset();
        EXPECT_EQ(m_protocol.RunFileTask("move", m_strStore, m_from, m_strStore, m_from, show), "PermissionDenied");
        auto asked = platform::UserPrompt::Asked();
        ASSERT_EQ(asked.size(), show ? 1u : 0u);
        if (show) {
            EXPECT_EQ(asked[0].text, "A folder cannot go into itself");
            EXPECT_EQ(asked[0].caption, "Task failed");
            EXPECT_EQ(asked[0].type, 0x40030u);
        }
    }
}

// Covers two ways to fail without a finished task. If the server refuses to create it, as for the
// unknown target folder 0123, its code is returned and no poll is made. If creation works but
// polling keeps failing, the client gives up after a fixed number of tries.
TEST_F(FileTaskTest, RefusedCreationAndAServerThatStopsAnswering) {
    EXPECT_EQ(m_protocol.MoveItems(m_strStore, m_file, m_strStore, "0123"), "FileNotExist");
    EXPECT_TRUE(peer().Requests("/api/FileTask", "GET").empty());

    // With no "times" entry the failure is not limited to one reply, so each poll gets a 503.
    // After ten GETs the call returns the server's code. The earlier check found no GET at all, so
    // the ten belong to this task.
    peer().Fail("/api/FileTask", "json", {{"method", "GET"}, {"status", 503}, {"code", "ServiceUnavailable"}});
    EXPECT_EQ(m_protocol.MoveItems(m_strStore, m_file, m_strStore, m_to), "ServiceUnavailable");
    EXPECT_EQ(peer().Requests("/api/FileTask", "GET").size(), 10u);
}

}  // namespace
