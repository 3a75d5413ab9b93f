// The six icon overlays: each asks the service, over its own status pipe, for the state of an item
// the file manager shows, and claims the item when the answer is one of its values.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ShellExtensions.h"

struct OverlayKind {
    const char* className;  // COverlayAdd
    const char* pipeName;   // veltoexplorerfilesyncstatus-add
    uint32_t members[2];    // answers that make an item a member (0 = unused)
    int priority;           // 0 is the highest
    const char* iconFile;   // add.ico, in img/ beside the module
    platform::CLSID clsid;
    platform::IID iid;             // the class's own dual interface
    const char* interfaceName;     // IOverlayAdd
    const char* identifierName;    // its overlay identifier key, without the leading blanks
    const char* classDescription;  // "OverlayAdd Class"
};

extern const OverlayKind kOverlayAdd;
extern const OverlayKind kOverlayMeta;
extern const OverlayKind kOverlaySyncing;
extern const OverlayKind kOverlaySynced;
extern const OverlayKind kOverlayError;
extern const OverlayKind kOverlayLock;
// In the order of the overlay identifier registration.
extern const OverlayKind* const kOverlayKinds[6];

// One question to a status pipe: the 32-bit answer for the path, 0 when there is none.
uint32_t QuerySyncState(const std::string& pipeName, const std::u16string& path);

// Tests shorten the wait for a busy pipe: a retry every stepMs until limitMs have passed.
void SetStatusBusyWaitForTest(int stepMs, int limitMs);

class COverlayBase : public platform::IShellIconOverlayIdentifier,
                     public platform::NoMethodsDispatch<platform::IDispatch> {
public:
    void* FindInterface(const platform::IID& iid);

    platform::HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) override;
    platform::HRESULT GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) override;
    platform::HRESULT GetPriority(int* priority) override;

    const OverlayKind& Kind() const { return m_kind; }

protected:
    explicit COverlayBase(const OverlayKind& kind) : m_kind(kind) {}
    ~COverlayBase() = default;

private:
    const OverlayKind& m_kind;
};

#define VELTO_OVERLAY_CLASS(Name, Kind)                              \
    class Name : public COverlayBase {                               \
    public:                                                          \
        static const platform::CLSID& Clsid() { return Kind.clsid; } \
                                                                     \
    protected:                                                       \
        Name() : COverlayBase(Kind) {}                               \
        ~Name() = default;                                           \
    };

VELTO_OVERLAY_CLASS(COverlayAdd, kOverlayAdd)
VELTO_OVERLAY_CLASS(COverlayMeta, kOverlayMeta)
VELTO_OVERLAY_CLASS(COverlaySyncing, kOverlaySyncing)
VELTO_OVERLAY_CLASS(COverlaySynced, kOverlaySynced)
VELTO_OVERLAY_CLASS(COverlayError, kOverlayError)
VELTO_OVERLAY_CLASS(COverlayLock, kOverlayLock)

#undef VELTO_OVERLAY_CLASS
