// The tip window: a small borderless box in the middle of the screen with one line of text,
// shown while the server stack starts or stops.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/UiPaint.h"
#include "platform/UiWindow.h"

namespace boot {

extern const char* const kTipsWndClassName;
constexpr int kTipsWndWidth = 300;
constexpr int kTipsWndHeight = 60;
constexpr int kTipsTextY = 15;
constexpr unsigned kTipsMinWidth = 300;

class CTipsWnd {
public:
    // Creates the window (shown); 1 on success, 0 when it can't be created.
    int Create(platform::HWND* out);
    // Any thread: sets the text and minimum width, then asks the window to fit them.
    void SetText(const std::string& text, unsigned minWidth);
    void Show();
    void Hide();

    std::string Text();
    unsigned MinWidth();

    // Null until created.
    std::atomic<platform::HWND> m_hWnd{0};

private:
    friend platform::LRESULT TipsWndProc(platform::HWND, uint32_t, platform::WPARAM, platform::LPARAM);

    std::mutex m_mutex;  // guards the text and minimum width
    std::string m_strText;
    unsigned m_nMinWidth = kTipsMinWidth;
};

// The procedure that receives what the tip window doesn't handle itself.
void SetTipsForwardProc(platform::WNDPROC proc);

platform::LRESULT TipsWndProc(platform::HWND hWnd, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

// The text's extent in the context; 0 x 0 for an empty text or a null context (logged).
platform::SIZE MeasureTextExtent(platform::HDC hDC, const std::string& text);

}  // namespace boot
