/*
 * Keeps a window list and a log of the actions done to it in one process-wide state behind one
 * mutex. SetForTest replaces the list, Act looks a handle up in it and logs the action, and List
 * and Actions return copies, which callers read without the lock.
 */
#include "platform/DesktopWindows.h"

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

struct DesktopState {
    std::mutex mutex;
    std::vector<WindowInfo> windows;
    std::vector<WindowAction> actions;
};

DesktopState& State() {
    // Never deleted, so it stays usable during static destruction.
    static DesktopState* state = new DesktopState();
    return *state;
}

}  // namespace

std::vector<WindowInfo> DesktopWindows::List() {
    DesktopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows;
}

bool DesktopWindows::Act(WindowHandle window, const std::string& action) {
    DesktopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const WindowInfo& w : s.windows) {
        // Handle 0 is refused even if a listed window kept the default id 0.
        if (w.id == window && window != 0) {
            s.actions.push_back(WindowAction{window, action});
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

std::vector<WindowAction> DesktopWindows::Actions() {
    DesktopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.actions;
}

void DesktopWindows::SetForTest(const std::vector<WindowInfo>& windows) {
    DesktopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.windows = windows;
    s.actions.clear();
}

void DesktopWindows::Reset() { SetForTest({}); }

}  // namespace platform
