// The refresh listener of the file manager: paths arrive over the refresh mailslot, and those shown
// in an open window (or a drive root) are reported to the shell as updated, so the overlays are
// asked again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/LocalPipe.h"

extern const char* const kRefreshMailslot;
// A message holds at most this many UTF-16 units.
constexpr size_t kRefreshPathMax = 260;

// The folders of the open file-manager windows, appended to *paths. 0, or the failure's result.
int32_t ListExplorerWindowPaths(std::vector<std::u16string>* paths);

class ExplorerRefreshListener {
public:
    struct Options {
        int createRetryMs = 3000;                 // between attempts to create the mailslot
        int64_t rebuildAfterSeconds = 3;          // the window list is rebuilt when older than this
        std::function<int64_t()> clock;           // whole seconds; the system clock when empty
        const std::atomic<bool>* stop = nullptr;  // ends Run when set; never when null
        int stopCheckMs = 200;                    // how often a waiting Run looks at `stop`
    };

    ExplorerRefreshListener();
    explicit ExplorerRefreshListener(Options options);

    // Creates the mailslot (retrying) and serves it until stopped.
    void Run();
    // One message as it arrived.
    void HandleMessage(const std::string& bytes);

    // May be asked from any thread.
    bool MailslotOpen() const { return m_open; }
    size_t DroppedMessages() const { return m_mailslot.Dropped(); }

private:
    bool Stopped() const { return m_options.stop != nullptr && m_options.stop->load(); }
    int64_t Now() const;

    Options m_options;
    platform::LocalDatagramReceiver m_mailslot;
    std::atomic<bool> m_open{false};
    std::vector<std::u16string> m_windows;
    int64_t m_windowsTime = 0;
};

// The listener thread's entry point: runs until the process ends.
void ExplorerRefreshThread();

// True when this process is a file manager, the only kind of host that runs the listener.
bool HostIsFileManager();
