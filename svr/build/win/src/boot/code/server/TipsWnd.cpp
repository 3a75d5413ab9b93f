/*
 * Shows one line of text in a centred window that resizes itself to fit. Other threads store the
 * text and minimum width under the mutex and post WM_TIPS_RESIZE; the window thread then measures
 * the text, sets the width and repaints. The procedure finds its object through one global
 * pointer, so it serves a single CTipsWnd at a time. What it doesn't handle goes to the procedure
 * given to SetTipsForwardProc, which must be set before the window is created.
 */
#include "server/TipsWnd.h"

#include <glog/logging.h>

#include "crossbase/common/langcfg.h"
#include "crossbase/common/softcheck.h"
#include "server/resource.h"

namespace boot {

const char* const kTipsWndClassName = "VeltoBootTipsWnd";

namespace {

platform::WNDPROC g_pfnForwardProc = nullptr;
CTipsWnd* g_pTipsWnd = nullptr;

platform::LRESULT Forward(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    return platform::CallWindowProc(g_pfnForwardProc, hWnd, msg, wParam, lParam);
}

}  // namespace

void SetTipsForwardProc(platform::WNDPROC proc) { g_pfnForwardProc = proc; }

int CTipsWnd::Create(platform::HWND* out) {
    // Set before CreateWindow, so that messages sent during creation already find their object.
    g_pTipsWnd = this;
    const platform::HWND hWnd =
        platform::CreateWindow(kTipsWndClassName, SCLangCfg::instance()->GetText("MainTitle"),
                               platform::WS_OVERLAPPEDWINDOW, platform::CW_USEDEFAULT, 0, kTipsWndWidth, 50);
    if (hWnd == 0) return 0;
    platform::SetWindowStyle(hWnd, platform::GetWindowStyle(hWnd) & ~platform::WS_CAPTION);
    platform::SetWindowStyle(hWnd, platform::GetWindowStyle(hWnd) & ~platform::WS_BORDER);
    const platform::RECT desk = platform::GetDesktopRect();
    // Centres the box on the desktop: on 1920 x 1080 the corner is at 960 - 150 = 810 and 540 - 30
    // = 510.
    platform::SetWindowPos(hWnd, (desk.left + desk.right) / 2 - kTipsWndWidth / 2,
                           (desk.top + desk.bottom) / 2 - kTipsWndHeight / 2, kTipsWndWidth, kTipsWndHeight,
                           platform::SWP_NOZORDER | platform::SWP_NOREDRAW);
    // From here on the start thread's SetText, Show and Hide reach the window; the member is
    // atomic because that thread reads it without the mutex.
    m_hWnd = hWnd;
    *out = hWnd;
    platform::ShowWindow(hWnd, platform::SW_SHOWNORMAL);
    platform::UpdateWindow(hWnd);
    return 1;
}

void CTipsWnd::SetText(const std::string& text, unsigned minWidth) {
    {
        // The values are stored before the message is posted, so the window thread never measures
        // older text than the message stands for. Two quick calls may both end up showing the
        // later text.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strText = text;
        m_nMinWidth = minWidth;
    }
    // Lost while the window doesn't exist yet; the window paints the current text anyway.
    platform::PostMessage(m_hWnd, WM_TIPS_RESIZE, 0, 0);
}

void CTipsWnd::Show() {
    if (m_hWnd != 0) platform::ShowWindow(m_hWnd, platform::SW_SHOWNORMAL);
}

void CTipsWnd::Hide() {
    if (m_hWnd != 0) platform::ShowWindow(m_hWnd, platform::SW_HIDE);
}

std::string CTipsWnd::Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strText;
}

unsigned CTipsWnd::MinWidth() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nMinWidth;
}

platform::SIZE MeasureTextExtent(platform::HDC hDC, const std::string& text) {
    platform::SIZE size;
    SOFT_CHECK(hDC);
    if (hDC == 0 || text.empty()) return size;
    platform::GetTextExtentPoint(hDC, text, &size);
    return size;
}

platform::LRESULT TipsWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    CTipsWnd* tips = g_pTipsWnd;
    switch (msg) {
        case platform::WM_DESTROY:
            // Makes GetMessage return false, which ends the loop in CMainWnd::Run.
            platform::PostQuitMessage(0);
            return 0;
        case platform::WM_PAINT: {
            if (tips == nullptr) break;
            // Held until the text is drawn, so the string can't change between measuring and
            // drawing.
            std::lock_guard<std::mutex> lock(tips->m_mutex);
            platform::PAINTSTRUCT ps;
            const platform::HDC hDC = platform::BeginPaint(hWnd, &ps);
            platform::RECT rc;
            platform::GetWindowRect(hWnd, &rc);
            const platform::SIZE size = MeasureTextExtent(hDC, tips->m_strText);
            // Centres the text and shifts it 10 pixels left: a text 200 wide in a window of 300
            // starts at (300 - 200 - 20) / 2 = 40.
            const int x = ((rc.right - rc.left) - size.cx - 20) / 2;
            platform::TextOut(hDC, x, kTipsTextY, tips->m_strText);
            platform::EndPaint(hWnd, &ps);
            return 0;
        }
        case WM_TIPS_RESIZE: {
            if (tips == nullptr) break;
            const platform::HDC hDC = platform::GetDC(hWnd);
            platform::SIZE size;
            unsigned minWidth = 0;
            {
                // The lock must end before UpdateWindow below: that call can run WM_PAINT at once
                // on this thread, which takes the same mutex, and std::mutex is not recursive.
                std::lock_guard<std::mutex> lock(tips->m_mutex);
                size = MeasureTextExtent(hDC, tips->m_strText);
                minWidth = tips->m_nMinWidth;
            }
            platform::ReleaseDC(hWnd, hDC);
            // Leaves 50 pixels beside the text but keeps the minimum: with a minimum of 300, a
            // text 200 wide gives 250 and so 300, while one 400 wide gives 450.
            unsigned width = static_cast<unsigned>(size.cx + 50);
            if (width < minWidth) width = minWidth;
            platform::SetWindowPos(hWnd, 0, 0, static_cast<int>(width), kTipsWndHeight,
                                   platform::SWP_NOMOVE | platform::SWP_NOZORDER);
            platform::InvalidateWindow(hWnd, true);
            platform::UpdateWindow(hWnd);
            return 0;
        }
        default:
            break;
    }
    return Forward(hWnd, msg, wParam, lParam);
}

}  // namespace boot
