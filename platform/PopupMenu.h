// Popup menus on a desktop without a person at it.
//
// Contract: TrackPopupMenu shows a popup for its owner window and returns at once (true):
// the menu stays open until an item is chosen or it is dismissed, and a new popup replaces
// an open one. Choosing an item closes the menu and posts WM_COMMAND (item id, 0) to the
// owner; an id the open menu doesn't hold, or no open menu, is refused (errno ENOENT).
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/UiWindow.h"

namespace platform {

struct MenuItem {
    uint32_t id = 0;
    std::string text;
};

// A popup: its title and items, top to bottom.
struct Menu {
    std::string text;
    std::vector<MenuItem> items;
};

struct OpenPopup {
    bool open = false;
    Menu menu;
    HWND owner = 0;
    int x = 0;
    int y = 0;
    uint32_t flags = 0;
};

bool TrackPopupMenu(const Menu& menu, uint32_t flags, int x, int y, HWND owner);
OpenPopup CurrentPopupMenu();
bool ChoosePopupMenuItem(uint32_t id);
void DismissPopupMenu();

}  // namespace platform
