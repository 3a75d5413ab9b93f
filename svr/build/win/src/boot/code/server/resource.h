// The launcher's resources: ids of its icon and tray menu, its commands and messages.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/PopupMenu.h"
#include "platform/UiWindow.h"

namespace boot {

constexpr int IDI_MAINFRAME = 128;
constexpr int IDR_MENU_TRAY = 139;

// Tray menu commands.
constexpr uint32_t ID_TRAY_EXIT = 32776;  // "退出系统"
constexpr uint32_t ID_TRAY_SHOW = 32777;  // "显示主界面"

// A second instance asks the first to come forward with this.
constexpr uint32_t WM_USER_FOREGROUNDWINDOW = platform::WM_USER + 1002;
// The tray icon's callback message.
constexpr uint32_t WM_TRAY_NOTIFY = platform::WM_USER + 100;
// Asks the tip window to fit its width to its text.
constexpr uint32_t WM_TIPS_RESIZE = 3024;
// The tray's animation timer (the launcher never starts it).
constexpr uintptr_t kTrayAnimationTimer = 1023;

// The popups of a menu resource; false for an unknown id.
bool LoadMenuResource(int id, std::vector<platform::Menu>* popups);

}  // namespace boot
