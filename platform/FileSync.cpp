/*
 * Thin wrappers over fsync, fdatasync and fallocate that turn their results into a bool, the two
 * sync calls also handing errno to the caller.
 */
#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool SyncFolder(const std::string& folder, int* err) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    // Taken before close, which may overwrite errno.
    int saved = errno;
    ::close(fd);
    if (err) *err = ok ? 0 : saved;
    return ok;
}

bool ReserveFileRoom(int fd, int64_t offset, int64_t length) {
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
}

bool SyncFileData(int fd, int* err) {
    bool ok = ::fdatasync(fd) == 0;
    if (err) *err = ok ? 0 : errno;
    return ok;
}

}  // namespace platform
