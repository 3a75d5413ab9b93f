/*
 * Runs the launcher's window thread: it builds the tip window, puts the dispatcher's and then the
 * tray's procedure in front of it, and pumps messages until the quit message. A message therefore
 * meets TrayWndProc first, then the dispatcher, then TipsWndProc and last CommandWndProc. Mouse
 * messages of the icon come back to the overrides here, which open the web console or the tray
 * menu.
 */
#include "server/MainWnd.h"

#include <cerrno>
#include <vector>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "crossbase/common/langcfg.h"
#include "crossbase/common/uimsgdispatcher.h"
#include "platform/PopupMenu.h"
#include "platform/SysError.h"
#include "server/ServerStack.h"
#include "server/resource.h"

namespace boot {

const char* const kTrayGuid = "0EADB3AD-CA14-4EA6-BDF7-891C84109C8F";
const char* const kInputChannelName = "boot-input";

CMainWnd::CMainWnd() : m_clock([] { return static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC()); }) {}

void CMainWnd::Run() {
    // Set before the window exists, since TipsWndProc may have to forward messages that arrive
    // during creation.
    SetTipsForwardProc(&CommandWndProc);
    platform::WNDCLASS wc;
    wc.style = platform::CS_HREDRAW | platform::CS_VREDRAW;
    wc.lpfnWndProc = &TipsWndProc;
    wc.icon = IDI_MAINFRAME;
    wc.className = kTipsWndClassName;
    platform::RegisterClass(wc);  // already there when the loop runs a second time in one process
    platform::HWND hWnd = 0;
    m_tipsWnd.Create(&hWnd);
    SCUIMsgDispatcher::instance()->Init(hWnd);
    Create(hWnd, platform::LoadIcon(IDI_MAINFRAME), SCLangCfg::instance()->GetText("MainTitle_1"), kTrayGuid);
    if (m_bInputSocket && !m_input.Start(kInputChannelName, m_bInputStdin)) {
        LOG(ERROR) << platform::SystemApiLine("UiInput::Start", errno);
    }
    platform::MSG msg;
    while (platform::GetMessage(&msg)) {
        platform::DispatchMessage(msg);
    }
    m_input.Stop();
}

void CMainWnd::OnLButtonDown(platform::HWND, platform::WPARAM, platform::LPARAM) {
    const uint32_t now = m_clock();
    // With the last opening at 100, a click at 101 is dropped and one at 102 opens the console.
    // The difference is unsigned, so it stays right when the clock wraps.
    if (now - m_nLastOpenTime <= 1) return;
    OpenWebConsole();
    // Read again because the opening may have taken time; the pause counts from its end.
    m_nLastOpenTime = m_clock();
}

void CMainWnd::OnRButtonUp(platform::HWND hWnd, platform::WPARAM, platform::LPARAM) {
    std::vector<platform::Menu> popups;
    if (!LoadMenuResource(IDR_MENU_TRAY, &popups) || popups.empty()) return;
    platform::POINT pt;
    platform::GetCursorPos(&pt);
    // Win32 needs the owner in front, or the menu stays open when the user clicks elsewhere.
    platform::SetForegroundWindow(hWnd);
    platform::TrackPopupMenu(popups.front(), 0, pt.x, pt.y, hWnd);
}

void CMainWnd::OnLButtonDblClk(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam) {
    OnLButtonDown(hWnd, wParam, lParam);
}

}  // namespace boot
