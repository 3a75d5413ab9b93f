// The demo server of `make run`: the test server with the demo account and its sample stores, whose
// state (tree, blocks, locks, sessions) survives a restart when it is given a folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceFixture.h"

using namespace svctest;

namespace {

// server.py with options; the port is read from its first line.
class DemoServer {
public:
    // Blocks until the server has printed a full line, closed its output, or stayed silent for 20
    // seconds. No failure after the pipe is made throws: the port stays 0, which the tests check.
    explicit DemoServer(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"python3", VELTO_PEER, "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers refer to the strings in args, so args must not change or go away before the
        // spawn. posix_spawnp finds the end of the list by the null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both original pipe ends out of the child. The copy that adddup2
        // makes on descriptor 1 does not carry the flag, so the child's stdout survives the exec.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number instead of setting errno. With m_pid at -1, the
        // read loop is skipped and Stop() has nothing to signal.
        if (posix_spawnp(&m_pid, "python3", &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held this write end, read() would never report end of file, and a child
        // that dies before printing would cost the whole poll timeout.
        close(out[1]);
        std::string line;
        while (m_pid > 0 && line.find('\n') == std::string::npos) {
            struct pollfd p = {out[0], POLLIN, 0};
            // The 20 seconds start anew with each chunk; a timeout (0) and an error (-1) both end
            // the wait.
            if (poll(&p, 1, 20000) <= 0) break;
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        // atoi stops at the newline and gives 0 for an empty line or one that does not start with
        // a number.
        m_port = atoi(line.c_str());
    }
    ~DemoServer() { Stop(); }
    // SIGTERM, as make run stops it; the exit status.
    int Stop() {
        // A repeated call, such as the destructor's after a test's own Stop(), gets the kept
        // status; it is -1 if the process was never started.
        if (m_pid <= 0) return m_status;
        kill(m_pid, SIGTERM);
        int st = 0;
        // Waits without a time limit and reaps the child. A server that had already ended by
        // itself still yields its own exit code here, as the signal no longer changes it.
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        // Death by a signal is reported the shell's way: an unhandled SIGTERM (15) gives 143, so
        // it can't pass for a clean 0.
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Returns the session token, or an empty string when the reply's code is anything but OK.
    std::string Login(const std::string& account, const std::string& password) const {
        HttpReply r = Http("GET", Url("/user/clientLogin"),
                           {"X-PFS-Account: " + account, "X-PFS-Password: " + password, "X-PFS-ClientId: t"});
        json j = r.Json();
        return j.value("code", "") == "OK" ? j["data"]["token"].get<std::string>() : "";
    }
    json Api(const std::string& method, const std::string& path, const std::string& token,
             std::vector<std::string> headers) const {
        // headers is taken by value, so the caller's list does not gain the token.
        headers.push_back("Authorization: Bearer " + token);
        return Http(method, Url("/api" + path), headers).Json();
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_status = -1;
};

// Sent as X-PFS-DirId to name a store's top folder.
const char* const kRoot = "00000000000000010000000000000001";

// Store ids come as numbers, node ids as texts.
std::string IdText(const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace

TEST(DemoServer, DemoAccountSeesItsStoresWithSampleFiles) {
    DemoServer server({"--demo"});
    ASSERT_GT(server.Port(), 0);
    const std::string token = server.Login("demo", "demo");
    ASSERT_FALSE(token.empty());
    std::map<std::string, std::string> stores;  // type -> id
    for (const char* type : {"private", "cooperative", "public"}) {
        json list = server.Api("GET", "/Stores", token, {std::string("X-PFS-Type: ") + type});
        ASSERT_EQ(list["code"], "OK") << list;
        ASSERT_EQ(list["data"].size(), 1u) << type << list;
        stores[type] = IdText(list["data"][0]["id"]);
    }
    json top = server.Api("GET", "/DirectSubFiles", token,
                          {"X-PFS-StoreId: " + stores["private"], "X-PFS-DirId: " + std::string(kRoot)});
    ASSERT_EQ(top["code"], "OK") << top;
    json welcome;
    for (const auto& n : top["data"]) {
        if (n["name"] == "Welcome.txt") welcome = n;
    }
    // welcome is still null if no entry had the name, and the lookups below need an object.
    ASSERT_TRUE(welcome.is_object()) << top;
    // Its content comes back through its block list and the object service.
    json blocks =
        server.Api("GET", "/BlockCluster", token, {"X-PFS-BlockCluster: " + welcome["cluster"].get<std::string>()});
    ASSERT_EQ(blocks["code"], "OK") << blocks;
    // Only the first block is fetched, so the size check below also requires the sample file to
    // fit in one block.
    HttpReply data = Http("GET", server.Url("/oss/" + blocks["data"][0]["block"].get<std::string>()),
                          {"Authorization: Bearer " + token});
    // rfind with position 0 matches only at the start: a prefix test.
    EXPECT_EQ(data.body.rfind("Welcome to Velto Drive.", 0), 0u) << data.body;
    EXPECT_EQ(static_cast<int64_t>(data.body.size()), welcome["size"].get<int64_t>());

    // Without --demo the server is the plain test server.
    DemoServer plain({});
    EXPECT_TRUE(plain.Login("demo", "demo").empty());
}

TEST(DemoServer, StateFolderKeepsTreeBlocksLocksAndSessionsAcrossRestarts) {
    IsolatedHome home;
    const std::string folder = home.PathOf("demo-state");
    // Filled by the first server and used against the second, so they live outside its block.
    std::string token, sid, dirId, fileId, cluster;
    {
        DemoServer server({"--demo", "--state-dir", folder});
        token = server.Login("demo", "demo");
        ASSERT_FALSE(token.empty());
        sid = IdText(server.Api("GET", "/Stores", token, {"X-PFS-Type: private"})["data"][0]["id"]);
        json dir = server.Api("POST", "/Directory", token,
                              {"X-PFS-StoreId: " + sid, std::string("X-PFS-DirId: ") + kRoot, "X-PFS-Name: Written"});
        ASSERT_EQ(dir["code"], "OK") << dir;
        dirId = dir["data"]["id"];
        json file = server.Api("POST", "/File/Create", token,
                               {"X-PFS-StoreId: " + sid, "X-PFS-DirId: " + dirId, "X-PFS-Name: doc.txt"});
        ASSERT_EQ(file["code"], "OK") << file;
        fileId = file["data"]["id"];
        json lock = server.Api("PUT", "/LockFile", token, {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + fileId});
        ASSERT_EQ(lock["code"], "OK") << lock;
        // The object's name is the MD5 of its content, "hello", in upper-case hex.
        HttpReply put =
            Http("PUT", server.Url("/oss/5D41402ABC4B2A76B9719D911017C592"),
                 {"Authorization: Bearer " + token, "Content-MD5: 5D41402ABC4B2A76B9719D911017C592"}, "hello");
        ASSERT_EQ(put.status, 200) << put.body;
        // Stopped explicitly to check that SIGTERM ends in a clean exit, and so that the first
        // process is gone before the second opens the same folder.
        EXPECT_EQ(server.Stop(), 0);
    }
    DemoServer again({"--demo", "--state-dir", folder});
    // The session of before still holds; what was written is there.
    json kids = again.Api("GET", "/DirectSubFiles", token, {"X-PFS-StoreId: " + sid, "X-PFS-DirId: " + dirId});
    ASSERT_EQ(kids["code"], "OK") << kids;
    ASSERT_EQ(kids["data"].size(), 1u);
    EXPECT_EQ(kids["data"][0]["name"], "doc.txt");
    json lock = again.Api("GET", "/FileLock", token, {"X-PFS-StoreId: " + sid, "X-PFS-FileId: " + fileId});
    EXPECT_EQ(lock["code"], "OK") << lock;
    EXPECT_EQ(Http("GET", again.Url("/oss/5D41402ABC4B2A76B9719D911017C592"), {"Authorization: Bearer " + token}).body,
              "hello");
    // The demo seed did not add its files a second time.
    json top =
        again.Api("GET", "/DirectSubFiles", token, {"X-PFS-StoreId: " + sid, std::string("X-PFS-DirId: ") + kRoot});
    int welcome = 0;
    for (const auto& n : top["data"]) welcome += n["name"] == "Welcome.txt" ? 1 : 0;
    // 0 would mean the sample file was lost, 2 that it was seeded again over the kept state.
    EXPECT_EQ(welcome, 1) << top;
}

TEST(DemoServer, UnknownOptionIsRefused) {
    DemoServer server({"--no-such-option"});
    // The server ends without printing a port, so the constructor meets end of file and leaves 0;
    // Stop() then collects the exit code, 2.
    EXPECT_EQ(server.Port(), 0);
    EXPECT_EQ(server.Stop(), 2);
}
