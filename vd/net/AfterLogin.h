// What the set-up after a login calls outside the transfer management: the service's opened-files
// store, which lives outside the drive library, and the disk manager's mount with its threads,
// which the service connects once its drive modules run (SCVDiskManager's Mount,
// StartRefreshLoop and StartPipeServers). The service installs them at start-up; an empty one is
// skipped with an error line, and an empty mount counts as a failed one; without the root-disk
// question the drive has no root disk.
#pragma once

#include <functional>
#include <string>

#include "vd/db/DiskInfo.h"

struct AfterLoginHooks {
    // Opens openFiles.db in the folder and resumes the documents left open.
    std::function<void(const std::string& strFolder)> fnInitOpenedFiles;
    // Whether a root disk is registered (none without the hook).
    std::function<bool()> fnHasRootDisk;
    // Creates, registers and mounts the disk; false with why in strWhy when the mount could not
    // be made.
    std::function<bool(const VDiskInfo& diskInfo, std::string& strWhy)> fnMount;
    std::function<void()> fnStartRefreshLoop;
    std::function<void()> fnStartPipeServers;
};

void SetAfterLoginHooks(const AfterLoginHooks& hooks);
AfterLoginHooks GetAfterLoginHooks();

// The name of the desktop shortcut of a product.
std::string DesktopShortcutPath(const std::string& strName);
