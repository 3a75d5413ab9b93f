// Server-side file tasks against the test peer: the requests, the replies, and move and copy
// runs with name conflicts answered by the client.
#include <deque>
#include <string>
#include <vector>

#include "psdk/sdk/precyclebin.h"
#include "test_remote_common.h"

namespace remotetest {
namespace {

// Runs move and copy tasks that the server carries out while the client polls for their state. A
// task is created with a list of file and store ids, and its id is then used to poll it, to answer
// a name conflict or to cancel it. Drive() plays the polling client, and IdOfChild() looks into
// the peer's state to see which node holds a name afterwards. Other tests check the requests
// themselves and how badly shaped or refused replies are reported.
class RemoteTaskTest : public RemoteTest {
protected:
    // Polls a task the way the transfer layer does (without its pause), answering each conflict
    // with the next answer ("replace", "skip", or "cancel"). Returns the final state.
    static std::string Drive(const std::string& taskId, std::deque<std::string> answers,
                             std::vector<std::string>* conflicts = nullptr) {
        // The limit of 50 polls keeps a task that never finishes from hanging the test. States
        // other than conflict, done and error simply lead to the next poll.
        for (int i = 0; i < 50; ++i) {
            std::string state, info, message;
            psdk::Result r = psdk::CRemoteFile::GetFileTask(taskId, state, info, message);
            if (r.m_strCode != "OK") return "poll failed: " + r.m_strCode;
            if (state == "conflict") {
                if (conflicts) conflicts->push_back(message);
                // Running out of answers is returned as text of its own, so a test that passes no
                // answers also shows that no conflict came up.
                if (answers.empty()) return "unanswered conflict";
                std::string a = answers.front();
                answers.pop_front();
                // Cancelling is a call of its own that carries no operate; replace and skip go
                // through SetFileTaskOperate. In both cases polling goes on until the task reports
                // its end.
                psdk::Result ar = a == "cancel" ? psdk::CRemoteFile::PutFileTask(taskId)
                                                : psdk::CRemoteFile::SetFileTaskOperate(taskId, a);
                EXPECT_EQ(ar.m_strCode, "OK");
                continue;
            }
            if (state == "done" || state == "error") return state;
        }
        return "never ended";
    }
    // Goes through the nodes of one store, keyed by id, and returns the first whose parent and
    // name match, or an empty string if there is none.
    static std::string IdOfChild(const std::string& store, const std::string& dir, const std::string& name) {
        // The state is kept in a local variable because items() refers to it during the loop; a
        // temporary could be gone by then.
        json st = peer().State();
        for (auto& n : st["nodes"][store].items())
            if (n.value()["parentId"] == dir && n.value()["name"] == name) return n.key();
        return "";
    }
};

TEST_F(RemoteTaskTest, RequestsOfEachCall) {
    const std::string s = m_strStore;
    json a = MakeNode(s, kRoot, "a", 1), b = MakeNode(s, kRoot, "b", 1), dir = MakeNode(s, kRoot, "dir", 0);
    const std::string dirId = dir["id"];
    psdk::FileTaskList files = {{b["id"], s}, {a["id"], s}};
    // nlohmann json turns pairs that begin with a string into an object, so the body maps file id
    // to store id. files lists b first and this line a first, yet the same body is expected.
    std::string body = json{{a["id"].get<std::string>(), s}, {b["id"].get<std::string>(), s}}.dump();
    std::string tid, tid2, state, info, message;
    RunRequests({
        {"create",
         [&] { return psdk::CRemoteFile::CreateFileTask("move", files, s, dirId, tid); },
         "OK",
         "POST",
         "/api/FileTask",
         {{"X-PFS-Operate", "move"}, {"X-PFS-DestStoreId", s}, {"X-PFS-DestDirId", dirId}},
         body},
    });
    ASSERT_FALSE(tid.empty());
    // A separate table, because the expected X-PFS-TaskId values are copied from tid when the rows
    // are built. In one table with the create row they would still be empty.
    RunRequests({
        {"poll",
         [&] { return psdk::CRemoteFile::GetFileTask(tid, state, info, message); },
         "OK",
         "GET",
         "/api/FileTask",
         {{"X-PFS-TaskId", tid}}},
        {"answer out of a conflict is refused",
         [&] { return psdk::CRemoteFile::SetFileTaskOperate(tid, "skip"); },
         "TaskNotInConflict",
         "PUT",
         "/api/FileTask",
         {{"X-PFS-Operate", "skip"}}},
        {"cancel carries no operate",
         [&] { return psdk::CRemoteFile::PutFileTask(tid); },
         "OK",
         "PUT",
         "/api/FileTask",
         {{"X-PFS-TaskId", tid}, {"X-PFS-Operate", std::nullopt}}},
        {"copy posts to the same path",
         [&] { return psdk::CRemoteFile::CreateCopyTask(files, s, dirId); },
         "OK",
         "POST",
         "/api/FileTask",
         {{"X-PFS-Operate", "copy"}, {"X-PFS-DestStoreId", s}, {"X-PFS-DestDirId", dirId}},
         body},
        {"task", [&] { return psdk::CRemoteFile::GetTask(tid); }, "OK", "GET", "/api/Task", {{"X-PFS-TaskId", tid}}},
        {"task without id is sent", [&] { return psdk::CRemoteFile::GetTask(""); }, "InvalidArgument", "GET",
         "/api/Task"},
        // Argument checks, in their order.
        {"no store before no list", [&] { return psdk::CRemoteFile::CreateFileTask("move", {}, "", "", tid2); },
         "InvalidArgument"},
        {"no list", [&] { return psdk::CRemoteFile::CreateCopyTask({}, s, ""); }, "InvalidArgument"},
        {"no directory", [&] { return psdk::CRemoteFile::CreateFileTask("move", files, s, "", tid2); },
         "InvalidArgument"},
        {"poll without id", [&] { return psdk::CRemoteFile::GetFileTask("", state, info, message); },
         "InvalidArgument"},
        {"answer without operate", [&] { return psdk::CRemoteFile::SetFileTaskOperate(tid, ""); }, "InvalidArgument"},
        {"cancel without id", [&] { return psdk::CRemoteFile::PutFileTask(""); }, "InvalidArgument"},
    });
    // The later poll with an empty id was refused without overwriting the state read before.
    EXPECT_EQ(state, "done");
    EXPECT_TRUE(tid2.empty());
    // Several arguments are wrong at once here, and the message shows which check comes first: the
    // store, then the list, then the directory.
    EXPECT_EQ(psdk::CRemoteFile::CreateFileTask("move", {}, "", "", tid2).m_strMessage, "StoreId can't is empty!");
    EXPECT_EQ(psdk::CRemoteFile::CreateCopyTask({}, s, "").m_strMessage, "File list can't is empty!");
    EXPECT_EQ(psdk::CRemoteFile::CreateFileTask("x", files, s, "", tid2).m_strMessage, "DestParentId can't is empty!");
    EXPECT_EQ(psdk::CRemoteFile::SetFileTaskOperate(tid, "").m_strMessage, "strState can't is empty!");
    psdk::Result t = psdk::CRemoteFile::GetTask(tid);
    EXPECT_EQ(json::parse(t.m_strData)["operate"], "move");
}

TEST_F(RemoteTaskTest, RepliesOfTheWrongShape) {
    const std::string s = m_strStore;
    json a = MakeNode(s, kRoot, "a", 1);
    psdk::FileTaskList files = {{a["id"], s}};
    std::string tid = "untouched";
    // The reply is a success with an object as its data, a shape that creation does not accept;
    // tid must then keep its old value.
    peer().Fail(".*/FileTask", "json", {{"status", 200}, {"code", "OK"}, {"data", {{"id", "x"}}}, {"times", 1}});
    psdk::Result r = psdk::CRemoteFile::CreateFileTask("copy", files, s, kRoot, tid);
    EXPECT_EQ(r.m_strCode, "InvalidJson");
    EXPECT_EQ(r.m_strMessage.rfind("json parse error: ", 0), 0u);
    EXPECT_EQ(tid, "untouched");

    std::string state, info, message;
    // Two ways to be wrong: state as a number, and info missing altogether.
    for (const json& data :
         {json{{"state", 1}, {"info", ""}, {"message", ""}}, json{{"state", "done"}, {"message", ""}}}) {
        peer().Fail(".*/FileTask", "json", {{"status", 200}, {"code", "OK"}, {"data", data}, {"times", 1}});
        EXPECT_EQ(psdk::CRemoteFile::GetFileTask("t", state, info, message).m_strCode, "InvalidJson");
    }

    LogCapture log;
    // Errors from the server keep their own code here and are logged with the operate or the task
    // id, so the two 404 replies to POST can be told apart.
    EXPECT_EQ(psdk::CRemoteFile::CreateFileTask("move", files, s, "0123456789abcdef0123456789abcdef", tid).m_strCode,
              "FileNotExist");
    EXPECT_EQ(log.CountAt("POST /FileTask move result http status 404 , pfs error code FileNotExist , error message ",
                          google::GLOG_ERROR),
              1);
    EXPECT_EQ(psdk::CRemoteFile::GetFileTask("nope", state, info, message).m_strCode, "TaskNotExist");
    EXPECT_EQ(log.CountAt("GET /FileTask nope result http status 404", google::GLOG_ERROR), 1);
    EXPECT_EQ(psdk::CRemoteFile::CreateCopyTask(files, "9999", kRoot).m_strCode, "StoreNotExist");
    EXPECT_EQ(log.CountAt("POST /FileTask copy result http status 404", google::GLOG_ERROR), 1);
}

TEST_F(RemoteTaskTest, CopyConflictAnsweredWithReplaceThenSkip) {
    const std::string s = m_strStore;
    json src = MakeNode(s, kRoot, "src", 0), dst = MakeNode(s, kRoot, "dst", 0);
    const std::string srcId = src["id"], dstId = dst["id"];
    json x = MakeNode(s, srcId, "x.txt", 1, 7), y = MakeNode(s, srcId, "y.txt", 1, 8);
    json oldX = MakeNode(s, dstId, "x.txt", 1, 1), oldY = MakeNode(s, dstId, "y.txt", 1, 2);

    std::string tid;
    // Both names are already taken in dst, so the task must stop twice.
    ASSERT_EQ(psdk::CRemoteFile::CreateFileTask("copy", {{x["id"], s}, {y["id"], s}}, s, dstId, tid).m_strCode, "OK");
    std::vector<std::string> conflicts;
    EXPECT_EQ(Drive(tid, {"replace", "skip"}, &conflicts), "done");
    ASSERT_EQ(conflicts.size(), 2u);
    // The file ids are in ascending order; the conflicts come in that order.
    const bool xFirst = x["id"].get<std::string>() < y["id"].get<std::string>();
    // If x.txt has the smaller id, it meets the first answer and is replaced, while y.txt is
    // skipped; with the ids the other way round the roles swap.
    const std::string replacedName = xFirst ? "x.txt" : "y.txt", skippedName = xFirst ? "y.txt" : "x.txt";
    const json& replacedOld = xFirst ? oldX : oldY;
    const json& skippedOld = xFirst ? oldY : oldX;
    EXPECT_NE(conflicts[0].find(replacedName), std::string::npos) << conflicts[0];

    // Replaced: a new node took the name, the old one is in the recycle bin. Skipped: unchanged.
    std::string replaced = IdOfChild(s, dstId, replacedName);
    EXPECT_FALSE(replaced.empty());
    EXPECT_NE(replaced, replacedOld["id"]);
    EXPECT_EQ(IdOfChild(s, dstId, skippedName), skippedOld["id"]);
    // A copy leaves the source directory complete, including the file that was replaced at the
    // target.
    EXPECT_EQ(ServerChildren(s, srcId), (std::vector<std::string>{"x.txt", "y.txt"}));
    std::vector<pbase::CPFileInfo> bin;
    ASSERT_EQ(psdk::CRecycleBin().GetRecycleFiles(bin).m_strCode, "OK");
    // One entry: replacing moves the old node to the bin, skipping adds nothing.
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].strID, replacedOld["id"]);
    json task = json::parse(psdk::CRemoteFile::GetTask(tid).m_strData);
    EXPECT_EQ(task["skipped"].size(), 1u);
    EXPECT_EQ(peer().State()["tasks"][tid]["answers"], json::array({"replace", "skip"}));
}

TEST_F(RemoteTaskTest, MoveAcrossStoresAndCancel) {
    const std::string s = m_strStore;
    std::string team;
    ASSERT_EQ(psdk::CRemoteStore::CreateStore("Team", "cooperative", team).m_strCode, "OK");
    json d = MakeNode(s, kRoot, "docs", 0);
    json f = MakeNode(s, d["id"], "f.txt", 1, 5);
    json target = MakeNode(team, kRoot, "in", 0);

    std::string tid;
    ASSERT_EQ(psdk::CRemoteFile::CreateFileTask("move", {{d["id"], s}}, team, target["id"], tid).m_strCode, "OK");
    EXPECT_EQ(Drive(tid, {}), "done");
    EXPECT_TRUE(ServerChildren(s, kRoot).empty());
    EXPECT_EQ(ServerChildren(team, target["id"]), std::vector<std::string>{"docs"});
    // The folder is looked up under its old id in the new store: a move across stores keeps the id
    // and takes the contents along.
    EXPECT_EQ(ServerChildren(team, d["id"]), std::vector<std::string>{"f.txt"});

    // A clash cancelled by the client changes nothing.
    json g = MakeNode(s, kRoot, "docs", 0);
    ASSERT_EQ(psdk::CRemoteFile::CreateFileTask("move", {{g["id"], s}}, team, target["id"], tid).m_strCode, "OK");
    // A cancelled task also ends in "done", so that state alone does not prove that the files were
    // moved; the listing below does.
    EXPECT_EQ(Drive(tid, {"cancel"}), "done");
    EXPECT_EQ(ServerChildren(s, kRoot), std::vector<std::string>{"docs"});

    // A folder cannot go into itself: the task ends in "error".
    json h = MakeNode(s, g["id"], "sub", 0);
    // Creating the task still succeeds, although sub lies inside the folder being moved. The
    // refusal shows up later, when the task is polled.
    ASSERT_EQ(psdk::CRemoteFile::CreateFileTask("move", {{g["id"], s}}, s, h["id"], tid).m_strCode, "OK");
    EXPECT_EQ(Drive(tid, {}), "error");
}

}  // namespace
}  // namespace remotetest
