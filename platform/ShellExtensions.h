// The interfaces through which a file manager drives its extensions: initialisation with a
// selection, context menus, the copy hook and icon overlays; and what the file manager itself
// provides to them (the selection's data object, the menu being built).
//
// Contract: these are plain abstract classes over platform/Com.h, with the Windows interface ids,
// flags and result codes, so an extension written for them behaves as the file manager expects. Texts
// are UTF-8 except where the file manager speaks UTF-16 (copy hook names, overlay paths and icon file).
// The selection's data object and the menu are the caller's: the extension never releases the menu.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Com.h"

namespace platform {

constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_ICopyHookW = {0x000214FC, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

// QueryContextMenu flags.
constexpr uint32_t CMF_NORMAL = 0x0;
constexpr uint32_t CMF_DEFAULTONLY = 0x1;

// Copy hook operations and answers.
constexpr uint32_t FO_MOVE = 1;
constexpr uint32_t FO_COPY = 2;
constexpr uint32_t FO_DELETE = 3;
constexpr uint32_t FO_RENAME = 4;

// GetOverlayInfo flags.
constexpr uint32_t ISIOI_ICONFILE = 0x1;
constexpr uint32_t ISIOI_ICONINDEX = 0x2;

// A success result carrying a number, as QueryContextMenu returns the command offsets it claims.
constexpr HRESULT MakeSuccess(uint16_t code) { return static_cast<HRESULT>(code); }

// The selection handed to an extension. Stands for the data object's file-drop list.
class IDataObject : public IUnknown {
public:
    // S_OK with the selected paths in order; DV_E_FORMATETC when the object holds no file list;
    // E_OUTOFMEMORY when the list can't be read.
    virtual HRESULT GetFileDropList(std::vector<std::string>* paths) = 0;

protected:
    ~IDataObject() = default;
};

class IShellExtInit : public IUnknown {
public:
    // folder: the parent folder (may be empty); progIdKey: the selection's class key (may be empty).
    virtual HRESULT Initialize(const std::string& folder, IDataObject* dataObject, const std::string& progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};

struct MenuBitmap {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    std::vector<uint8_t> pixels;  // rows bottom-up, BGR
};

// The menu being built, by position.
class IMenu {
public:
    // Inserts a string item before `position` (at the end when past it). False when it can't.
    virtual bool InsertStringItem(uint32_t position, uint32_t commandId, const std::string& text) = 0;
    // Sets the pictures of the item at `position` for its unchecked and checked state.
    virtual bool SetItemBitmaps(uint32_t position, const MenuBitmap* unchecked, const MenuBitmap* checked) = 0;

protected:
    ~IMenu() = default;
};

struct CMINVOKECOMMANDINFO {
    // A command offset in the low 16 bits of a value up to 0xFFFF (IsIntVerb), or a verb text.
    const char* lpVerb = nullptr;
    const char* lpParameters = nullptr;
    const char* lpDirectory = nullptr;
    int nShow = 0;
};

inline bool IsIntVerb(const char* verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }
inline const char* MakeIntVerb(uint16_t offset) { return reinterpret_cast<const char*>(uintptr_t{offset}); }

class IContextMenu : public IUnknown {
public:
    virtual HRESULT QueryContextMenu(IMenu* menu, uint32_t indexMenu, uint32_t idCmdFirst, uint32_t idCmdLast,
                                     uint32_t flags) = 0;
    virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
    virtual HRESULT GetCommandString(uintptr_t idCmd, uint32_t type, std::string* name) = 0;

protected:
    ~IContextMenu() = default;
};

class ICopyHookW : public IUnknown {
public:
    // Returns IDYES to let the file manager go ahead, IDNO to skip this operation, IDCANCEL to stop.
    virtual uint32_t CopyCallback(void* window, uint32_t operation, uint32_t flags, const char16_t* source,
                                  uint32_t sourceAttributes, const char16_t* destination,
                                  uint32_t destinationAttributes) = 0;

protected:
    ~ICopyHookW() = default;
};

class IShellIconOverlayIdentifier : public IUnknown {
public:
    virtual HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) = 0;
    // iconFile: a buffer of `size` UTF-16 units.
    virtual HRESULT GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

}  // namespace platform
