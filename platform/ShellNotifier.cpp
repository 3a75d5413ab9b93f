/*
 * Keeps a bounded in-memory history of shell events behind one mutex and, for a show request,
 * launches a file manager. Both entry points fill a ShellEvent and hand it to Record before
 * logging, so a request is kept even when nothing can be opened. Recorded copies the history out
 * under the lock, and Clear empties it.
 */
#include "platform/ShellNotifier.h"

#include <glog/logging.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/Process.h"

namespace platform {
namespace {

constexpr size_t kKeep = 1000;

struct ShellState {
    std::mutex mutex;
    std::deque<ShellEvent> events;
};

ShellState& State() {
    // Allocated on first use and not deleted, so threads still running at exit can go on using the
    // mutex and deque.
    static ShellState* state = new ShellState();
    return *state;
}

void Record(const ShellEvent& e) {
    ShellState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.push_back(e);
    // One pop is enough, since the size can exceed the limit by one at most; the oldest event
    // goes.
    if (s.events.size() > kKeep) s.events.pop_front();
}

bool HasDesktopSession() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

}  // namespace

void ShellNotifier::ChangeNotify(long event, unsigned flags, const std::string& path, const std::string& path2) {
    ShellEvent e;
    e.event = event;
    e.flags = flags;
    e.path = path;
    e.path2 = path2;
    Record(e);
    LOG(INFO) << "Shell change 0x" << std::hex << event << std::dec << " " << path << (path2.empty() ? "" : " -> ")
              << path2;
}

void ShellNotifier::ShowInFileManager(const std::string& path) {
    ShellEvent e;
    e.path = path;
    Record(e);
    LOG(INFO) << "Show in file manager " << path;
    if (!HasDesktopSession()) return;
    std::string folder = path;
    size_t slash = folder.find_last_of('/');
    // "/a/b.txt" gives "/a"; "/b.txt" gives "/", where substr(0, 0) would be empty. A path without
    // a slash is passed unchanged.
    if (slash != std::string::npos) folder = slash == 0 ? "/" : folder.substr(0, slash);
    // The handle reaps the opener once it is dropped; the result is not looked at.
    SpawnProcess({"xdg-open", folder});
}

std::vector<ShellEvent> ShellNotifier::Recorded() {
    ShellState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<ShellEvent>(s.events.begin(), s.events.end());
}

void ShellNotifier::Clear() {
    ShellState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.events.clear();
}

}  // namespace platform
