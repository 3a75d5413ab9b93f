// The service with its drive: a login mounts it, the desktop UI hears of the mount, the drive shows the
// server's spaces, stores and files, the exit route unmounts it, and a drive a killed service left
// behind is replaced at the next start.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/Base64.h"
#include "common/PeerFixture.h"
#include "psdk/sdk/pfile.h"

using namespace svctest;

namespace {

const std::string kRootId = "00000000000000010000000000000001";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// An ordinary program on the drive, as a user would run it.
ToolRun Tool(const std::vector<std::string>& argv) {
    ToolRun run;
    EXPECT_TRUE(platform::RunAndCapture(argv, &run.out, &run.exitCode)) << argv[0];
    return run;
}

// The errno a call ends with in a child process (0 when it succeeded): a dead mount may hang or fail
// whoever touches it, never the test itself.
int ChildErrno(const std::function<int()>& fnCall) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int nError = fnCall() < 0 ? errno : 0;
        ssize_t n = write(fds[1], &nError, sizeof nError);
        _exit(n == sizeof nError ? 0 : 1);
    }
    close(fds[1]);
    int nError = -1;
    if (read(fds[0], &nError, sizeof nError) != sizeof nError) nError = -1;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return nError;
}

class DriveTest : public peertest::PeerTest {
protected:
    // Drive "Y" of the default configuration.
    std::string Drive() const { return m_home.Root() + "/drives/Y"; }
    bool Mounted() const {
        for (const std::string& point : MountsUnder(Drive()))
            if (point == Drive()) return true;
        return false;
    }
    // Mounted and answering.
    bool Serving() const {
        return Mounted() && ChildErrno([this] { return access(Drive().c_str(), F_OK); }) == 0;
    }

    HttpReply Login(ServiceProgram& program) {
        return Http("GET", program.Url("/login"),
                    {"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice", "X-PFS-Password: secret"});
    }
    // Alice's private store: its id, and its folder on the drive.
    std::string PrivateStore() {
        json st = peer().State();
        const int uid = st["users"]["alice"]["id"];
        for (auto& kv : st["stores"].items())
            if (kv.value()["type"] == "private" && kv.value()["manager"] == uid) return kv.key();
        return "";
    }
    std::string StoreFolder(const std::string& sid) {
        return Drive() + "/" + ServiceText("mySpace") + "/" + peer().State()["stores"][sid]["name"].get<std::string>();
    }
    // A file with contents, made on the server's side.
    json ServerFile(const std::string& sid, const std::string& parent, const std::string& name,
                    const std::string& text) {
        return peer().Control(
            "POST", "file",
            {{"storeId", sid}, {"parentId", parent}, {"name", name}, {"blocks_b64", {pbase::Base64Encode(text)}}});
    }

    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

TEST_F(DriveTest, ALoginMountsTheDriveAndTheExitRouteUnmountsIt) {
    const std::string sid = PrivateStore();
    ASSERT_FALSE(sid.empty());
    const std::string text = "hello from the server\n";
    ServerFile(sid, kRootId, "hello.txt", text);

    const int port = m_program.StartService();
    WsClient ui(port);
    ASSERT_TRUE(ui.IsOpen());
    HttpReply r = Login(m_program);
    ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000)) << Drive();

    ToolRun root = Tool({"ls", Drive()});
    EXPECT_EQ(root.exitCode, 0);
    EXPECT_EQ(Lines(root.out), (SpaceFolders())) << root.out;
    ToolRun space = Tool({"ls", Drive() + "/" + ServiceText("mySpace")});
    EXPECT_EQ(Lines(space.out), (std::vector<std::string>{peer().State()["stores"][sid]["name"]})) << space.out;
    ToolRun store = Tool({"ls", StoreFolder(sid)});
    EXPECT_EQ(Lines(store.out), (std::vector<std::string>{"hello.txt"})) << store.out;
    ToolRun cat = Tool({"cat", StoreFolder(sid) + "/hello.txt"});
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.out, text);

    // The desktop UI, connected before the login, hears seven times that the drive is there.
    std::vector<json> notices;
    ASSERT_TRUE(WaitFor(
        [&] {
            notices.clear();
            for (const std::string& m : ui.Messages()) {
                json j = json::parse(m, nullptr, false);
                if (j.is_object() && j["MsgId"] == "mountVirualDisk") notices.push_back(j["MsgData"]);
            }
            return notices.size() >= 7;
        },
        20000));
    EXPECT_EQ(notices.size(), 7u);
    for (const json& n : notices) EXPECT_EQ(n, json({{"code", "OK"}, {"data", nullptr}, {"message", "OK"}}));

    HttpReply exit = Http("POST", m_program.Url("/exit"));
    EXPECT_FALSE(exit.answered);
    EXPECT_EQ(m_program.Wait(), 0);
    EXPECT_FALSE(Mounted()) << "the exit route left the drive mounted";
    const std::string log = ServiceLog(m_home);
    size_t at = log.find("exit VDiskManager module!");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("unmount name " + std::string("Y:\\"), at), std::string::npos);
    EXPECT_NE(log.find("exit dataCenter module!", at), std::string::npos);
}

TEST_F(DriveTest, ADriveAKilledServiceLeftIsReplacedAtTheNextStart) {
    m_program.StartService();
    ASSERT_EQ(Login(m_program).Json()["code"], "OK");
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));

    // Killed: the mount stays in the table and answers nothing.
    m_program.Crash();
    ASSERT_TRUE(Mounted());
    EXPECT_EQ(ChildErrno([this] { return access(Drive().c_str(), F_OK); }), ENOTCONN);

    ServiceProgram next(m_home);
    next.StartService();
    ASSERT_EQ(Login(next).Json()["code"], "OK");
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));
    EXPECT_EQ(MountsUnder(Drive()).size(), 1u);
    ToolRun root = Tool({"ls", Drive()});
    EXPECT_EQ(root.exitCode, 0);
    EXPECT_NE(root.out.find(ServiceText("mySpace")), std::string::npos) << root.out;

    Http("POST", next.Url("/exit"));
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_FALSE(Mounted());
}

TEST_F(DriveTest, ANodeMovedOnTheServerIsFoundInItsNewFolder) {
    LoginSdk();
    const std::string sid = PrivateStore();
    pbase::CPFileInfo from, to;
    psdk::CRemoteFile remote(sid);
    ASSERT_TRUE(remote.CreateDirectory(kRootId, "from", from).IsOK());
    ASSERT_TRUE(remote.CreateDirectory(kRootId, "to", to).IsOK());
    const std::string text = "moved by another client\n";
    const std::string fileId = ServerFile(sid, from.strID, "doc.txt", text)["id"];

    m_program.StartService();
    ASSERT_EQ(Login(m_program).Json()["code"], "OK");
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);
    EXPECT_EQ(Lines(Tool({"ls", folder + "/from"}).out), (std::vector<std::string>{"doc.txt"}));
    EXPECT_EQ(Tool({"cat", folder + "/from/doc.txt"}).out, text);

    // Another client moves the file; the server keeps its time.
    std::string taskId, state, info, message;
    ASSERT_TRUE(psdk::CRemoteFile::CreateFileTask("move", {{fileId, sid}}, sid, to.strID, taskId).IsOK());
    ASSERT_TRUE(psdk::CRemoteFile::GetFileTask(taskId, state, info, message).IsOK());
    ASSERT_EQ(state, "done") << message;

    EXPECT_EQ(Lines(Tool({"ls", folder + "/to"}).out), (std::vector<std::string>{"doc.txt"}));
    ToolRun cat = Tool({"cat", folder + "/to/doc.txt"});
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.out, text);

    Http("POST", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
}

}  // namespace
