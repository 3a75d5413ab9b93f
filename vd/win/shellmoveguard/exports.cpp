// The module's entry points.
#include "vd/win/common/Exports.h"

#include "vd/win/shellmoveguard/MoveGuardModule.h"

namespace {

// Runs while the library loads, before a loader can look up the exports below, so they find the
// module initialised.
__attribute__((constructor)) void OnLoad() { moveguard::Module().Init(); }
__attribute__((destructor)) void OnUnload() { moveguard::Module().Term(); }

}  // namespace

extern "C" {

platform::HRESULT DllCanUnloadNow(void) { return moveguard::CanUnloadNow(); }

platform::HRESULT DllGetClassObject(const platform::CLSID* clsid, const platform::IID* iid, void** out) {
    // Tested first, so a null out yields E_POINTER even when both ids are null too.
    if (out == nullptr) return platform::E_POINTER;
    if (clsid == nullptr || iid == nullptr) return platform::E_INVALIDARG;
    // The ids become references here, hence the null test above.
    return moveguard::GetClassObject(*clsid, *iid, out);
}

platform::HRESULT DllRegisterServer(void) { return moveguard::RegisterServer(); }

platform::HRESULT DllUnregisterServer(void) { return moveguard::UnregisterServer(); }
}
