// The boot program itself, installed in a temporary server root: its whole life from start
// to the tray menu's exit, a second instance, a busy port and input on standard input.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "BootFixture.h"
#include "common/LocalPorts.h"
#include "platform/Folders.h"
#include "platform/Process.h"

extern char** environ;

using namespace boottest;
namespace fs = boost::filesystem;

namespace {

// A port nobody listens on at the moment.
int FreePort() { return ClosedPort(htonl(INADDR_ANY)); }

// One run of the installed program; it is killed if a test leaves it running.
class Program {
public:
    Program(const std::string& exe, const std::string& dir, bool pipeStdin)
        : m_stdout(dir + "/stdout.txt"), m_stderr(dir + "/stderr.txt") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        if (pipeStdin) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            m_stdin = in[1];
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0) ::close(in[0]);
    }
    ~Program() {
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit code once it ended by itself; -1 when it still runs after ten seconds.
    int Wait() {
        bool ended = WaitFor([this] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
            m_exited = true;
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        });
        return ended ? m_code : -1;
    }
    void WriteStdin(const std::string& text) {
        EXPECT_EQ(::write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string Stdout() const { return ReadFile(m_stdout); }
    std::string Stderr() const { return ReadFile(m_stderr); }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_code = -1;
    std::string m_stdout;
    std::string m_stderr;
};

class ProgramTest : public BootTest {
protected:
    ProgramTest() { WithDesktop(); }

    // Installs the program as <root>/bin/boot/boot with its language file.
    std::string Install(const std::string& root) {
        const std::string folder = root + "/bin/boot";
        fs::create_directories(folder + "/res/Lang");
        const fs::path program(BOOT_PROGRAM);
        boost::system::error_code ec;
        fs::create_hard_link(program, folder + "/boot", ec);
        if (ec) fs::copy_file(program, folder + "/boot");
        fs::copy_file(program.parent_path() / "res/Lang/Lang_Simple.xml", folder + "/res/Lang/Lang_Simple.xml");
        return folder + "/boot";
    }
    // One request on the control socket; its one-line answer.
    std::string Control(const std::string& command) {
        const std::string path = platform::RuntimeDir() + "/boot-input.sock";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            const std::string line = command + "\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                char c;
                while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
            }
        }
        ::close(fd);
        return reply;
    }
    // The launcher's own log: every line of the INFO files in <root>/log/boot.
    std::string LogText() {
        std::string text;
        boost::system::error_code ec;
        for (fs::directory_iterator it(Root() + "/log/boot", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find(".log.INFO.") != std::string::npos) {
                text += ReadFile(it->path().string());
            }
        }
        return text;
    }
    nlohmann::json State() {
        const std::string reply = Control("state");
        return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply, nullptr, false);
    }
};

TEST_F(ProgramTest, StartsTheStackLivesInTheTrayAndStopsItFromTheMenu) {
    const int web = FreePort();
    WriteConfig(Ports(FreePort(), web, FreePort(), FreePort(), FreePort()));
    Program first(Install(Root()), m_tmp.path().string(), false);

    // up: the icon is there, the stack was started, the tip window hidden, the console opened
    ASSERT_TRUE(WaitFor([this] {
        const nlohmann::json s = State();
        return s.is_object() && s["tray"].size() == 1 && !s["windows"][0]["visible"].get<bool>() &&
               ReadLines(Opened()).size() == 1;
    })) << first.Stderr();
    const std::vector<std::string> start = {"-c", Root() + "/etc/php/php.ini", Root() + "/bin/start.php", "--start"};
    ASSERT_EQ(StackCallArgs().size(), 1u);
    EXPECT_EQ(StackCallArgs()[0], start);
    EXPECT_EQ(ReadLines(Opened())[0], "http://127.0.0.1:" + std::to_string(web));
    EXPECT_EQ(State()["tray"][0]["tip"], "Velto网盘服务器");

    // a second launch, from another installation: the console on 2020, and no log of its own
    const std::string other = m_tmp.PathOf("other");
    WriteFile(other + "/etc/config.json", Ports(1, 2, 3, 4, 5).dump());
    {
        fs::create_directories(m_tmp.PathOf("second"));
        Program second(Install(other), m_tmp.PathOf("second"), false);
        EXPECT_EQ(second.Wait(), 0);
    }
    ASSERT_TRUE(WaitFor([this] { return ReadLines(Opened()).size() == 2; }));
    EXPECT_EQ(ReadLines(Opened())[1], "http://127.0.0.1:2020");
    EXPECT_FALSE(fs::exists(other + "/log"));
    EXPECT_EQ(StackCallArgs().size(), 1u);

    // the tray menu's exit, confirmed
    EXPECT_EQ(Control("rclick"), "ok");
    ASSERT_TRUE(WaitFor([this] { return State()["menu"].is_object(); }));
    EXPECT_EQ(Control("answer 1"), "ok");
    // The confirmed exit may end the program before its answer to this line is written.
    const std::string chosen = Control("menu 32776");
    EXPECT_TRUE(chosen == "ok" || chosen.empty()) << chosen;
    EXPECT_EQ(first.Wait(), 0) << first.Stderr();
    const std::vector<std::string> stop = {"-c", Root() + "/etc/php/php.ini", Root() + "/bin/start.php", "--stop"};
    ASSERT_EQ(StackCallArgs().size(), 2u);
    EXPECT_EQ(StackCallArgs()[1], stop);

    const std::string log = LogText();
    EXPECT_NE(log.find("System information:"), std::string::npos);
    EXPECT_NE(log.find("cmd /c \"\"" + Interpreter() + "\" -c"), std::string::npos);
    EXPECT_NE(log.find("boot.exe normal exit, close log system"), std::string::npos);
    EXPECT_NE(log.find("Close glog"), std::string::npos);
}

TEST_F(ProgramTest, ABusyPortIsNamedAndNothingStarts) {
    HeldPort listener(htonl(INADDR_ANY));
    ASSERT_TRUE(listener.ok());
    const int busy = listener.port();
    // The first port is left in TIME-WAIT, as by a stack stopped a moment ago: it is no reason to refuse.
    const int ended = TimeWaitPort();
    ASSERT_NE(ended, 0);
    WriteConfig(Ports(ended, FreePort(), FreePort(), FreePort(), busy));

    Program boot(Install(Root()), m_tmp.path().string(), false);
    EXPECT_EQ(boot.Wait(), 1);
    listener.Close();
    const std::string name = platform::ProcessName(::getpid());  // the owner is this test
    EXPECT_NE(LogText().find("Message box [端口被占用] 0.0.0.0 上的端口 " + std::to_string(busy) + " 已被程序 " + name +
                             " 占用"),
              std::string::npos)
        << "owner expected: " << name << "\n"
        << LogText();
    EXPECT_TRUE(StackCallArgs().empty());
    EXPECT_TRUE(ReadLines(Opened()).empty());
}

TEST_F(ProgramTest, AMissingConfigurationEndsItWithOne) {
    Program boot(Install(Root()), m_tmp.path().string(), false);
    EXPECT_EQ(boot.Wait(), 1);
    EXPECT_TRUE(StackCallArgs().empty());
    EXPECT_FALSE(fs::exists(Root() + "/log"));
}

TEST_F(ProgramTest, StandardInputDrivesItAndClosingTheWindowStopsTheStack) {
    WriteConfig(Ports(FreePort(), FreePort(), FreePort(), FreePort(), FreePort()));
    Program boot(Install(Root()), m_tmp.path().string(), true);
    ASSERT_TRUE(WaitFor([this] { return StackCallArgs().size() == 1; })) << boot.Stderr();
    boot.WriteStdin("bogus\n");
    ASSERT_TRUE(WaitFor([&boot] { return boot.Stdout().find('\n') != std::string::npos; }));
    EXPECT_EQ(boot.Stdout(), "error unknown command bogus\n");
    // the window's end ends the loop; the exit runs the stop command
    boot.WriteStdin("close\n");
    EXPECT_EQ(boot.Wait(), 0) << boot.Stderr();
    ASSERT_EQ(StackCallArgs().size(), 2u);
    EXPECT_EQ(StackCallArgs()[1].back(), "--stop");
}

}  // namespace
