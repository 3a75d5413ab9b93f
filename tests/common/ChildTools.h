#pragma once
// Ordinary programs and system calls run in child processes, as a user of a mounted drive would
// run them: a hung or dead mount then hangs or fails the child, never the test itself.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// A program run to its end with its standard output (room for the large files tests read back).
inline ToolRun Tool(const std::vector<std::string>& argv) {
    ToolRun run;
    EXPECT_TRUE(platform::RunAndCapture(argv, &run.out, &run.exitCode, size_t(1) << 28)) << argv[0];
    return run;
}

// cp under the name of a desktop file manager, made in the folder: a file manager with windows that
// copies (cp itself is a command-line tool, which creates as any program does).
inline std::string WindowedCopier(const std::string& strFolder) {
    const std::string strPath = strFolder + "/nautilus";
    {
        std::ifstream in("/bin/cp", std::ios::binary);
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    EXPECT_EQ(chmod(strPath.c_str(), 0755), 0) << strPath;
    return strPath;
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// Runs the calls in a child process (system calls only) and returns the errno they end with:
// 0 when the last one succeeded. The calls allocate nothing (paths are made before): the child of
// a process with threads may find the allocator's lock held by a thread it does not have, and
// wait for it for good.
inline int ChildErrno(const std::function<int()>& fnCalls) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int nError = fnCalls() < 0 ? errno : 0;
        ssize_t nWritten = write(fds[1], &nError, sizeof nError);
        _exit(nWritten == sizeof nError ? 0 : 1);
    }
    close(fds[1]);
    int nError = -1;
    if (read(fds[0], &nError, sizeof nError) != sizeof nError) nError = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return nError;
}
