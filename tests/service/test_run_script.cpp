// `make run`'s script as a user runs it: the demo server and the service start, the login mounts the
// drive with the demo stores and their files, a file copied onto the drive reaches the server and is
// still there at the next run, and Ctrl-C unmounts the drive and stops both processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/HermeticEnv.h"
#include "ServiceFixture.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/FileBytes.h"

using namespace svctest;

namespace {

// scripts/run.sh as a child; Ctrl-C is SIGINT to the script. Its output goes to a file, so that the
// script can still report while it stops when this process is gone; it gets Ctrl-C then too.
class RunScript {
public:
    RunScript(const std::string& runDir, const std::string& outPath) : m_runDir(runDir), m_outPath(outPath) {
        const std::string script = std::string(VELTO_SOURCE_DIR) + "/scripts/run.sh";
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // Ctrl-C must reach the script's trap even when this process was started ignoring it.
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            prctl(PR_SET_PDEATHSIG, SIGINT);
            if (getppid() != parent) _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execlp("bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Never leaves the script's children running: Ctrl-C, and should that not end them, SIGKILL to
    // the processes the script named.
    ~RunScript() {
        if (m_pid > 0) Interrupt();
        for (const char* name : {"service.pid", "server.pid"}) {
            const std::string text = ReadFile(m_runDir + "/" + name);
            const pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
            if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
        }
    }

    // Waits until the output holds the text; false when the script ended or the time ran out first.
    bool WaitOutput(const std::string& text, int ms = static_cast<int>(testwait::kPatience.count())) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || !Running()) return Text().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The value of a line "<label>:   <value>".
    std::string Value(const std::string& label) const {
        std::smatch m;
        const std::string text = Text();
        if (std::regex_search(text, m, std::regex("(^|\n)" + label + ": +([^\n]*)"))) return m[2];
        return "";
    }
    // Ctrl-C: the script's exit code, -1 when it did not end within the patience.
    int Interrupt() {
        if (m_pid <= 0) return m_exitCode;
        kill(m_pid, SIGINT);
        auto until = std::chrono::steady_clock::now() + testwait::kPatience;
        while (Running()) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return m_exitCode;
    }
    std::string Text() const { return ReadFile(m_outPath); }

private:
    bool Running() {
        if (m_pid <= 0) return false;
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) != m_pid) return true;
        m_pid = -1;
        m_exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }

    std::string m_runDir;
    std::string m_outPath;
    pid_t m_pid = -1;
    int m_exitCode = -1;
};

json Control(const std::string& server, const std::string& name, const json& body) {
    HttpReply r = Http("POST", server + "/__peer/" + name, {"Content-Type: application/json"}, body.dump());
    return r.Json();
}

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.Env().Set("VELTO_RUN_DIR", m_run);
        // The tree these tests were built in stands for the release tree.
        m_home.Env().Set("REL_DIR", fs::path(VELTO_SERVICE_BIN).parent_path().parent_path().string());
        for (const char* name : {"VELTO_SERVER_URL", "VELTO_ACCOUNT", "VELTO_PASSWORD"}) m_home.Env().Unset(name);
    }

    IsolatedHome m_home;
    const std::string m_run = m_home.Root() + "/run";
};

TEST_F(RunScriptTest, TheDemoDriveIsMountedKeepsWhatIsWrittenAndCtrlCStopsEverything) {
    const std::string drive = m_run + "/drives/Y";
    const std::string privateStore = drive + "/" + ServiceText("mySpace") + "/demo private";
    const std::string text = "copied onto the drive by a test\n";
    const std::string local = m_home.PathOf("copy me.txt");
    std::ofstream(local) << text;
    const std::string md5 = pbase::GetBufferMd5(text.data(), static_cast<uint32_t>(text.size()));
    std::string server;
    std::string privateId;
    // curl as the script finds it: its command lines (readable by every user of the machine) are noted.
    const std::string bin = m_home.PathOf("bin");
    const std::string curlLines = m_home.PathOf("curl-command-lines");
    fs::create_directories(bin);
    std::ofstream(bin + "/curl") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << curlLines << "'\nexec /usr/bin/curl \"$@\"\n";
    fs::permissions(bin + "/curl", fs::owner_all);
    // python3 too: where a start of it is slow (a version manager's shim), only the demo server may
    // cost one; the script's own waits read the mount table with the shell.
    const std::string pythonLines = m_home.PathOf("python-command-lines");
    std::ofstream(bin + "/python3") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << pythonLines
                                    << "'\nexec " << testenv::SystemBin() << "/python3 \"$@\"\n";
    fs::permissions(bin + "/python3", fs::owner_all);
    m_home.Env().Set("PATH", testenv::PathWith(bin));
    {
        RunScript run(m_run, m_home.PathOf("run1.out"));
        ASSERT_TRUE(run.WaitOutput("Ctrl-C stops the service.")) << run.Text();
        const std::vector<std::string> pythonStarts = Lines(ReadFile(pythonLines));
        ASSERT_EQ(pythonStarts.size(), 1u) << ReadFile(pythonLines);
        EXPECT_NE(pythonStarts[0].find("tests/peer/server.py"), std::string::npos) << pythonStarts[0];
        // The login's password never stood on a command line, and the service's output is the user's alone.
        ASSERT_NE(ReadFile(curlLines).find("/login"), std::string::npos);
        EXPECT_EQ(ReadFile(curlLines).find("Password"), std::string::npos) << ReadFile(curlLines);
        for (const char* name : {"service.out", "service.err", "server.out", "server.err"}) {
            EXPECT_EQ(fs::status(m_run + "/" + name).permissions() & 077, 0) << name;
        }
        EXPECT_EQ(run.Value("drive"), drive) << run.Text();
        EXPECT_TRUE(std::regex_match(run.Value("local API"), std::regex("http://127\\.0\\.0\\.1:[0-9]+")))
            << run.Text();
        server = run.Value("demo server").substr(0, run.Value("demo server").find(' '));
        ASSERT_TRUE(Mounted(drive)) << run.Text();
        EXPECT_NE(run.Text().find("\n  " + privateStore + ": Notes, Welcome.txt\n"), std::string::npos) << run.Text();

        // The three demo stores with their sample files.
        EXPECT_EQ(Lines(Tool({"ls", drive}).out), (SpaceFolders()));
        EXPECT_EQ(Lines(Tool({"ls", drive + "/" + ServiceText("mySpace")}).out),
                  (std::vector<std::string>{"demo private"}));
        EXPECT_EQ(Lines(Tool({"ls", drive + "/" + ServiceText("cooperativeSpace")}).out),
                  (std::vector<std::string>{"Team Projects"}));
        EXPECT_EQ(Lines(Tool({"ls", drive + "/" + ServiceText("publicSpace")}).out),
                  (std::vector<std::string>{"Company Docs"}));
        EXPECT_EQ(Lines(Tool({"ls", privateStore}).out), (std::vector<std::string>{"Notes", "Welcome.txt"}));
        EXPECT_EQ(Tool({"cat", privateStore + "/Welcome.txt"}).out.rfind("Welcome to Velto Drive.\n", 0), 0u);
        Tool({"ls", drive + "/" + ServiceText("cooperativeSpace") + "/Team Projects"});
        Tool({"ls", drive + "/" + ServiceText("cooperativeSpace") + "/Team Projects/Designs"});
        EXPECT_EQ(
            Tool({"cat", drive + "/" + ServiceText("cooperativeSpace") + "/Team Projects/Designs/colors.csv"}).out,
            "name,hex\nsky,#5DADE2\nleaf,#58D68D\n");

        // A copy onto the drive reaches the server.
        int code = -1;
        code = Tool({"cp", local, privateStore + "/copy me.txt"}).exitCode;
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(WaitFor(
            [&] {
                json st = Http("GET", server + "/__peer/state").Json()["data"];
                for (auto& kv : st["stores"].items()) {
                    if (kv.value()["name"] != "demo private") continue;
                    privateId = kv.key();
                    const json children = Control(server, "children", {{"storeId", privateId}})["data"];
                    for (const json& n : children) {
                        if (n["name"] != "copy me.txt") continue;
                        json c = Control(server, "filecontent", {{"storeId", privateId}, {"id", n["id"]}});
                        if (c["code"] == "OK" && c["data"]["md5"] == md5) return true;
                    }
                }
                return false;
            },
            60000))
            << "the copy did not reach the server";

        // Ctrl-C: the service unmounts and ends, then the server.
        EXPECT_EQ(run.Interrupt(), 0) << run.Text();
        EXPECT_NE(run.Text().find("stopped"), std::string::npos) << run.Text();
        EXPECT_FALSE(Mounted(drive)) << run.Text();
        EXPECT_EQ(run.Text().find("detaching"), std::string::npos) << "the service did not unmount by itself";
        EXPECT_FALSE(fs::exists(m_run + "/service.pid"));
        EXPECT_FALSE(fs::exists(m_run + "/server.pid"));
    }
    // The server kept what was written; the next run shows it.
    RunScript again(m_run, m_home.PathOf("run2.out"));
    ASSERT_TRUE(again.WaitOutput("Ctrl-C stops the service.")) << again.Text();
    ASSERT_TRUE(Mounted(drive));
    EXPECT_EQ(Lines(Tool({"ls", privateStore}).out), (std::vector<std::string>{"Notes", "Welcome.txt", "copy me.txt"}));
    EXPECT_EQ(Tool({"cat", privateStore + "/copy me.txt"}).out, text);
    EXPECT_EQ(again.Interrupt(), 0) << again.Text();
    EXPECT_FALSE(Mounted(drive));
}

// A file closed on the drive but not uploaded yet when the service is killed goes up at the next
// `make run`: the demo server comes back on its port, so the service opens the same user folder.
TEST_F(RunScriptTest, AFileWaitingForItsUploadAtAKillGoesUpAtTheNextRun) {
    const std::string privateStore = m_run + "/drives/Y/" + ServiceText("mySpace") + "/demo private";
    const std::string content = testfiles::Bytes(12 * 1024 * 1024 + 77, 2025);
    const std::string local = m_home.PathOf("big.bin");
    testfiles::WriteFile(local, content);
    const std::string md5 = pbase::GetStringMd5(content);
    std::string server;
    {
        RunScript run(m_run, m_home.PathOf("run1.out"));
        ASSERT_TRUE(run.WaitOutput("Ctrl-C stops the service.")) << run.Text();
        server = run.Value("demo server").substr(0, run.Value("demo server").find(' '));
        // The blocks never reach the server in this run.
        Http("POST", server + "/__peer/fail", {"Content-Type: application/json"},
             json({{"path", "/oss/.*"}, {"method", "PUT"}, {"kind", "drop"}}).dump());
        ASSERT_EQ(Tool({"cp", local, privateStore + "/big.bin"}).exitCode, 0);
        ASSERT_TRUE(WaitFor([&] { return !Http("GET", server + "/__peer/requests?method=PUT").Json()["data"].empty(); },
                            60000));
        const pid_t service = static_cast<pid_t>(atoi(ReadFile(m_run + "/service.pid").c_str()));
        ASSERT_GT(service, 0);
        kill(service, SIGKILL);
        run.Interrupt();
    }
    RunScript again(m_run, m_home.PathOf("run2.out"));
    ASSERT_TRUE(again.WaitOutput("Ctrl-C stops the service.")) << again.Text();
    EXPECT_EQ(again.Value("demo server").substr(0, again.Value("demo server").find(' ')), server);
    std::string last;
    EXPECT_TRUE(WaitFor(
        [&] {
            json st = Http("GET", server + "/__peer/state").Json()["data"];
            for (auto& kv : st["stores"].items()) {
                if (kv.value()["name"] != "demo private") continue;
                const json children = Control(server, "children", {{"storeId", kv.key()}})["data"];
                for (const json& n : children) {
                    if (n["name"] != "big.bin") continue;
                    json c = Control(server, "filecontent", {{"storeId", kv.key()}, {"id", n["id"]}});
                    last = c.dump().substr(0, 200);
                    if (c["code"] == "OK" && c["data"]["md5"] == md5) return true;
                }
            }
            return false;
        },
        90000))
        << "the server holds " << last << "\n"
        << again.Text();
    EXPECT_EQ(again.Interrupt(), 0) << again.Text();
}


// Under `make run` the service's own settings live in the run folder, but a document the UI opens
// is opened with the person's own default application, as their desktop names it.
TEST_F(RunScriptTest, ADocumentOpensWithThePersonsOwnDefaultApplication) {
    const std::string bin = m_home.PathOf("bin");
    const std::string log = m_home.PathOf("editor.log");
    const std::string hold = m_home.PathOf("hold");
    fs::create_directories(bin);
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
        fs::permissions(bin + "/" + name, fs::owner_all);
    };
    // xdg-mime answers from the mimeapps.list of $XDG_CONFIG_HOME, as the real one does.
    script("xdg-mime", "case \"$1 $2\" in\n"
                       "  'query filetype') echo 'text/markdown' ;;\n"
                       "  'query default') sed -n \"s|^$3=||p\" \"$XDG_CONFIG_HOME/mimeapps.list\" | head -n 1 ;;\n"
                       "esac\n");
    script("xdg-open", "echo xdg-open >> '" + log + "'\n");
    script("person-editor", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                            "while [ -e '" + hold + "' ]; do sleep 0.05; done\n");
    // The person's settings, in the folders their session names.
    std::ofstream(m_home.PathOf("config/mimeapps.list")) << "[Default Applications]\ntext/markdown=person-editor.desktop\n";
    fs::create_directories(m_home.PathOf("data/applications"));
    std::ofstream(m_home.PathOf("data/applications/person-editor.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=person-editor --edit %f\n";
    m_home.Env().Set("PATH", testenv::PathWith(bin));
    m_home.Env().Unset("VELTO_DOCUMENT_OPENER");
    std::ofstream(hold) << "";

    RunScript run(m_run, m_home.PathOf("run.out"));
    ASSERT_TRUE(run.WaitOutput("Ctrl-C stops the service.")) << run.Text();
    const std::string server = run.Value("demo server").substr(0, run.Value("demo server").find(' '));
    std::string storeId, fileId;
    json st = Http("GET", server + "/__peer/state").Json()["data"];
    for (auto& kv : st["stores"].items()) {
        if (kv.value()["name"] != "Team Projects") continue;
        storeId = kv.key();
        const json children = Control(server, "children", {{"storeId", storeId}})["data"];
        for (const json& n : children) {
            if (n["name"] == "Roadmap.md") fileId = n["id"];
        }
    }
    ASSERT_FALSE(fileId.empty());
    HttpReply r = Http("GET", run.Value("local API") + "/download",
                       {"X-PFS-StoreId: " + storeId, "X-PFS-FileId: " + fileId, "X-PFS-PathOptions: cache",
                        "X-PFS-OpenAfterDownload: true"});
    ASSERT_EQ(r.Json()["code"], "OK") << r.body;
    ASSERT_TRUE(WaitFor([&] {
        const std::string text = ReadFile(log);
        return std::count(text.begin(), text.end(), '\n') >= 2;
    })) << ReadFile(log);
    const std::string opened = ReadFile(log);
    EXPECT_EQ(opened.rfind("--edit\n" + m_run + "/", 0), 0u) << opened;
    EXPECT_NE(opened.find("/Roadmap.md\n"), std::string::npos) << opened;
    fs::remove(hold);
    EXPECT_EQ(run.Interrupt(), 0) << run.Text();
}

}  // namespace
