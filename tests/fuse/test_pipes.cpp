// The RPC pipe and the six status pipes over real local sockets: every method, malformed,
// oversized and foreign callers, and the file-manager extensions' drivers asking the real servers.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "platform/Drives.h"
#include "platform/LocalPipe.h"
#include "platform/Process.h"
#include "platform/UserPrompt.h"
#include "vd/FileFixture.h"
#include "vd/db/User.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vDiskPipes.h"
#include "vd/net/Upload.h"

namespace {

using drivetest::json;
using drivetest::kRoot;
using pbase::CPFileInfo;

const char* const kSyncPipes[] = {"-add", "-error", "-meta", "-synced", "-syncing"};

struct Exchange {
    int nResult = -1;  // 0: a reply came; EPIPE: closed without one; another errno
    std::string strReply;
};

Exchange Ask(const std::string& pipe, const std::string& request, size_t maxReply = 0x40000) {
    Exchange x;
    platform::LocalPipeConnection c;
    x.nResult = c.Connect(pipe);
    if (x.nResult == 0) x.nResult = c.Send(request);
    if (x.nResult == 0) x.nResult = c.Receive(maxReply, &x.strReply, 10000);
    return x;
}

json Rpc(const json& request) {
    Exchange x = Ask(kRpcPipeName, request.dump());
    EXPECT_EQ(x.nResult, 0) << request.dump();
    return json::parse(x.strReply, nullptr, false);
}

std::string Utf16(const std::string& path) {
    std::u16string units = pbase::Utf8ToUtf16(path);
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

// The status pipe's answer, or -1 when none came.
int64_t Status(const std::string& kind, const std::string& path) {
    Exchange x = Ask(std::string(kStatusPipePrefix) + kind, Utf16(path), 4);
    if (x.nResult != 0) return -1;
    EXPECT_EQ(x.strReply.size(), 4u);
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < x.strReply.size(); ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(x.strReply[i])) << (8 * i);
    return value;
}

bool Eventually(const std::function<bool()>& fnCondition) { return testwait::WaitFor(fnCondition); }

class PipeTest : public drivetest::FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        SCProtocol::instance()->SetTaskPollInterval(10);
        platform::UserPrompt::Reset();
        m_drive = platform::DriveFolder("Y") + m_strStorePath;
        boost::filesystem::create_directories(m_home.PathOf("run"));
        SCVDiskManager::instance()->StartPipeServers();
        ASSERT_TRUE(Eventually([] { return SCVDiskManager::instance()->PipeServersRunning(); }));
    }
    void TearDown() override {
        SCVDiskManager::instance()->StopThreads();
        platform::UserPrompt::Reset();
        FileTest::TearDown();
    }
    // A path as the file manager shows it.
    std::string Local(const std::string& name) const { return m_drive + "/" + name; }
    // A node the store knows, in the given state.
    CPFileInfo Node(const std::string& name, int32_t nSync, const std::string& parent = kRoot, int32_t type = 1) {
        CPFileInfo f(true);
        f.strStoreId = m_strPrivate;
        f.strParentID = parent;
        f.strName = name;
        f.type = type;
        f.syncStatus = nSync;
        EXPECT_TRUE(Meta()->SaveFileInfo(f));
        return f;
    }
    int32_t SyncOf(const std::string& id) {
        int32_t n = -1;
        Meta()->GetSyncStatus(id, n);
        return n;
    }

    std::string m_drive;
};

TEST_F(PipeTest, MethodsAnswerFromTheDriveAndTheServer) {
    json file = ServerFile("a.txt", "hello", 1024);
    ListStore();
    Meta()->SetSyncStatus(file["id"], 1);
    SCUser::instance()->Init(m_home.PathOf("users/alice"));
    UserInfo bob;
    bob.strId = "1002";
    bob.strAccount = "bob";
    bob.strName = "Bob";
    bob.userRole = 2;
    SCUser::instance()->Save({bob});
    const std::string api = psdk::SCHttpSend::instance()->GetApiUrl();

    struct Case {
        json request;
        json reply;
    };
    const std::vector<Case> cases = {
        {{{"MethodName", "Foo"}}, {{"code", "NoRpcHander"}, {"message", "Foo not exist hander!"}}},
        {{{"MethodName", "isvdpath"}, {"Param", {{"Path", Local("a.txt")}}}},
         {{"code", "NoRpcHander"}, {"message", "isvdpath not exist hander!"}}},
        {{{"MethodName", "IsVdPath"}, {"Param", {{"Path", Local("a.txt")}}}}, {{"code", "OK"}, {"message", "Ok"}}},
        {{{"MethodName", "IsVdPath"}, {"Param", {{"Path", "Y:\\My Space"}}}}, {{"code", "OK"}, {"message", "Ok"}}},
        {{{"MethodName", "IsVdPath"}, {"Param", {{"Path", "y:\\My Space"}}}}, {{"code", "Unknown"}, {"message", "Ok"}}},
        {{{"MethodName", "IsVdPath"}, {"Param", {{"Path", m_home.PathOf("elsewhere")}}}},
         {{"code", "Unknown"}, {"message", "Ok"}}},
        {{{"MethodName", "GetSvrUrl"}}, {{"code", "OK"}, {"data", {{"SvrUrl", api}}}, {"message", "Ok"}}},
        {{{"MethodName", "GetSvrToken"}},
         {{"code", "OK"}, {"data", {{"SvrToken", psdk::SCHttpSend::instance()->GetToken()}}}, {"message", "Ok"}}},
        {{{"MethodName", "GetFileInfo"}, {"Param", {{"FileAllPath", Local("a.txt")}}}},
         {{"code", "OK"},
          {"data", {{"Id", file["id"]}, {"ShareStatus", 0}, {"StoreId", m_strPrivate}, {"SyncStatus", 1}}},
          {"message", "Ok"}}},
        {{{"MethodName", "GetFileInfo"}, {"Param", {{"FileAllPath", m_home.PathOf("elsewhere")}}}},
         {{"code", "FileNotExist"}}},
        {{{"MethodName", "GetFileInfo"}, {"Param", {{"FileAllPath", Local("none.txt")}}}},
         {{"code", "FileNotExist"},
          {"message", "OnRpc_GetFileInfo  GetFileInfoForPath " + Local("none.txt") + " error!"}}},
        {{{"MethodName", "GetModulePath"}},
         {{"code", "OK"}, {"data", {{"Path", pbase::RemoveTrailingSeparators(GetModulePath(""))}}}, {"message", "Ok"}}},
        {{{"MethodName", "GetUserInfo"}, {"Param", {{"UserId", "1002"}}}},
         {{"code", "OK"}, {"data", {{"Account", "bob"}, {"Id", "1002"}, {"Name", "Bob"}, {"Role", 2}}}}},
        {{{"MethodName", "GetUserInfo"}, {"Param", {{"UserId", "9"}}}}, {{"code", "UserNotExist"}}},
        {{{"MethodName", "IsOnline"}}, {{"code", "OK"}}},
        {{{"MethodName", "resyncfilelist"}, {"Param", {{"path", Local("a.txt")}}}}, {{"code", "OK"}}},
        {{{"MethodName", "moveguard"},
          {"Param", {{"method", "copy"}, {"srcPath", m_home.PathOf("x")}, {"destPath", Local("x")}}}},
         {{"code", "None"}}},
        {{{"MethodName", "moveguard"},
          {"Param", {{"method", "rename"}, {"srcPath", Local("a.txt")}, {"destPath", Local("b.txt")}}}},
         {{"code", "None"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Rpc(c.request), c.reply) << c.request.dump();

    // Before a login there is no server to name.
    const std::string token = psdk::SCHttpSend::instance()->GetToken();
    psdk::SCHttpSend::destroy();
    EXPECT_EQ(Rpc({{"MethodName", "GetSvrUrl"}}),
              (json{{"code", "Unknown"}, {"data", {{"SvrUrl", ""}}}, {"message", "Server url is empty!"}}));
    EXPECT_EQ(Rpc({{"MethodName", "GetSvrToken"}}),
              (json{{"code", "Unknown"}, {"data", {{"SvrToken", ""}}}, {"message", "Server token is empty!"}}));
    EXPECT_EQ(Rpc({{"MethodName", "IsOnline"}}), (json{{"code", "UserOffline"}}));
    psdk::SCHttpSend::instance()->SetApiUrl(api);
    psdk::SCHttpSend::instance()->SetToken(token);
}

TEST_F(PipeTest, LockAndUnlockShowInTheFileInfoAndOnTheLockPipe) {
    json file = ServerFile("doc.docx", "x", 1024);
    ListStore();
    const json request = {{"Param", {{"FileAllPath", Local("doc.docx")}}}};
    json lock = request;
    lock["MethodName"] = "Lock";
    EXPECT_EQ(Rpc(lock), (json{{"code", "OK"}, {"data", nullptr}, {"message", ""}}));
    EXPECT_EQ(peer().State()["locks"].size(), 1u);
    json info = request;
    info["MethodName"] = "GetFileInfo";
    EXPECT_EQ(Rpc(info)["data"]["ShareStatus"], 1);
    EXPECT_EQ(Status("-lock", Local("doc.docx")), 1);

    json unlock = request;
    unlock["MethodName"] = "Unlock";
    EXPECT_EQ(Rpc(unlock)["code"], "OK");
    EXPECT_EQ(Rpc(info)["data"]["ShareStatus"], 0);
    EXPECT_EQ(Status("-lock", Local("doc.docx")), 0);

    // A lock the server refuses: its code and message reach the caller; nothing changes.
    peer().Fail(".*/LockFile", "json", {{"status", 423}, {"code", "FileIsLocked"}, {"message", "locked by Bob"}});
    EXPECT_EQ(Rpc(lock), (json{{"code", "FileIsLocked"}, {"data", nullptr}, {"message", "locked by Bob"}}));
    EXPECT_EQ(Rpc(info)["data"]["ShareStatus"], 0);
    lock["Param"]["FileAllPath"] = m_home.PathOf("elsewhere");
    EXPECT_EQ(Rpc(lock), (json{{"code", "Unknown"}}));
}

// A lock taken through the menu shows on the badge wherever the file stands, also after its folder
// is listed from the server again (the refresh after the lock lists it), and goes with the unlock.
TEST_F(PipeTest, ALockShowsAtTheTopOfAStoreAndDeeperAfterTheFolderIsListedAgain) {
    ServerFile("Roadmap.md", "x", 1024);
    const json designs = MakeNode(m_strPrivate, kRoot, "Designs", 0);
    ServerFile("colors.csv", "y", 1024, designs["id"]);
    ListStore();
    std::vector<VFileAttr> listed;
    const std::string deeper = m_strStorePath + "/Designs";
    ASSERT_EQ(m_disk->readdir(deeper, listed, true), 0);
    // The records leave the store's memory twin for its database first (as any file's close
    // flushes them): a listing then writes the server's records whole.
    const auto relist = [&] {
        CMetaStore::FlushAll();
        ListStore();
        std::vector<VFileAttr> v;
        ASSERT_EQ(m_disk->readdir(deeper, v, true), 0);
    };
    for (const char* method : {"Lock", "Unlock"}) {
        SCOPED_TRACE(method);
        for (const std::string& path : {Local("Roadmap.md"), Local("Designs/colors.csv")}) {
            ASSERT_EQ(Rpc({{"MethodName", method}, {"Param", {{"FileAllPath", path}}}})["code"], "OK") << path;
        }
        relist();
        const int64_t want = std::string(method) == "Lock" ? 1 : 0;
        EXPECT_EQ(Status("-lock", Local("Roadmap.md")), want);
        EXPECT_EQ(Status("-lock", Local("Designs/colors.csv")), want);
    }
}

TEST_F(PipeTest, UploadQueuesThePendingNodesBelowAFolder) {
    CPFileInfo dir = Node("dir", 4, kRoot, 0);
    CPFileInfo waiting = Node("w.txt", 2, dir.strID);
    CPFileInfo uploading = Node("u.txt", 3, dir.strID);
    CPFileInfo failed = Node("f.txt", 6, dir.strID);
    CPFileInfo synced = Node("s.txt", 1, dir.strID);
    CPFileInfo alone = Node("alone.txt", 6);
    CPFileInfo syncedAlone = Node("synced.txt", 1);
    // The manager is not started here: what is queued stays in its queue.
    LogCapture log;
    auto queued = [&log](const CPFileInfo& f) { return log.Count("Add file to task queue , Id = " + f.strID + " "); };

    EXPECT_EQ(Rpc({{"MethodName", "uploadfile"},
                   {"Param", {{"paths", {Local("dir"), Local("synced.txt"), Local("alone.txt"), "/elsewhere/x"}}}}}),
              (json{{"code", "OK"}}));
    for (const CPFileInfo& f : {waiting, uploading, failed, alone}) EXPECT_EQ(queued(f), 1) << f.strName;
    for (const CPFileInfo& f : {dir, synced, syncedAlone}) EXPECT_EQ(queued(f), 0) << f.strName;
    SCUpload::instance()->Stop();
}

TEST_F(PipeTest, MoveGuardCopiesMovesAndDeletesOnTheServer) {
    json file = ServerFile("a.txt", "aaa", 1024);
    json other = ServerFile("b.txt", "bbb", 1024);
    json dir = MakeNode(m_strPrivate, kRoot, "dest", 0);
    ListStore();
    auto guard = [&](const std::string& method, const std::string& src, const std::string& dest) {
        return Rpc(
            {{"MethodName", "moveguard"}, {"Param", {{"method", method}, {"srcPath", src}, {"destPath", dest}}}});
    };
    auto childrenOf = [&](const std::string& parent) {
        std::vector<std::string> names;
        const json st = peer().State();
        for (auto& n : st["nodes"][m_strPrivate])
            if (n["parentId"] == parent && n["id"] != kRoot) names.push_back(n["name"]);
        std::sort(names.begin(), names.end());
        return names;
    };

    EXPECT_EQ(guard("copy", Local("a.txt"), Local("dest/a.txt")), (json{{"code", "OK"}}));
    EXPECT_EQ(childrenOf(dir["id"]), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(guard("move", Local("b.txt"), Local("dest/b.txt")), (json{{"code", "OK"}}));
    EXPECT_EQ(childrenOf(dir["id"]), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(childrenOf(kRoot), (std::vector<std::string>{"a.txt", "dest"}));
    // The destination folder was listed from the server again after each task.
    json listings = peer().Requests(".*/DirectSubFiles");
    ASSERT_GE(listings.size(), 2u);
    EXPECT_EQ(peertest::PeerServer::HeaderOf(listings.back(), "X-PFS-DirId"), dir["id"]);
    CPFileInfo copied;
    EXPECT_TRUE(Meta()->GetChildByName("a.txt", dir["id"], copied));

    // A space or a store is never deleted from here: a box says so and the answer is "handled".
    peer().ClearRequests();
    EXPECT_EQ(guard("delete", platform::DriveFolder("Y") + "/My Space/alice private", ""), (json{{"code", "OK"}}));
    EXPECT_EQ(guard("delete", platform::DriveFolder("Y") + "/My Space", ""), (json{{"code", "OK"}}));
    std::vector<platform::PromptRecord> asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].text, "这个文件夹是一个空间，请在WEB端进行删除！");
    EXPECT_EQ(asked[1].text, "这个文件夹是空间名称，不能被删除！");
    EXPECT_EQ(peer().Requests(".*/RemoveFiles").size(), 0u);

    // A delete answers what really happened: refused, or done.
    peer().Fail(".*/RemoveFiles", "json", {{"status", 403}, {"code", "PermissionDenied"}, {"times", 1}});
    EXPECT_EQ(guard("delete", Local("a.txt"), ""), (json{{"code", "PermissionDenied"}}));
    EXPECT_EQ(platform::UserPrompt::Asked().back().text, "权限拒绝！");
    EXPECT_EQ(childrenOf(kRoot), (std::vector<std::string>{"a.txt", "dest"}));
    EXPECT_EQ(guard("delete", Local("a.txt"), ""), (json{{"code", "OK"}}));
    EXPECT_EQ(childrenOf(kRoot), std::vector<std::string>{"dest"});
    EXPECT_EQ(guard("delete", Local("gone.txt"), ""), (json{{"code", "None"}}));

    // A copy into the source's own folder (a file manager's "copy here", or a copy given the folder
    // it lies in) is left to the file manager: the server's task, which copies under the source's
    // own name, would replace the folder with a copy of itself.
    peer().ClearRequests();
    for (const std::string& dest : {Local("dest (2)"), Local("dest")}) {
        EXPECT_EQ(guard("copy", Local("dest"), dest), (json{{"code", "None"}})) << dest;
    }
    EXPECT_TRUE(peer().Requests(".*/FileTask", "POST").empty());
    EXPECT_EQ(childrenOf(kRoot), std::vector<std::string>{"dest"});
    EXPECT_TRUE(peer().State()["nodes"][m_strPrivate].contains(dir["id"].get<std::string>()));
    EXPECT_EQ(childrenOf(dir["id"]), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A copy or a move of the copy hook to another name lands under that name; nothing is asked about
// the source's own name, which the destination folder holds too, and nothing is left on the way.
TEST_F(PipeTest, MoveGuardCopiesAndMovesUnderTheDestinationsName) {
    json src = MakeNode(m_strPrivate, kRoot, "src", 0);
    ServerFile("inner.txt", "inner", 1024, src["id"]);
    ServerFile("m.txt", "moved", 1024);
    json other = MakeNode(m_strPrivate, kRoot, "other", 0);
    json namesake = MakeNode(m_strPrivate, other["id"], "src", 0);
    ListStore();
    auto guard = [&](const std::string& method, const std::string& from, const std::string& to) {
        return Rpc({{"MethodName", "moveguard"}, {"Param", {{"method", method}, {"srcPath", from}, {"destPath", to}}}});
    };
    auto childrenOf = [&](const std::string& parent) {
        std::map<std::string, std::string> byName;
        const json state = peer().State();
        for (auto& n : state["nodes"][m_strPrivate])
            if (n["parentId"] == parent && n["id"] != kRoot) byName[n["name"]] = n["id"];
        return byName;
    };

    EXPECT_EQ(guard("copy", Local("src"), Local("other/renamed")), (json{{"code", "OK"}}));
    std::map<std::string, std::string> inOther = childrenOf(other["id"]);
    ASSERT_EQ(inOther.size(), 2u) << json(inOther);
    EXPECT_EQ(inOther["src"], namesake["id"]);
    ASSERT_TRUE(inOther.count("renamed"));
    EXPECT_EQ(childrenOf(inOther["renamed"]).count("inner.txt"), 1u);
    EXPECT_TRUE(childrenOf(namesake["id"]).empty());

    EXPECT_EQ(guard("move", Local("m.txt"), Local("other/moved.txt")), (json{{"code", "OK"}}));
    inOther = childrenOf(other["id"]);
    EXPECT_EQ(inOther.size(), 3u) << json(inOther);
    EXPECT_EQ(inOther.count("moved.txt"), 1u);
    // The source stays, the moved file left, and no folder of the copy's way is left behind.
    std::map<std::string, std::string> inRoot = childrenOf(kRoot);
    EXPECT_EQ(inRoot.size(), 2u) << json(inRoot);
    EXPECT_EQ(inRoot["src"], src["id"]);
    EXPECT_EQ(inRoot.count("other"), 1u);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
}

TEST_F(PipeTest, MalformedAndOversizedRequestsLeaveThePipeServing) {
    const std::vector<std::string> malformed = {
        "not json",
        "[1,2]",
        R"({"Param":{}})",
        R"({"MethodName":5})",
        R"({"MethodName":"GetFileInfo"})",
        R"({"MethodName":"GetFileInfo","Param":{"FileAllPath":7}})",
        R"({"MethodName":"GetFileInfo","Param":"x"})",
        R"({"MethodName":"uploadfile","Param":{"paths":"x"}})",
        R"({"MethodName":"uploadfile","Param":{"paths":[1]}})",
        R"({"MethodName":"moveguard","Param":{"method":"copy"}})",
    };
    for (const std::string& request : malformed) {
        Exchange x = Ask(kRpcPipeName, request);
        ASSERT_EQ(x.nResult, 0) << request;
        json reply = json::parse(x.strReply, nullptr, false);
        EXPECT_EQ(reply["code"], "InvalidArgument") << request << " -> " << x.strReply;
        EXPECT_TRUE(reply["message"].is_string()) << request;
    }
    // A request nested deeper than any real one is refused as that, not run.
    const std::string deep =
        R"({"MethodName":"IsOnline","Param":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    json refused = json::parse(Ask(kRpcPipeName, deep).strReply, nullptr, false);
    EXPECT_EQ(refused["code"], "InvalidArgument") << refused;
    EXPECT_NE(refused.value("message", "").find("deeper than 100 levels"), std::string::npos) << refused;
    // A request of exactly the cap is read whole; one byte more gets no reply; both that and an
    // empty request are logged as failed reads with their errno values.
    LogCapture log;
    std::string request = R"({"MethodName":"IsOnline"})";
    request.resize(kRpcRequestMax, ' ');
    EXPECT_EQ(Ask(kRpcPipeName, request).strReply, R"({"code":"OK"})");
    EXPECT_FALSE(log.Has("ReadFile error"));
    request.push_back(' ');
    EXPECT_EQ(Ask(kRpcPipeName, request).nResult, EPIPE);
    EXPECT_TRUE(log.HasLine(std::string(kRpcPipeName) + " ReadFile error " + std::to_string(EMSGSIZE),
                            google::GLOG_ERROR));
    EXPECT_EQ(Ask(kRpcPipeName, "").nResult, EPIPE);
    EXPECT_TRUE(log.HasLine(std::string(kRpcPipeName) + " ReadFile error " + std::to_string(ENODATA),
                            google::GLOG_ERROR));
    EXPECT_EQ(Rpc({{"MethodName", "IsOnline"}}), (json{{"code", "OK"}}));
}

TEST_F(PipeTest, StatusPipesAnswerTheStateOfKnownPathsOnly) {
    // Listed first: records of the store that a listing then leaves out are gone with it.
    ListStore();
    CPFileInfo synced = Node("synced.txt", 1);
    CPFileInfo waiting = Node("waiting.txt", 2);
    Meta()->SetShareStatusValue(waiting.strID, 3);
    for (const char* kind : kSyncPipes) {
        EXPECT_EQ(Status(kind, Local("synced.txt")), 1) << kind;
        EXPECT_EQ(Status(kind, Local("waiting.txt")), 2) << kind;
        EXPECT_EQ(Status(kind, "Y:\\My Space\\alice private\\waiting.txt"), 2) << kind;
        EXPECT_EQ(Status(kind, m_home.PathOf("elsewhere.txt")), -1) << kind;
        EXPECT_EQ(Status(kind, Local("unknown.txt")), -1) << kind;
    }
    EXPECT_EQ(Status("-lock", Local("synced.txt")), 0);
    EXPECT_EQ(Status("-lock", Local("waiting.txt")), 3);
    EXPECT_EQ(Status("-lock", m_home.PathOf("elsewhere.txt")), -1);
    // A state that changes shows at the next question.
    Meta()->SetSyncStatus(waiting.strID, 3);
    EXPECT_EQ(Status("-syncing", Local("waiting.txt")), 3);
}

TEST_F(PipeTest, AStatusRequestOfTheFullSizeIsBoundedByTheBytesReceived) {
    // Folders with long names make the path exactly 520 UTF-16 units: 1040 bytes, no NUL.
    CPFileInfo d1 = Node(std::string(200, 'd'), 4, kRoot, 0);
    CPFileInfo d2 = Node(std::string(200, 'e'), 4, d1.strID, 0);
    const std::string prefix = Local(d1.strName + "/" + d2.strName + "/");
    ASSERT_LT(prefix.size(), 515u);
    CPFileInfo file = Node(std::string(520 - prefix.size(), 'f'), 6, d2.strID);
    const std::string path = prefix + file.strName;
    ASSERT_EQ(Utf16(path).size(), kStatusRequestMax);
    EXPECT_EQ(Status("-error", path), 6);
    // One unit more is over the cap: no answer, and the failed read is logged.
    LogCapture log;
    EXPECT_EQ(Ask(std::string(kStatusPipePrefix) + "-error", Utf16(path + "g"), 4).nResult, EPIPE);
    EXPECT_TRUE(log.HasLine(std::string(kStatusPipePrefix) + "-error ReadFile error " + std::to_string(EMSGSIZE),
                            google::GLOG_ERROR));
    // A trailing odd byte is no unit.
    EXPECT_EQ(Ask(std::string(kStatusPipePrefix) + "-error", Utf16(Local("none")) + "x", 4).nResult, EPIPE);
}

TEST_F(PipeTest, CallersOfAnotherUserGetNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    for (const std::string& pipe : {std::string(kRpcPipeName), std::string(kStatusPipePrefix) + "-synced"}) {
        const std::string request =
            pipe == kRpcPipeName ? std::string(R"({"MethodName":"IsOnline"})") : Utf16(Local("x"));
        const std::string path = platform::LocalEndpointPath(pipe);
        pid_t pid = fork();
        if (pid == 0) {
            // Another user: even a socket it could reach would not answer it.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(0);
            if (write(fd, request.data(), request.size()) < 0) _exit(0);
            shutdown(fd, SHUT_WR);
            char buf[16];
            _exit(read(fd, buf, sizeof buf) > 0 ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << pipe;
    }
    // The pipe still serves its own user.
    EXPECT_EQ(Rpc({{"MethodName", "IsOnline"}}), (json{{"code", "OK"}}));
}

#ifdef VELTO_EXT_DIR
std::string Driver(const std::string& name) { return std::string(VELTO_EXT_DIR) + "/" + name + "-cli"; }

TEST_F(PipeTest, TheExtensionsAskTheRealPipes) {
    // The extensions find the drive through the service's configuration.
    boost::filesystem::create_directories(m_home.PathOf("config/velto"));
    std::ofstream(m_home.PathOf("config/velto/veltoservice.conf")) << R"({"ShareMountName": "Y:\\"})";
    json file = ServerFile("a.txt", "aaa", 1024);
    ListStore();
    Meta()->SetSyncStatus(file["id"], 1);
    Node("w.txt", 6);

    std::string out;
    int code = -1;
    ASSERT_TRUE(
        platform::RunAndCapture({Driver("overlaybadges"), "status", Local("a.txt"), Local("w.txt")}, &out, &code));
    EXPECT_EQ(out, Local("a.txt") + ": synced\n" + Local("w.txt") + ": error\n");
    // The copy hook hands a delete on the drive to the service, which removes the file itself.
    ASSERT_TRUE(platform::RunAndCapture({Driver("moveguard"), "delete", Local("a.txt")}, &out, &code));
    EXPECT_EQ(out, "no\n");
    EXPECT_FALSE(peer().State()["nodes"][m_strPrivate].contains(file["id"].get<std::string>()));
}
#endif

}  // namespace
