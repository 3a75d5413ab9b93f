// Start and stop of the server's PHP stack, the web console, the tray menu's commands and
// the exit watchdog.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UiWindow.h"

namespace boot {

class CveltosApp;

extern const char* const kStartTipText;
extern const char* const kStopTipText;

// The interpreter of the stack: $VELTO_BOOT_PHP when set, else <root>/bin/php/php.exe.
std::string StackInterpreter(const std::string& root);
// The stack's argument vector: the interpreter, "-c", <root>/etc/php/php.ini,
// <root>/bin/start.php and "--start" or "--stop".
std::vector<std::string> BuildStackCommand(const std::string& root, bool start);
// The vector as the parameters of the command interpreter that the launcher's log has always shown:
// /c ""<interpreter>" -c "<ini>" "<script>" --start".
std::string StackParameters(const std::vector<std::string>& argv);
// "http://127.0.0.1:<port>".
std::string ConsoleUrl(int port);

// The body of the start thread.
void StartServerStack(CveltosApp& app, const std::string& root, const nlohmann::json& config);
// Stops the stack and ends the process.
void StopServerStack(CveltosApp& app);
// Opens the console on the application's web port; tells the user when that fails.
void OpenWebConsole();
void OpenWebConsoleQuiet(CveltosApp& app);
// The last procedure of the tip window: the tray menu's commands.
platform::LRESULT CommandWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
// Ends the process once the application's watchdog period has passed.
void StartExitWatchdog(CveltosApp& app);

}  // namespace boot
