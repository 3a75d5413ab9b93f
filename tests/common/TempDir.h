#pragma once
// A fresh folder under the system temp folder, removed with everything in it when it ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

// A process of its own, out of the test's process group, that outlives a test killed half-way (as a
// run over its time is), then ends the programs it ran from the folders it made and detaches the
// mounts left in them: a killed test leaves no mount or service behind either. It is told each folder through a pipe, whose end is its cue.
// It is no child of the test: ctest ends a test over its time with its whole tree of children.
inline void WatchForLeftMounts(const std::string& folder) {
    static int s_fd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);  // the watcher is the grandchild, handed to init
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGTERM, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
            ::dup2(fds[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            const char* script =
                "dirs=; while IFS= read -r d; do dirs=\"$dirs $d\"; done\n"
                "for p in /proc/[0-9]*; do e=$(readlink \"$p/exe\" 2>/dev/null) || continue; for d in $dirs; do"
                " case \"$e\" in \"$d\"/*) kill -9 \"${p#/proc/}\" 2>/dev/null;; esac; done; done\n"
                "while read -r _ _ _ _ m _; do for d in $dirs; do case \"$m\" in \"$d\"|\"$d\"/*)"
                " fusermount -u -z \"$m\" >/dev/null 2>&1;; esac; done; done < /proc/self/mountinfo\n";
            ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (pid < 0) {
            ::close(fds[1]);
            return -1;
        }
        return fds[1];
    }();
    if (s_fd < 0) return;
    const std::string line = folder + "\n";
    (void)!::write(s_fd, line.data(), line.size());
}

// The folder of the folders that the death tests' children of the test process pid make.
inline boost::filesystem::path DeathChildFolders(pid_t pid) {
    return boost::filesystem::temp_directory_path() / ("velto-death-" + std::to_string(pid));
}

// Where the folders go: a death test's child runs its test again in a process of its own and dies
// there, its folders left; they go inside a folder of the test's process, which removes it.
inline boost::filesystem::path TempFolderBase() {
    static const boost::filesystem::path s_base = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args.find("--gtest_internal_run_death_test") == std::string::npos) {
            return boost::filesystem::temp_directory_path();
        }
        return DeathChildFolders(::getppid());
    }();
    return s_base;
}

class TempDir {
public:
    // The folder is named "<prefix>-" followed by random characters.
    explicit TempDir(const std::string& prefix = "velto-test")
        : m_path(TempFolderBase() / boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_path);
        WatchForLeftMounts(m_path.string());
    }
    ~TempDir() {
        // VELTO_KEEP_TEMP keeps the folders (logs, databases) of a failure being looked into.
        if (std::getenv("VELTO_KEEP_TEMP") != nullptr) return;
        boost::system::error_code ec;  // cleanup never fails a test
        boost::filesystem::remove_all(m_path, ec);
        // Those of the death tests that ran meanwhile.
        boost::filesystem::remove_all(DeathChildFolders(::getpid()), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string PathOf(const std::string& relative) const { return (m_path / relative).string(); }

private:
    boost::filesystem::path m_path;
};
