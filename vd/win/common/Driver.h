// What the modules' command-line drivers share: logging to the standard error, the printed result
// of a module call, the registration commands, and an object made through the module's class object.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Com.h"
#include "vd/win/common/Exports.h"

inline void InitDriverLogging(const char* argv0) {
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv0);
}

// Prints the result ("0x%08X"); the exit status: 0 on success, else 1.
inline int ReportResult(platform::HRESULT hr) {
    std::printf("0x%08X\n", static_cast<uint32_t>(hr));
    return platform::SUCCEEDED(hr) ? 0 : 1;
}

// "register" and "unregister": true, with the exit status, when the command is one of them.
inline bool RunRegisterCommand(const std::string& command, int* exitCode) {
    if (command == "register") {
        *exitCode = ReportResult(DllRegisterServer());
    } else if (command == "unregister") {
        *exitCode = ReportResult(DllUnregisterServer());
    } else {
        return false;
    }
    return true;
}

// "install [user]" and "uninstall [user]" (extra: the word after the command, or null), for the
// modules that export DllInstall.
inline bool RunInstallCommand(const std::string& command, const char* extra, int* exitCode) {
    if (command == "install") {
        *exitCode = ReportResult(DllInstall(1, extra));
    } else if (command == "uninstall") {
        *exitCode = ReportResult(DllInstall(0, extra));
    } else {
        return false;
    }
    return true;
}

// An object of the class, for the interface, made through the module's class object. Returns the
// class object's result; *out stays null when the object could not be made.
template <typename T>
platform::HRESULT CreateModuleObject(const platform::CLSID& clsid, const platform::IID& iid, T** out) {
    *out = nullptr;
    platform::IClassFactory* factory = nullptr;
    platform::HRESULT hr = DllGetClassObject(&clsid, &platform::IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (platform::FAILED(hr)) return hr;
    factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(out));
    factory->Release();
    return hr;
}
