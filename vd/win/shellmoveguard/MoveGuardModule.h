// The moveguard module: its class object and its registration.
#pragma once

#include <string>

#include "platform/Com.h"

namespace moveguard {

extern const char* const kLibId;

platform::ComModule& Module();
std::string ModulePath();

platform::HRESULT CanUnloadNow();
platform::HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out);
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();

}  // namespace moveguard
