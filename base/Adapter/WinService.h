// Control of one program as a system service: install, remove, start, stop, ask whether it
// runs, change its start type or command line, read its command line back.
//
// Progress and errors go to standard output, one line each ("<step> error code <n>", n an
// errno value); IsRunning reports a service it can't open to the log instead. Nothing throws.
#pragma once

#include <string>

class CWinService {
public:
    CWinService() {}
    ~CWinService() {}

    // Registers "<working folder>/<exeName>" (quoted) followed by `args` as the service.
    bool Install(const wchar_t* exeName, const wchar_t* args, const wchar_t* serviceName, const wchar_t* description,
                 bool autoStart);
    bool Uninstall(const wchar_t* serviceName);
    // True when the service was started or already ran; doesn't wait for it to come up.
    bool Start(const wchar_t* serviceName);
    // True once the stop request is accepted.
    bool Stop(const wchar_t* serviceName);
    bool IsRunning(const wchar_t* serviceName);
    bool SetAutoStart(const wchar_t* serviceName, bool autoStart);
    bool SetBinaryPath(const wchar_t* serviceName, const wchar_t* binaryPath);
    // The command line the service is registered with, in UTF-8.
    bool GetBinaryPath(const std::string& serviceName, std::string& binaryPath);
};
