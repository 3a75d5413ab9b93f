// The launcher's application object: start-up, the single-instance check and the ways the
// process ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/SingleInstance.h"
#include "server/MainWnd.h"

namespace boot {

// The single-instance lock of the launcher.
extern const char* const kInstanceMutexName;
// The window class a second instance looks for to bring the first one forward.
extern const char* const kForegroundWndClassName;
// Space below this on the system volume is reported at start-up.
constexpr int64_t kMinSystemVolumeSpace = 104857600;

class CveltosApp {
public:
    // The application the launcher's procedures serve (GetApp) is the one constructed last.
    CveltosApp();
    virtual ~CveltosApp();
    CveltosApp(const CveltosApp&) = delete;
    CveltosApp& operator=(const CveltosApp&) = delete;

    // Returns only when start-up was refused or the message loop ended; always false.
    virtual bool InitInstance();
    // Starts the exit watchdog and runs the stop sequence; the exit code.
    virtual int ExitInstance();

    void SetCommandLine(int argc, const char* const* argv);
    // Ends the process with the exit code (TerminateProcess on the own process).
    void EndProcess(int code);

    CMainWnd m_mainWnd;
    std::string m_strRoot;
    int m_nWebPort = 2020;
    bool m_bEnableStartup = false;
    // The code the process ends with when start-up was refused before the windows came up:
    // 1 then (no configuration, a port taken, ...), so that a caller can tell it did not start.
    int m_nExitCode = 0;
    std::vector<std::string> m_args;

    // The program's folder with its trailing "/" (GetModulePath).
    std::string m_strModuleFolder;
    // The volume whose space start-up checks: the system's root file system.
    std::string m_strSystemVolume = "/";
    // The parsed config.json; the start thread reads it for as long as the launcher runs.
    nlohmann::json m_config;
    // Replaceable by tests: service state, port check, process end, watchdog period.
    std::function<bool(const std::string&)> m_isServiceRunning;
    std::function<int(int)> m_checkPort;
    std::function<void(int)> m_endProcess;
    int m_nWatchdogMs = 15000;

    std::unique_ptr<platform::SingleInstance> m_instanceLock;
    std::thread m_startThread;
    std::thread m_watchdog;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_bStopping = false;

private:
    // Step 13 of start-up; false when a port is taken or unreadable (the user was told).
    bool CheckPorts();
    bool ReadPort(const char* service, int* port);
};

CveltosApp& GetApp();

// 1 when this is the only instance (or the lock can't be had at all), 0 when another holds it.
int CheckSingleInstance();
void ShowErrorMessage(const std::string& text);

// <root> of a program folder <root>/bin/boot/: the folder without its last two components.
std::string RootFromModuleFolder(const std::string& moduleFolder);
// True when a byte of 0x80 or more is directly followed by another one (any non-ASCII character).
bool HasNonAsciiPath(const std::string& path);
// A config.json member as an int: integers as they are, floating-point numbers cut, booleans
// 1 and 0; false for a missing member or another type.
bool ReadConfigInt(const nlohmann::json& config, const std::vector<std::string>& path, int* out);

}  // namespace boot
