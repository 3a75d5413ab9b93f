/*
 * Looks up processes through /proc, and starts and follows programs. The lookups take the kernel's
 * data from ReadStat and the executable from ProcessImagePath; a process that ends between listing
 * and reading is skipped. OpenProcess and SpawnProcess build a Process, with a pidfd where one can
 * be had; without it the methods fall back to waitpid for a child, and to signal 0 plus /proc for
 * others. A child's status can be collected just once, so Reap stores it under the mutex, and
 * ExitCode has it only after HasExited or Wait has reaped. RunAndCapture needs no handle and waits
 * for its child itself.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {
namespace {

constexpr size_t kCommLength = 15;  // the kernel cuts command names to 15 bytes

// Makes the raw system call, so no C library wrapper is needed. Where the headers don't know the
// call, ENOSYS is set as an older kernel would do, and one fallback in the callers covers both.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Folds only A to Z, so the result doesn't depend on the locale. The length check rules out
// prefixes and lets one index serve both strings.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fields of /proc/<pid>/stat: the command name and what follows it.
bool ReadStat(pid_t pid, std::string* comm, char* state, pid_t* ppid, int* threads) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may itself hold blanks and brackets, so it runs from the first "(" to the
    // last ")". In "42 (a) b) S 1 ..." the name is "a) b" and the rest starts at the state S.
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (comm) *comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // state is field 3, ppid field 4, num_threads field 20 of the whole line.
    if (fields.size() < 18) return false;
    // The vector starts at field 3, so an index is the field number minus 3: 4 - 3 = 1 for ppid,
    // 20 - 3 = 17 for num_threads. That is why 18 fields are required.
    if (state) *state = fields[0].empty() ? '?' : fields[0][0];
    if (ppid) *ppid = static_cast<pid_t>(std::atol(fields[1].c_str()));
    if (threads) *threads = std::atoi(fields[17].c_str());
    return true;
}

// The executable's name, or "" when /proc/<pid>/exe can't be read (kernel threads,
// processes of other users).
std::string ExeName(pid_t pid) {
    std::string path = ProcessImagePath(pid);
    return path.empty() ? std::string() : BaseName(path);
}

// A known executable name decides alone. Otherwise "long-program-name" matches the 15-byte command
// name "long-program-na", while "long-program" doesn't: it is short enough to have been kept
// whole.
bool NameMatches(const std::string& wanted, const std::string& exeName, const std::string& comm) {
    if (!exeName.empty()) return EqualsNoCase(wanted, exeName);
    if (EqualsNoCase(wanted, comm)) return true;
    // Only the kernel's cut command name is known: it must be the start of a longer name.
    return comm.size() == kCommLength && wanted.size() > kCommLength &&
           EqualsNoCase(wanted.substr(0, kCommLength), comm);
}

// Entries of /proc that aren't plain numbers aren't processes. The numeric sort makes
// FindProcessByName return the lowest id when several processes share a name.
bool ListPids(std::vector<pid_t>& pids) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    while (struct dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] < '1' || n[0] > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        pids.push_back(static_cast<pid_t>(std::atol(n)));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return true;
}

// Leaves info->name empty when the executable can't be read, because NameMatches has to know which
// kind of name it compares. The callers put comm in its place afterwards.
bool FillInfo(pid_t pid, ProcessInfo* info, std::string* comm) {
    info->pid = pid;
    if (!ReadStat(pid, comm, nullptr, &info->parentPid, &info->threads)) return false;
    info->name = ExeName(pid);
    return true;
}

}  // namespace

bool ListProcesses(std::vector<ProcessInfo>& out) {
    std::vector<pid_t> pids;
    if (!ListPids(pids)) return false;
    for (pid_t pid : pids) {
        ProcessInfo info;
        std::string comm;
        if (!FillInfo(pid, &info, &comm)) continue;  // ended meanwhile
        if (info.name.empty()) info.name = comm;
        out.push_back(info);
    }
    return true;
}

bool FindProcessByName(const std::string& name, ProcessInfo* out) {
    if (name.empty()) return false;
    std::vector<pid_t> pids;
    if (!ListPids(pids)) return false;
    for (pid_t pid : pids) {
        ProcessInfo info;
        std::string comm;
        if (!FillInfo(pid, &info, &comm)) continue;
        if (!NameMatches(name, info.name, comm)) continue;
        if (info.name.empty()) info.name = comm;
        if (out) *out = info;
        return true;
    }
    return false;
}

std::string ProcessName(pid_t pid) {
    std::string name = ExeName(pid);
    if (!name.empty()) return name;
    std::string comm;
    return ReadStat(pid, &comm, nullptr, nullptr, nullptr) ? comm : std::string();
}

std::string ProcessImagePath(pid_t pid) {
    std::vector<char> buf(4096);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink adds no terminator and cuts without notice, so a result that fills the buffer may
    // be incomplete and counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::string();
    std::string path(buf.data(), static_cast<size_t>(n));
    // The kernel adds this mark once the executable's file is unlinked, as when a program is
    // replaced while it runs. Left in place, "/usr/bin/app (deleted)" would no longer match the
    // name "app".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

// ---------------------------------------------------------------------------------------

Process::~Process() {
    // Only a child has to be collected; one that has already ended is reaped here without
    // blocking.
    if (child_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reaped_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == 0) {
                // Still running: someone must collect it, or it stays a zombie.
                const pid_t pid = pid_;
                // The thread gets its own copy of the id, because this object is gone by the time
                // the wait returns. Being detached, it doesn't hold up whoever drops the handle.
                std::thread([pid] {
                    int st = 0;
                    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
                }).detach();
            }
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Collects the child's status once. After a successful waitpid the id may go to another process,
// so reaped_ keeps later calls from using it again. True means the child is gone, false that it
// still runs or the wait failed. A child killed by a signal gets the exit code -1.
bool Process::Reap(bool block) const {
    // Caller holds mutex_.
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    // The status is lost in this case, so exitCode_ keeps its initial -1.
    if (r < 0 && errno == ECHILD) {  // collected elsewhere (SIGCHLD ignored)
        reaped_ = true;
        return true;
    }
    return false;
}

int Process::HasExited() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return 1;
    // A pidfd becomes readable when its process ends, and the zero timeout makes poll ask without
    // waiting. Reaping the child here lets ExitCode answer without a call to Wait.
    if (pidfd_ >= 0) {
        struct pollfd p = {pidfd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (child_) Reap(false);
        return 1;
    }
    if (child_) return Reap(false) ? 1 : 0;
    // Signal 0 checks that the id exists and sends nothing. A zombie still has its id, so the
    // state letter must tell it from a running process. If stat can't be read any more, the
    // process counts as ended.
    if (::kill(pid_, 0) != 0) return errno == ESRCH ? 1 : -1;
    char state = '?';
    if (!ReadStat(pid_, nullptr, &state, nullptr, nullptr)) return 1;
    return (state == 'Z' || state == 'X') ? 1 : 0;
}

bool Process::Wait() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reaped_) return true;
        // Without a pidfd only a child can be waited for; for another process ENOSYS reports that
        // there is nothing to block on.
        if (pidfd_ < 0) {
            if (child_) return Reap(true);
            errno = ENOSYS;
            return false;
        }
    }
    // Wait without the lock, so other threads can still ask whether the process ended.
    struct pollfd p = {pidfd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    if (child_) {
        // Another thread may have reaped the child since poll returned. Reap then finds reaped_
        // set and returns true without calling waitpid.
        std::lock_guard<std::mutex> lock(mutex_);
        return Reap(true);  // it has ended: this doesn't block
    }
    return true;
}

int Process::ExitCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reaped_ ? exitCode_ : -1;
}

ProcessHandle OpenProcess(pid_t pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return nullptr;
    }
    int fd = PidfdOpen(pid);
    if (fd < 0) {
        if (errno != ENOSYS) return nullptr;
        // Without pidfd support the id is only probed. A failure such as EPERM still proves that
        // the process exists, so just ESRCH refuses the handle.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return nullptr;
    }
    return ProcessHandle(new Process(pid, fd, false));
}

namespace {

// This process's environment with the entries of `env` in place of those of their names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    // An entry without "=" is its own name. With PATH=/bin and LANG=C inherited, an env of LANG=de
    // gives PATH=/bin and LANG=de. The old entry is dropped, not just followed by the new one,
    // because getenv takes the first match.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = nameOf(entry);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return nameOf(x) == name; })) {
            out.push_back(entry);
        }
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

// Spawns with the given stdin/stdout/stderr replacements (-1 keeps ours).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& workDir, int inFd, int outFd, int errFd,
            const std::vector<std::string>& env, int* err) {
    if (argv.empty() || argv[0].empty()) {
        *err = EINVAL;
        return -1;
    }
    // The pointers in args and envp lead into argv and envText, so those strings must stay
    // unchanged until posix_spawnp returns. With an empty env, envp stays empty too and the child
    // gets environ as it is.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    std::vector<char*> envp;
    if (!env.empty()) {
        envText = MergedEnvironment(env);
        for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // These actions run in the child, in this order, before the program starts. The copies dup2
    // makes aren't close-on-exec, so they reach the program while O_CLOEXEC originals are closed.
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child starts with no blocked signals and default handlers.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these two flags the signal mask and the default handlers set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp returns its error number and doesn't report through errno. It goes out in *err,
    // so the callers can clean up first and set errno last.
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *err = rc;
        return -1;
    }
    return pid;
}

}  // namespace

ProcessHandle SpawnProcess(const std::vector<std::string>& argv, const std::string& workDir,
                           const std::vector<std::string>& env) {
    int err = 0;
    pid_t pid = Spawn(argv, workDir, -1, -1, -1, env, &err);
    if (pid < 0) {
        errno = err;
        return nullptr;
    }
    int fd = PidfdOpen(pid);  // a child can't be reused before we reap it
    // The handle is made even when no pidfd could be had: fd is then -1 and Process relies on
    // waitpid.
    return ProcessHandle(new Process(pid, fd, true));
}

bool RunAndCapture(const std::vector<std::string>& argv, std::string* output, int* exitCode, size_t maxOutput,
                   const std::vector<std::string>& env) {
    int pipeFds[2];
    // Close-on-exec keeps a program that another thread starts meanwhile from inheriting the write
    // end, which would delay the end of file below.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int err = 0;
    // When /dev/null couldn't be opened, devNull is -1 and the child keeps our stdin and stderr.
    // Our own write end has to be closed before reading, or read would never see the end of the
    // output.
    pid_t pid = Spawn(argv, std::string(), devNull, pipeFds[1], devNull, env, &err);
    ::close(pipeFds[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        ::close(pipeFds[0]);
        errno = err;
        return false;
    }
    std::string text;
    char buf[4096];
    // Reading goes on past maxOutput and drops the surplus, since a child facing a full pipe would
    // block and never end. With a limit of 5000, two reads of 4096 bytes keep 4096 and then 904.
    // The wait for the child comes after this loop for the same reason.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < maxOutput) {
            text.append(buf, std::min(static_cast<size_t>(n), maxOutput - text.size()));
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (output) *output = text;
    // A program that ran and failed still makes the function return true; its failure shows only
    // here.
    if (exitCode) *exitCode = (r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return true;
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string current;
    bool inQuotes = false;
    // Tells whether an argument has begun, which the length of current can't: a pair of quotes
    // with nothing between them is an empty argument. The text a "b c" "" d gives four arguments,
    // the third one empty.
    bool hasToken = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        // A backslash escapes only a double quote, inside quotes too. Before anything else it is
        // kept, so C:\dir comes through unchanged.
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            current.push_back('"');
            hasToken = true;
            ++i;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            hasToken = true;
        } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (hasToken) out.push_back(current);
            current.clear();
            hasToken = false;
        } else {
            current.push_back(c);
            hasToken = true;
        }
    }
    // The last argument has no blank after it. One whose quote was never closed ends here too,
    // with its blanks kept.
    if (hasToken) out.push_back(current);
    return out;
}

}  // namespace platform
