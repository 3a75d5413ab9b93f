#pragma once
// Programs run as children of a test or a benchmark: started from an argument vector (never
// through a shell), their standard output on a pipe we read. No GoogleTest here: the benchmarks
// use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace testchild {

struct Spawned {
    pid_t pid = -1;
    int stdinFd = -1;  // ours to close when the child's stdin is a pipe, else -1
    int stdoutFd = -1;
};

// Starts args[0] (looked up in PATH unless it holds a slash). Its stdin is a pipe we hold when
// pipeStdin, else /dev/null. Its standard error is ours, or appended to stderrPath when one is
// given. False when it can't be started.
inline bool Spawn(const std::vector<std::string>& args, bool pipeStdin, Spawned* child,
                  const char* stderrPath = nullptr) {
    int out[2];
    int in[2] = {-1, -1};
    if (args.empty() || pipe2(out, O_CLOEXEC) != 0) return false;
    const bool inOk = pipeStdin ? pipe2(in, O_CLOEXEC) == 0 : (in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    if (!inOk) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (stderrPath != nullptr) posix_spawn_file_actions_addopen(&fa, 2, stderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        if (in[1] >= 0) close(in[1]);
        return false;
    }
    child->pid = pid;
    child->stdinFd = in[1];
    child->stdoutFd = out[0];
    return true;
}

// A server run as a child: it prints its port alone on the first line of its standard output and
// ends when its standard input closes (so it dies with us), or at Stop.
class PortServer {
public:
    PortServer() = default;
    ~PortServer() { Stop(); }
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;
    PortServer(PortServer&& o) noexcept : m_pid(o.m_pid), m_stdin(o.m_stdin), m_nPort(o.m_nPort) {
        o.m_pid = -1;
        o.m_stdin = -1;
    }

    // Starts the program and waits up to `seconds` for its port. False when it can't be started;
    // Port() is 0 when it reported none.
    bool Start(const std::vector<std::string>& args, int seconds) {
        Spawned child;
        if (!Spawn(args, true, &child)) return false;
        m_pid = child.pid;
        m_stdin = child.stdinFd;
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {child.stdoutFd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[64];
                ssize_t n = read(child.stdoutFd, buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<size_t>(n));
            }
        }
        close(child.stdoutFd);
        m_nPort = atoi(line.c_str());
        return true;
    }

    int Port() const { return m_nPort; }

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
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_nPort = 0;
};

}  // namespace testchild
