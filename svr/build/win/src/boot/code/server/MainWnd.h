// The launcher's main window object: the tray icon, the tip window that owns it, and the
// message loop.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/UiInput.h"
#include "server/TipsWnd.h"
#include "server/Tray.h"

namespace boot {

extern const char* const kTrayGuid;
// The control socket through which mouse and menu input is injected: <runtime dir>/boot-input.sock.
extern const char* const kInputChannelName;

class CMainWnd : public CTray {
public:
    CMainWnd();

    // Creates the windows and the icon, then runs the message loop until the quit message.
    void Run();

    // Opens the console, at most once a second.
    void OnLButtonDown(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam) override;
    // The tray menu.
    void OnRButtonUp(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam) override;
    void OnLButtonDblClk(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam) override;

    CTipsWnd m_tipsWnd;
    // Whole seconds of the last console opening from the icon.
    uint32_t m_nLastOpenTime = 0;
    // The clock of that damping, in whole seconds (pbase::SCTimeEx::GetUTC).
    std::function<uint32_t()> m_clock;
    // Where injected input comes from while the loop runs.
    bool m_bInputSocket = true;
    bool m_bInputStdin = true;

private:
    platform::UiInput m_input;
};

}  // namespace boot
