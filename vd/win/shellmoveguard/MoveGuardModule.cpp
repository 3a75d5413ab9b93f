/*
 * Exposes the copy hook as a COM class and registers it with the shell. Module() holds the class
 * map that serves class requests and unload checks. ClassScript() and TypeLib() describe the
 * registry entries, and registering and unregistering apply the same two scripts with opposite
 * flags.
 */
#include "vd/win/shellmoveguard/MoveGuardModule.h"

#include "vd/win/common/ModuleSupport.h"
#include "vd/win/shellmoveguard/MoveGuard.h"

using platform::HRESULT;
using platform::RegistryRoot;
using Mark = platform::RegistryKeySpec::Mark;
using platform::RegKey;
using platform::RegKeyValues;

namespace moveguard {

const char* const kLibId = "{AB065311-DD8D-4E6B-94DE-2C4B7DBE90F0}";

namespace {

platform::RegistryScript ClassScript() {
    const std::string clsid = platform::GuidText(CMoveGuard::kClsid);
    platform::RegistryScript s;
    AddProgIdClass(s, "MoveGuard.ShellMoveGuard", "ShellMoveGuard Class", clsid, kLibId);
    // The shell finds copy hooks for folders under Directory\shellex\CopyHookHandlers; the subkey
    // name is only a label, and its default value holds the class id that the shell creates.
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("Directory", Mark::None,
                {RegKey("shellex", Mark::None,
                        {RegKey("CopyHookHandlers", Mark::None, {RegKey("ShellMoveGuard", Mark::None, clsid)})})})});
    // In the shell's list of approved extensions the value name is the class id and its data a
    // description. The key is shared with other extensions, so it is marked NoRemove.
    s.roots.push_back({RegistryRoot::LocalMachine,
                       RegKeyValues("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                                    Mark::NoRemove, {{clsid, "My Hook"}})});
    return s;
}

platform::RegistryScript TypeLib() {
    platform::TypeLibInfo info;
    info.libid = kLibId;
    info.description = "MoveGuard 1.0 Type Library";
    // The id comes from the same constant that FindInterface compares with, so the registered
    // interface and the one the object answers to cannot drift apart.
    info.interfaces = {{platform::GuidText(IID_IMyHook), "IMyHook"}};
    return platform::TypeLibScript(info, ModulePath());
}

platform::RegistryScriptOptions Options() { return ModuleScriptOptions(ModulePath(), Module().PerUser()); }

}  // namespace

platform::ComModule& Module() {
    // Built once on the first call, whichever function makes it; later calls return the same
    // module.
    static platform::ComModule* module =
        NewInitializedModule({{CMoveGuard::kClsid, &platform::ComObject<CMoveGuard>::Create}});
    return *module;
}

std::string ModulePath() { return ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

HRESULT CanUnloadNow() { return Module().CanUnloadNow(); }

HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out) {
    return Module().GetClassObject(clsid, iid, out);
}

// Both scripts must also appear in UnregisterServer, or their entries would be left behind after
// removal.
HRESULT RegisterServer() { return ApplyRegistryScripts({ClassScript(), TypeLib()}, Options(), true); }

HRESULT UnregisterServer() { return ApplyRegistryScripts({ClassScript(), TypeLib()}, Options(), false); }

}  // namespace moveguard
