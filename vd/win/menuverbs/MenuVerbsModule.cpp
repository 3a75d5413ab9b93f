/*
 * Holds the module's single ComModule and describes its registration as data. Three registry
 * scripts cover the application id, the class with its menu handlers, and the type library;
 * RegisterServer and UnregisterServer pass the same three to ApplyRegistryScripts, differing in
 * the flag and in a last step for the shell's list of approved extensions. Install wraps both and
 * can limit them to the current user. Class requests and unload queries go straight to Module().
 */
#include "vd/win/menuverbs/MenuVerbsModule.h"

#include "vd/win/common/ModuleSupport.h"
#include "vd/win/menuverbs/MenuVerbsEx.h"

using platform::HRESULT;
using platform::RegistryRoot;
using Mark = platform::RegistryKeySpec::Mark;
using platform::RegKey;
using platform::RegKeyValues;

namespace menuverbs {

const char* const kAppId = "{C4A57713-FFCC-47A7-A9C1-2A912623E762}";
const char* const kLibId = "{61624A0F-6077-46D4-A6BA-5EA9FD6CC830}";
const char* const kApprovedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

namespace {

// The module scripts: the application id.
platform::RegistryScript ModuleScript() {
    platform::RegistryScript s;
    s.roots.push_back(
        {RegistryRoot::ClassesRoot, RegKey("AppID", Mark::NoRemove,
                                           {RegKey("%APPID%", Mark::None, "MenuVerbs"),
                                            RegKeyValues("MenuVerbs.DLL", Mark::None, {{"AppID", "%APPID%"}})})});
    return s;
}

// The class: its ProgIDs, its CLSID key and the context-menu handler of files, folders and directories.
platform::RegistryScript ClassScript() {
    const std::string clsid = platform::GuidText(CMenuVerbsEx::kClsid);
    platform::RegistryScript s;
    AddProgIdClass(s, "MenuVerbs.MenuVerbsEx", "MenuVerbsEx Class", clsid, kLibId);
    // For files the handler lands in *\shellex\ContextMenuHandlers\MenuVerbsEx, with the CLSID as
    // its value. The levels above it hold other programs' handlers too, hence NoRemove on each;
    // ForceRemove on the last replaces an older entry.
    for (const char* fileClass : {"*", "Directory", "Folder"}) {
        s.roots.push_back(
            {RegistryRoot::ClassesRoot, RegKey(fileClass, Mark::NoRemove,
                                               {RegKey("shellex", Mark::NoRemove,
                                                       {RegKey("ContextMenuHandlers", Mark::NoRemove,
                                                               {RegKey("MenuVerbsEx", Mark::ForceRemove, clsid)})})})});
    }
    return s;
}

platform::RegistryScript TypeLib() {
    platform::TypeLibInfo info;
    info.libid = kLibId;
    info.description = "MenuVerbs 1.0 类型库";
    return platform::TypeLibScript(info, ModulePath());
}

// Built anew on each call, so the per-user setting must be in place on the module before
// registration starts.
platform::RegistryScriptOptions Options() { return ModuleScriptOptions(ModulePath(), Module().PerUser(), kAppId); }

}  // namespace

platform::ComModule& Module() {
    // Created on the first call. The static is a plain pointer, so no static destructor destroys
    // the object before OnUnload calls Term() on it.
    static platform::ComModule* module =
        NewInitializedModule({{CMenuVerbsEx::kClsid, &platform::ComObject<CMenuVerbsEx>::Create}});
    return *module;
}

// The function's own address lies inside this module, so it leads to the module's file and not to
// the program that loaded it.
std::string ModulePath() { return ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

HRESULT CanUnloadNow() { return Module().CanUnloadNow(); }

HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out) {
    return Module().GetClassObject(clsid, iid, out);
}

HRESULT RegisterServer() {
    const std::string clsid = platform::GuidText(CMenuVerbsEx::kClsid);
    auto approve = [&clsid](platform::RegistryFile& registry) -> HRESULT {
        // Opening the list for setting values needs the machine's rights.
        if (!registry.KeyExists(RegistryRoot::LocalMachine, kApprovedKey) ||
            !registry.CanWrite(RegistryRoot::LocalMachine) ||
            !registry.SetValue(RegistryRoot::LocalMachine, kApprovedKey, clsid, "IShareMenu extension")) {
            return platform::E_ACCESSDENIED;
        }
        return platform::S_OK;
    };
    return ApplyRegistryScripts({ModuleScript(), ClassScript(), TypeLib()}, Options(), true, approve);
}

HRESULT UnregisterServer() {
    const std::string clsid = platform::GuidText(CMenuVerbsEx::kClsid);
    auto withdraw = [&clsid](platform::RegistryFile& registry) -> HRESULT {
        // Without the machine's rights the entry stays and the step still returns S_OK, so it
        // can't make the unregistration fail.
        if (registry.CanWrite(RegistryRoot::LocalMachine)) {
            registry.DeleteValue(RegistryRoot::LocalMachine, kApprovedKey, clsid);  // a failure here is ignored
        }
        return platform::S_OK;
    };
    return ApplyRegistryScripts({ModuleScript(), ClassScript(), TypeLib()}, Options(), false, withdraw);
}

HRESULT Install(bool install, const char* commandLine) {
    return InstallModule(Module(), install, commandLine, RegisterServer, UnregisterServer);
}

}  // namespace menuverbs
