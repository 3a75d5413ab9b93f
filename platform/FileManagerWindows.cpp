/*
 * Keeps one process-wide list of folders and a result code behind a mutex; SetForTest replaces
 * both under one lock, so List can't pair a new list with an old code.
 */
#include "platform/FileManagerWindows.h"

#include <mutex>

namespace platform {
namespace {

struct WindowsState {
    std::mutex mutex;
    std::vector<std::string> folders;
    int32_t result = 0;
};

WindowsState& State() {
    // Never deleted, so a call made during static destruction still finds a live mutex.
    static WindowsState* state = new WindowsState();
    return *state;
}

}  // namespace

int32_t FileManagerWindows::List(std::vector<std::string>& out) {
    WindowsState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.result != 0) return s.result;
    out.insert(out.end(), s.folders.begin(), s.folders.end());
    return 0;
}

void FileManagerWindows::SetForTest(const std::vector<std::string>& folders, int32_t result) {
    WindowsState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.folders = folders;
    s.result = result;
}

void FileManagerWindows::Reset() { SetForTest({}, 0); }

}  // namespace platform
