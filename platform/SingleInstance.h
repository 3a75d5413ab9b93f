// One running copy of a program per user: a named lock that the kernel frees when the process ends.
//
// Contract: Acquire takes flock(LOCK_EX | LOCK_NB) on <runtime dir>/<name>.lock and keeps the file open
// for as long as the object lives. It returns true when this object holds the lock, false when another
// open file description holds it (errno EWOULDBLOCK) or the lock file can't be opened (errno set). A crash
// releases the lock with the process. `name` must be a plain file name (no "/", not "." or "..").
#pragma once

#include <string>

namespace platform {

class SingleInstance {
public:
    explicit SingleInstance(std::string name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool Acquire();
    // Gives the lock up (also done by the destructor).
    void Release();
    bool Held() const { return m_fd >= 0; }
    // The lock file's path; empty when the runtime folder can't be had.
    std::string LockPath() const;

private:
    std::string m_name;
    int m_fd = -1;
};

}  // namespace platform
