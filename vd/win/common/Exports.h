// The entry points every extension module exports, as the file manager (or a driver) calls them.
#pragma once

#include <cstdint>

#include "platform/Com.h"

extern "C" {
// S_OK when the module may be unloaded.
platform::HRESULT DllCanUnloadNow(void);
// The class object of a class of this module, for an interface of it.
platform::HRESULT DllGetClassObject(const platform::CLSID* clsid, const platform::IID* iid, void** out);
platform::HRESULT DllRegisterServer(void);
platform::HRESULT DllUnregisterServer(void);
// install: register (non-zero) or unregister; commandLine "user" does it for the current user only.
platform::HRESULT DllInstall(int install, const char* commandLine);
}

using DllCanUnloadNowFn = platform::HRESULT (*)(void);
using DllGetClassObjectFn = platform::HRESULT (*)(const platform::CLSID*, const platform::IID*, void**);
using DllRegisterServerFn = platform::HRESULT (*)(void);
using DllInstallFn = platform::HRESULT (*)(int, const char*);
