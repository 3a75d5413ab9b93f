// The overlaybadges module: the class objects of the six overlays and their registration.
#pragma once

#include <string>

#include "platform/Com.h"

namespace overlaybadges {

extern const char* const kAppId;
extern const char* const kLibId;
extern const char* const kIdentifiersKey;
// The overlay identifier key of a class: 24 blanks, then its name (the shell reads them in name order).
std::string IdentifierKeyName(const char* name);

platform::ComModule& Module();
std::string ModulePath();

platform::HRESULT CanUnloadNow();
platform::HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out);
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();
platform::HRESULT Install(bool install, const char* commandLine);

}  // namespace overlaybadges
