/*
 * Builds the tray popup in code for its one id; other ids leave the output untouched.
 */
#include "server/resource.h"

namespace boot {

bool LoadMenuResource(int id, std::vector<platform::Menu>* popups) {
    if (id != IDR_MENU_TRAY) return false;
    platform::Menu tray;
    tray.text = "托盘";
    tray.items = {{ID_TRAY_SHOW, "显示主界面"}, {ID_TRAY_EXIT, "退出系统"}};
    *popups = {tray};
    return true;
}

}  // namespace boot
