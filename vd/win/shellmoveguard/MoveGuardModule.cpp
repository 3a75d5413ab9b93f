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
    s.roots.push_back(
        {RegistryRoot::ClassesRoot, RegKey("MoveGuard.ShellMoveGuard.1", Mark::None, "ShellMoveGuard Class",
                                           {RegKey("CLSID", Mark::None, clsid)})});
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("MoveGuard.ShellMoveGuard", Mark::None, "ShellMoveGuard Class",
                {RegKey("CLSID", Mark::None, clsid), RegKey("CurVer", Mark::None, "MoveGuard.ShellMoveGuard.1")})});
    platform::RegistryKeySpec inproc = RegKeyValues("InprocServer32", Mark::None, {{"ThreadingModel", "Apartment"}});
    inproc.hasDefault = true;
    inproc.defaultValue = "%MODULE%";
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("CLSID", Mark::NoRemove,
                {RegKey(clsid, Mark::ForceRemove, "ShellMoveGuard Class",
                        {RegKey("ProgID", Mark::None, "MoveGuard.ShellMoveGuard.1"),
                         RegKey("VersionIndependentProgID", Mark::None, "MoveGuard.ShellMoveGuard"),
                         RegKey("Programmable", Mark::ForceRemove), inproc, RegKey("TypeLib", Mark::None, kLibId)})})});
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("Directory", Mark::None,
                {RegKey("shellex", Mark::None,
                        {RegKey("CopyHookHandlers", Mark::None, {RegKey("ShellMoveGuard", Mark::None, clsid)})})})});
    s.roots.push_back({RegistryRoot::LocalMachine,
                       RegKeyValues("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                                    Mark::NoRemove, {{clsid, "My Hook"}})});
    return s;
}

platform::RegistryScript TypeLib() {
    platform::TypeLibInfo info;
    info.libid = kLibId;
    info.description = "MoveGuard 1.0 Type Library";
    info.interfaces = {{platform::GuidText(IID_IMyHook), "IMyHook"}};
    return platform::TypeLibScript(info, ModulePath());
}

platform::RegistryScriptOptions Options() {
    platform::RegistryScriptOptions options;
    options.variables = {{"MODULE", ModulePath()}};
    options.perUser = Module().PerUser();
    return options;
}

}  // namespace

platform::ComModule& Module() {
    static platform::ComModule* module = [] {
        auto* m = new platform::ComModule({{CMoveGuard::kClsid, &platform::ComObject<CMoveGuard>::Create}});
        m->Init();
        return m;
    }();
    return *module;
}

std::string ModulePath() { return ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

HRESULT CanUnloadNow() { return Module().CanUnloadNow(); }

HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out) {
    return Module().GetClassObject(clsid, iid, out);
}

HRESULT RegisterServer() { return ApplyRegistryScripts({ClassScript(), TypeLib()}, Options(), true); }

HRESULT UnregisterServer() { return ApplyRegistryScripts({ClassScript(), TypeLib()}, Options(), false); }

}  // namespace moveguard
