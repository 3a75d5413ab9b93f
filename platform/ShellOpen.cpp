/*
 * Starts the desktop's opener for a target and keeps a short history of requests with their
 * outcomes. ShellOpen settles the outcome first and then appends it under the lock; ShellOpened
 * and ClearShellOpened copy and empty that same history.
 */
#include "platform/ShellOpen.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/Process.h"

namespace platform {
namespace {

struct Opened {
    std::mutex mutex;
    std::deque<std::pair<std::string, bool>> requests;
};

Opened& O() {
    static Opened* o = new Opened();
    return *o;
}

bool HasDesktopSession() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

}  // namespace

bool ShellOpen(const std::string& target) {
    bool ok = false;
    // Stands for both skipped cases: no desktop session and an empty target.
    int err = ENXIO;
    if (HasDesktopSession() && !target.empty()) {
        // The handle reaps the opener when it ends; its result is the desktop's business.
        ok = SpawnProcess({"xdg-open", target}) != nullptr;
        // Saved at once because the locking and the deque below may change errno.
        err = ok ? 0 : errno;
    }
    {
        Opened& o = O();
        std::lock_guard<std::mutex> lock(o.mutex);
        o.requests.emplace_back(target, ok);
        if (o.requests.size() > 100) o.requests.pop_front();
    }
    // Set after the block has released the lock, so nothing that runs in between can overwrite it.
    errno = err;
    return ok;
}

std::vector<std::pair<std::string, bool>> ShellOpened() {
    Opened& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    return std::vector<std::pair<std::string, bool>>(o.requests.begin(), o.requests.end());
}

void ClearShellOpened() {
    Opened& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.requests.clear();
}

}  // namespace platform
