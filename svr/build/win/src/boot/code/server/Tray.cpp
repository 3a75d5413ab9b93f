/*
 * Keeps one icon in the notification area and turns its callback messages into virtual calls on
 * the tray object. Create fills the icon data, adds the icon and puts TrayWndProc in front of the
 * window's procedure; RemoveIcon undoes both. The procedure reaches its object and the replaced
 * procedure through two globals, so one tray can be active at a time. It consumes the icon's own
 * messages, while the rest, including those it reacts to, travel on to the replaced procedure.
 */
#include "server/Tray.h"

#include <cerrno>
#include <vector>

#include <glog/logging.h>

#include "base/Adapter/Tools_Win.h"
#include "crossbase/common/common.h"
#include "crossbase/common/softcheck.h"
#include "platform/SysError.h"
#include "server/resource.h"

namespace boot {

platform::WNDPROC g_pOldWndPro = nullptr;

namespace {

CTray* g_pTray = nullptr;
// The id is assigned at run time and is the same for every program that registers this name. The
// shell broadcasts it when the taskbar has been created anew.
const uint32_t g_uTaskbarCreated = platform::RegisterWindowMessage("TaskbarCreated");
// Icons of an animation, shown in turn on timer 1023; the launcher has none.
std::vector<platform::HICON> g_animationIcons;
size_t g_nAnimationIndex = 0;

constexpr uint32_t kNotifyIconDataSize = 976;
constexpr uint32_t kBalloonTimeout = 10000;
// The first system version whose tray knows an icon by its GUID (Windows 7).
constexpr int kGuidTrayVersion = 112;

// The version code the icon's GUID is judged by. The trays of this system know an icon by its id
// too, and its version lies outside the Windows table: it counts as a tray that takes the GUID.
int TrayVersionCode() {
    const int code = GetOSVersionCode();
    return GetOSVersionName(code).empty() ? kGuidTrayVersion : code;
}

}  // namespace

CTray::CTray() : m_nOsVersionCode(TrayVersionCode()) {}

void CTray::OnMouseMove(platform::HWND) {}

void CTray::OnLButtonDown(platform::HWND hWnd, platform::WPARAM, platform::LPARAM) {
    if (!platform::ShowWindow(hWnd, platform::SW_SHOW)) {
        LOG(ERROR) << platform::SystemApiLine("ShowWindow(hWnd, SW_SHOW)", errno);
    }
    if (!platform::SetForegroundWindow(hWnd)) {
        LOG(ERROR) << platform::SystemApiLine("SetForegroundWindow(hWnd)", errno);
    }
}

// Nothing by default; CMainWnd overrides it to show the menu.
void CTray::OnRButtonUp(platform::HWND, platform::WPARAM, platform::LPARAM) {}

void CTray::OnLButtonDblClk(platform::HWND hWnd, platform::WPARAM, platform::LPARAM) {
    SOFT_CHECK(platform::ShowWindow(hWnd, platform::SW_SHOW));
    SOFT_CHECK(platform::SetForegroundWindow(hWnd));
}

// Reuses the data left by Create, so the icon returns with the same identity, including a GUID
// flag that Create may have dropped.
void CTray::OnTaskbarCreated(platform::HWND) {
    if (!platform::ShellNotifyIcon(platform::NIM_ADD, m_NotifyIconData)) {
        LOG(ERROR) << platform::SystemApiLine("::Shell_NotifyIcon(NIM_ADD, &m_NotifyIconData)", errno);
    }
}

void CTray::Create(platform::HWND hWnd, platform::HICON hIcon, const std::string& tip, const std::string& guid) {
    // A fatal log ends the process. This is also where a tip window that couldn't be created shows
    // up, as its handle is still 0.
    LOG_IF(FATAL, hWnd == 0) << "'hWnd' Must be non NULL";
    LOG_IF(FATAL, hIcon == 0) << "'hIcon' Must be non NULL";
    m_NotifyIconData = platform::NOTIFYICONDATA();
    m_NotifyIconData.cbSize = kNotifyIconDataSize;
    m_NotifyIconData.uFlags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP | platform::NIF_INFO;
    // Without the flag the icon is known by its window and uID instead. An unreadable GUID
    // therefore costs the GUID identity but not the icon.
    if (m_nOsVersionCode >= kGuidTrayVersion && platform::ParseGuid(guid, &m_NotifyIconData.guidItem)) {
        m_NotifyIconData.uFlags |= platform::NIF_GUID;
    }
    m_NotifyIconData.uCallbackMessage = WM_TRAY_NOTIFY;
    m_NotifyIconData.hIcon = m_hIcon = hIcon;
    // The tip field holds 127 UTF-16 characters and its terminator.
    m_NotifyIconData.szTip = CutToUtf16Units(tip, 127);
    m_NotifyIconData.hWnd = m_hWnd = hWnd;
    // Taken from the window handle, so icons of different windows get different ids.
    m_NotifyIconData.uID = static_cast<uint32_t>(hWnd);
    m_NotifyIconData.uTimeout = kBalloonTimeout;

    // Three attempts in all: a plain add, another after deleting leftovers, and a last one without
    // the GUID. If the last fails too, it is logged and the launcher runs on without an icon.
    if (!platform::ShellNotifyIcon(platform::NIM_ADD, m_NotifyIconData)) {
        // An icon left behind by an earlier run of the program blocks the add.
        for (int i = 0; i < 3; ++i) {
            // Only a timeout ends the loop early, since more tries would just wait again; after
            // success or another error the delete is repeated.
            if (!platform::ShellNotifyIcon(platform::NIM_DELETE, m_NotifyIconData) && errno == ETIMEDOUT) break;
        }
        if (!platform::ShellNotifyIcon(platform::NIM_ADD, m_NotifyIconData)) {
            LOG(ERROR) << platform::SystemApiLine("Shell_NotifyIcon", errno);
            // The flag stays off in the stored data, so later deletes and adds name the icon in
            // the same way as the add that follows.
            m_NotifyIconData.uFlags &= ~platform::NIF_GUID;
            if (!platform::ShellNotifyIcon(platform::NIM_ADD, m_NotifyIconData)) {
                LOG(ERROR) << platform::SystemApiLine("Shell_NotifyIcon", errno);
            }
        }
    }

    // Hooked after the icon calls. Run calls this before its message loop, so both globals below
    // are set by the time the loop dispatches the first message to TrayWndProc.
    platform::WNDPROC old = platform::SetWindowProc(hWnd, &TrayWndProc);
    if (old == nullptr) AbandonLauncher(platform::SystemApiLine("SetWindowLong", errno));
    g_pOldWndPro = old;
    g_pTray = this;
}

// Puts the replaced procedure back before deleting the icon, so later window messages bypass the
// tray. It is reached from WM_DESTROY and from StopServerStack, which ends the process without
// destroying the window.
void CTray::RemoveIcon() {
    if (!platform::SetWindowProc(m_NotifyIconData.hWnd, g_pOldWndPro)) {
        LOG(ERROR) << platform::SystemApiLine(
            "::SetWindowLongPtr(m_NotifyIconData.hWnd, GWLP_WNDPROC, (LONG_PTR)g_pOldWndPro)", errno);
    }
    if (!platform::ShellNotifyIcon(platform::NIM_DELETE, m_NotifyIconData)) {
        LOG(ERROR) << platform::SystemApiLine("::Shell_NotifyIcon(NIM_DELETE, &m_NotifyIconData)", errno);
    }
}

platform::LRESULT TrayWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    CTray* tray = g_pTray;
    if (msg == WM_TRAY_NOTIFY) {
        if (tray != nullptr) {
            // For the icon's callback message, lParam carries the mouse message and wParam the
            // icon's id. A double click arrives as a button-down first and then as
            // WM_LBUTTONDBLCLK, so both handlers run.
            switch (static_cast<uint32_t>(lParam)) {
                case platform::WM_MOUSEMOVE:
                    tray->OnMouseMove(hWnd);
                    break;
                case platform::WM_LBUTTONDOWN:
                    tray->OnLButtonDown(hWnd, wParam, lParam);
                    break;
                case platform::WM_LBUTTONDBLCLK:
                    tray->OnLButtonDblClk(hWnd, wParam, lParam);
                    break;
                case platform::WM_RBUTTONUP:
                    tray->OnRButtonUp(hWnd, wParam, lParam);
                    break;
                default:
                    break;
            }
        }
        return 0;
    }
    if (msg == platform::WM_TIMER && wParam == kTrayAnimationTimer) {
        if (tray != nullptr && !g_animationIcons.empty()) {
            // Advances before showing: with three icons the ticks show 1, 2, 0 and so on. The
            // check for an empty list above also keeps the modulo from dividing by zero.
            g_nAnimationIndex = (g_nAnimationIndex + 1) % g_animationIcons.size();
            tray->m_NotifyIconData.hIcon = g_animationIcons[g_nAnimationIndex];
            if (!platform::ShellNotifyIcon(platform::NIM_MODIFY, tray->m_NotifyIconData)) {
                LOG(ERROR) << platform::SystemApiLine("::Shell_NotifyIcon(NIM_MODIFY, &m_NotifyIconData)", errno);
            }
        }
    } else if (msg == platform::WM_DESTROY) {
        // RemoveIcon unhooks this procedure, yet the message still goes on through the call at the
        // end, so TipsWndProc gets it and posts the quit message.
        if (tray != nullptr) tray->RemoveIcon();
    } else if (msg == g_uTaskbarCreated) {
        if (tray != nullptr) tray->OnTaskbarCreated(hWnd);
    }
    return platform::CallWindowProc(g_pOldWndPro, hWnd, msg, wParam, lParam);
}

}  // namespace boot
