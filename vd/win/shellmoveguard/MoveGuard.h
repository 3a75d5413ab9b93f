// The copy hook: hands copies and deletions of folders on the drive to the service, which does them
// on the server; the file manager then skips them.
#pragma once

#include <cstdint>

#include "platform/ShellExtensions.h"

// The dual interface of the class; it adds no methods.
constexpr platform::IID IID_IMyHook = {0x88721E2F, 0x2282, 0x4CE1, {0xBC, 0x11, 0xF5, 0x83, 0xE1, 0xB5, 0xE9, 0x60}};
class IMyHook : public platform::IDispatch {
protected:
    ~IMyHook() = default;
};

class CMoveGuard : public platform::ICopyHookW, public platform::NoMethodsDispatch<IMyHook> {
public:
    static const platform::CLSID kClsid;

    void* FindInterface(const platform::IID& iid);

    // IDYES lets the file manager go ahead; IDNO when the service did the operation itself.
    uint32_t CopyCallback(void* window, uint32_t operation, uint32_t flags, const char16_t* source,
                          uint32_t sourceAttributes, const char16_t* destination,
                          uint32_t destinationAttributes) override;

protected:
    CMoveGuard() = default;
    ~CMoveGuard() = default;
};
