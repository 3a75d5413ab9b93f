/*
 * Carries out service commands through the platform's service calls, turning wide names and
 * command lines into UTF-8 on the way. Apart from Install, every method first looks the service up
 * by name through the local OpenService, so a failed lookup ends the call before anything is
 * changed. No state is kept between calls. Failures come back as false, with the error code
 * printed or, in IsRunning, logged.
 */
#include "base/Adapter/WinService.h"

#include <unistd.h>

#include <glog/logging.h>
#include <iostream>
#include <vector>

#include <cerrno>
#include "base/Common/Common.h"
#include "platform/ServiceControl.h"

namespace {

std::string Narrow(const wchar_t* text) { return text == nullptr ? std::string() : pbase::WideToUtf8(text); }

void Say(const std::string& line) { std::cout << line << std::endl; }

// Returns false in every case, so a caller can report and fail in one statement: step
// "OpenService" with code 2 prints "OpenService error code 2".
bool SayError(const std::string& step, int code) {
    Say(step + " error code " + std::to_string(code));
    return false;
}

// The service manager itself is always reachable: without systemd every service simply
// isn't installed. Opening a service is asking systemd about it.
bool OpenService(const std::string& name, platform::ServiceStatus* status, int* err) {
    // `status` is null when a caller only needs to know that the service can be opened.
    return platform::QueryService(name, status, err);
}

}  // namespace

bool CWinService::Install(const wchar_t* exeName, const wchar_t* args, const wchar_t* serviceName,
                          const wchar_t* description, bool autoStart) {
    (void)description;
    std::vector<char> cwd(4096);
    std::string folder = ::getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) : std::string();
    // The quotes keep a path with spaces in one piece: folder /opt/my app, exeName svc and args -s
    // give "/opt/my app/svc" -s. The folder is the caller's working folder, so Install must run
    // from where the program lies.
    const std::string command = "\"" + folder + "/" + Narrow(exeName) + "\" " + (args ? Narrow(args) : std::string());
    Say("Install cmd " + command);
    int err = 0;
    if (!platform::CreateService(Narrow(serviceName), command, autoStart, &err)) {
        return SayError("CreateService", err);
    }
    return true;
}

bool CWinService::Uninstall(const wchar_t* serviceName) {
    const std::string name = Narrow(serviceName);
    int err = 0;
    if (!OpenService(name, nullptr, &err)) return SayError("OpenService", err);
    if (!platform::DeleteService(name, &err)) return SayError("DeleteService", err);
    return true;
}

bool CWinService::Start(const wchar_t* serviceName) {
    const std::string name = Narrow(serviceName);
    Say("StartService ");
    Say("OpenSCManager ok ");
    platform::ServiceStatus status;
    int err = 0;
    if (!OpenService(name, &status, &err)) return SayError("OpenService", err);
    Say("OpenService ok ");
    Say("QueryServiceStatusEx ok ");
    // A running service counts as success and gets no second start request, so Start can be
    // repeated.
    if (status.running) {
        Say("Service is already running");
        return true;
    }
    if (!platform::StartService(name, &err)) return SayError("StartService", err);
    Say("StartService ok ");
    return true;
}

bool CWinService::Stop(const wchar_t* serviceName) {
    const std::string name = Narrow(serviceName);
    int err = 0;
    if (!OpenService(name, nullptr, &err)) return SayError("OpenService", err);
    // The printed step is ControlService, the name to look for in the output.
    if (!platform::StopService(name, &err)) return SayError("ControlService", err);
    return true;
}

bool CWinService::IsRunning(const wchar_t* serviceName) {
    platform::ServiceStatus status;
    int err = 0;
    // False means either stopped or not opened; only the log tells the two apart.
    if (!OpenService(Narrow(serviceName), &status, &err)) {
        LOG(ERROR) << "System API OpenService result failed; Error code: " << err
                   << ",  Error msg: " << pbase::GetSystemErrorText(err);
        return false;
    }
    return status.running;
}

bool CWinService::SetAutoStart(const wchar_t* serviceName, bool autoStart) {
    const std::string name = Narrow(serviceName);
    int err = 0;
    if (!OpenService(name, nullptr, &err)) return SayError("OpenService", err);
    if (!platform::SetServiceAutoStart(name, autoStart, &err)) {
        return SayError("ChangeServiceConfig", err);
    }
    return true;
}

bool CWinService::SetBinaryPath(const wchar_t* serviceName, const wchar_t* binaryPath) {
    const std::string name = Narrow(serviceName);
    int err = 0;
    if (!OpenService(name, nullptr, &err)) return SayError("OpenService", err);
    // The text is registered as it stands, without the folder and quotes that Install adds, so the
    // caller must pass a complete command line.
    if (!platform::SetServiceCommandLine(name, Narrow(binaryPath), &err)) {
        return SayError("ChangeServiceConfig", err);
    }
    return true;
}

bool CWinService::GetBinaryPath(const std::string& serviceName, std::string& binaryPath) {
    platform::ServiceStatus status;
    int err = 0;
    if (!OpenService(serviceName, &status, &err)) return SayError("OpenService", err);
    // The lookup succeeded here, so `err` holds no failure to report and ENOENT stands for the
    // empty command line. `binaryPath` is left untouched.
    if (status.commandLine.empty()) return SayError("QueryServiceConfig", ENOENT);
    binaryPath = status.commandLine;
    return true;
}
