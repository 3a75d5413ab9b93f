// The module's entry points; in a file manager, loading the module also starts the refresh listener.
#include <thread>

#include "vd/win/common/Exports.h"
#include "vd/win/overlaybadges/OverlayBadgesModule.h"
#include "vd/win/overlaybadges/RefreshListener.h"

namespace {

// Runs while the library is being loaded, so Init comes before any exported function can be
// called. The thread is detached because nothing here keeps a handle to join it.
__attribute__((constructor)) void OnLoad() {
    overlaybadges::Module().Init();
    if (HostIsFileManager()) std::thread(ExplorerRefreshThread).detach();
}

__attribute__((destructor)) void OnUnload() { overlaybadges::Module().Term(); }

}  // namespace

extern "C" {

platform::HRESULT DllCanUnloadNow(void) { return overlaybadges::CanUnloadNow(); }

// The out pointer is checked first, so a null one gives E_POINTER even if the ids are null as
// well. The ids are checked before they are turned into references.
platform::HRESULT DllGetClassObject(const platform::CLSID* clsid, const platform::IID* iid, void** out) {
    if (out == nullptr) return platform::E_POINTER;
    if (clsid == nullptr || iid == nullptr) return platform::E_INVALIDARG;
    return overlaybadges::GetClassObject(*clsid, *iid, out);
}

platform::HRESULT DllRegisterServer(void) { return overlaybadges::RegisterServer(); }

platform::HRESULT DllUnregisterServer(void) { return overlaybadges::UnregisterServer(); }

// Any nonzero value counts as install, in the manner of a Windows BOOL.
platform::HRESULT DllInstall(int install, const char* commandLine) {
    return overlaybadges::Install(install != 0, commandLine);
}
}
