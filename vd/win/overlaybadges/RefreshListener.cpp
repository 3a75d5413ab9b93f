#include "vd/win/overlaybadges/RefreshListener.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/Drives.h"
#include "platform/FileManagerWindows.h"
#include "platform/FileManagers.h"
#include "platform/Process.h"
#include "platform/ShellNotifier.h"
#include "vd/win/common/ModuleSupport.h"

const char* const kRefreshMailslot = "veltorefreshfileexplorer";

namespace {

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The folder of the drive a message names as a drive root: a drive letter ("Y:\\", "Y:" or "Y")
// or a drive letter's folder itself; empty for anything else.
std::string DriveRootFolder(const std::string& path) {
    if (!path.empty() && path.size() <= 3 && path[0] != '/') return platform::DriveFolder(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() != slash + 2 || path[slash + 1] < 'A' || path[slash + 1] > 'Z') {
        return std::string();
    }
    return platform::DriveFolder(path.substr(slash + 1)) == path ? path : std::string();
}

}  // namespace

int32_t ListExplorerWindowPaths(std::vector<std::u16string>* paths) {
    std::vector<std::string> folders;
    int32_t result = platform::FileManagerWindows::List(folders);
    if (result != 0) return result;
    for (const auto& folder : folders) {
        if (!folder.empty()) paths->push_back(Utf8ToUtf16(folder));
    }
    return 0;
}

ExplorerRefreshListener::ExplorerRefreshListener() : ExplorerRefreshListener(Options()) {}

ExplorerRefreshListener::ExplorerRefreshListener(Options options)
    : m_options(std::move(options)), m_mailslot(kRefreshMailslot) {}

int64_t ExplorerRefreshListener::Now() const {
    if (m_options.clock) return m_options.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ExplorerRefreshListener::Run() {
    while (!m_mailslot.Open()) {
        // Another process holds the name, or the runtime folder is missing: try again later.
        for (int waited = 0; waited < m_options.createRetryMs; waited += m_options.stopCheckMs) {
            if (Stopped()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.stopCheckMs));
        }
        m_windows.clear();
    }
    m_open = true;
    while (!Stopped()) {
        std::string bytes;
        // Longer messages than a path can be are taken out of the slot and dropped.
        int err = m_mailslot.Receive(kRefreshPathMax * 2, &bytes, m_options.stopCheckMs);
        if (err != 0 || bytes.empty()) continue;
        HandleMessage(bytes);
    }
    m_open = false;
    m_mailslot.Close();
}

void ExplorerRefreshListener::HandleMessage(const std::string& bytes) {
    // A zeroed buffer of 260 units; the path ends at the first zero unit or at the message's end.
    char16_t buffer[kRefreshPathMax] = {};
    for (size_t i = 0; i < bytes.size() && i < kRefreshPathMax * 2; ++i) {
        const auto byte = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
        buffer[i / 2] = static_cast<char16_t>(buffer[i / 2] | (i % 2 == 0 ? byte : byte << 8));
    }
    size_t length = 0;
    while (length < kRefreshPathMax && buffer[length] != 0) ++length;
    const std::u16string path(buffer, length);

    const int64_t now = Now();
    if (now > m_windowsTime + m_options.rebuildAfterSeconds) {
        m_windows.clear();
        ListExplorerWindowPaths(&m_windows);
        m_windowsTime = now;
    }
    bool shown = false;
    for (const auto& folder : m_windows) {
        if (folder == path) {
            shown = true;
            break;
        }
    }
    // A drive root counts even when no window shows it; the shell knows it by its folder.
    const std::string text = Utf16ToUtf8(path.c_str());
    const std::string item = shown ? text : DriveRootFolder(text);
    if (!item.empty()) {
        platform::ShellNotifier::ChangeNotify(platform::SHCNE_UPDATEITEM,
                                              platform::SHCNF_PATHW | platform::SHCNF_FLUSHNOWAIT, item);
    }
}

void ExplorerRefreshThread() {
    ExplorerRefreshListener listener;
    listener.Run();
}

bool HostIsFileManager() {
    const std::string image = platform::ProcessImagePath(::getpid());
    if (platform::IsFileManagerName(image.substr(image.rfind('/') + 1))) return true;
    // The other platform's file manager is also known by its path, unless the list is given.
    const char* list = std::getenv("VELTO_FILE_MANAGERS");
    return (list == nullptr || *list == '\0') && Lower(image.substr(0, 260)).find("explorer.exe") != std::string::npos;
}
