/*
 * Wraps the platform layer's queries on program versions, ports, processes, threads and services
 * for the launcher. The functions keep no state between calls; failures mostly end in a log line
 * here and reach the caller as false, 0 or a zero version. IsPortFree builds on
 * GetLocalIpv4Addresses, and GetModuleVersion on GetFileVersion.
 */
#include "crossbase/adapter/tools_win.h"

#include <cerrno>

#include <glog/logging.h>

#include "base/Adapter/WinService.h"
#include "base/Common/Common.h"
#include "platform/FileVersion.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/SysError.h"
#include "platform/TcpPorts.h"

namespace boot {

ModuleVersion GetModuleVersion() { return GetFileVersion(platform::ProgramPath()); }

ModuleVersion GetFileVersion(const std::string& path) {
    ModuleVersion v;
    uint32_t ms = 0, ls = 0;
    if (path.empty() || !platform::ReadProductVersion(path, &ms, &ls)) return v;
    // Each 32-bit half packs two 16-bit numbers: ms 0x00020005 and ls 0x00010003 give 2.5.1.3.
    v.major = static_cast<int>(ms >> 16);
    v.minor = static_cast<int>(ms & 0xFFFF);
    v.build = static_cast<int>(ls >> 16);
    v.revision = static_cast<int>(ls & 0xFFFF);
    return v;
}

bool GetLocalIpv4Addresses(std::vector<uint32_t>& out) {
    int err = 0;
    platform::LocalIpv4Addresses(out, &err);
    if (err != 0) {
        LOG(ERROR) << platform::SystemApiLine("GetAdaptersInfo", err);
        LOG(ERROR) << "GetAdaptersInfo Error return value " << err;
    }
    // A failed query is only logged; the result depends on whether out holds anything, including
    // what the caller had put there.
    return !out.empty();
}

uint32_t GetTcpPortOwnerPid(int port) {
    const int pid = platform::TcpPortOwnerPid(port & 0xFFFF);
    return pid > 0 ? static_cast<uint32_t>(pid) : 0;
}

bool GetProcessPathById(uint32_t pid, std::string& out) {
    // Cleared so that an errno left by an earlier call isn't logged as the cause; ESRCH or EACCES
    // stands in when none is set.
    errno = 0;
    platform::ProcessHandle process = platform::OpenProcess(static_cast<pid_t>(pid));
    if (pid == 0 || !process) {
        LOG(ERROR) << platform::SystemApiLine("OpenProcess", errno ? errno : ESRCH);
        return false;
    }
    const std::string path = process->ImagePath();
    if (path.empty()) {
        LOG(ERROR) << platform::SystemApiLine("GetModuleFileNameEx", errno ? errno : EACCES);
        return false;
    }
    // /usr/bin/tool yields tool; a path without a slash is passed on whole.
    const size_t slash = path.rfind('/');
    out = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

bool IsPortFree(uint32_t address, int port) {
    if (address != 0) {
        std::vector<uint32_t> own;
        // With no own addresses known the given one can't be checked, so the port counts as free
        // without a bind.
        if (!GetLocalIpv4Addresses(own)) return true;
        bool listed = false;
        for (uint32_t a : own) listed = listed || a == address;
        if (!listed) return true;
    }
    int err = 0;
    if (platform::CanBindTcp(address, port & 0xFFFF, &err)) return true;
    // Connections of a stack stopped a moment ago linger in TIME-WAIT for a minute; on the
    // platform the launcher was made for they hold no port, and the stack starts over them.
    if (err == EADDRINUSE && platform::TcpPortOnlyInTimeWait(port & 0xFFFF)) return true;
    LOG(ERROR) << "Bind Failed Error code : " << err << " ; Message : " << pbase::GetSystemErrorText(err);
    return false;
}

bool RunProcess(const std::vector<std::string>& argv, const std::string& workDir) {
    platform::ProcessHandle process = platform::SpawnProcess(argv, workDir);
    if (!process) return false;
    process->Wait();
    return true;
}

void KillThread(boost::thread& thread) {
    if (!thread.joinable()) {
        LOG(ERROR) << platform::SystemApiLine("OpenThread", ESRCH);
        return;
    }
    thread.interrupt();
    // A thread can't join itself, so it is detached and stops at its next interruption point.
    // Another thread is joined, which blocks the caller until that thread has ended.
    if (thread.get_id() == boost::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

bool IsServiceRunning(const std::string& name) {
    // The stack runs its components as programs of its own where they are not installed as
    // services: that is the usual start, no failure.
    platform::ServiceStatus status;
    int err = 0;
    // Only ENOENT is settled here; after other query failures CWinService still gives the answer.
    if (!platform::QueryService(name, &status, &err) && err == ENOENT) {
        LOG(INFO) << "Service " << name << " is not installed";
        return false;
    }
    CWinService service;
    return service.IsRunning(pbase::Utf8ToWide(name).c_str());
}

}  // namespace boot
