// Processes: listing, names, handles, exit state, starting programs.
//
// Contract: process names are the file name of the executable (/proc/<pid>/exe), or the
// kernel's command name when the executable can't be read; names are compared whole,
// ignoring ASCII case, never by substring. A ProcessHandle follows one process (pidfd):
// it stays valid after the process ends and can't be confused with a later process of the
// same id. Programs start with an argument vector (posix_spawnp), never through a shell.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parentPid = 0;
    int threads = 0;
    std::string name;  // executable file name
};

// Every process that can be read now. False when /proc can't be listed.
bool ListProcesses(std::vector<ProcessInfo>& out);
// The first process whose name equals `name` ignoring case.
bool FindProcessByName(const std::string& name, ProcessInfo* out);
// Name of a process; empty when it doesn't exist.
std::string ProcessName(pid_t pid);
// Full path of a process's executable; empty when it can't be read.
std::string ProcessImagePath(pid_t pid);

class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Id() const { return pid_; }
    // 1 ended, 0 running, -1 unknown (errno set).
    int HasExited() const;
    // Blocks until the process ends. False when that can't be watched.
    bool Wait() const;
    // Exit status of a child started here, once it ended; -1 otherwise.
    int ExitCode() const;
    std::string ImagePath() const { return ProcessImagePath(pid_); }

private:
    friend std::shared_ptr<Process> OpenProcess(pid_t);
    friend std::shared_ptr<Process> SpawnProcess(const std::vector<std::string>&, const std::string&,
                                                 const std::vector<std::string>&);
    Process(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
    bool Reap(bool block) const;

    pid_t pid_;
    int pidfd_;
    bool child_;
    mutable std::mutex mutex_;  // guards the reaping of a child
    mutable int exitCode_ = -1;
    mutable bool reaped_ = false;
};

using ProcessHandle = std::shared_ptr<Process>;

// A handle on a running process; null (errno set) when it doesn't exist.
ProcessHandle OpenProcess(pid_t pid);
// Starts argv[0] (searched on PATH when it has no "/") with the arguments in `workDir`
// (the current folder when empty), in this process's environment with the "NAME=value"
// entries of `env` put in place of those of the same names. Null (errno set) when it can't be
// started. The child is reaped by the handle; a child whose handle is dropped while it runs is
// reaped by a background thread.
ProcessHandle SpawnProcess(const std::vector<std::string>& argv, const std::string& workDir = std::string(),
                           const std::vector<std::string>& env = {});
// Runs a program to its end (in the environment as SpawnProcess makes it) and collects its
// standard output (at most `maxOutput` bytes kept). False when it can't be started; *exitCode
// is its exit status (-1 when killed).
bool RunAndCapture(const std::vector<std::string>& argv, std::string* output, int* exitCode,
                   size_t maxOutput = 1 << 20, const std::vector<std::string>& env = {});
// Splits a command line into arguments: blanks separate, double quotes group, a backslash
// escapes a double quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace platform
