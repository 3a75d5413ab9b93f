// Port checks: a busy port is traced to the process holding it through /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "BootFixture.h"
#include "common/LocalPorts.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/langcfg.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "server/PortCheck.h"

using namespace boottest;

namespace {

std::string OwnName() { return platform::ProcessName(::getpid()); }

// A client socket connected to 127.0.0.1:port (-1 when it can't connect), and its own port.
int ConnectTo(int port, int* localPort) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(client);
        return -1;
    }
    socklen_t len = sizeof(sa);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&sa), &len);
    *localPort = ntohs(sa.sin_port);
    return client;
}

class PortTest : public BootTest {};

// The message names the program and the address it holds the port on.
TEST_F(PortTest, ABusyPortNamesTheProgramThatHoldsIt) {
    struct Case {
        uint32_t address;
        const char* shown;
    } cases[] = {{0, "0.0.0.0"}, {htonl(INADDR_LOOPBACK), "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        platform::UserPrompt::Reset();
        HeldPort listener(c.address);
        EXPECT_EQ(boot::GetTcpPortOwnerPid(listener.port()), static_cast<uint32_t>(::getpid()));
        std::string name;
        ASSERT_TRUE(boot::GetProcessPathById(::getpid(), name));
        EXPECT_EQ(name, OwnName());

        EXPECT_EQ(boot::CheckPortFree(listener.port()), 0);
        const auto asked = platform::UserPrompt::Asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].text, c.shown + boot::LangText("PortOccupyWnd_Text1") + std::to_string(listener.port()) +
                                     " " + boot::LangText("PortOccupyWnd_Text2") + OwnName() +
                                     boot::LangText("PortOccupyWnd_Text3"));
        EXPECT_EQ(asked[0].caption, boot::LangText("PortOccupyWnd_Caption"));
        EXPECT_EQ(asked[0].type, platform::MB_ICONERROR);
        EXPECT_TRUE(m_log.HasLine("Bind Failed Error code : 98 ; Message : Address already in use", google::GLOG_ERROR));
    }
}

// The server's components not installed as services (the usual start here): not running, and no
// failure in the log.
TEST_F(PortTest, AComponentNotInstalledAsAServiceIsNoFailure) {
    for (const char* name : {"velto-web", "velto-oss", "velto-db"}) {
        SCOPED_TRACE(name);
        if (platform::QueryService(name, nullptr, nullptr)) continue;  // installed on this machine
        EXPECT_FALSE(boot::IsServiceRunning(name));
    }
    for (const auto& line : m_log.Entries()) EXPECT_LT(line.first, google::GLOG_ERROR) << line.second;
}

TEST_F(PortTest, APortHeldOnlyByEndedConnectionsIsFree) {
    // What a stack stopped a moment ago leaves behind: connections in TIME-WAIT on its port.
    const int port = TimeWaitPort();
    ASSERT_NE(port, 0) << "no TIME-WAIT connection could be made";
    EXPECT_TRUE(boot::IsPortFree(0, port));
    EXPECT_EQ(boot::CheckPortFree(port), 1);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    // Beside a listening socket, ended connections do not make the port free.
    HeldPort listener(0);
    int local = 0;
    const int client = ConnectTo(listener.port(), &local);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    char c;
    (void)::read(client, &c, 1);
    ::close(client);
    EXPECT_FALSE(boot::IsPortFree(0, listener.port()));
}

TEST_F(PortTest, APortOfAnotherProcessIsTracedToItsIdAndName) {
    // a child that holds a listening port and tells which
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    WriteFile(m_tmp.PathOf("hold.py"),
              "import socket, sys\n"
              "s = socket.socket()\n"
              "s.bind(('127.0.0.1', 0))\n"
              "s.listen(1)\n"
              "print(s.getsockname()[1], flush=True)\n"
              "sys.stdin.read()\n");
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execlp("python3", "python3", m_tmp.PathOf("hold.py").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char buf[32] = {};
    ASSERT_GT(::read(out[0], buf, sizeof(buf) - 1), 0);
    const int port = std::atoi(buf);
    const uint32_t owner = boot::GetTcpPortOwnerPid(port);
    std::string name;
    const bool named = boot::GetProcessPathById(owner, name);
    ::close(in[1]);  // the child ends
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(owner, static_cast<uint32_t>(pid));
    ASSERT_TRUE(named);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.compare(0, 6, "python"), 0) << name;
}

TEST_F(PortTest, AConnectedEndpointCountsAsWellAsAListeningOne) {
    HeldPort listener;
    int port = 0;
    const int client = ConnectTo(listener.port(), &port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(boot::GetTcpPortOwnerPid(port), static_cast<uint32_t>(::getpid()));
    ::close(client);
}

TEST_F(PortTest, EndedConnectionsOnTheSamePortDoNotHideItsOwner) {
    // A busy machine hands a local port out again while earlier connections from it still wait in
    // TIME-WAIT, with no owner: those entries, wherever the table lists them, name nobody.
    int port = 0;
    std::vector<std::unique_ptr<HeldPort>> listeners;
    auto connectFrom = [&]() {
        listeners.push_back(std::make_unique<HeldPort>());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << errno;
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        sa.sin_port = htons(static_cast<uint16_t>(listeners.back()->port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << errno;
        return fd;
    };
    // Several ended connections from the port, each to its own listener, closed from this side.
    for (int i = 0; i < 8; ++i) {
        const int fd = connectFrom();
        const int accepted = ::accept(listeners.back()->fd(), nullptr, nullptr);
        ::close(fd);
        char c;
        (void)::read(accepted, &c, 1);
        ::close(accepted);
    }
    const int live = connectFrom();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(boot::GetTcpPortOwnerPid(port), static_cast<uint32_t>(::getpid()));
    ::close(live);
}

TEST_F(PortTest, TheFirstEntryOfThePortInTableOrderNamesItsOwner) {
    // This process keeps a connection accepted on the port; a child, started after it, keeps the
    // listening socket, which the table lists before the connection.
    HeldPort listener;
    const int port = listener.port();
    int clientPort = 0;
    const int client = ConnectTo(port, &clientPort);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(accepted);
        ::close(client);
        ::close(hold[1]);
        char c;
        ssize_t ignored = ::read(hold[0], &c, 1);  // until the test lets go
        (void)ignored;
        ::_exit(0);
    }
    ::close(hold[0]);
    listener.Close();  // the listening socket lives on in the child only
    const uint32_t owner = boot::GetTcpPortOwnerPid(port);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(accepted);
    ::close(client);
    EXPECT_EQ(owner, static_cast<uint32_t>(pid));
}

TEST_F(PortTest, AnAdapterListThatCannotBeHadIsLogged) {
    // Without a descriptor to spare the list can't be asked for.
    auto listWithoutDescriptors = [] {
        // The sanitizer checks a stream's type once, and needs a descriptor for that: first here.
        LOG(INFO) << "adapters asked for without a descriptor to spare, attempt " << 1;
        struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
        std::vector<uint32_t> own;
        const bool listed = boot::GetLocalIpv4Addresses(own);
        std::_Exit(listed ? 1 : 0);
    };
    EXPECT_EXIT(listWithoutDescriptors(), ::testing::ExitedWithCode(0),
        "System API GetAdaptersInfo result failed; Error code: 24,  Error msg: Too many open files.*"
        "GetAdaptersInfo Error return value 24");
}

TEST_F(PortTest, ABusyPortWithoutAReadableOwnerNamesTheOtherText) {
    // A connection closed from this side waits in TIME_WAIT: the port stays taken, but no
    // process holds it any more.
    HeldPort listener;
    int port = 0;
    {
        const int client = ConnectTo(listener.port(), &port);
        ASSERT_GE(client, 0);
        const int accepted = ::accept(listener.fd(), nullptr, nullptr);
        ::close(client);
        ::close(accepted);
    }
    if (boot::IsPortFree(0, port)) GTEST_SKIP() << "this kernel lets a port in TIME_WAIT be bound";
    EXPECT_EQ(boot::GetTcpPortOwnerPid(port), 0u);
    platform::UserPrompt::Reset();
    LogCapture log;
    EXPECT_EQ(boot::CheckPortFree(port), 0);
    const auto asked = platform::UserPrompt::Asked();
    ASSERT_EQ(asked.size(), 1u);
    const std::string other = boot::LangText("PortOccupyWnd_Other");
    ASSERT_FALSE(other.empty());
    EXPECT_NE(asked[0].text.find(boot::LangText("PortOccupyWnd_Text2") + other), std::string::npos);
    EXPECT_EQ(log.Count("System API OpenProcess result failed"), 1);
}

TEST_F(PortTest, AFreePortIsNeitherLoggedNorShown) {
    HeldPort probe;
    const int port = probe.port();
    probe.Close();
    EXPECT_EQ(boot::CheckPortFree(port), 1);
    EXPECT_TRUE(platform::UserPrompt::Asked().empty());
    EXPECT_EQ(m_log.CountAtLeast(google::GLOG_INFO), 0);
}

TEST_F(PortTest, OnlyAddressesOfThisMachineAreTested) {
    HeldPort loopback;  // 127.0.0.1:<port>
    const uint32_t foreign = inet_addr("203.0.113.7");
    const struct {
        uint32_t address;
        bool free;
    } cases[] = {
        {htonl(INADDR_LOOPBACK), false}, {0, false}, {foreign, true},  // not ours: counts as free without a test
    };
    for (const auto& c : cases) EXPECT_EQ(boot::IsPortFree(c.address, loopback.port()), c.free) << c.address;
    std::vector<uint32_t> own;
    ASSERT_TRUE(boot::GetLocalIpv4Addresses(own));
    EXPECT_NE(std::find(own.begin(), own.end(), htonl(INADDR_LOOPBACK)), own.end());
    EXPECT_EQ(std::find(own.begin(), own.end(), 0u), own.end());
}

TEST_F(PortTest, ProcessZeroHasNoName) {
    std::string name = "unchanged";
    EXPECT_FALSE(boot::GetProcessPathById(0, name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(m_log.Count("System API OpenProcess result failed"), 1);
}

}  // namespace
