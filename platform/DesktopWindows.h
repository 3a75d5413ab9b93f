// Top-level windows of processes, and the few things done to them.
//
// Contract: a headless machine has no windows: List is empty in production and every action
// on a window fails with errno ENOENT. Tests script the windows and read the actions done
// ("restore", "show", "foreground", "topmost", "notopmost"). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = uint64_t;  // 0 is no window

struct WindowInfo {
    WindowHandle id = 0;
    int pid = 0;
    WindowHandle parent = 0;  // 0 for a top-level window
    WindowHandle owner = 0;   // a top-level window owned by another one
    bool visible = true;
    std::string title;
};

struct WindowAction {
    WindowHandle id = 0;
    std::string action;
};

class DesktopWindows {
public:
    // Every window, top-level ones and their children, in z-order.
    static std::vector<WindowInfo> List();
    // Does `action` to the window; false (errno ENOENT) for an unknown window.
    static bool Act(WindowHandle window, const std::string& action);
    static std::vector<WindowAction> Actions();
    static void SetForTest(const std::vector<WindowInfo>& windows);
    static void Reset();
};

}  // namespace platform
