// What the set-up after a login needs of parts that live outside the drive library or are built
// later: the service's opened-files store and the disk manager's mount with its threads. Their
// owners install them at start-up; an empty one is skipped with an error line (an empty mount
// counts as a failed mount).
#pragma once

#include <functional>
#include <string>

#include "vd/fuse/VFileAttr.h"

struct AfterLoginHooks {
    // Opens openFiles.db in the folder and resumes the documents left open.
    std::function<void(const std::string& strFolder)> fnInitOpenedFiles;
    // Whether a root disk is registered (by default the disk manager's answer).
    std::function<bool()> fnHasRootDisk;
    // Creates, initialises and registers the disk; the mount completes on the disk's own thread.
    std::function<bool(const VDiskInfo& diskInfo)> fnMount;
    std::function<void()> fnStartRefreshLoop;
    std::function<void()> fnStartPipeServers;
};

void SetAfterLoginHooks(const AfterLoginHooks& hooks);
AfterLoginHooks GetAfterLoginHooks();

// The name of the desktop shortcut of a product.
std::string DesktopShortcutPath(const std::string& strName);
