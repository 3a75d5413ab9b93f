// Icons in the notification area of a desktop that nobody sees: the tray keeps what it was
// given, so tests and the input channel can read it.
//
// Contract: an icon is known by its GUID when NIF_GUID is set, else by (window, id).
// NIM_ADD fails with EEXIST for a known icon, NIM_MODIFY and NIM_DELETE with ENOENT for an
// unknown one; a tip longer than 127 UTF-16 units is refused (EINVAL). Modify replaces the
// members its flags name. RestartTray forgets every icon and posts the registered message
// "TaskbarCreated" to every window, as a restarted desktop shell does. Tests can make the
// next calls of an operation fail with an errno value. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/UiWindow.h"

namespace platform {

constexpr uint32_t NIM_ADD = 0;
constexpr uint32_t NIM_MODIFY = 1;
constexpr uint32_t NIM_DELETE = 2;

constexpr uint32_t NIF_MESSAGE = 0x01;
constexpr uint32_t NIF_ICON = 0x02;
constexpr uint32_t NIF_TIP = 0x04;
constexpr uint32_t NIF_INFO = 0x10;
constexpr uint32_t NIF_GUID = 0x20;

using HICON = uintptr_t;  // 0 is no icon
using Guid = std::array<uint8_t, 16>;

struct NOTIFYICONDATA {
    uint32_t cbSize = 0;
    HWND hWnd = 0;
    uint32_t uID = 0;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = 0;
    HICON hIcon = 0;
    std::string szTip;  // UTF-8
    uint32_t uTimeout = 0;
    Guid guidItem{};
};

// The handle of the program's icon resource `id` (0 for an id below 1).
HICON LoadIcon(int id);
bool ShellNotifyIcon(uint32_t message, const NOTIFYICONDATA& data);
// The icons shown now, in the order they were added.
std::vector<NOTIFYICONDATA> TrayIcons();
void RestartTray();
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case; false for any other text.
bool ParseGuid(const std::string& text, Guid* out);
std::string FormatGuid(const Guid& guid);

// Tests: the next `times` calls of `message` fail with `err`.
void FailTrayCalls(uint32_t message, int times, int err);
// Tests: no icons, no failures, and the calls made so far forgotten.
void ResetTray();
// Tests: the calls made (the latest 1000), as (message, record, succeeded).
struct TrayCall {
    uint32_t message = 0;
    NOTIFYICONDATA data;
    bool ok = false;
};
std::vector<TrayCall> TrayCalls();

}  // namespace platform
