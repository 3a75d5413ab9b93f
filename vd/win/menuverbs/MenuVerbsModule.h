// The menuverbs module: its class object and its registration.
#pragma once

#include <string>

#include "platform/Com.h"

namespace menuverbs {

extern const char* const kAppId;
extern const char* const kLibId;
extern const char* const kApprovedKey;

platform::ComModule& Module();
// Full path of the module file, as registered.
std::string ModulePath();

platform::HRESULT CanUnloadNow();
platform::HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out);
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();
// commandLine "user" (any case) registers for the current user only.
platform::HRESULT Install(bool install, const char* commandLine);

}  // namespace menuverbs
