/*
 * Looks mounts up in the text of /proc/self/mountinfo and ends them through umount2 or the
 * fusermount helper. One parser feeds both the lookup by path and the read-ahead setting; each
 * compares the wanted path, less its trailing slashes, with the unescaped mount point as plain
 * text, so links and relative paths are not resolved. Ending a mount tries the system call first
 * and turns to the helper only on EPERM.
 */
#include "platform/Mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Process.h"

namespace platform {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes a blank: its digits, read as octal, give 32. The bound makes sure three
        // characters follow the backslash; one without three octal digits after it is copied as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(oct.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

bool ReadMounts(std::vector<MountEntry>* out) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint, field;
        if (!(fields >> id >> parent >> devno >> root >> mountPoint)) continue;
        // Optional fields end at "-"; the type and the source follow.
        while (fields >> field && field != "-") {}
        std::string type, src;
        fields >> type >> src;
        // From "36 35 0:45 / /mnt/x rw shared:1 - fuse.sub src rw" this takes /mnt/x, fuse.sub,
        // src and 0:45; the loop above also swallows the mount options.
        out->push_back({Unescape(mountPoint), Unescape(type), Unescape(src), devno});
    }
    return true;
}

bool FindMount(const std::string& path, std::string* fsType, std::string* source) {
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts)) return false;
    const std::string wanted = WithoutTrailingSlash(path);
    bool found = false;
    for (const MountEntry& m : mounts) {
        if (m.mountPoint != wanted) continue;
        // The last mount on the point is the one seen there.
        found = true;
        if (fsType) *fsType = m.fsType;
        if (source) *source = m.source;
    }
    return found;
}

int SetMountReadAhead(const std::string& path, unsigned kib) {
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts)) return errno != 0 ? errno : EIO;
    const std::string wanted = WithoutTrailingSlash(path);
    std::string device;
    for (const MountEntry& m : mounts) {
        // Later entries overwrite earlier ones, so the topmost of stacked mounts is the one that
        // is set.
        if (m.mountPoint == wanted) device = m.device;
    }
    // The device becomes part of a sysfs path, so only digits and a colon may pass. Empty means
    // that no entry matched.
    if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos) return ENOENT;
    const int fd = ::open(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string text = std::to_string(kib) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
    ::close(fd);
    return error;
}

// Any error but EPERM is final. A helper that ran and failed gives only an exit code, which is
// reported as EPERM.
int DetachMount(const std::string& path) {
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return 0;
    const int error = errno;
    if (error != EPERM) return error;
    std::string output;
    int exitCode = -1;
    if (!RunAndCapture({"fusermount", "-u", "-z", path}, &output, &exitCode)) return errno != 0 ? errno : ENOENT;
    return exitCode == 0 ? 0 : EPERM;
}

int EndMount(const std::string& path, bool* busy) {
    *busy = false;
    if (::umount2(path.c_str(), 0) == 0) return 0;
    int error = errno;
    if (error == EBUSY) {
        *busy = true;
        // EBUSY shows that the caller had the privilege to unmount, so the lazy call is made
        // directly, without the helper.
        return ::umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : errno;
    }
    if (error != EPERM) return error;
    std::string output;
    int exitCode = -1;
    if (!RunAndCapture({"fusermount", "-u", path}, &output, &exitCode)) return errno != 0 ? errno : ENOENT;
    if (exitCode == 0) return 0;
    // fusermount names no reason: one that ends only lazily was in use.
    error = DetachMount(path);
    *busy = error == 0;
    return error;
}

}  // namespace platform
