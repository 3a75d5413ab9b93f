// System tools of the base library: program and user folders, drives, disk space, small
// network helpers, processes and their windows, the shell, autorun and message boxes.
//
// Texts are UTF-8 unless a parameter is a std::wstring. Paths come back in generic form
// ("/" separators). The functions keep no state between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/DesktopWindows.h"
#include "platform/Process.h"
#include "platform/UserPrompt.h"

// ---------------------------------------------------------------------------------------
// System, folders, drives, ports

// Space of the volume that holds a path.
struct DiskSpaceInfo {
    std::string strDrive;  // the first three characters of the queried path
    uint64_t llUsed = 0;   // total minus the bytes free for the calling user
    uint64_t llTotal = 0;  // total size of the volume
};

// Name of the probe folder that GetMaxFreeDrive creates and removes again.
#define DRIVE_PROBE_FOLDER_NAME "D9220F47-9CFB-4cbd-8058-4221806A755C"

// Autorun entry names: the service and the UI program each have their own entry.
#define AUTORUN_NAME_SERVICE "veltoservice"
#define AUTORUN_NAME_UI "velto"

// Version code of the operating system (base code + 1 for a 64-bit build); 1 when the
// system is not a known Windows version (always so here).
int GetOSVersionCode();
// Name of a version code; empty for codes outside the table.
std::string GetOSVersionName(int code);

// Folder of the running program with its trailing "/", followed by `relative` unchanged;
// empty when the program's path can't be read.
std::string GetModulePath(const std::string& relative = std::string());
// File name of the running program; empty on failure.
std::string GetExeFileName();
// Appends the name of the user running the process to `out`; false (out unchanged) on failure.
bool GetCurrentUserName(std::string& out);

// <user's application-data folder>/<sub>, created with its parents (throws
// boost::filesystem::filesystem_error when that fails); empty when there is no such folder.
std::string GetAppDataPath(const std::string& sub);
// <machine's application-data folder>/<sub>/ (trailing "/"), created with its parents.
std::string GetCommonAppDataPath(const std::string& sub);
// <common desktop>/ and, when `sub` isn't empty, <sub>/. Nothing is created.
std::string GetCommonDesktopPath(const std::string& sub);
// The user's desktop folder without trailing "/". Never ends the process: falls back on
// ~/Desktop; empty (logged) only when the user has no home folder at all.
std::string GetDesktopPath();
std::string GetUserDesktopPath();
// The temporary folder without trailing "/" for an empty `sub`; otherwise the temporary
// folder with its "/" directly followed by `sub`, created with its parents.
std::string GetTempDirPath(const std::string& sub);

// The folder under which the default data folder goes, with a trailing "/": the user's
// data folder when a probe folder can be created (and removed) in it, else the home folder.
std::string GetMaxFreeDrive();
// `out` becomes the letters "A".."Z" that no mounted drive uses.
void GetFreeDriveLetters(std::set<std::string>& out);
// Space of the volume holding `path`; false and `out` untouched when it can't be queried.
bool GetDiskSpaceInfo(const std::string& path, DiskSpaceInfo& out);

bool GetHostName(std::string& out);
// 10/8, 172.16/12 and 192.168/16, judged by the first two dotted parts only.
bool IsPrivateIPv4(const std::string& address);
// True when a TCP socket can be bound to 0.0.0.0:<port>; a failed bind is logged.
bool IsPortAvailable(int port);
// True for a text that starts with a URL scheme ("http:", "file:", ...).
bool IsUrl(const std::string& text);
// Last element of the URL's path, trimmed; empty when the text doesn't parse or has no path.
std::string GetUrlFileName(const std::string& url);
// After trimming: longer than 2 characters and starting with two backslashes.
bool IsUncPath(const std::string& text);
// 0 for a path that isn't a UNC path; a UNC path can't be connected here (error code).
unsigned ConnectNetworkPath(const std::string& unc);
// Name of the network adapter with that interface index; empty when none matches.
std::wstring GetAdapterFriendlyName(int index);

// ---------------------------------------------------------------------------------------
// Processes, windows, shell, autorun, message boxes

// A process record as FindProcessByName fills it.
struct PROCESSENTRY32W {
    uint32_t dwSize = 568;
    uint32_t th32ProcessID = 0;
    uint32_t th32ParentProcessID = 0;
    uint32_t cntThreads = 0;
    wchar_t szExeFile[260] = {};  // executable file name
};

// A process handle: shared, so copies of a record stay valid; null when there is none.
using ProcessHandle = platform::ProcessHandle;
using WindowHandle = platform::WindowHandle;

// Starts `file` with `params` (split like a command line, never run through a shell) in
// `workDir` when not empty. With `wait`, blocks until the process ends. `show` and `runAs`
// have no effect here. True when the process was started.
bool RunProcess(const std::string& file, const std::string& params, bool show, bool wait, const std::string& workDir,
                bool runAs);
// Ends the process at once with exit code 0.
[[noreturn]] void ExitCurrentProcess();
// Asks the file manager to show `path` (recorded by the shell stand-in).
void OpenExplorerAndSelect(const std::string& path);
// Appends the folder of every open file-manager window to `out`; 0, or the failure code
// (out unchanged).
int32_t GetExplorerWindowPaths(std::vector<std::string>& out);

// Removes the autorun entry `name` when it exists, then, when `enable`, writes `command`
// under `name`. Returns whether the write succeeded when enabling, else whether the entry
// was absent or removed.
bool SetAutoRun(const std::string& name, const std::string& command, bool enable);
// True when an autorun entry `name` exists and can be read.
bool IsAutoRun(const std::string& name);

// False while the process runs; true once it ended, and when its state can't be read
// (a null handle included; that is logged).
bool IsProcessHandleExited(const ProcessHandle& process);
// First running process whose executable name equals `name`, ignoring case.
bool FindProcessByName(const std::string& name, PROCESSENTRY32W* out);
// First visible, unowned top-level window of the process; 0 when there is none.
WindowHandle FindProcessMainWindow(const ProcessHandle& process);
// Restores, shows, activates and raises the window; nothing for 0.
void BringWindowToFront(WindowHandle window);
void BringProcessWindowToFront(const ProcessHandle& process);
// True when a window of the process (or a child window at any depth) has a title that
// contains the file's name without its last extension.
bool IsFileTitleInProcessWindows(int processId, const std::string& filePath);
// A Yes/No/Cancel question whose buttons read "替换", "跳过", "取消"; returns
// platform::IDYES, IDNO or IDCANCEL (style bits: platform::MB_*). Answered by the prompt
// stand-in, never waits for a person.
int ShowReplaceSkipMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);
