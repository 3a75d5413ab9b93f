// What would tell the desktop shell about changed files, or show a file in a file manager.
//
// Contract: each call is logged at INFO and recorded (the latest 1000), so tests can read
// them. ShowInFileManager also opens the folder with "xdg-open" when a desktop session is
// present ($DISPLAY or $WAYLAND_DISPLAY); never through a shell. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Shell change events and flags, by their Windows values.
constexpr long SHCNE_RENAMEITEM = 0x00000001;
constexpr long SHCNE_CREATE = 0x00000002;
constexpr long SHCNE_DELETE = 0x00000004;
constexpr long SHCNE_MKDIR = 0x00000008;
constexpr long SHCNE_RMDIR = 0x00000010;
constexpr long SHCNE_UPDATEDIR = 0x00001000;
constexpr long SHCNE_UPDATEITEM = 0x00002000;
constexpr long SHCNE_ALLEVENTS = 0x7FFFFFFF;
constexpr unsigned SHCNF_PATHW = 0x0005;
constexpr unsigned SHCNF_FLUSH = 0x1000;
constexpr unsigned SHCNF_FLUSHNOWAIT = 0x3000;

struct ShellEvent {
    long event = 0;  // SHCNE_*, or 0 for "show in file manager"
    unsigned flags = 0;
    std::string path;
    std::string path2;
};

class ShellNotifier {
public:
    static void ChangeNotify(long event, unsigned flags, const std::string& path,
                             const std::string& path2 = std::string());
    static void ShowInFileManager(const std::string& path);
    static std::vector<ShellEvent> Recorded();
    static void Clear();
};

}  // namespace platform
