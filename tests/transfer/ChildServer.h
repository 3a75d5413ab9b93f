// A server program run as a child for one test suite or benchmark: it prints its port alone on
// the first line of stdout and ends when its stdin closes (so it dies with us), or at Stop.
// No GoogleTest here: the benchmarks use it too.
//
//   ChildServer s3 = ChildServer::S3rver(dataDir, {"velto-blocks"});   // tests/s3/run_s3rver.js
//   ChildServer peer = ChildServer::Peer();                            // tests/peer/server.py
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace transfertest {

class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& argv) { Start(argv); }
    ~ChildServer() { Stop(); }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    ChildServer(ChildServer&& o) noexcept : m_pid(o.m_pid), m_stdin(o.m_stdin), m_nPort(o.m_nPort) {
        o.m_pid = -1;
        o.m_stdin = -1;
    }

    int Port() const { return m_nPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

    // s3rver on 127.0.0.1 with the given buckets, its files in dir.
    static ChildServer S3rver(const std::string& dir, const std::vector<std::string>& buckets) {
        const char* node = getenv("VELTO_NODE");
        std::vector<std::string> argv = {node && *node ? node : "node", SourceDir() + "/tests/s3/run_s3rver.js", dir};
        argv.insert(argv.end(), buckets.begin(), buckets.end());
        return ChildServer(argv);
    }
    // The test peer (tests/peer/server.py).
    static ChildServer Peer() {
        const char* py = getenv("VELTO_PYTHON");
        return ChildServer(
            {py && *py ? py : "python3", SourceDir() + "/tests/peer/server.py", "--port", "0", "--exit-on-stdin-eof"});
    }

    static std::string SourceDir() {
#ifdef VELTO_SOURCE_DIR
        return VELTO_SOURCE_DIR;
#else
        const char* d = getenv("VELTO_SOURCE_DIR");
        if (!d || !*d) throw std::runtime_error("VELTO_SOURCE_DIR is not set");
        return d;
#endif
    }

    void Stop() {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
    }

private:
    void Start(const std::vector<std::string>& args) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        m_stdin = in[1];
        if (rc != 0) {
            m_pid = -1;
            close(out[0]);
            Stop();
            throw std::runtime_error("cannot start " + args[0]);
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[64];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        m_nPort = atoi(line.c_str());
        if (m_nPort <= 0) {
            Stop();
            throw std::runtime_error(args[1] +
                                     " did not report its port (for s3rver: run `make test`, which "
                                     "installs it with npm ci in tests/s3)");
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_nPort = 0;
};

}  // namespace transfertest
