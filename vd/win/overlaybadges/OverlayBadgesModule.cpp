/*
 * Serves the six overlay classes as a COM module and writes or removes their registry entries.
 * Module() builds the class map on first use, and class requests and unload checks go through it.
 * Registration is kept as data: Scripts() gathers the shell's identifier keys, a class script per
 * overlay and the type library, and RegisterServer and UnregisterServer apply that same list with
 * opposite flags. A key added to the list is therefore covered in both directions.
 */
#include "vd/win/overlaybadges/OverlayBadgesModule.h"

#include "vd/win/common/ModuleSupport.h"
#include "vd/win/overlaybadges/Overlays.h"

using platform::HRESULT;
using platform::RegistryRoot;
using Mark = platform::RegistryKeySpec::Mark;
using platform::RegKey;

namespace overlaybadges {

const char* const kAppId = "{F8CA0C64-C458-491A-AD25-DA1A03ED1D12}";
const char* const kLibId = "{B1EDDF9E-F73A-4708-A388-1FE153C2A14F}";
const char* const kIdentifiersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

namespace {

// The overlay identifiers the shell reads.
platform::RegistryScript ModuleScript() {
    // The parent key belongs to the shell and also holds the identifiers of other programs, so it
    // is marked NoRemove; only the module's own subkeys below it are marked ForceRemove.
    platform::RegistryKeySpec identifiers = RegKey(kIdentifiersKey, Mark::NoRemove);
    for (const OverlayKind* kind : kOverlayKinds) {
        identifiers.keys.push_back(
            RegKey(IdentifierKeyName(kind->identifierName), Mark::ForceRemove, platform::GuidText(kind->clsid)));
    }
    platform::RegistryScript s;
    s.roots.push_back({RegistryRoot::LocalMachine, identifiers});
    return s;
}

platform::RegistryScript ClassScript(const OverlayKind& kind) {
    platform::RegistryScript s;
    // CLSID is shared by every COM class on the machine, hence NoRemove here too; the key named
    // after this class's GUID is the module's own.
    s.roots.push_back(
        {RegistryRoot::ClassesRoot,
         RegKey("CLSID", Mark::NoRemove,
                {RegKey(platform::GuidText(kind.clsid), Mark::ForceRemove, kind.classDescription,
                        {RegKey("Programmable", Mark::ForceRemove), InprocServerKey(),
                         RegKey("TypeLib", Mark::None, kLibId), RegKey("Version", Mark::None, "1.0")})})});
    return s;
}

platform::RegistryScript TypeLib() {
    platform::TypeLibInfo info;
    info.libid = kLibId;
    info.description = "OverlayBadgesLib";
    for (const OverlayKind* kind :
         {&kOverlayAdd, &kOverlaySyncing, &kOverlaySynced, &kOverlayMeta, &kOverlayError, &kOverlayLock}) {
        info.interfaces.push_back({platform::GuidText(kind->iid), kind->interfaceName});
    }
    return platform::TypeLibScript(info, ModulePath());
}

std::vector<platform::RegistryScript> Scripts() {
    std::vector<platform::RegistryScript> scripts = {ModuleScript()};
    // Class scripts in resource order: add, meta, syncing, synced, error, lock.
    for (const OverlayKind* kind :
         {&kOverlayAdd, &kOverlayMeta, &kOverlaySyncing, &kOverlaySynced, &kOverlayError, &kOverlayLock}) {
        scripts.push_back(ClassScript(*kind));
    }
    scripts.push_back(TypeLib());
    return scripts;
}

// PerUser() is read at each call rather than stored, so the scripts follow the module's setting at
// the time they are applied.
platform::RegistryScriptOptions Options() { return ModuleScriptOptions(ModulePath(), Module().PerUser(), kAppId); }

}  // namespace

// For "Velto1OverlayAdd" the key is 24 blanks plus 16 characters, 40 in all. A blank sorts before
// letters and digits, which moves these keys ahead of unpadded names.
std::string IdentifierKeyName(const char* name) { return std::string(24, ' ') + name; }

platform::ComModule& Module() {
    // A function-local static is initialized once even when several threads arrive together. It is
    // a plain pointer, so no static destructor runs for it and the module can still be reached
    // when the unload hook calls Term().
    static platform::ComModule* module =
        NewInitializedModule({{kOverlayAdd.clsid, &platform::ComObject<COverlayAdd>::Create},
                              {kOverlayMeta.clsid, &platform::ComObject<COverlayMeta>::Create},
                              {kOverlaySyncing.clsid, &platform::ComObject<COverlaySyncing>::Create},
                              {kOverlaySynced.clsid, &platform::ComObject<COverlaySynced>::Create},
                              {kOverlayError.clsid, &platform::ComObject<COverlayError>::Create},
                              {kOverlayLock.clsid, &platform::ComObject<COverlayLock>::Create}});
    return *module;
}

// The address of a function in this module leads to the file that contains it, which is not the
// host program's executable.
std::string ModulePath() { return ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

HRESULT CanUnloadNow() { return Module().CanUnloadNow(); }

HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** out) {
    return Module().GetClassObject(clsid, iid, out);
}

HRESULT RegisterServer() { return ApplyRegistryScripts(Scripts(), Options(), true); }

HRESULT UnregisterServer() { return ApplyRegistryScripts(Scripts(), Options(), false); }

HRESULT Install(bool install, const char* commandLine) {
    return InstallModule(Module(), install, commandLine, RegisterServer, UnregisterServer);
}

}  // namespace overlaybadges
