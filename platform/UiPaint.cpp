/*
 * Hands out numbered device contexts for windows and records the text written through them as one
 * picture per window. GetDC and BeginPaint share Open, ReleaseDC and EndPaint share Close, and
 * only BeginPaint empties the picture first. One mutex guards all of it, and it isn't held during
 * calls into the window functions, which take a lock of their own.
 */
#include "platform/UiPaint.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Paint {
    std::mutex mutex;
    std::map<HDC, HWND> contexts;
    std::map<HWND, std::vector<DrawnText>> pictures;
    HDC next = 0x20010;
};

// Allocated once and not freed, so threads still running at program exit don't meet a destroyed
// mutex.
Paint& P() {
    static Paint* p = new Paint();
    return *p;
}

HDC Open(HWND hwnd, bool fresh) {
    if (!IsWindow(hwnd)) return 0;
    Paint& p = P();
    std::lock_guard<std::mutex> lock(p.mutex);
    const HDC hdc = p.next;
    p.next += 0x10;
    p.contexts.emplace(hdc, hwnd);
    if (fresh) p.pictures[hwnd].clear();
    return hdc;
}

bool Close(HWND hwnd, HDC hdc) {
    Paint& p = P();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.contexts.find(hdc);
    // Window and context must belong together; a mismatch leaves the context open.
    if (it == p.contexts.end() || it->second != hwnd) {
        errno = ENOENT;
        return false;
    }
    p.contexts.erase(it);
    return true;
}

bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Pixel width of a UTF-8 text; a stray byte counts as one narrow character.
int Width(const std::string& text) {
    int width = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = 1;
        // Keeps the payload bits of the lead byte, then adds six bits per following byte. E4 B8 AD
        // has len 3: 0xE4 & 0x0F = 4, then 0x138, then 0x4E2D, which is wide and counts 16 pixels.
        char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        width += IsWide(c) ? 16 : 8;
        i += len;
    }
    return width;
}

}  // namespace

HDC GetDC(HWND hwnd) { return Open(hwnd, false); }

bool ReleaseDC(HWND hwnd, HDC hdc) { return Close(hwnd, hdc); }

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    const HDC hdc = Open(hwnd, true);
    if (hdc == 0) return 0;
    // Without this the window stays invalid and GetMessage returns WM_PAINT again and again.
    ValidateWindow(hwnd);
    ps->hdc = hdc;
    ps->fErase = true;
    GetWindowRect(hwnd, &ps->rcPaint);
    return hdc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps) { return Close(hwnd, ps->hdc); }

bool GetTextExtentPoint(HDC hdc, const std::string& text, SIZE* size) {
    {
        Paint& p = P();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.contexts.count(hdc) == 0) {
            errno = ENOENT;
            return false;
        }
    }
    // Measuring needs just the text, so the lock is already released.
    size->cx = Width(text);
    size->cy = text.empty() ? 0 : 16;
    return true;
}

bool TextOut(HDC hdc, int x, int y, const std::string& text) {
    Paint& p = P();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.contexts.find(hdc);
    if (it == p.contexts.end()) {
        errno = ENOENT;
        return false;
    }
    // Texts pile up until the next BeginPaint, including those drawn through GetDC.
    p.pictures[it->second].push_back(DrawnText{x, y, text});
    return true;
}

std::vector<DrawnText> DrawnTexts(HWND hwnd) {
    Paint& p = P();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.pictures.find(hwnd);
    return it == p.pictures.end() ? std::vector<DrawnText>() : it->second;
}

}  // namespace platform
