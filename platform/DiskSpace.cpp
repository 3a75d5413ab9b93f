/*
 * Turns the block counts of statvfs into bytes.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace platform {

bool QueryDiskSpace(const std::string& path, DiskSpace* out, int* err) {
    struct statvfs st;
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0) {
        // statvfs was skipped for an empty path, so errno has to be set here.
        if (path.empty()) errno = ENOENT;
        if (err) *err = errno;
        return false;
    }
    // Counts are in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    out->capacity = static_cast<uint64_t>(st.f_blocks) * unit;
    out->free = static_cast<uint64_t>(st.f_bfree) * unit;
    out->available = static_cast<uint64_t>(st.f_bavail) * unit;
    if (err) *err = 0;
    return true;
}

}  // namespace platform
