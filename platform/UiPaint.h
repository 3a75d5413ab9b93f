// Device contexts of windows without a display: text is measured and recorded, never drawn.
//
// Contract: a device context belongs to one window (GetDC or BeginPaint) until it is
// released (ReleaseDC or EndPaint). Text is measured in a fixed-cell font: 8 pixels per
// character, 16 for East Asian wide and full-width characters, 16 pixels high (0 x 0 for
// an empty text). BeginPaint validates the window and starts a fresh picture; TextOut adds
// a text to the window's picture, which DrawnTexts reads back. Failures return 0 / false
// with errno set (ENOENT for an unknown window or context). Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/UiWindow.h"

namespace platform {

using HDC = uintptr_t;  // 0 is no context

struct SIZE {
    int cx = 0;
    int cy = 0;
};

struct PAINTSTRUCT {
    HDC hdc = 0;
    bool fErase = true;
    RECT rcPaint;
};

struct DrawnText {
    int x = 0;
    int y = 0;
    std::string text;
};

HDC GetDC(HWND hwnd);
bool ReleaseDC(HWND hwnd, HDC hdc);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// The extent of a UTF-8 text in the context's font.
bool GetTextExtentPoint(HDC hdc, const std::string& text, SIZE* size);
bool TextOut(HDC hdc, int x, int y, const std::string& text);
// The texts of the window's latest picture, in drawing order.
std::vector<DrawnText> DrawnTexts(HWND hwnd);

}  // namespace platform
