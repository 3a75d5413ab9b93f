// The launcher's system helpers: ports and their owners, processes, threads, services and
// the version of program files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

namespace boot {

// Product version: major, minor, build, revision; all 0 when a file has none.
struct ModuleVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    int revision = 0;
};

ModuleVersion GetModuleVersion();
ModuleVersion GetFileVersion(const std::string& path);

// Appends the machine's non-zero IPv4 addresses (network byte order); true when `out` is
// not empty afterwards.
bool GetLocalIpv4Addresses(std::vector<uint32_t>& out);
// The process holding a local TCP endpoint on the port (listening or connected), or 0.
uint32_t GetTcpPortOwnerPid(int port);
// The file name of the process's executable; false (logged) when it can't be read.
bool GetProcessPathById(uint32_t pid, std::string& out);
// True when a TCP socket can be bound to address:port. An address other than 0.0.0.0
// that isn't the machine's own counts as free untested. A failed bind is logged.
bool IsPortFree(uint32_t address, int port);

// Starts argv[0] with its arguments (never through a shell) in `workDir` (ours when empty)
// and waits for its end. True when it started; on false errno tells why.
bool RunProcess(const std::vector<std::string>& argv, const std::string& workDir);

// Ends a worker thread: interrupts it and waits for it at its next interruption point.
void KillThread(boost::thread& thread);

// Whether the system service runs; one that is not installed is not running (said at INFO), one
// that can't be queried otherwise is logged as a failure and counts as not running.
bool IsServiceRunning(const std::string& name);

}  // namespace boot
