/*
 * Drives the PHP stack by running one command with --start or --stop, and ties the launcher's
 * windows to it. The start thread shows a tip, runs the start command, hides the tip and opens the
 * console. The tray's exit command leads to the stop path, which runs the stop command, closes the
 * log, removes the icon and ends the process. The watchdog is a second way out, for when that stop
 * path takes too long.
 */
#include "server/ServerStack.h"

#include <cerrno>
#include <cstdlib>

#include <glog/logging.h>

#include "base/Common/Common.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/glogex.h"
#include "crossbase/common/langcfg.h"
#include "platform/ShellOpen.h"
#include "platform/UserPrompt.h"
#include "server/boot.h"
#include "server/resource.h"

namespace boot {

const char* const kStartTipText = "正在启动系统，需要5~15秒...";
const char* const kStopTipText = "正在退出系统，需要5~10秒...";

std::string StackInterpreter(const std::string& root) {
    const char* setting = std::getenv("VELTO_BOOT_PHP");
    // A variable that is set but empty counts as unset, so the bundled interpreter is used.
    if (setting != nullptr && setting[0] != '\0') return setting;
    return root + "/bin/php/php.exe";
}

std::vector<std::string> BuildStackCommand(const std::string& root, bool start) {
    return {StackInterpreter(root), "-c", root + "/etc/php/php.ini", root + "/bin/start.php",
            start ? "--start" : "--stop"};
}

// Serves the log line alone; the process is started from the vector itself. The outer pair of
// quotes is there because cmd /c strips the first and last quote, which leaves the inner paths
// quoted. A vector of another length gives an empty string.
std::string StackParameters(const std::vector<std::string>& argv) {
    if (argv.size() != 5) return std::string();
    return "/c \"\"" + argv[0] + "\" " + argv[1] + " \"" + argv[2] + "\" \"" + argv[3] + "\" " + argv[4] + "\"";
}

std::string ConsoleUrl(int port) { return std::string("http://127.0.0.1") + ":" + std::to_string(port); }

void StartServerStack(CveltosApp& app, const std::string& root, const nlohmann::json&) {
    CTipsWnd& tips = app.m_mainWnd.m_tipsWnd;
    tips.SetText(kStartTipText, kTipsMinWidth);
    const std::vector<std::string> argv = BuildStackCommand(root, true);
    LOG(INFO) << "cmd " << StackParameters(argv);
    if (!RunProcess(argv, std::string())) {
        LOG(ERROR) << "Result error : " << pbase::GetSystemErrorText(errno);
    }
    tips.Hide();
    OpenWebConsoleQuiet(app);
}

void StopServerStack(CveltosApp& app) {
    CTipsWnd& tips = app.m_mainWnd.m_tipsWnd;
    // No tip window means that start-up ended before Run, for example on a taken port. No stack
    // was started then, so the process just ends with the code set by that failure.
    if (tips.m_hWnd == 0) {
        app.EndProcess(app.m_nExitCode);
        return;
    }
    tips.Show();
    tips.SetText(kStopTipText, kTipsMinWidth);
    RunProcess(BuildStackCommand(app.m_strRoot, false), std::string());
    LOG(ERROR) << "boot.exe normal exit, close log system";
    CloseLogging();
    // EndProcess normally leaves without destroying windows, so WM_DESTROY never gets to remove
    // the icon; it has to go here.
    app.m_mainWnd.RemoveIcon();
    app.EndProcess(0);
}

void OpenWebConsole() {
    const std::string url = ConsoleUrl(GetApp().m_nWebPort);
    if (!platform::ShellOpen(url)) {
        platform::UserPrompt::Show("使用默认浏览器打开 " + url + " 失败， 请手动输入此地址到浏览器中！",
                                   LangText("MainTitle_1"), platform::MB_ICONERROR);
    }
}

void OpenWebConsoleQuiet(CveltosApp& app) { platform::ShellOpen(ConsoleUrl(app.m_nWebPort)); }

platform::LRESULT CommandWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    if (msg == platform::WM_COMMAND) {
        // The low word of WM_COMMAND's wParam is the command id; the high word tells where the
        // command came from and is masked off.
        const uint32_t id = static_cast<uint32_t>(wParam & 0xFFFF);
        if (id == ID_TRAY_EXIT) {
            if (platform::UserPrompt::Show("确认退出系统？", LangText("MainTitle_1"),
                                           platform::MB_ICONQUESTION | platform::MB_OKCANCEL) == platform::IDOK) {
                StopServerStack(GetApp());
            }
            return 0;
        }
        if (id == ID_TRAY_SHOW) {
            OpenWebConsole();
            return 0;
        }
    }
    return platform::DefWindowProc(hWnd, msg, wParam, lParam);
}

void StartExitWatchdog(CveltosApp& app) {
    // One watchdog is enough, and assigning to a std::thread that is still joinable would
    // terminate the program.
    if (app.m_watchdog.joinable()) return;
    app.m_watchdog = std::thread([&app] {
        std::unique_lock<std::mutex> lock(app.m_stopMutex);
        // True when the application's destructor sets m_bStopping within the period; the thread
        // then leaves quietly. False means the time is up. The predicate also covers spurious
        // wake-ups and a flag set before the wait began.
        if (app.m_stopCv.wait_for(lock, std::chrono::milliseconds(app.m_nWatchdogMs),
                                  [&app] { return app.m_bStopping; })) {
            return;
        }
        // Released first, because a replaced m_endProcess may return or run other code, and the
        // destructor needs this mutex.
        lock.unlock();
        app.EndProcess(0);
    });
}

}  // namespace boot
