/*
 * Models a notification area in memory. ShellNotifyIcon passes each message to Apply, which
 * changes the icon list or refuses with an errno, and then logs the call with its result.
 * FailTrayCalls plants refusals that Apply uses up before it looks at the icons. One mutex guards
 * icons, planned failures and the call log. The GUID helpers convert between text and bytes and
 * touch none of that state.
 */
#include "platform/TrayIcon.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Tray {
    std::mutex mutex;
    std::vector<NOTIFYICONDATA> icons;
    std::map<uint32_t, std::pair<int, int>> failures;  // message -> (times, errno)
    std::vector<TrayCall> calls;
};

Tray& T() {
    static Tray* t = new Tray();
    return *t;
}

// The GUID decides only when both sides carry one; otherwise window and id do, even if one side
// has a GUID.
bool SameIcon(const NOTIFYICONDATA& a, const NOTIFYICONDATA& b) {
    if ((a.uFlags & NIF_GUID) && (b.uFlags & NIF_GUID)) return a.guidItem == b.guidItem;
    return a.hWnd == b.hWnd && a.uID == b.uID;
}

// Expects UTF-8 and does not validate it. A two-byte letter counts 1; a four-byte emoji counts 2,
// because its lead byte passes both tests and its three continuation bytes pass neither.
size_t Utf16Units(const std::string& text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
        if ((c & 0xF8) == 0xF0) ++units;  // four-byte sequences need a surrogate pair
    }
    return units;
}

// The caller must hold t.mutex. Each refusal sets errno and leaves the icon list as it was.
bool Apply(Tray& t, uint32_t message, const NOTIFYICONDATA& data) {
    auto fail = t.failures.find(message);
    if (fail != t.failures.end() && fail->second.first > 0) {
        // Copied first, because the erase below invalidates the iterator. With times = 2, two
        // calls fail, the second removes the entry, and the third is handled normally.
        const int err = fail->second.second;
        if (--fail->second.first == 0) t.failures.erase(fail);
        errno = err;
        return false;
    }
    auto it = t.icons.begin();
    while (it != t.icons.end() && !SameIcon(*it, data)) ++it;
    if (message == NIM_ADD || message == NIM_MODIFY) {
        // 127 units plus a terminator fill the 128-character tip field of the Windows structure.
        if ((data.uFlags & NIF_TIP) && Utf16Units(data.szTip) > 127) {
            errno = EINVAL;
            return false;
        }
    }
    switch (message) {
        case NIM_ADD:
            if (it != t.icons.end()) {
                errno = EEXIST;
                return false;
            }
            t.icons.push_back(data);
            return true;
        case NIM_MODIFY:
            if (it == t.icons.end()) {
                errno = ENOENT;
                return false;
            }
            // Only flagged fields are overwritten. The flags accumulate, so a tip set earlier
            // stays marked as present after a change of icon alone.
            if (data.uFlags & NIF_MESSAGE) it->uCallbackMessage = data.uCallbackMessage;
            if (data.uFlags & NIF_ICON) it->hIcon = data.hIcon;
            if (data.uFlags & NIF_TIP) it->szTip = data.szTip;
            it->uFlags |= data.uFlags;
            return true;
        case NIM_DELETE:
            if (it == t.icons.end()) {
                errno = ENOENT;
                return false;
            }
            t.icons.erase(it);
            return true;
        default:
            errno = EINVAL;
            return false;
    }
}

}  // namespace

HICON LoadIcon(int id) { return id > 0 ? static_cast<HICON>(id) : 0; }

bool ShellNotifyIcon(uint32_t message, const NOTIFYICONDATA& data) {
    Tray& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    const bool ok = Apply(t, message, data);
    // Logging the call may allocate and change errno, so Apply's value is put back before
    // returning.
    const int err = errno;
    t.calls.push_back(TrayCall{message, data, ok});
    if (t.calls.size() > 1000) t.calls.erase(t.calls.begin());
    errno = err;
    return ok;
}

std::vector<NOTIFYICONDATA> TrayIcons() {
    Tray& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.icons;
}

void RestartTray() {
    {
        Tray& t = T();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.icons.clear();
    }
    // Posted after the lock is released, so code that answers by adding its icon again can take
    // the mutex.
    PostMessageToAll(RegisterWindowMessage("TaskbarCreated"), 0, 0);
}

bool ParseGuid(const std::string& text, Guid* out) {
    // 32 digits and 4 dashes. The fixed length also keeps text[i + k] in range, and since each
    // group has an even number of digits, a pair never straddles a dash.
    if (text.size() != 36) return false;
    Guid g{};
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v |= c - 'A' + 10;
            } else {
                return false;
            }
        }
        // "3F" becomes 3 * 16 + 15 = 63. The bytes collect in g, so a malformed text leaves *out
        // untouched.
        g[byte++] = static_cast<uint8_t>(v);
        i += 2;
    }
    *out = g;
    return true;
}

// Bytes are printed in stored order, so a text accepted by ParseGuid comes back the same but in
// upper case.
std::string FormatGuid(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1],
                  g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

void FailTrayCalls(uint32_t message, int times, int err) {
    Tray& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Replaces any earlier plan for this message; a count of zero or less makes no call fail.
    t.failures[message] = {times, err};
}

void ResetTray() {
    Tray& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.icons.clear();
    t.failures.clear();
    t.calls.clear();
}

std::vector<TrayCall> TrayCalls() {
    Tray& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.calls;
}

}  // namespace platform
