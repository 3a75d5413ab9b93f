// The service with its drive: a login mounts it, the desktop UI hears of the mount, the drive shows the
// server's spaces, stores and files, the exit route unmounts it, and a drive a killed service left
// behind is replaced at the next start.
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"
#include "platform/Process.h"
#include "psdk/sdk/pfile.h"

using namespace svctest;

namespace {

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

// A stop from outside (the service manager's SIGTERM, Ctrl-C) stops the service as its exit route
// does: the drive is unmounted, the modules stop in order, and the process ends with 0.
TEST_F(DriveTest, AStopSignalUnmountsTheDriveAndEndsTheService) {
    for (int nSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(nSignal);
        ServiceProgram program(m_home);
        program.StartService();
        ASSERT_EQ(Login(program).Json()["code"], "OK");
        ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));
        const size_t nLogAt = ServiceLog(m_home).size();

        program.Signal(nSignal);
        EXPECT_EQ(program.Wait(), 0);
        EXPECT_FALSE(Mounted());
        const std::string log = ServiceLog(m_home).substr(nLogAt);
        size_t at = 0;
        for (const char* line : {"stop signal received", "exit VDiskManager module!", "exit upload module!",
                                 "exit s3 module!", "exit dataCenter module!"}) {
            size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            at = found;
        }
    }
}

// A shell whose current folder is on the drive (a terminal cd'd into it) while the service stops:
// the stop detaches the busy drive, says so in one line and ends the service without waiting for
// the drive's end; the shell's programs then meet a folder that is gone, and a driver started there
// says so and fails, as it does without a service.
TEST_F(DriveTest, AStopWithAShellInsideTheDriveDetachesItAtOnce) {
    const std::string folder = StartDrive(m_program);
    const std::string ready = m_home.PathOf("shell-ready");
    const std::string go = m_home.PathOf("shell-go");
    const std::string out = m_home.PathOf("shell-out");
    platform::ProcessHandle shell = platform::SpawnProcess(
        {"sh", "-c",
         "cd \"$1\" && touch \"$2\" && while [ ! -e \"$3\" ]; do sleep 0.05; done; "
         "{ ls . >/dev/null 2>&1; echo \"ls $?\"; \"$5\" status a.txt; echo \"relative $?\"; "
         "\"$5\" status \"$1/a.txt\"; echo \"absolute $?\"; } > \"$4\" 2>&1",
         "sh", folder, ready, go, out, VELTO_OVERLAY_CLI});
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));

    const size_t nLogAt = ServiceLog(m_home, "WARNING").size();
    Http("POST", m_program.Url("/exit"));
    EXPECT_EQ(m_program.Wait(), 0);
    EXPECT_FALSE(Mounted());
    const std::string log = ServiceLog(m_home, "WARNING").substr(nLogAt);
    EXPECT_NE(log.find("The drive at " + Drive() + " is in use (a program's folder or open file is on it): detached"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;

    testfiles::WriteFile(go, "");
    ASSERT_TRUE(shell->Wait());
    const std::string said = testfiles::ReadFile(out);
    EXPECT_NE(said.find("ls 2\n"), std::string::npos) << said;
    EXPECT_NE(said.find("overlaybadges-cli: the current folder can't be read (Transport endpoint is not connected): "
                        "a.txt can't be found from it\nrelative 1\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("overlaybadges-cli: no service answers; nothing was asked\nabsolute 1\n"), std::string::npos)
        << said;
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

// Another client removes a folder while files written into it here wait for their upload: the
// folder stays on the drive with them, is made again on the server once the server refuses them for
// want of it, and they go up into it (the drive hid them for good, and they stayed refused).
TEST_F(DriveTest, AFolderAnotherClientRemovesKeepsWhatWasWrittenIntoIt) {
    LoginSdk();
    const std::string sid = PrivateStore();
    pbase::CPFileInfo shared, sub;
    psdk::CRemoteFile remote(sid);
    ASSERT_TRUE(remote.CreateDirectory(kRootId, "shared", shared).IsOK());
    ASSERT_TRUE(remote.CreateDirectory(shared.strID, "sub", sub).IsOK());
    ServerFile(sid, shared.strID, "theirs.txt", "theirs\n");

    const std::string folder = StartDrive(m_program);
    ASSERT_EQ(Lines(Tool({"ls", folder + "/shared"}).out), (std::vector<std::string>{"sub", "theirs.txt"}));
    ASSERT_EQ(Tool({"ls", folder + "/shared/sub"}).exitCode, 0);
    // Their commits are held until the folder is gone and the drive listed the store's folder again.
    peer().Fail(".*/BatchFileMeta", "delay", {{"gate", "removed"}});
    ASSERT_EQ(Tool({"sh", "-c", "echo mine > \"$0/shared/mine.txt\" && echo deep > \"$0/shared/sub/deep.txt\"", folder})
                  .exitCode,
              0);
    ASSERT_TRUE(WaitFor([&] {
        const std::string asked = peer().Requests(".*/BatchFileMeta").dump();
        return asked.find("mine.txt") != std::string::npos && asked.find("deep.txt") != std::string::npos;
    }));
    ASSERT_TRUE(remote.DeleteFiles({shared.strID}).IsOK());
    peer().ClearRequests();
    // Once its listing is due.
    ASSERT_TRUE(WaitFor(
        [&] {
            Tool({"ls", folder});
            for (const json& r : peer().Requests(".*/DirectSubFiles")) {
                for (const json& h : r["headers"]) {
                    if (h[0] == "X-PFS-DirId" && h[1] == kRootId) return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(Lines(Tool({"ls", folder}).out), std::vector<std::string>{"shared"});
    // Its own listing is due too: the server has no such folder, the drive lists what waits in it.
    ToolRun listed = Tool({"ls", folder + "/shared"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out;
    EXPECT_EQ(Lines(listed.out), (std::vector<std::string>{"mine.txt", "sub"}));
    EXPECT_EQ(Tool({"cat", folder + "/shared/mine.txt"}).out, "mine\n");
    EXPECT_EQ(Tool({"cat", folder + "/shared/sub/deep.txt"}).out, "deep\n");
    peer().ClearFailures();
    peer().Control("POST", "gate", {{"name", "removed"}});

    EXPECT_TRUE(WaitFor([&] {
        const json here = ServerChild(sid, "shared");
        if (here.is_null()) return false;
        const json deeper = ServerChild(sid, "sub", here["id"]);
        return !deeper.is_null() && !ServerChild(sid, "mine.txt", here["id"]).is_null() &&
               !ServerChild(sid, "deep.txt", deeper["id"]).is_null();
    }));
    const json here = ServerChild(sid, "shared");
    ASSERT_FALSE(here.is_null());
    EXPECT_TRUE(WaitServerBytes(sid, "mine.txt", "mine\n", here["id"]));
    EXPECT_TRUE(WaitServerBytes(sid, "deep.txt", "deep\n", ServerChild(sid, "sub", here["id"])["id"]));
    EXPECT_TRUE(ServerChild(sid, "theirs.txt", here["id"]).is_null());
    EXPECT_NE(ServiceLog(m_home, "WARNING").find("no longer has the folder \"shared\""), std::string::npos);
    EXPECT_EQ(ServiceLog(m_home, "WARNING").find("Message box ["), std::string::npos);
    StopDrive(m_program);
}

// A file its writer has closed survives a kill -9 of the service right after, even while another
// descriptor of it is still open (so no release has come): it reaches the server after the next start.
TEST_F(DriveTest, AFileClosedBeforeAKillReachesTheServerAfterTheNextStart) {
    const std::string sid = PrivateStore();
    m_program.StartService();
    ASSERT_EQ(Login(m_program).Json()["code"], "OK");
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));
    const std::string folder = StoreFolder(sid);
    ASSERT_EQ(Tool({"ls", folder}).exitCode, 0);

    const std::string content = testfiles::Bytes(5 * 1024 * 1024 + 321, 12345);
    const std::string source = m_home.Root() + "/source.bin";
    testfiles::WriteFile(source, content);
    const std::string marker = m_home.Root() + "/closed";

    // The writer writes through one descriptor, keeps a copy of it, closes the first and waits.
    pid_t writer = fork();
    if (writer == 0) {
        execl("/bin/sh", "sh", "-c",
              "exec 4>\"$1\" && cat \"$2\" >&4 && exec 5>&4 && exec 4>&- && : > \"$3\" && exec sleep 60", "sh",
              (folder + "/kept.bin").c_str(), source.c_str(), marker.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(writer, 0);
    const bool bClosed = WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }, 30000);
    m_program.Crash();
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(bClosed) << "the writer did not close its descriptor";

    ServiceProgram next(m_home);
    next.StartService();
    ASSERT_EQ(Login(next).Json()["code"], "OK");
    ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000));
    EXPECT_TRUE(WaitServerMd5(sid, kRootId, "kept.bin", pbase::GetStringMd5(content)))
        << "the server holds " << ServerMd5(sid, kRootId, "kept.bin");

    Http("POST", next.Url("/exit"));
    EXPECT_EQ(next.Wait(), 0);
}

// The drive's main road at the log level a configuration asks for: the shipped one (warnings and
// errors) and the one that also logs every request (INFO), whose code paths differ. Only what the
// drive and the server end up with is checked, never a log line.
class DriveLevelTest : public DriveTest, public ::testing::WithParamInterface<int> {};

TEST_P(DriveLevelTest, CopiesRenamesRemovesAndReadsBackAtThisLogLevel) {
    WriteConfig(m_home, {{"MinLogLevel", GetParam()}});
    const std::string sid = PrivateStore();
    const std::string fromServer = "made on the server\n";
    ServerFile(sid, kRootId, "server.txt", fromServer);
    const std::string local = m_home.PathOf("local.bin");
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
    testfiles::WriteFile(local, big);

    const std::string folder = StartDrive(m_program);
    EXPECT_EQ(Tool({"cat", folder + "/server.txt"}).out, fromServer);
    EXPECT_EQ(Tool({"cp", local, folder + "/copy.bin"}).exitCode, 0);
    EXPECT_EQ(Tool({"mkdir", folder + "/docs"}).exitCode, 0);
    EXPECT_EQ(Tool({"sh", "-c", "printf 'first\\n' > \"$1\" && printf 'second\\n' >> \"$1\"", "sh",
                    folder + "/docs/note.txt"})
                  .exitCode,
              0);
    EXPECT_EQ(Tool({"mv", folder + "/copy.bin", folder + "/docs/renamed.bin"}).exitCode, 0);
    EXPECT_EQ(Tool({"rm", folder + "/server.txt"}).exitCode, 0);
    EXPECT_EQ(Tool({"cmp", local, folder + "/docs/renamed.bin"}).exitCode, 0);

    // The server ends with what was done.
    const json docs = ServerChild(sid, "docs");
    ASSERT_FALSE(docs.is_null());
    EXPECT_TRUE(WaitServerBytes(sid, "renamed.bin", big, docs["id"]));
    EXPECT_TRUE(WaitServerBytes(sid, "note.txt", "first\nsecond\n", docs["id"]));
    EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "server.txt").is_null(); }));
    EXPECT_TRUE(WaitFor([&] { return ServerChild(sid, "copy.bin").is_null(); }));
    StopDrive(m_program);

    // Read back after a restart, and on another computer.
    for (const char* when : {"after a restart", "on another computer"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "on another computer") ClearData();
        ServiceProgram next(m_home);
        const std::string again = StartDrive(next);
        EXPECT_EQ(Lines(Tool({"ls", again}).out), (std::vector<std::string>{"docs"}));
        EXPECT_EQ(Tool({"cmp", local, again + "/docs/renamed.bin"}).exitCode, 0);
        EXPECT_EQ(Tool({"cat", again + "/docs/note.txt"}).out, "first\nsecond\n");
        StopDrive(next);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DriveLevelTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Info") : std::string("Shipped");
                         });

}  // namespace
