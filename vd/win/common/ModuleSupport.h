// What the three extension modules share besides the service pipe: where the module file lies,
// UTF-16 texts of the file manager, their class objects, and the registration steps every module
// takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/RegistryScript.h"

// Full path of the shared object (or program) holding `address`; empty when it can't be found.
std::string ModuleFileOf(const void* address);

// UTF-8 from the file manager's UTF-16; units that can't be converted are dropped. Null gives "".
std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(const std::string& text);

// True when the two texts are equal ignoring ASCII case.
bool EqualsNoCase(const std::string& a, const std::string& b);

// Runs `first` (when given) and then the scripts, in order, against the registry file and saves it;
// unregistering runs the scripts in reverse order. Returns S_OK or the failing step's result; nothing
// is saved after a failure.
platform::HRESULT ApplyRegistryScripts(
    const std::vector<platform::RegistryScript>& scripts, const platform::RegistryScriptOptions& options,
    bool registering, const std::function<platform::HRESULT(platform::RegistryFile&)>& first = nullptr);

// The module of the classes, initialised; each module keeps one for the life of the process.
platform::ComModule* NewInitializedModule(std::vector<platform::ComClassEntry> classes);

// The in-process server key of a class: the module file ("%MODULE%"), apartment threading.
platform::RegistryKeySpec InprocServerKey();

// A class known by ProgID: "<progId>.1" and the version-independent "<progId>" (with CurVer) name
// the class id, whose key names both, is programmable, is served by the module and names the type
// library. All under the classes root.
void AddProgIdClass(platform::RegistryScript& script, const std::string& progId, const std::string& description,
                    const std::string& clsid, const std::string& libId);

// The options of a module's scripts: %MODULE% (and %APPID%, when given), per user when the module
// registers for the current user only.
platform::RegistryScriptOptions ModuleScriptOptions(const std::string& modulePath, bool perUser,
                                                    const char* appId = nullptr);

// DllInstall of a module: commandLine "user" (any case) registers for the current user only; a
// registration that fails half-way is undone.
platform::HRESULT InstallModule(platform::ComModule& module, bool install, const char* commandLine,
                                const std::function<platform::HRESULT()>& registerServer,
                                const std::function<platform::HRESULT()>& unregisterServer);
