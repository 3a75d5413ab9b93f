/*
 * Serves a local folder through FUSE by turning each request into the matching system call on the
 * same path below that folder. Start mounts, hands the handlers a pointer to the source path as
 * the library's private data, and runs the loop on its own thread. Handlers that take a path
 * rebuild the real one from that pointer; reads, writes, syncs and closes use the descriptor that
 * open or create left in fi->fh. Stop has to end the loop and join the thread before it frees what
 * the handlers use.
 */
#include "passthrough_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The local folder behind the mount of the calling handler.
std::string Real(const char* path) { return *static_cast<std::string*>(fuse_get_context()->private_data) + path; }

// FUSE expects a negative error number: a call that returns -1 with ENOENT (2) gives -2, while a
// read of 4096 bytes passes through as 4096. errno is read here, so nothing may run between the
// call and this.
int Result(int n) { return n < 0 ? -errno : n; }

// lstat describes a symbolic link itself, not its target.
int pt_getattr(const char* path, struct stat* st) { return Result(lstat(Real(path).c_str(), st)); }

int pt_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
    DIR* dir = opendir(Real(path).c_str());
    if (dir == nullptr) return -errno;
    while (struct dirent* entry = readdir(dir)) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        // DTTOIF moves the entry type into the file-type bits of the mode: DT_DIR, 4, becomes
        // octal 040000. The permission bits stay zero.
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // Offset 0 tells the library that the whole folder is delivered in one call, which is why
        // the handler ignores its own offset. A non-zero return means the buffer takes no more.
        if (filler(buf, entry->d_name, &st, 0) != 0) break;
    }
    closedir(dir);
    return 0;
}

int pt_mkdir(const char* path, mode_t mode) { return Result(mkdir(Real(path).c_str(), mode)); }
int pt_unlink(const char* path) { return Result(unlink(Real(path).c_str())); }
int pt_rmdir(const char* path) { return Result(rmdir(Real(path).c_str())); }
int pt_rename(const char* from, const char* to) { return Result(rename(Real(from).c_str(), Real(to).c_str())); }
int pt_truncate(const char* path, off_t size) { return Result(truncate(Real(path).c_str(), size)); }

int pt_open(const char* path, struct fuse_file_info* fi) {
    int fd = open(Real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int pt_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    int fd = open(Real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

// pread takes the offset with the call and leaves the descriptor's position alone, so threads of
// the loop can share one handle.
int pt_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Result(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int pt_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Result(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int pt_release(const char*, struct fuse_file_info* fi) { return Result(close(static_cast<int>(fi->fh))); }

int pt_fsync(const char*, int datasync, struct fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return Result(datasync ? fdatasync(fd) : fsync(fd));
}

int pt_statfs(const char* path, struct statvfs* st) { return Result(statvfs(Real(path).c_str(), st)); }

int pt_utimens(const char* path, const struct timespec tv[2]) {
    return Result(utimensat(AT_FDCWD, Real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

// The drive's connection settings: no asynchronous reads.
void* pt_init(struct fuse_conn_info* conn) {
    conn->async_read = 0;
    // The library replaces its private data with what init returns, so the same pointer must go
    // back or Real would lose the source path.
    return fuse_get_context()->private_data;
}

struct fuse_operations Operations() {
    struct fuse_operations ops;
    // Handlers left null count as not provided, so the library must not see leftover bytes here.
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = pt_getattr;
    ops.readdir = pt_readdir;
    ops.mkdir = pt_mkdir;
    ops.unlink = pt_unlink;
    ops.rmdir = pt_rmdir;
    ops.rename = pt_rename;
    ops.truncate = pt_truncate;
    ops.open = pt_open;
    ops.create = pt_create;
    ops.read = pt_read;
    ops.write = pt_write;
    ops.release = pt_release;
    ops.fsync = pt_fsync;
    ops.statfs = pt_statfs;
    ops.utimens = pt_utimens;
    ops.init = pt_init;
    return ops;
}

}  // namespace

PassthroughMount::PassthroughMount(std::string strSource, std::string strMountPoint, std::string strOptions)
    : m_strSource(std::move(strSource)),
      m_strMountPoint(std::move(strMountPoint)),
      m_strOptions(std::move(strOptions)) {}

PassthroughMount::~PassthroughMount() { Stop(); }

bool PassthroughMount::Start() {
    // The first entry stands in the program-name position, which option parsing skips.
    std::vector<std::string> vecArgs = {"passthrough", "-o", "fsname=passthrough", "-o", m_strOptions};
    std::vector<char*> vecArgv;
    // These pointers lead into the strings of vecArgs, which must stay unchanged until the
    // arguments have been used.
    for (std::string& strArg : vecArgs) vecArgv.push_back(&strArg[0]);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(vecArgv.size()), vecArgv.data());
    m_pChan = fuse_mount(m_strMountPoint.c_str(), &args);
    if (m_pChan == nullptr) {
        fuse_opt_free_args(&args);
        return false;
    }
    static const struct fuse_operations s_ops = Operations();
    // The library keeps the address of m_strSource, so this object has to stay in place until Stop
    // is done; the deleted copy operations help with that.
    m_pFuse = fuse_new(m_pChan, &args, &s_ops, sizeof s_ops, &m_strSource);
    fuse_opt_free_args(&args);
    if (m_pFuse == nullptr) {
        // The mount already exists at this point and has to be undone. m_pFuse is still null, so a
        // later Stop returns at once.
        fuse_unmount(m_strMountPoint.c_str(), m_pChan);
        m_pChan = nullptr;
        return false;
    }
    m_thread = std::thread([this] { fuse_loop_mt(m_pFuse); });
    return true;
}

void PassthroughMount::Stop() {
    // Makes a second Stop, or the destructor after Stop, do nothing.
    if (m_pFuse == nullptr) return;
    // This only marks the loop as finished; threads waiting for a request do not notice. Detaching
    // the mount wakes them, even with files still open, and only after the join can the channel
    // and the file system be freed.
    fuse_exit(m_pFuse);
    umount2(m_strMountPoint.c_str(), MNT_DETACH);
    if (m_thread.joinable()) m_thread.join();
    fuse_unmount(m_strMountPoint.c_str(), m_pChan);
    fuse_destroy(m_pFuse);
    m_pFuse = nullptr;
    m_pChan = nullptr;
}
