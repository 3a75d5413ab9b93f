// The pshell program run as a child with a home, configuration and data folder of its own, and the
// test server; its exit code, standard output and standard error come back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "common/FileBytes.h"
#include "common/PeerFixture.h"
#include "common/ScopedEnv.h"
#include "common/TempDir.h"

extern char** environ;

namespace pshelltest {

using json = nlohmann::json;
namespace fs = boost::filesystem;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end (at most 120 s, then it is killed and the code is -1); its standard
// input holds `input` (nothing when empty).
inline RunResult RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {VELTO_PSHELL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (input.empty()) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
        // Small enough for the pipe: written whole before the program starts.
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("input too long");
        close(in[1]);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    RunResult r;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start pshell");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (outOpen || errOpen) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = (!outOpen && !errOpen && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return r;
}

using testfiles::Bytes;
using testfiles::ReadFile;
using testfiles::WriteFile;

// A home of its own for the children (and for in-process code that reads the same variables).
class IsolatedHome {
public:
    IsolatedHome() {
        for (const char* d : {"home", "config", "data", "run"}) fs::create_directories(m_dir.PathOf(d));
        m_env.Set("HOME", m_dir.PathOf("home"));
        m_env.Set("XDG_CONFIG_HOME", m_dir.PathOf("config"));
        m_env.Set("XDG_DATA_HOME", m_dir.PathOf("data"));
        m_env.Set("XDG_RUNTIME_DIR", m_dir.PathOf("run"));
        // A sanitizer report in a child must not pass for the program's own exit code 1.
        const char* asan = getenv("ASAN_OPTIONS");
        m_env.Set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "exitcode=86");
    }
    std::string PathOf(const std::string& rel) const { return m_dir.PathOf(rel); }
    // pshell's data folder.
    std::string DataDir() const { return m_dir.PathOf("config/velto/pshell"); }

private:
    TempDir m_dir{"velto-pshell"};
    ScopedEnv m_env;
};

// One test server per suite (state reset per test), a fresh home per test.
class PShellTest : public peertest::PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        m_home = std::make_unique<IsolatedHome>();
    }
    void TearDown() override {
        m_home.reset();
        PeerTest::TearDown();
    }
    IsolatedHome& home() { return *m_home; }
    RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunProgram(args, input);
    }
    // Stores a user through the program; the run must succeed.
    void Configure(const std::string& account = "alice", const std::string& password = "secret") {
        RunResult r = Run({"user", "-u", peer().Url(), "-a", account, "-p", password});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    // The store's node of a name below a parent; null when there is none.
    static json Child(const std::string& store, const std::string& parent, const std::string& name) {
        json nodes = peer().State()["nodes"][store];
        for (const auto& [k, n] : nodes.items())
            if (n["parentId"] == parent && n["name"] == name) return n;
        return nullptr;
    }
    static json MakeDir(const std::string& store, const std::string& parent, const std::string& name) {
        return peer().Control("POST", "node",
                              {{"storeId", std::stoi(store)}, {"parentId", parent}, {"name", name}, {"type", 0}});
    }

    std::unique_ptr<IsolatedHome> m_home;
};

inline const std::string kRoot = "00000000000000010000000000000001";

}  // namespace pshelltest
