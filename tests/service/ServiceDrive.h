// The veltoservice program with its drive against the test peer, as `make run` runs it: start,
// log in and wait for the drive, stop; what the server holds of what programs did on the drive;
// and a second computer (the same account with the local data folder cleared).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/Base64.h"
#include "base/Common/Common.h"
#include "base/Vendor/md5.h"
#include "common/ChildTools.h"
#include "common/MountTable.h"
#include "common/PeerFixture.h"
#include "platform/LocalPipe.h"
#include "platform/TcpPorts.h"

namespace svctest {

inline const std::string kRootId = "00000000000000010000000000000001";

// A program run as a user would, given up on when it hangs (after nSeconds; exit code 137 then).
// Its output goes through a file: a program stuck on the drive keeps a pipe open however it is
// killed.
inline ToolRun Bounded(const std::vector<std::string>& argv, int nSeconds = 90) {
    char szOut[] = "/tmp/velto-bounded-XXXXXX";
    const int fd = mkstemp(szOut);
    ToolRun run;
    if (fd < 0) return run;
    std::vector<std::string> args = {"timeout", "-s", "KILL", std::to_string(nSeconds)};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(fd);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = testfiles::ReadFile(szOut);
    unlink(szOut);
    return run;
}

// The server's process stopped (it accepts connections and answers nothing) until the scope ends.
class SilentServer {
public:
    explicit SilentServer(int port) : m_pid(platform::TcpPortOwnerPid(port)) {
        EXPECT_GT(m_pid, 0) << "no process holds port " << port;
        if (m_pid > 0) kill(m_pid, SIGSTOP);
    }
    ~SilentServer() { Resume(); }
    void Resume() {
        if (m_pid > 0) kill(m_pid, SIGCONT);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};


// The sync status the running service's status pipe gives for a path on its drive, as the file
// manager's badges ask it (1 synced, 2 added, 3 syncing, 4 metadata only, 6 error); -1 for no answer.
inline int64_t BadgeStatus(const std::string& path) {
    std::string request;
    for (char16_t unit : pbase::Utf8ToUtf16(path)) {
        request.push_back(static_cast<char>(unit & 0xFF));
        request.push_back(static_cast<char>(unit >> 8));
    }
    platform::LocalPipeConnection c;
    std::string reply;
    if (c.Connect("veltoexplorerfilesyncstatus-add") != 0 || c.Send(request) != 0 ||
        c.Receive(4, &reply, 10000) != 0 || reply.size() != 4) {
        return -1;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
    return value;
}

class ServiceDriveTest : public peertest::PeerTest {
protected:
    // A failed test shows the end of what the service logged as errors (a broken check among them).
    void TearDown() override {
        if (HasFailure()) {
            const std::string errors = ServiceLog(m_home, "ERROR");
            std::cerr << "The service's last errors:\n"
                      << errors.substr(errors.size() > 6000 ? errors.size() - 6000 : 0);
        }
        PeerTest::TearDown();
    }

    // Drive "Y" of the default configuration.
    std::string Drive() const { return m_home.Root() + "/drives/Y"; }
    bool Mounted() const { return ::Mounted(Drive()); }
    // Mounted and answering.
    bool Serving() const {
        return Mounted() && ChildErrno([this] { return access(Drive().c_str(), F_OK); }) == 0;
    }

    HttpReply Login(ServiceProgram& program) {
        return Http("GET", program.Url("/login"),
                    {"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice", "X-PFS-Password: secret"});
    }
    // Alice's private store: its id, and its folder on the drive.
    std::string PrivateStore() { return StoreOf("alice", "private"); }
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

    // Starts the program, logs in and waits for the drive; the private store's folder is listed
    // (as a file manager would) and returned.
    std::string StartDrive(ServiceProgram& program) {
        program.StartService();
        HttpReply r = Login(program);
        EXPECT_EQ(r.Json()["code"], "OK") << r.body;
        EXPECT_TRUE(WaitFor([this] { return Serving(); })) << Drive();
        const std::string folder = StoreFolder(PrivateStore());
        EXPECT_EQ(Tool({"ls", folder}).exitCode, 0);
        return folder;
    }
    // Stops the program through its exit route (the drive is unmounted).
    void StopDrive(ServiceProgram& program) {
        Http("POST", program.Url("/exit"));
        EXPECT_EQ(program.Wait(), 0);
        EXPECT_FALSE(Mounted());
    }
    // Where the service keeps the store's records; "" before it made them.
    std::string StoreDbPath(const std::string& sid) {
        const std::string users = m_home.PathOf("data/veltodata/db/users");
        if (!fs::exists(users)) return "";
        for (fs::recursive_directory_iterator it(users), end; it != end; ++it) {
            if (it->path().filename() == sid + ".db") return it->path().string();
        }
        return "";
    }
    // Another computer of the same user: the local data folder (stores, blocks, settings) is gone.
    void ClearData() { fs::remove_all(m_home.PathOf("data/veltodata")); }

    // The server's whole record of the node named so in the store's root (its times among the rest),
    // or null.
    json ServerNode(const std::string& sid, const std::string& name) {
        const json state = peer().State();
        for (const json& n : state["nodes"][sid]) {
            if (n.value("parentId", "") == kRootId && n.value("name", "") == name) return n;
        }
        return nullptr;
    }
    // The child of the folder named so on the server ({"name", "id", "type", "size"}), or null.
    json ServerChild(const std::string& sid, const std::string& name, const std::string& parent = kRootId) {
        for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", parent}})) {
            if (n["name"] == name) return n;
        }
        return nullptr;
    }
    // The names of the server's folder's children, sorted (empty for none).
    std::vector<std::string> ServerNames(const std::string& sid, const std::string& parent) {
        std::vector<std::string> names;
        for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", parent}})) {
            names.push_back(n["name"]);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // What a client reading the node from the server gets; null while its blocks are not all there.
    json ServerContent(const std::string& sid, const std::string& id) {
        try {
            return peer().Control("POST", "filecontent", {{"storeId", sid}, {"id", id}});
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    // Waits until the server holds the file named so with exactly these bytes.
    ::testing::AssertionResult WaitServerBytes(const std::string& sid, const std::string& name,
                                               const std::string& bytes, const std::string& parent = kRootId) {
        const std::string md5 = pbase::GetStringMd5(bytes);
        std::string last = "nothing";
        const bool bSame = WaitFor([&] {
            json n = ServerChild(sid, name, parent);
            if (n.is_null()) return false;
            json c = ServerContent(sid, n["id"]);
            if (c.is_null()) return false;
            last = c.dump().substr(0, 400);
            return strcasecmp(c.value("md5", "").c_str(), md5.c_str()) == 0 && c["length"] == bytes.size();
        });
        if (bSame) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the server holds for " << name << ": " << last;
    }
    // The MD5 of the server's file of the name in the folder; "" when there is none, or its blocks
    // are not all there yet.
    std::string ServerMd5(const std::string& sid, const std::string& parent, const std::string& name) {
        json n = ServerChild(sid, name, parent);
        if (n.is_null()) return "";
        json c = ServerContent(sid, n["id"]);
        return c.is_null() ? "" : c.value("md5", "");
    }
    // Waits until the server holds the bytes (by their MD5) under the name.
    bool WaitServerMd5(const std::string& sid, const std::string& parent, const std::string& name,
                       const std::string& md5, int /*formerDeadline*/ = 0) {
        return WaitFor([&] { return strcasecmp(ServerMd5(sid, parent, name).c_str(), md5.c_str()) == 0; });
    }
    // A Python script run on its own with the arguments; its exit code and output.
    ToolRun Python(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return Tool(argv);
    }

    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

using DriveTest = ServiceDriveTest;

}  // namespace svctest
