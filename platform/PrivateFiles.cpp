/*
 * Creates and opens files and folders that only the current user may write, and narrows the modes
 * of existing ones. The guarantees rest on exclusive creation, on refusing links at the final
 * name, and on checking the opened descriptor rather than the path alone. Functions that take a
 * folder descriptor resolve names relative to it, so a folder once opened can't be swapped by
 * renaming its path. Returned descriptors belong to the caller.
 */
#include "platform/PrivateFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace platform {

// Applies to the whole process: a file later created with mode 0666 ends up as 0600.
void RestrictUmask() { ::umask(077); }

bool CreatePrivateFolder(const std::string& path) { return MakePrivateDirs(path, nullptr); }

// Creates the folder if it is missing, then strips the group and other bits of one that this user
// owns: 0755 becomes 0700. The owner's own bits are never widened.
bool MakeFolderPrivate(const std::string& path) {
    if (!CreatePrivateFolder(path)) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid()) {
        errno = EACCES;
        return false;
    }
    if ((st.st_mode & 077) == 0) return true;
    return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

// lstat reports a link as itself, so a link fails the regular-file test instead of leading to its
// target. Masking with 0700 keeps the owner's bits: 0644 becomes 0600.
bool MakeFilePrivate(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EACCES;
        return false;
    }
    if ((st.st_mode & 077) == 0) return true;
    return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

bool CreatePrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return ::close(fd) == 0;
    // A name that already exists counts as success; O_EXCL keeps it from being opened or altered
    // here.
    return errno == EEXIST;
}

namespace {

// A second hard link would expose the contents under another name, hence the link count of one.
// Read bits for others are tolerated, as the caller narrows the mode after opening.
bool IsOwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Tries to open an existing file, or else to create one. The name may vanish or appear between the
// look and the open, so either case starts another round; after three rounds the call gives up
// with EEXIST.
int OpenPrivateFileAt(int dirfd, const std::string& name, bool* created) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {};
        if (::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
            // Looked at before it is opened: a device or a pipe under the name is never touched.
            if (!IsOwnFile(before)) {
                errno = EEXIST;
                return -1;
            }
            int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                if (errno == ELOOP) errno = EEXIST;
                return -1;
            }
            struct stat st {};
            // The name may have been replaced since the first look. Device and inode must match
            // what was examined then, and the ownership test is repeated on the open file itself.
            if (::fstat(fd, &st) != 0 || !IsOwnFile(st) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
                ::close(fd);
                errno = EEXIST;
                return -1;
            }
            (void)::fchmod(fd, S_IRUSR | S_IWUSR);
            if (created != nullptr) *created = false;
            return fd;
        }
        if (errno != ENOENT) return -1;
        int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            if (created != nullptr) *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Made by someone else in between: looked at again.
    }
    errno = EEXIST;
    return -1;
}

int OpenPrivateFile(const std::string& path, bool* created) { return OpenPrivateFileAt(AT_FDCWD, path, created); }

// Only a taken name leads to another candidate, up to 100 times; any other error ends the search
// at once.
int CreateUniqueFileAt(int dirfd, const std::string& prefix, std::string* name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        // The subtraction leaves out the terminating NUL, so indexes run from 0 to 61.
        for (int i = 0; i < 6; ++i) candidate += kChars[random() % (sizeof(kChars) - 1)];
        int fd = ::openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            if (name != nullptr) *name = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int CreateUniqueFile(const std::string& prefix, std::string* path) {
    // mkostemp overwrites the six X in place, so this string holds the real name afterwards.
    std::string name = prefix + "XXXXXX";
    int fd = ::mkostemp(&name[0], O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd >= 0 && path != nullptr) *path = name;
    return fd;
}

// stat follows links, so the identity is that of the folder finally reached, not of a link to it.
bool FolderIdentityOf(const std::string& path, FolderIdentity* id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (id != nullptr) *id = FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// Walks down one name at a time, opening each folder relative to the descriptor of the one above,
// so that renaming a parent midway can't divert the walk. With no names it returns the base
// itself. Folders made before a failure stay in place and are listed in *made.
int OpenFolderBelow(const std::string& base, const std::vector<std::string>& names, bool create,
                    std::vector<std::string>* made, const FolderIdentity* base_is) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (base_is != nullptr) {
        // Reached by its path, which anyone who may rename it can point elsewhere: the folder
        // opened must be the one the identity was taken of.
        struct stat st {};
        if (::fstat(fd, &st) != 0 ||
            FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != *base_is) {
            ::close(fd);
            errno = ESTALE;
            return -1;
        }
    }
    std::string path = base;
    for (const std::string& name : names) {
        // Each name must be a single step downwards; "..", or a slash inside a name, could leave
        // the base.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        // This text only serves the list of made folders; nothing is opened through it.
        path += "/" + name;
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.c_str(), S_IRWXU) == 0) {
                if (made != nullptr) made->push_back(path);
            } else if (errno != EEXIST) {
                // close may change errno, so the cause is saved first.
                const int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            // Made here or by someone else meanwhile: opened the same way, never through a link.
            next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int e = errno;
            // A link where a folder belongs: ELOOP, whatever it points to.
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
            ::close(fd);
            errno = e;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Climbs from the path to the nearest existing folder, noting what is missing, then creates in
// reverse. For /a/b/c with only /a present, it notes /a/b/c and /a/b, and makes /a/b first.
bool MakePrivateDirs(const std::string& path, std::vector<std::string>* made) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> missing;
    std::string cur = path;
    while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
    for (;;) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            break;
        }
        if (errno != ENOENT) return false;
        missing.push_back(cur);
        const size_t slash = cur.rfind('/');
        // A relative name without a slash has the current folder as its parent, so the climb ends.
        if (slash == std::string::npos) break;
        cur = slash == 0 ? "/" : cur.substr(0, slash);
        while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), S_IRWXU) != 0) {
            if (errno != EEXIST) return false;
            struct stat st {};
            if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;  // made by someone else meanwhile: not ours
        }
        if (made != nullptr) made->push_back(*it);
    }
    return true;
}

}  // namespace platform
