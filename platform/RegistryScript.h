// Registration scripts: trees of registry keys that a component writes when it registers and takes
// away when it unregisters, run against the registry file (platform/Registry.h).
//
// Contract: a key is unmarked, NoRemove or ForceRemove.
// - Registering: a ForceRemove key is deleted with everything below it and written afresh; other
//   keys are created when missing. Default and named values are set, then the subkeys follow.
// - Unregistering: a ForceRemove key is deleted whole; a NoRemove key is kept and only its subkeys
//   and named values are unregistered; an unmarked key has its subkeys and named values unregistered
//   and is then deleted once no subkey is left in it. Keys that aren't there are passed over.
// - A name holding "\" stands for a chain of keys; the levels above the last are NoRemove under a
//   NoRemove key and unmarked otherwise.
// - "%NAME%" in names and values is replaced by the variable NAME ("%%" is a "%").
// - Per-user registration writes the keys of HKCR under HKCU\Software\Classes; other roots stay.
// Run returns 0 or the errno value of the first failing step (EACCES without the right to write a
// root); the registry file is not saved by Run.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"

namespace platform {

struct RegistryKeySpec {
    enum class Mark { None, NoRemove, ForceRemove };

    std::string name;
    Mark mark = Mark::None;
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<RegistryKeySpec> keys;
};

struct RegistryScript {
    std::vector<std::pair<RegistryRoot, RegistryKeySpec>> roots;
};

// Short forms for writing scripts.
RegistryKeySpec RegKey(std::string name, RegistryKeySpec::Mark mark, std::vector<RegistryKeySpec> keys = {});
RegistryKeySpec RegKey(std::string name, RegistryKeySpec::Mark mark, std::string defaultValue,
                       std::vector<RegistryKeySpec> keys = {});
RegistryKeySpec RegKeyValues(std::string name, RegistryKeySpec::Mark mark,
                             std::vector<std::pair<std::string, std::string>> values,
                             std::vector<RegistryKeySpec> keys = {});

struct RegistryScriptOptions {
    std::map<std::string, std::string> variables;
    bool perUser = false;
};

int RunRegistryScript(RegistryFile& registry, const RegistryScript& script, const RegistryScriptOptions& options,
                      bool registering);

// A type library and the automation interfaces it describes.
struct TypeLibInfo {
    std::string libid;
    std::string version = "1.0";
    std::string description;
    std::string platformKey = "win64";
    std::vector<std::pair<std::string, std::string>> interfaces;  // IID, name
};

// The keys that registering a type library writes: TypeLib\<libid>\<version> with its module path,
// flags and help folder, and Interface\<iid> for each interface, marshalled by the automation
// marshaller.
RegistryScript TypeLibScript(const TypeLibInfo& info, const std::string& modulePath);

}  // namespace platform
