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
    s.roots.push_back({RegistryRoot::ClassesRoot, RegKey("MenuVerbs.MenuVerbsEx.1", Mark::None, "MenuVerbsEx Class",
                                                         {RegKey("CLSID", Mark::None, clsid)})});
    s.roots.push_back({RegistryRoot::ClassesRoot, RegKey("MenuVerbs.MenuVerbsEx", Mark::None, "MenuVerbsEx Class",
                                                         {RegKey("CLSID", Mark::None, clsid),
                                                          RegKey("CurVer", Mark::None, "MenuVerbs.MenuVerbsEx.1")})});
    platform::RegistryKeySpec inproc = RegKeyValues("InprocServer32", Mark::None, {{"ThreadingModel", "Apartment"}});
    inproc.hasDefault = true;
    inproc.defaultValue = "%MODULE%";
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("CLSID", Mark::NoRemove,
                {RegKey(clsid, Mark::ForceRemove, "MenuVerbsEx Class",
                        {RegKey("ProgID", Mark::None, "MenuVerbs.MenuVerbsEx.1"),
                         RegKey("VersionIndependentProgID", Mark::None, "MenuVerbs.MenuVerbsEx"),
                         RegKey("Programmable", Mark::ForceRemove), inproc, RegKey("TypeLib", Mark::None, kLibId)})})});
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

platform::RegistryScriptOptions Options() {
    platform::RegistryScriptOptions options;
    options.variables = {{"MODULE", ModulePath()}, {"APPID", kAppId}};
    options.perUser = Module().PerUser();
    return options;
}

}  // namespace

platform::ComModule& Module() {
    static platform::ComModule* module = [] {
        auto* m = new platform::ComModule({{CMenuVerbsEx::kClsid, &platform::ComObject<CMenuVerbsEx>::Create}});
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
        if (registry.CanWrite(RegistryRoot::LocalMachine)) {
            registry.DeleteValue(RegistryRoot::LocalMachine, kApprovedKey, clsid);  // a failure here is ignored
        }
        return platform::S_OK;
    };
    return ApplyRegistryScripts({ModuleScript(), ClassScript(), TypeLib()}, Options(), false, withdraw);
}

HRESULT Install(bool install, const char* commandLine) {
    if (commandLine != nullptr && EqualsNoCase(commandLine, "user")) Module().SetPerUser(true);
    if (!install) return UnregisterServer();
    HRESULT hr = RegisterServer();
    if (platform::FAILED(hr)) UnregisterServer();
    return hr;
}

}  // namespace menuverbs
