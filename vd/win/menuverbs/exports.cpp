// The module's entry points.
#include "vd/win/common/Exports.h"

#include "vd/win/menuverbs/MenuVerbsModule.h"

namespace {

// The loader runs OnLoad when the library is loaded and OnUnload when it is unloaded, so Init()
// comes before a caller can reach the exports below.
__attribute__((constructor)) void OnLoad() { menuverbs::Module().Init(); }
__attribute__((destructor)) void OnUnload() { menuverbs::Module().Term(); }

}  // namespace

extern "C" {

platform::HRESULT DllCanUnloadNow(void) { return menuverbs::CanUnloadNow(); }

platform::HRESULT DllGetClassObject(const platform::CLSID* clsid, const platform::IID* iid, void** out) {
    // Both ids are dereferenced into references below, so null must be caught here, at the C
    // boundary.
    if (out == nullptr) return platform::E_POINTER;
    if (clsid == nullptr || iid == nullptr) return platform::E_INVALIDARG;
    return menuverbs::GetClassObject(*clsid, *iid, out);
}

platform::HRESULT DllRegisterServer(void) { return menuverbs::RegisterServer(); }

platform::HRESULT DllUnregisterServer(void) { return menuverbs::UnregisterServer(); }

platform::HRESULT DllInstall(int install, const char* commandLine) {
    return menuverbs::Install(install != 0, commandLine);
}
}
