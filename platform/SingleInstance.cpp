/*
 * Holds a named lock through an open, flocked file in the runtime folder. m_fd is the whole state:
 * -1 when not held, else the descriptor carrying the lock.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Folders.h"

namespace platform {

namespace {
// Keeps the name inside the runtime folder; a NUL would cut the path short at c_str().
bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
}  // namespace

SingleInstance::SingleInstance(std::string name) : m_name(std::move(name)) {}

SingleInstance::~SingleInstance() { Release(); }

std::string SingleInstance::LockPath() const {
    if (!PlainName(m_name)) return std::string();
    std::string dir = RuntimeDir();
    return dir.empty() ? dir : dir + "/" + m_name + ".lock";
}

bool SingleInstance::Acquire() {
    // A second open would get its own file description, and its flock would conflict with ours.
    if (m_fd >= 0) return true;
    if (!PlainName(m_name)) {
        errno = EINVAL;
        return false;
    }
    std::string path = LockPath();
    if (path.empty()) return false;
    // O_CLOEXEC matters for the lock too: a descriptor inherited across exec would keep it held
    // after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    m_fd = fd;
    return true;
}

// The file stays on disk; unlinking it could let two processes lock different files under one
// path.
void SingleInstance::Release() {
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace platform
