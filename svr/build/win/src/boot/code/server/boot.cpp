/*
 * Takes the launcher from start to end. InitInstance prepares the folder, language and
 * configuration, lets a single instance through, checks disk, path and ports, then starts the
 * stack on its own thread and runs the message loop. A failed step reports itself and stops the
 * sequence. ExitInstance arms the watchdog and stops the stack. The free functions and the other
 * classes reach the one application object through GetApp, so it must be constructed before they
 * are used.
 */
#include "server/boot.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>

#include <glog/logging.h>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/glogex.h"
#include "crossbase/common/langcfg.h"
#include "platform/DiskSpace.h"
#include "platform/SysError.h"
#include "platform/UserPrompt.h"
#include "server/PortCheck.h"
#include "server/ServerStack.h"
#include "server/resource.h"

namespace boot {

// Launchers recognise each other by this name; two with different names would both run.
const char* const kInstanceMutexName = "A4D08075-90FE-4A4C-88C6-A17D4D17260A";
const char* const kForegroundWndClassName = "E9CE7C1C-E5D9-4801-81EA-A0424FD90FD0";

namespace {

CveltosApp* g_pApp = nullptr;

const char* const kNonAsciiPathText =
    "安装路径中存在中文，将导致Web服务无法启动，请卸载程序后重新安装到一个英文路径下！";

}  // namespace

CveltosApp& GetApp() {
    // Ends the process when no application object exists, rather than returning a reference to
    // nothing.
    LOG_IF(FATAL, g_pApp == nullptr) << "'g_pApp' Must be non NULL";
    return *g_pApp;
}

CveltosApp::CveltosApp()
    : m_strModuleFolder(GetModulePath()), m_isServiceRunning(&IsServiceRunning), m_checkPort(&CheckPortFree) {
    g_pApp = this;
}

CveltosApp::~CveltosApp() {
    {
        // The flag changes under the mutex so that the watchdog can't miss the wake-up between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopping = true;
    }
    m_stopCv.notify_all();
    // Both threads use this object, and destroying a joinable std::thread terminates the program,
    // so they are joined before the members go.
    if (m_watchdog.joinable()) m_watchdog.join();
    if (m_startThread.joinable()) m_startThread.join();
    // Cleared only if it still points here, so an application constructed later stays registered.
    if (g_pApp == this) g_pApp = nullptr;
}

void CveltosApp::SetCommandLine(int argc, const char* const* argv) { m_args.assign(argv, argv + argc); }

// A replaced m_endProcess may return, which is why callers still return after this call. Otherwise
// _Exit ends the process without destructors or exit handlers, so the log has to be flushed by
// hand first.
void CveltosApp::EndProcess(int code) {
    if (m_endProcess) {
        m_endProcess(code);
        return;
    }
    if (google::IsGoogleLoggingInitialized()) google::FlushLogFiles(google::GLOG_INFO);
    std::_Exit(code);
}

// Returns false on every path, including a normal run, because the message loop has already run
// inside it.
bool CveltosApp::InitInstance() {
    // Common controls, COM and GDI+ have no counterpart without a display.
    pbase::ImbueUtf8PathLocale();
    if (::chdir(m_strModuleFolder.c_str()) != 0) {
        // The line the launcher's logs have always had for a working folder it could not take.
        LOG(ERROR) << "condition "
                   << "SetCurrentDirectoryW((boost::locale::conv::to_utf<wchar_t>(GetModulePath(), \"UTF-8\")).c_str())"
                   << " is FALSE";
    }
    // Loaded before the first prompt, since prompts take their captions from the language texts.
    if (!SCLangCfg::instance()->LoadLanguage()) {
        EndProcess(1);
        return false;
    }
    m_strRoot = RootFromModuleFolder(m_strModuleFolder);

    const std::string configPath = m_strRoot + "/etc/config.json";
    std::ifstream file(configPath, std::ios::binary);
    if (!file) {
        ShowErrorMessage(configPath + " open error!");
        m_nExitCode = 1;
        return false;
    }
    // Parse errors come back as a discarded value, which is tested below, not as an exception.
    m_config = pbase::ParseJson(file, false);
    file.close();
    if (m_config.is_discarded()) {
        ShowErrorMessage(configPath + " parse error!");
        m_nExitCode = 1;
        return false;
    }

    // Starts at 1 because the first argument is the program's own name.
    for (size_t i = 1; i < m_args.size(); ++i) {
        if (m_args[i] == "--enable-startup") m_bEnableStartup = true;
    }

    if (CheckSingleInstance() == 0) {
        OpenWebConsoleQuiet(*this);
        EndProcess(0);
        return false;
    }

    // Opened after the instance check, so a second launcher that is about to leave doesn't open
    // the log of the running one.
    InitLogging(m_strRoot + "/log/boot");

    platform::DiskSpace space;
    // A failed query gives -1, which is below any real amount of space. Too little space only
    // warns; the start goes on.
    const int64_t available =
        platform::QueryDiskSpace(m_strSystemVolume, &space) ? static_cast<int64_t>(space.available) : -1;
    if (available < kMinSystemVolumeSpace) {
        platform::UserPrompt::Show(LangText("L_CDiskNoAvilable"), LangText("MainTitle_1"), platform::MB_ICONERROR);
    }

    if (HasNonAsciiPath(m_strModuleFolder)) {
        platform::UserPrompt::Show(kNonAsciiPathText, LangText("MainTitle_1"), platform::MB_ICONERROR);
        m_nExitCode = 1;
        EndProcess(m_nExitCode);
        return false;
    }

    // Has to come before the start thread, or the stack's own servers could already hold the ports
    // being tested.
    if (!CheckPorts()) {
        m_nExitCode = 1;
        return false;
    }

    // The start command may take many seconds; on its own thread it leaves this one free to create
    // and paint the tip window. The thread reads the root and configuration, which are complete by
    // now.
    m_startThread = std::thread([this] { StartServerStack(*this, m_strRoot, m_config); });
    m_mainWnd.Run();
    return false;
}

int CveltosApp::ExitInstance() {
    // Armed before the stop command, which may hang; the process then still ends once the period
    // has passed.
    StartExitWatchdog(*this);
    StopServerStack(*this);
    return m_nExitCode;
}

bool CveltosApp::ReadPort(const char* service, int* port) {
    if (ReadConfigInt(m_config, {"service", service, "port"}, port)) return true;
    ShowErrorMessage(m_strRoot + "/etc/config.json service." + service + ".port error!");
    return false;
}

// A service that already runs holds its own ports, so its checks are skipped; velto-web stands for
// both api and web. The doc port is tested in any case. The first failure ends the check, so the
// user sees one message at a time.
bool CveltosApp::CheckPorts() {
    int port = 0;
    if (!m_isServiceRunning("velto-web")) {
        if (!ReadPort("api", &port) || !m_checkPort(port)) return false;
        if (!ReadPort("web", &port)) return false;
        // Stored for ConsoleUrl, which builds the console's address from it.
        m_nWebPort = port;
        if (!m_checkPort(port)) return false;
    }
    if (!m_isServiceRunning("velto-oss")) {
        if (!ReadPort("oss", &port) || !m_checkPort(port)) return false;
    }
    if (!m_isServiceRunning("velto-db")) {
        if (!ReadPort("db", &port) || !m_checkPort(port)) return false;
    }
    return ReadPort("doc", &port) && m_checkPort(port);
}

// Returns 1 to go on and 0 when another launcher holds the lock. An error other than "already
// held" also gives 1, so a lock that can't be created doesn't keep the launcher from starting.
int CheckSingleInstance() {
    CveltosApp& app = GetApp();
    auto lock = std::make_unique<platform::SingleInstance>(kInstanceMutexName);
    if (lock->Acquire()) {
        // Handed to the application so that the lock lasts as long as it does; a lock released
        // here would let a second launcher in.
        app.m_instanceLock = std::move(lock);
        return 1;
    }
    if (errno != EWOULDBLOCK) {
        LOG(ERROR) << platform::SystemApiLine("CreateMutex", errno);
        return 1;
    }
    // Another instance: ask its window to come forward. Windows of other processes can't
    // be reached here, so this only finds one when both run in one process.
    const platform::HWND hMainWnd = platform::FindWindow(kForegroundWndClassName);
    if (hMainWnd == 0) {
        LOG(ERROR) << platform::SystemApiLine("FindWindow", errno);
    } else if (platform::SendMessage(hMainWnd, WM_USER_FOREGROUNDWINDOW, 0, 0) == 0) {
        LOG(ERROR) << platform::SystemApiLine("::SendMessage(hMainWnd, WM_USER_FOREGROUNDWINDOW, NULL, NULL)", errno);
    }
    return 0;
}

void ShowErrorMessage(const std::string& text) {
    platform::UserPrompt::Show(text, LangText("MainTitle_1"), platform::MB_ICONERROR);
}

// Three levels up: /r/a/b/c gives /r.
std::string RootFromModuleFolder(const std::string& moduleFolder) {
    return pbase::GetParentPath(pbase::GetParentPath(pbase::GetParentPath(moduleFolder)));
}

// Looks for two neighbouring bytes of 0x80 or more. In UTF-8 each character outside ASCII takes at
// least two of them, so a single é (C3 A9) is found. Writing the bound as i + 1 keeps an empty
// path from underflowing.
bool HasNonAsciiPath(const std::string& path) {
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        if (static_cast<unsigned char>(path[i]) >= 0x80 && static_cast<unsigned char>(path[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

// Follows the keys down through nested objects and converts what it finds; on false, out is left
// untouched. Booleans give 1 or 0, and 8080.9 gives 8080. An integer of 4294975376, which is 2^32
// + 8080, also gives 8080. Strings, null, arrays and objects are refused.
bool ReadConfigInt(const nlohmann::json& config, const std::vector<std::string>& path, int* out) {
    const nlohmann::json* node = &config;
    for (const std::string& key : path) {
        if (!node->is_object()) return false;
        auto it = node->find(key);
        if (it == node->end()) return false;
        node = &*it;
    }
    if (node->is_boolean()) {
        *out = node->get<bool>() ? 1 : 0;
    } else if (node->is_number_integer() || node->is_number_unsigned()) {
        // Only the low bits of a port reach the network; keep the value's low 32 bits.
        *out = static_cast<int>(static_cast<int64_t>(node->get<int64_t>()));
    } else if (node->is_number_float()) {
        const double v = std::trunc(node->get<double>());
        // Tested before the cast, because converting a double outside int's range is undefined.
        // The negated form also refuses NaN, for which both comparisons are false.
        if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
        *out = static_cast<int>(v);
    } else {
        return false;
    }
    return true;
}

}  // namespace boot
