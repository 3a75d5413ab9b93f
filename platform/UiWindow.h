// Windows, their procedures, timers and the message loop, for a program without a display.
//
// Contract: a window is a non-zero handle to a record this process keeps (class, title,
// style, rectangle, visibility, procedure); nothing is drawn anywhere. A window belongs to
// the thread that created it: messages posted to it from any thread wait in that thread's
// queue, and only that thread's GetMessage takes them. When nothing is posted, GetMessage
// gives WM_QUIT (returning false) once PostQuitMessage was called on the thread, then
// WM_PAINT for an invalid visible window, then WM_TIMER for a due timer. SendMessage,
// DestroyWindow and UpdateWindow call procedures directly and belong on the owner thread.
// Failures return 0 / false / null with errno set: ENOENT for an unknown window or class,
// EEXIST for a class registered twice, EPERM for a call from the wrong thread.
// The desktop is a fixed 1920 x 1080 rectangle; the cursor is wherever input last put it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using HWND = uintptr_t;  // 0 is no window
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

// Messages, styles and commands, by their Windows values.
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_PAINT = 0x000F;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_MOUSEMOVE = 0x0200;
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t WM_LBUTTONUP = 0x0202;
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t WM_RBUTTONUP = 0x0205;
constexpr uint32_t WM_USER = 0x0400;

constexpr uint32_t CS_VREDRAW = 0x0001;
constexpr uint32_t CS_HREDRAW = 0x0002;
constexpr uint32_t WS_BORDER = 0x00800000;
constexpr uint32_t WS_CAPTION = 0x00C00000;
constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

constexpr uint32_t SWP_NOSIZE = 0x0001;
constexpr uint32_t SWP_NOMOVE = 0x0002;
constexpr uint32_t SWP_NOZORDER = 0x0004;
constexpr uint32_t SWP_NOREDRAW = 0x0008;

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct POINT {
    int x = 0;
    int y = 0;
};

struct MSG {
    HWND hwnd = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct WNDCLASS {
    uint32_t style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int icon = 0;  // icon resource id
    std::string className;
};

// A window as the system keeps it, for tests and the input channel.
struct WindowRecord {
    HWND hwnd = 0;
    std::string className;
    std::string title;
    uint32_t style = 0;
    RECT rect;
    bool visible = false;
};

// Classes and windows.
bool RegisterClass(const WNDCLASS& wc);
// Sends WM_CREATE; a procedure answering -1 refuses the window (0 is returned).
HWND CreateWindow(const std::string& className, const std::string& title, uint32_t style, int x, int y, int width,
                  int height);
// Sends WM_DESTROY, then forgets the window and its timers.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// The first window of the class in this process; 0 (errno ENOENT) when there is none.
HWND FindWindow(const std::string& className);
std::vector<WindowRecord> ListWindows();

// Procedures: the replaced procedure is returned so callers can chain to it.
WNDPROC GetWindowProc(HWND hwnd);
WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// WM_CLOSE destroys the window, WM_PAINT validates it; every message is answered 0.
LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);

// Messages.
bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// Posts to every window; the number of windows reached.
int PostMessageToAll(uint32_t msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Blocks until a message of the calling thread's windows is due; false for WM_QUIT.
bool GetMessage(MSG* msg);
LRESULT DispatchMessage(const MSG& msg);
// The same id for the same name within the process, from 0xC000 up.
uint32_t RegisterWindowMessage(const std::string& name);

// State and geometry.
bool ShowWindow(HWND hwnd, int cmd);
bool IsWindowVisible(HWND hwnd);
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
bool GetWindowRect(HWND hwnd, RECT* rect);
bool SetWindowPos(HWND hwnd, int x, int y, int width, int height, uint32_t flags);
uint32_t GetWindowStyle(HWND hwnd);
bool SetWindowStyle(HWND hwnd, uint32_t style);
std::string GetWindowTitle(HWND hwnd);
// Marks the window for a WM_PAINT; UpdateWindow sends it at once when the window is invalid.
bool InvalidateWindow(HWND hwnd, bool erase);
bool ValidateWindow(HWND hwnd);
bool UpdateWindow(HWND hwnd);
RECT GetDesktopRect();
bool GetCursorPos(POINT* point);
void SetCursorPos(int x, int y);

// Timers: WM_TIMER with the id in the first parameter, every `elapseMs` while it runs.
bool SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs);
bool KillTimer(HWND hwnd, uintptr_t id);

}  // namespace platform
