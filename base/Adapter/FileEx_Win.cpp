/*
 * Carries out the handle-based file calls on POSIX descriptors. The path-based calls either open a
 * handle for the length of one call or go straight to stat, chmod and boost::filesystem. Reads,
 * writes, fseek and ftruncate on one handle share the kernel's file position, so their order
 * matters. Failures are logged under Windows API names. A failed open, read, write or close also
 * stores its code as the last error and is reported to the caller, whereas a failed seek or lock
 * ends the process.
 */
#include "base/Adapter/FileEx_Win.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/throw_exception.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "platform/SysError.h"

namespace pbase {

namespace {

// The value is 11644473600 seconds (134774 days) times 10000000.
constexpr int64_t kEpochAsFileTime = 116444736000000000LL;  // 1970-01-01 in 100-ns units since 1601
constexpr int64_t kFileTimePerSecond = 10000000LL;

std::string ApiLine(const std::string& call, int code) { return platform::SystemApiLine(call, code); }

// Inode numbers repeat across file systems, so the device has to match too. statx reports the
// device as two halves, which makedev joins into the form that stat uses.
bool SameFile(const struct statx& a, const struct stat& b) {
    return makedev(a.stx_dev_major, a.stx_dev_minor) == b.st_dev && a.stx_ino == b.st_ino;
}

// Another open descriptor on the file, in any process whose descriptors we may read.
bool HeldOpenByAnyProcess(const struct stat& target) {
    DIR* proc = ::opendir("/proc");
    // Without /proc nothing can be found out, and the answer is "not held".
    if (!proc) return false;
    bool found = false;
    while (!found) {
        struct dirent* pe = ::readdir(proc);
        if (!pe) break;
        // Only the entries with numeric names are processes; /proc also holds files such as
        // meminfo.
        if (pe->d_name[0] < '0' || pe->d_name[0] > '9') continue;
        const std::string fdDir = std::string("/proc/") + pe->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        // The process may have ended since readdir, or its descriptors may be unreadable for this
        // user. Either way it is skipped, so a false result means only that no holder was visible.
        if (!fds) continue;
        while (struct dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            // Cached attributes only: asking the file system behind the descriptor (a FUSE daemon that
            // hangs, or this very process) could block the caller.
            struct statx stx {};
            // Each entry in fd is a link to the open file itself. statx follows it, so a holder is
            // recognised even if it opened the file under another name or the file has been
            // renamed since.
            if (::statx(AT_FDCWD, (fdDir + "/" + fe->d_name).c_str(), AT_STATX_DONT_SYNC, STATX_INO, &stx) == 0 &&
                SameFile(stx, target)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

// Office suites mark a document they have open with a lock file beside it.
bool OfficeLockFileBeside(const std::string& path) {
    // For /d/a.docx the two candidates are /d/.~lock.a.docx# and /d/~$a.docx. With an empty parent
    // path both names are looked up in the current directory.
    const std::string name = GetFileName(path);
    std::string dir = GetParentPath(path);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    struct stat st {};
    return ::stat((dir + ".~lock." + name + "#").c_str(), &st) == 0 || ::stat((dir + "~$" + name).c_str(), &st) == 0;
}

// Shared by locking and unlocking; only the type differs. The lock belongs to the open file
// description and not to the process, so two separately opened handles in one process can
// conflict, and closing an unrelated handle on the same file does not drop it. callText is used
// only for the log.
int LockRange(HANDLE _File, short type, const char* callText) {
    CHECK_NOTNULL(_File);
    const int fd = HandleToFd(_File);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        LOG(FATAL) << ApiLine("GetFileSize", errno);
    }
    const uint32_t dwSize = static_cast<uint32_t>(st.st_size);
    // A zero length would mean "to the end and beyond" to fcntl; an empty range locks nothing.
    if (dwSize == 0) return 1;
    if (type != F_UNLCK && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        type = F_RDLCK;  // a read-only descriptor can only hold a read lock
    }
    // The zero initialisation matters: the kernel rejects an F_OFD_SETLK request whose l_pid is
    // not 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = static_cast<off_t>(dwSize);
    int rc;
    do {
        // This form does not wait. If another holder has a conflicting lock it fails at once, and
        // that ends the process below.
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        LOG(FATAL) << ApiLine(callText, errno);
    }
    return 1;
}

}  // namespace

// Handles are shifted by one because descriptor 0 is valid but would look like the null handle:
// descriptor 0 becomes handle 1 and descriptor 3 becomes handle 4. The null handle gives -1, which
// system calls refuse with EBADF.
int HandleToFd(HANDLE h) {
    if (h == nullptr) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1);
}

HANDLE FdToHandle(int fd) {
    if (fd < 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

// ---------------------------------------------------------------- handle operations

bool fopen_s(HANDLE* _File, const std::string& _Filename, const char* _Mode) {
    using std::string;
    CHECK(string(_Mode) == "rb" || string(_Mode) == "wb");
    // "wb" opens or creates for reading and writing and never truncates: holders write
    // into the middle of files that other handles may have open too.
    const int flags = (string(_Mode) == "rb") ? (O_RDONLY | O_CLOEXEC) : (O_RDWR | O_CREAT | O_CLOEXEC);
    // O_NONBLOCK only for the open itself: opening a named pipe would otherwise wait for a
    // writer forever (a folder walk or a digest must not hang on one). Regular files ignore it.
    int fd;
    do {
        fd = ::open(_Filename.c_str(), flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // Later reads and writes on this handle must block normally, so the flag is taken off
        // again once the open has succeeded.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl != -1) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        *_File = FdToHandle(fd);
        return true;
    }
    // Logging can overwrite errno, so the code is saved first and stored again at the end.
    // GetFileWriteTime picks it up from errno after a failed open.
    const int code = errno;
    LOG(ERROR) << ApiLine("CreateFile", code);
    LOG(ERROR) << _Filename;
    platform::SetLastError(code);
    return false;
}

bool fopen_s(HANDLE& _File, const std::string& _Filename, const char* _Mode) {
    return fopen_s(&_File, _Filename, _Mode);
}

// One read may return less than was asked for, so the loop goes on until count is reached, the
// file ends or an error occurs. Bytes read before an error are still counted, so a short result
// alone does not tell end of file from failure. An interrupted read matches no branch and is
// simply repeated.
uint32_t fread_s(void* buffer, uint32_t count, HANDLE _File) {
    const int fd = HandleToFd(_File);
    char* out = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n == 0) {
            break;  // end of file
        } else if (errno != EINTR) {
            const int code = errno;
            LOG(ERROR) << ApiLine("ReadFile", code);
            platform::SetLastError(code);
            break;
        }
    }
    return done;
}

uint32_t fwrite(const void* buffer, uint32_t count, HANDLE _File) {
    const int fd = HandleToFd(_File);
    const char* in = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, in + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that returns 0 sets no errno, so EIO is reported in its place. Leaving the
            // loop here also keeps such a write from being repeated forever.
            const int code = (n == 0) ? EIO : errno;
            LOG(ERROR) << ApiLine("WriteFile", code);
            platform::SetLastError(code);
            break;
        }
    }
    return done;
}

bool fclose(HANDLE _File) {
    // close() is not retried on EINTR: the descriptor is released either way.
    if (::close(HandleToFd(_File)) != 0 && errno != EINTR) {
        const int code = errno;
        LOG(ERROR) << ApiLine("CloseHandle", code);
        platform::SetLastError(code);
        return false;
    }
    return true;
}

// Moving past the end is allowed and does not change the size by itself; a negative offset is
// refused and therefore fatal.
void fseek(HANDLE _File, int64_t offset) {
    if (::lseek(HandleToFd(_File), static_cast<off_t>(offset), SEEK_SET) < 0) {
        LOG(FATAL) << ApiLine("SetFilePointer", errno);
    }
}

void fseekEnd(HANDLE _File) {
    if (::lseek(HandleToFd(_File), 0, SEEK_END) < 0) {
        LOG(FATAL) << ApiLine("SetFilePointerEx(hFile, liCurrentPosition, &liCurrentPosition, FILE_END)", errno);
    }
}

int64_t ftell(HANDLE _File) {
    if (_File == nullptr) return -1;
    const off_t pos = ::lseek(HandleToFd(_File), 0, SEEK_CUR);
    if (pos < 0) {
        LOG(ERROR) << ApiLine("SetFilePointerEx", errno);
        return -1;
    }
    return static_cast<int64_t>(pos);
}

void fflush(HANDLE _File) {
    // There is no buffer in this process to empty. The call waits until the kernel has passed the
    // file's data to the storage device, so it can be slow.
    if (::fsync(HandleToFd(_File)) != 0) {
        LOG(ERROR) << ApiLine("FlushFileBuffers(hFile)", errno);
    }
}

void ftruncate(HANDLE _File, int64_t length) {
    // The seek comes first, so a negative length stops the process before the file is touched. It
    // also leaves the position at the new end, where the next write continues.
    fseek(_File, length);
    int rc;
    do {
        // The leading :: is needed, since the plain name means the function being defined. A
        // length beyond the current size extends the file with zero bytes.
        rc = ::ftruncate(HandleToFd(_File), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        LOG(ERROR) << ApiLine("SetEndOfFile(hFile)", errno);
    }
}

int64_t GetFileSizeByHandle(HANDLE _File) {
    if (_File == nullptr) return -1;
    struct stat st {};
    if (::fstat(HandleToFd(_File), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void SetFileTimes(HANDLE _File, uint32_t utcSeconds) {
    // No creation time exists here: access and write times carry the value.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(utcSeconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::futimens(HandleToFd(_File), times) != 0) {
        LOG(ERROR) << ApiLine("SetFileTime(_File, &createFileTime, &createFileTime, &createFileTime)", errno);
    }
}

int LockWholeFile(HANDLE _File) { return LockRange(_File, F_WRLCK, "LockFile(_File, 0, 0, dwSize, 0)"); }

int UnlockWholeFile(HANDLE _File) { return LockRange(_File, F_UNLCK, "UnlockFile(_File, 0, 0, dwSize, 0)"); }

// ---------------------------------------------------------------- path operations

bool SetFileTimesByPath(const std::string& path, uint32_t utcSeconds) {
    HANDLE h = nullptr;
    // Opening with "wb" keeps the content of an existing file, but creates an empty one when the
    // path does not exist.
    if (!fopen_s(&h, path, "wb")) return false;
    SetFileTimes(h, utcSeconds);
    return fclose(h);
}

void SetFileWriteTime(const std::string& path, int64_t utcSeconds) {
    boost::filesystem::last_write_time(boost::filesystem::path(path), static_cast<std::time_t>(utcSeconds));
}

uint32_t GetFileWriteTime(const std::string& path) {
    HANDLE h = nullptr;
    int code = 0;
    bool ok = false;
    struct stat st {};
    if (fopen_s(&h, path, "rb")) {
        ok = ::fstat(HandleToFd(h), &st) == 0;
        // The code is taken before fclose, which may change errno.
        if (!ok) code = errno;
        fclose(h);
    } else {
        code = errno;
    }
    if (!ok) {
        LOG(ERROR) << ApiLine("GetFileTime", code);
        LOG(ERROR) << "condition "
                   << "false"
                   << " is FALSE";
        return static_cast<uint32_t>(SCTimeEx::instance()->GetUTC());
    }
    return static_cast<uint32_t>(st.st_mtim.tv_sec);
}

uint32_t GetFileCreateTime(const std::string& path) {
    HANDLE h = nullptr;
    if (!fopen_s(&h, path, "rb")) return 0;
    uint32_t result = 0;
    struct statx stx {};
    // With an empty path and AT_EMPTY_PATH, statx describes the open descriptor itself. Afterwards
    // stx_mask tells which of the requested times were really filled in.
    if (::statx(HandleToFd(h), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) == 0) {
        // Not every file system records a birth time; the last write is the closest we have
        // then (an age of 0 would make every such file look older than any cut-off).
        if (stx.stx_mask & STATX_BTIME) {
            result = static_cast<uint32_t>(stx.stx_btime.tv_sec);
        } else if (stx.stx_mask & STATX_MTIME) {
            result = static_cast<uint32_t>(stx.stx_mtime.tv_sec);
        }
    }
    fclose(h);
    return result;
}

// Parts of a second are cut off: 116444736019999999 gives 1.
int64_t FileTimeToUTC(int64_t fileTime) {
    if (fileTime <= kEpochAsFileTime) return 0;
    return (fileTime - kEpochAsFileTime) / kFileTimePerSecond;
}

int64_t FileTimeToUTC(const FILETIME* fileTime) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. The sum stays unsigned, so a value with its top bit set is not taken for a
    // negative time.
    const uint64_t value =
        (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | static_cast<uint64_t>(fileTime->dwLowDateTime);
    if (value <= static_cast<uint64_t>(kEpochAsFileTime)) return 0;
    return static_cast<int64_t>((value - static_cast<uint64_t>(kEpochAsFileTime)) / kFileTimePerSecond);
}

// One second becomes 116444736010000000, which FileTimeToUTC turns back into 1. Negative seconds
// do not survive the round trip, since everything up to 1970 comes back as 0.
int64_t UTCToFileTime(int64_t utcSeconds) { return utcSeconds * kFileTimePerSecond + kEpochAsFileTime; }

void SetReadOnly(const std::string& path, bool readOnly) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    mode_t mode = st.st_mode & 07777;
    // Making a file writable again gives write permission back to the owner only: 0664 becomes
    // 0444 and then 0644. The other bits, including set-user-ID and sticky, are kept.
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    (void)::chmod(path.c_str(), mode);
}

void SetFileVisible(const std::string& path, bool visible) {
    // Hiding is a matter of the name (a leading '.') here; there is no attribute to set.
    (void)path;
    (void)visible;
}

bool IsFileLocked(const std::string& path) {
    struct stat target {};
    // The file is examined by path and not opened, because a descriptor of our own would be found
    // by the search below and every file would look locked.
    if (::stat(path.c_str(), &target) != 0) return false;
    if (!S_ISREG(target.st_mode)) return false;
    // The two lock-file lookups come first since they cost far less than walking the descriptors
    // of all processes.
    return OfficeLockFileBeside(path) || HeldOpenByAnyProcess(target);
}

int64_t GetFileSizeByPath(const std::string& path) {
    boost::system::error_code ec;
    const boost::uintmax_t size = boost::filesystem::file_size(boost::filesystem::path(path), ec);
    if (ec) return -1;
    return static_cast<int64_t>(size);
}

int64_t GetFileSizeIfExists(const std::string& path) {
    const boost::filesystem::path p(path);
    boost::system::error_code ec;
    // A path that cannot be examined also counts as missing and gives 0. Something that exists
    // without being a regular file, such as a folder, makes the next call throw.
    if (!boost::filesystem::exists(p, ec)) return 0;
    return static_cast<int64_t>(boost::filesystem::file_size(p));
}

// With attempts at 3, a file that cannot be removed is tried three times with a pause after each
// failure, the last included, and then a runtime_error is thrown. A path where nothing exists is
// no failure to retry: remove returns false and so does this function, at once. With attempts at 0
// or below nothing is tried.
bool tryDelFile(const std::string& path, int attempts) {
    if (attempts <= 0) return false;
    for (;;) {
        try {
            const bool removed = boost::filesystem::remove(boost::filesystem::path(path));
            if (!removed) {
                LOG(ERROR) << path << " " << GetLastErrorText();
            }
            return removed;
        } catch (const std::exception& e) {
            // Only a filesystem_error carries its own code; for other exceptions the last error
            // has to serve for the log.
            const auto* fsError = dynamic_cast<const boost::filesystem::filesystem_error*>(&e);
            LOG(ERROR) << path << " " << (fsError ? GetSystemErrorText(fsError->code().value()) : GetLastErrorText());
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            LOG(ERROR) << e.what();
            if (attempts >= 2) {
                --attempts;
                continue;
            }
            LOG(ERROR) << "tryDelFile Failed " << path;
            boost::throw_exception(std::runtime_error(e.what()), BOOST_CURRENT_LOCATION);
        }
    }
}

}  // namespace pbase
