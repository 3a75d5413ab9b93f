// System services (systemd units named "<name>.service").
//
// Contract: queries use systemctl when systemd runs the machine (/run/systemd/system) and
// never need root; otherwise every service answers "not installed". Failures return false
// with an errno value in *err: ENOENT for a service that isn't installed, ENOSYS for what
// can't be done here (installing, removing, changing the command line), EINVAL for a name
// that isn't a plain unit name. Names go to systemctl as one argument, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct ServiceStatus {
    bool running = false;
    std::string activeState;  // "active", "inactive", "failed", ...
    std::string commandLine;  // the start command as systemd shows it (argv[] of ExecStart)
};

bool ServiceManagerAvailable();
bool IsValidServiceName(const std::string& name);
bool QueryService(const std::string& name, ServiceStatus* out, int* err);
bool StartService(const std::string& name, int* err);
bool StopService(const std::string& name, int* err);
bool SetServiceAutoStart(const std::string& name, bool autoStart, int* err);
bool CreateService(const std::string& name, const std::string& commandLine, bool autoStart, int* err);
bool DeleteService(const std::string& name, int* err);
bool SetServiceCommandLine(const std::string& name, const std::string& commandLine, int* err);

// Reads the output of "systemctl show -p LoadState,ActiveState,ExecStart". False when the
// unit isn't loaded (not installed).
bool ParseSystemctlShow(const std::string& text, ServiceStatus* out);

}  // namespace platform
