// The meeting point between the file-system library (libfuse 2.x, high-level interface) and the
// drive: the mount and unmount, the texts of mount results, and the handlers that turn each call
// of the library into an operation of the root disk or of an opened file.
//
// The mount runs in this process on the calling thread (fuse_mount, fuse_new, the multithreaded
// loop) until FuseUnmount ends it from another thread; the library's handlers run on its own
// threads. The handlers keep no state of their own except which process opened each file handle
// (a release comes without a caller).
#pragma once

#include <fuse.h>

#include <cstdint>
#include <string>
#include <vector>

class CVDisk;
namespace pbase {
struct FILETIME;
}

// The largest piece a read is served in; longer reads are served piece by piece.
constexpr size_t MAX_READ_SIZE = 0x10000;

// Mounts the drive at the folder the mount point stands for and serves it until FuseUnmount:
// 0 once unmounted, a negative code (FuseMountErrorText) when the mount failed.
int FuseMount(const std::string& strProgram, const std::string& strMountPoint, const std::string& strVolumeName,
              void* pUserData);
// Ends the mount at the mount point and waits for its loop to finish; a mount of this file system
// left behind by a process that is gone is ended too.
void FuseUnmount(const std::string& strMountPoint);
// Whether this process has made the mount at the mount point and serves it.
bool IsFuseMountServing(const std::string& strMountPoint);
// Tells the kernel to forget the names in its folder node nFolder (FuseRequestNode of a request
// about the folder) that it holds and nobody uses. Each name it holds costs the library a node
// until then, which without memory pressure is for as long as the mount lasts. How many it held.
size_t FuseForgetNames(const std::string& strMountPoint, uint64_t nFolder, const std::vector<std::string>& vecNames);
std::string FuseMountErrorText(int nCode);
// The arguments the library is given for a mount.
std::vector<std::string> FuseMountArguments(const std::string& strProgram, const std::string& strMountPoint,
                                            const std::string& strVolumeName);
// The library's options of every mount of the drive (kernel caches, writes, removal of open files).
std::string FuseLibraryOptions();
// How long the kernel may keep names and attributes of the drive (1 s; 0 for tests that look at
// changes at once). Names that do not exist are never kept. For mounts made from now on.
void SetFuseCacheSeconds(int nSeconds);
// The disk every handler serves: the disk manager's root disk.
CVDisk* GetFuseDisk();
// The table of handlers.
const struct fuse_operations& FuseOperations();

int p_fuse_getattr(const char* path, struct stat* stbuf);
int p_fuse_readlink(const char* path, char* buf, size_t size);
int p_fuse_mknod(const char* path, mode_t mode, dev_t rdev);
int p_fuse_mkdir(const char* path, mode_t mode);
int p_fuse_unlink(const char* path);
int p_fuse_rmdir(const char* path);
int p_fuse_symlink(const char* from, const char* to);
int p_fuse_rename(const char* from, const char* to);
int p_fuse_link(const char* from, const char* to);
int p_fuse_chmod(const char* path, mode_t mode);
int p_fuse_chown(const char* path, uid_t uid, gid_t gid);
int p_fuse_truncate(const char* path, off_t size);
int p_fuse_open(const char* path, struct fuse_file_info* fi);
int p_fuse_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int p_fuse_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int p_fuse_statfs(const char* path, struct statvfs* stbuf);
int p_fuse_release(const char* path, struct fuse_file_info* fi);
int p_fuse_flush(const char* path, struct fuse_file_info* fi);
int p_fuse_fsync(const char* path, int isdatasync, struct fuse_file_info* fi);
int p_fuse_opendir(const char* path, struct fuse_file_info* fi);
int p_fuse_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi);
void* p_fuse_init(struct fuse_conn_info* conn);
void p_fuse_destroy(void* userdata);
int p_fuse_access(const char* path, int mask);
int p_fuse_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int p_fuse_utimens(const char* path, const struct timespec tv[2]);

// The file-manager operations on attributes, times and deletion, kept as calls of their own (the
// library has no slots for them); the delete-request check also runs inside unlink and rmdir.
uint32_t p_win_get_attributes(const char* path);
int p_win_set_attributes(const char* path, uint32_t attr);
int p_win_set_times(const char* path, const pbase::FILETIME* creation, const pbase::FILETIME* access,
                    const pbase::FILETIME* write);
int p_win_request_delete(const char* path);
