#pragma once
// Mounts as this process's mount table lists them, never found by touching a folder (a dead mount
// answers nothing), and their removal: a test leaves no mount behind.

#include <string>
#include <vector>

#include "platform/Drives.h"
#include "platform/Mounts.h"
#include "platform/Process.h"

// Mount points at the folder or below it, in the table's order (deepest last).
inline std::vector<std::string> MountsUnder(const std::string& folder) {
    std::vector<std::string> out;
    std::vector<platform::MountEntry> mounts;
    platform::ReadMounts(&mounts);
    for (const platform::MountEntry& m : mounts) {
        if (m.mountPoint == folder || m.mountPoint.rfind(folder + "/", 0) == 0) out.push_back(m.mountPoint);
    }
    return out;
}

// True when the path is a mount point now.
inline bool Mounted(const std::string& path) { return platform::IsMountPoint(path); }

// Detaches whatever is mounted at the path: the last resort of a test that failed half-way.
inline void ForceUnmount(const std::string& path) {
    if (!Mounted(path)) return;
    std::string out;
    int code = -1;
    platform::RunAndCapture({"fusermount", "-u", "-z", path}, &out, &code);
}

// Detaches every mount at or under the folder, deepest first: what a killed service left behind.
inline void DetachMountsUnder(const std::string& folder) {
    std::vector<std::string> mounts = MountsUnder(folder);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        std::string out;
        int code = -1;
        platform::RunAndCapture({"fusermount", "-u", "-z", *it}, &out, &code);
    }
}
