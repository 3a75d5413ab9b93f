// The launcher's icon in the notification area, and the window procedure that hands the
// icon's mouse messages to it.
#pragma once

#include <string>

#include "platform/TrayIcon.h"
#include "platform/UiWindow.h"

namespace boot {

platform::LRESULT TrayWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

class CTray {
public:
    CTray();

    virtual void OnMouseMove(platform::HWND hWnd);
    // Shows the window and brings it to the foreground.
    virtual void OnLButtonDown(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam);
    virtual void OnRButtonUp(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam);
    virtual void OnLButtonDblClk(platform::HWND hWnd, platform::WPARAM wParam, platform::LPARAM lParam);
    // Adds the icon again after the desktop shell restarted.
    virtual void OnTaskbarCreated(platform::HWND hWnd);

    // Adds the icon for the window and puts the tray's procedure in front of the window's.
    void Create(platform::HWND hWnd, platform::HICON hIcon, const std::string& tip, const std::string& guid);
    void RemoveIcon();

    const platform::NOTIFYICONDATA& IconData() const { return m_NotifyIconData; }
    // The system version code Create judges the GUID by (this system's by default).
    void SetOsVersionCode(int code) { m_nOsVersionCode = code; }

protected:
    friend platform::LRESULT TrayWndProc(platform::HWND, uint32_t, platform::WPARAM, platform::LPARAM);

    platform::NOTIFYICONDATA m_NotifyIconData;
    platform::HICON m_hIcon = 0;
    platform::HWND m_hWnd = 0;
    int m_nOsVersionCode = 0;
};

// The procedure the tray replaced.
extern platform::WNDPROC g_pOldWndPro;

}  // namespace boot
