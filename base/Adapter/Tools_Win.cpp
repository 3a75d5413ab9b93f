/*
 * Answers Windows-style requests about folders, drives, the network, processes and windows by
 * calling the platform layer and fitting its results to the types used here. Folder functions
 * first obtain a root, return an empty string when there is none, and in some cases create the
 * subfolder before returning it. Bringing a process to the front runs from process handle to
 * process id, to its main window, to a series of window actions. Many failures are logged under
 * the name of a Windows call together with an errno code, which has to be read before another call
 * changes it.
 */
#include "base/Adapter/Tools_Win.h"

#include <http_parser.h>
#include <pwd.h>
#include <unistd.h>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/Common/Common.h"
#include "platform/Autorun.h"
#include "platform/DiskSpace.h"
#include "platform/Drives.h"
#include "platform/FileManagerWindows.h"
#include "platform/Folders.h"
#include "platform/PrivateFiles.h"
#include "platform/ShellNotifier.h"
#include "platform/SysError.h"
#include "platform/TcpPorts.h"

namespace fs = boost::filesystem;

namespace {

// A call can fail without setting errno, and a logged code of 0 would read as success, so the
// caller supplies a substitute. Use it directly after the failing call.
int LastErrorOr(int fallback) { return errno != 0 ? errno : fallback; }

void LogSystemError(const std::string& call, int code) {
    LOG(ERROR) << "System API " << call << " result failed; Error code: " << code
               << ",  Error msg: " << pbase::GetSystemErrorText(code);
}

// The folder a shell-folder query gives, or "" after the failure is logged.
std::string ShellFolder(const std::string& folder) {
    if (folder.empty()) LogSystemError("SHGetSpecialFolderPath", LastErrorOr(ENOENT));
    return folder;
}

// Missing parent folders are created as well. Both calls are the throwing forms, so a failure
// reaches the caller as a filesystem_error.
void CreateFolder(const std::string& path) {
    if (!fs::exists(fs::path(path))) fs::create_directories(fs::path(path));
}

// Leading digits as a number, 0 when there are none (like the C library's atoi).
int ReadInt(const std::string& text) { return std::atoi(text.c_str()); }

// The autorun entry can only be reached under a usable name.
bool OpenAutorun(const std::string& name) {
    // Nothing is really opened and nothing has to be closed; this only checks the name and that an
    // autostart folder is known.
    const bool opened = platform::IsValidAutostartName(name) && !platform::AutostartDir().empty();
    if (!opened) {
        LOG(ERROR) << "condition "
                   << "platform::IsValidAutostartName(name) && !platform::AutostartDir().empty()"
                   << " is FALSE";
    }
    return opened;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// System, folders, drives, ports

int GetOSVersionCode() {
    // Not a Windows version: base code 0, plus 1 for the 64-bit build.
    const int base = 0;
    // The lowest bit marks 64 bits, as in the name table below, where 48 and 49 are the 32-bit and
    // 64-bit forms of one system.
    return base + (sizeof(void*) == 8 ? 1 : 0);
}

std::string GetOSVersionName(int code) {
    static const std::map<int, const char*> names = {
        {0, "Unknown windows version"},
        {16, "windows 98"},
        {32, "windows 2000"},
        {48, "windows xp, 32 bit"},
        {49, "windows xp, 64 bit"},
        {64, "windows server 2003, 32 bit"},
        {65, "windows server 2003, 64 bit"},
        {80, "windows vista, 32 bit"},
        {81, "windows vista, 64 bit"},
        {96, "windows server 2008, 32 bit"},
        {97, "windows server 2008, 64 bit"},
        {112, "windows 7, 32 bit"},
        {113, "windows 7, 64 bit"},
        {128, "windows server 2012, 32 bit"},
        {129, "windows server 2012, 64 bit"},
        {144, "windows 8, 32 bit"},
        {145, "windows 8, 64 bit"},
        {256, "windows 8.1, 32 bit"},
        {257, "windows 8.1, 64 bit"},
        {272, "windows server 2012 R2, 32 bit"},
        {273, "windows server 2012 R2, 64 bit"},
        {288, "windows 10, 32 bit"},
        {289, "windows 10, 64 bit"},
        {304, "windows server 2015, 32 bit"},
        {305, "windows server 2015, 64 bit"},
    };
    auto it = names.find(code);
    // A code that is not in the table gives an empty string, not the "unknown" text, which belongs
    // to code 0 alone.
    return it == names.end() ? std::string() : std::string(it->second);
}

std::string GetModulePath(const std::string& relative) {
    const std::string folder = platform::ProgramFolder();
    // No separator is put between the two parts here.
    return folder.empty() ? std::string() : folder + relative;
}

std::string GetExeFileName() {
    const std::string path = platform::ProgramPath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

bool GetCurrentUserName(std::string& out) {
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A return of 0 with a null result means that the user has no entry, so both must be checked.
    // The name points into buf and has to be copied before this function returns.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr) {
        return false;
    }
    // The name is appended, so a caller who wants the name alone passes an empty string.
    out += result->pw_name;
    return true;
}

std::string GetAppDataPath(const std::string& sub) {
    const std::string root = ShellFolder(platform::ConfigHome());
    if (root.empty()) return std::string();
    const std::string path = root + "/" + sub;
    // The user's application data is the user's alone.
    if (!platform::CreatePrivateFolder(path)) {
        throw fs::filesystem_error("create the application data folder", fs::path(path),
                                   boost::system::error_code(errno, boost::system::generic_category()));
    }
    // This path has no slash added at its end, unlike that of GetCommonAppDataPath. Check which of
    // the two you have before appending a file name.
    return path;
}

std::string GetCommonAppDataPath(const std::string& sub) {
    const std::string root = ShellFolder(platform::CommonAppDataDir());
    if (root.empty()) return std::string();
    const std::string path = root + "/" + sub;
    CreateFolder(path);
    return path + "/";
}

std::string GetCommonDesktopPath(const std::string& sub) {
    // There is no all-users desktop here: the user's own desktop stands for it.
    std::string path = ShellFolder(platform::DesktopDir());
    if (path.empty()) return std::string();
    path += "/";
    // The subfolder is only named, not created, and the result ends with a slash in either case.
    if (!sub.empty()) path += sub + "/";
    return path;
}

std::string GetDesktopPath() {
    // Never fatal: the folder falls back on ~/Desktop, and only a user without a home
    // folder gets the empty text (logged).
    return ShellFolder(platform::DesktopDir());
}

std::string GetUserDesktopPath() { return GetDesktopPath(); }

std::string GetTempDirPath(const std::string& sub) {
    const std::string temp = platform::TempDir();
    if (temp.empty()) {
        LogSystemError("GetTempPath", LastErrorOr(ENOENT));
        return std::string();
    }
    // Without a subfolder the temporary folder is returned as it is, and nothing is created.
    if (sub.empty()) return temp;
    const std::string path = temp + "/" + sub;
    CreateFolder(path);
    return path;
}

// No drives are compared. The result is the data folder if its volume has space and a folder can
// be created in it; otherwise it is the home folder, or "/" for a user without one. Each of these
// results ends with a slash.
std::string GetMaxFreeDrive() {
    const std::string home = platform::HomeDir();
    const std::string fallback = home.empty() ? std::string("/") : home + "/";
    const std::string root = platform::DataHome();
    if (root.empty()) return fallback;

    // Space is that of the nearest folder that exists; a volume with nothing free is never
    // chosen.
    boost::system::error_code ec;
    // The data folder may not exist yet, so the search climbs to a parent that does: if
    // /home/u/.local/share and /home/u/.local are missing, the space is asked for at /home/u.
    fs::path existing(root);
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    platform::DiskSpace space;
    if (existing.empty() || !platform::QueryDiskSpace(existing.string(), &space) || space.available == 0) {
        return fallback;
    }

    const fs::path probe = fs::path(root) / DRIVE_PROBE_FOLDER_NAME;
    // A leftover probe stays where it is; so does anything that can't be looked at.
    const fs::file_status status = fs::symlink_status(probe, ec);
    // The link itself is examined and not its target, so even a dangling link at this place counts
    // as something that exists and is left alone.
    if (fs::exists(status) || status.type() == fs::status_error) return fallback;
    // Creating a folder shows that writing is possible, which free space alone does not. Missing
    // parents are created along the way, and since only the probe is removed afterwards, the data
    // folder exists when its path is returned.
    fs::create_directories(probe, ec);
    if (ec) return fallback;
    fs::remove(probe, ec);
    return root + "/";
}

void GetFreeDriveLetters(std::set<std::string>& out) {
    out.clear();
    for (char c = 'A'; c <= 'Z'; ++c) out.insert(std::string(1, c));
    std::set<std::string> used;
    // If the used letters cannot be found out, all 26 are reported as free.
    if (!platform::UsedDriveLetters(used)) return;
    for (const std::string& letter : used) out.erase(letter);
}

bool GetDiskSpaceInfo(const std::string& path, DiskSpaceInfo& out) {
    platform::DiskSpace space;
    if (!platform::QueryDiskSpace(path, &space)) return false;
    out.llTotal = space.capacity;
    // Everything that is not available counts as used. On failure the function has already
    // returned and out is unchanged.
    out.llUsed = space.capacity - space.available;
    out.strDrive = path.substr(0, 3);
    return true;
}

bool GetHostName(std::string& out) {
    char name[256] = {};
    // A name that is too long may be cut without a terminating zero. For that reason one byte is
    // held back from the call and set to zero afterwards.
    if (::gethostname(name, 255) != 0) return false;
    name[255] = '\0';
    out = name;
    return true;
}

bool IsPrivateIPv4(const std::string& address) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = address.find('.', start);
        // At least one part is stored even for empty text, so parts[0] below always exists.
        parts.push_back(address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const int first = ReadInt(parts[0]);
    const int second = parts.size() > 1 ? ReadInt(parts[1]) : 0;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

bool IsPortAvailable(int port) {
    int err = 0;
    // Only the low 16 bits count, so 65616 tests port 80. The answer holds for the moment of the
    // test; another process can take the port before the caller binds it.
    if (platform::CanBindTcp(0, port & 0xFFFF, &err)) return true;
    LOG(ERROR) << "Bind Failed Error code : " << err << " ; Message : " << pbase::GetSystemErrorText(err);
    return false;
}

bool IsUrl(const std::string& text) {
    // A scheme of two or more characters and a colon, so "C:/x" is a path.
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The characters before the colon must follow the URL rule for schemes: a letter first, then
    // letters, digits, '+', '-' or '.'. What follows the colon is not examined, so "mailto:x" is
    // accepted as well.
    if (!alpha(text[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string GetUrlFileName(const std::string& url) {
    struct http_parser_url parts;
    http_parser_url_init(&parts);
    // The 0 says that this is not the target of a CONNECT request, which would have to be a bare
    // host and port.
    if (url.empty() || http_parser_parse_url(url.c_str(), url.size(), 0, &parts) != 0) {
        return std::string();
    }
    if ((parts.field_set & (1 << UF_PATH)) == 0) return std::string();
    const std::string path = url.substr(parts.field_data[UF_PATH].off, parts.field_data[UF_PATH].len);
    return pbase::TrimString(pbase::GetFileName(path));
}

bool IsUncPath(const std::string& text) {
    const std::string trimmed = pbase::TrimString(text);
    // Only backslashes count, and something must follow them: "\\host" passes, while "//host" and
    // two backslashes alone do not.
    return trimmed.size() > 2 && trimmed[0] == '\\' && trimmed[1] == '\\';
}

unsigned ConnectNetworkPath(const std::string& unc) {
    // Network shares are mounted by the system here, not by the program.
    return IsUncPath(unc) ? static_cast<unsigned>(ENOSYS) : 0u;
}

std::wstring GetAdapterFriendlyName(int index) { return pbase::Utf8ToWide(platform::AdapterName(index)); }

// ---------------------------------------------------------------------------------------
// Processes, windows, shell, autorun, message boxes

bool RunProcess(const std::string& file, const std::string& params, bool show, bool wait, const std::string& workDir,
                bool runAs) {
    (void)show;   // no windows to show or hide
    (void)runAs;  // no elevation: the program runs as the caller
    // The program path goes in as one argument and is not split, so blanks in it do no harm. Only
    // params is taken apart into separate arguments.
    std::vector<std::string> argv = {file};
    if (!params.empty()) {
        const std::vector<std::string> args = platform::SplitCommandLine(params);
        argv.insert(argv.end(), args.begin(), args.end());
    }
    ProcessHandle process = platform::SpawnProcess(argv, workDir);
    if (!process) return false;
    // The exit status is not looked at: true means that the process was started, not that it
    // succeeded.
    if (wait) process->Wait();
    return true;
}

// Ends the process at once with status 0. No exit handlers or static destructors run and stdio
// buffers are not flushed, so anything worth keeping must be written beforehand.
void ExitCurrentProcess() { std::_Exit(0); }

void OpenExplorerAndSelect(const std::string& path) { platform::ShellNotifier::ShowInFileManager(path); }

int32_t GetExplorerWindowPaths(std::vector<std::string>& out) { return platform::FileManagerWindows::List(out); }

bool SetAutoRun(const std::string& name, const std::string& command, bool enable) {
    const bool opened = OpenAutorun(name);
    // Starting from true makes disabling an entry that does not exist a success.
    bool removed = true;
    if (opened && platform::AutostartRead(name, nullptr)) {
        // An old entry is removed in both cases, before a new one is written. When enabling, a
        // failed removal does not stop the write, and only the write decides the result.
        removed = platform::AutostartRemove(name);
    }
    bool written = false;
    if (enable) written = opened && platform::AutostartWrite(name, command);
    return enable ? written : removed;
}

bool IsAutoRun(const std::string& name) { return OpenAutorun(name) && platform::AutostartRead(name, nullptr); }

// A handle that is missing or cannot be queried is reported as exited, so a caller waiting for the
// end of the process does not wait forever.
bool IsProcessHandleExited(const ProcessHandle& process) {
    if (!process) {
        LogSystemError("GetExitCodeProcess", EBADF);
        return true;
    }
    // Cleared first so that LastErrorOr cannot pick up a code left by an earlier call.
    errno = 0;
    const int state = process->HasExited();
    if (state < 0) {
        LogSystemError("GetExitCodeProcess", LastErrorOr(EIO));
        return true;
    }
    return state == 1;
}

bool FindProcessByName(const std::string& name, PROCESSENTRY32W* out) {
    platform::ProcessInfo info;
    if (!platform::FindProcessByName(name, &info)) return false;
    // The caller may pass null to learn only whether such a process exists. If none is found, out
    // is left unchanged.
    if (out != nullptr) {
        PROCESSENTRY32W entry;
        entry.th32ProcessID = static_cast<uint32_t>(info.pid);
        entry.th32ParentProcessID = static_cast<uint32_t>(info.parentPid);
        entry.cntThreads = static_cast<uint32_t>(info.threads);
        const std::wstring wide = pbase::Utf8ToWide(info.name);
        // A name too long for the fixed array is cut, with one place kept for the terminating
        // zero.
        const size_t n = std::min(wide.size(), sizeof(entry.szExeFile) / sizeof(wchar_t) - 1);
        std::wmemcpy(entry.szExeFile, wide.data(), n);
        entry.szExeFile[n] = L'\0';
        *out = entry;
    }
    return true;
}

WindowHandle FindProcessMainWindow(const ProcessHandle& process) {
    const int pid = process ? process->Id() : 0;
    if (pid == 0) {
        LogSystemError("GetProcessId", EBADF);
        return 0;
    }
    for (const platform::WindowInfo& w : platform::DesktopWindows::List()) {
        // The main window is the first in the list that belongs to the process, is visible, and
        // has neither a parent nor an owner. This leaves out child controls and owned windows such
        // as dialogs.
        if (w.parent != 0 || w.pid != pid || !w.visible || w.owner != 0) continue;
        return w.id;
    }
    return 0;
}

void BringWindowToFront(WindowHandle window) {
    if (window == 0) return;
    // The order matters: the window is restored and shown before it is activated. Making it
    // topmost lifts it above the others, and the last step takes that property away so that it
    // does not stay pinned. The second text of each pair is only for the log.
    static const std::pair<const char*, const char*> steps[] = {
        {"restore", "ShowWindow(hWnd, SW_RESTORE)"},
        {"show", "ShowWindow(hWnd, SW_SHOW)"},
        {"foreground", "SetForegroundWindow(hWnd)"},
        {"topmost", "SetWindowPos(hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE)"},
        {"notopmost", "SetWindowPos(hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE)"},
    };
    for (const auto& step : steps) {
        // A step that fails is logged and the remaining ones are still carried out.
        if (!platform::DesktopWindows::Act(window, step.first)) {
            LogSystemError(step.second, LastErrorOr(ENOENT));
        }
    }
}

void BringProcessWindowToFront(const ProcessHandle& process) {
    const WindowHandle window = FindProcessMainWindow(process);
    if (window != 0) BringWindowToFront(window);
}

namespace {

// The list is flat, and the tree is followed through the parent ids: each level scans the whole
// list for children of one window and descends into each before moving on. A window of another
// process is skipped, and so is everything beneath it.
bool TitleInWindows(const std::vector<platform::WindowInfo>& windows, WindowHandle parent, int pid,
                    const std::string& needle, int depth) {
    if (depth > 64) return false;  // a scripted loop must not hang us
    for (const platform::WindowInfo& w : windows) {
        if (w.parent != parent || w.pid != pid) continue;
        // An empty needle is found in every title, so the first window of the process would match.
        if (w.title.find(needle) != std::string::npos) return true;
        if (TitleInWindows(windows, w.id, pid, needle, depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool IsFileTitleInProcessWindows(int processId, const std::string& filePath) {
    // The needle is local to the call, so calls may run on several threads at once.
    const std::string needle = pbase::GetFileStem(filePath);
    // Parent 0 starts the search at the top-level windows. The window list is fetched once and
    // used at every depth.
    return TitleInWindows(platform::DesktopWindows::List(), 0, processId, needle, 0);
}

int ShowReplaceSkipMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
    // The buttons read Replace, Skip and Cancel, in that order.
    return platform::UserPrompt::Show(pbase::WideToUtf8(text), pbase::WideToUtf8(caption), type,
                                      {"替换", "跳过", "取消"});
}
