/*
 * Holds one popup record for the whole process behind a mutex and draws nothing. Opening a popup
 * overwrites the record, readers get a copy, and choosing an item clears it and posts the command
 * to the owner.
 */
#include "platform/PopupMenu.h"

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

struct Menus {
    std::mutex mutex;
    OpenPopup current;
};

Menus& M() {
    // Never freed, so it stays usable while static objects are being destroyed at exit.
    static Menus* m = new Menus();
    return *m;
}

}  // namespace

bool TrackPopupMenu(const Menu& menu, uint32_t flags, int x, int y, HWND owner) {
    if (!IsWindow(owner)) return false;
    Menus& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.current = OpenPopup{true, menu, owner, x, y, flags};
    return true;
}

OpenPopup CurrentPopupMenu() {
    Menus& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.current;
}

bool ChoosePopupMenuItem(uint32_t id) {
    HWND owner = 0;
    {
        Menus& m = M();
        std::lock_guard<std::mutex> lock(m.mutex);
        bool found = false;
        if (m.current.open) {
            for (const MenuItem& item : m.current.menu.items) found = found || item.id == id;
        }
        if (!found) {
            errno = ENOENT;
            return false;
        }
        // The owner is copied before the reset wipes it; the message is posted after the lock is
        // released.
        owner = m.current.owner;
        m.current = OpenPopup();
    }
    return PostMessage(owner, WM_COMMAND, id, 0);
}

void DismissPopupMenu() {
    Menus& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.current = OpenPopup();
}

}  // namespace platform
