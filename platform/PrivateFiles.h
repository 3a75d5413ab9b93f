// What the service keeps of its user (configuration, data folder, databases, block store, caches,
// logs) is that user's alone on a machine that others use too: folders 0700, files 0600.
//
// Contract:
// - RestrictUmask sets the process's umask to 077: whatever the process creates from then on is
//   its user's alone, also what libraries create (SQLite's journals, glog's files).
// - CreatePrivateFolder creates the folder and each missing parent with mode 0700; a folder that
//   exists keeps its mode.
// - MakeFolderPrivate creates the folder like CreatePrivateFolder and takes group and other access
//   away from it when it exists already. A folder of another user is left as it is (false, EACCES).
// - CreatePrivateFile creates an empty file with mode 0600 when there is none (never through a
//   symbolic link); one that exists is left as it is.
// - MakeFilePrivate takes group and other access away from an existing file of this user (never
//   through a symbolic link).
// Failures return false with errno set.
//
// Files and folders this system creates where another user may write too (downloads into a
// shared folder, onto the desktop or into a folder the user chose).
//
// Contract: no symbolic link is followed and nothing of another owner is written.
// OpenPrivateFile opens `path` for reading and writing only when it is this user's own file (a
// regular file owned by the effective user, with one link, that neither group nor others may
// write; its mode is then narrowed to 0600), or else creates it new and exclusively with mode
// 0600. It fails (-1, errno EEXIST) when the name is taken by anything else: a link, a folder, a
// file of another user or with further links. CreateUniqueFile creates "<prefix>XXXXXX" new and
// exclusively (mode 0600) and hands back its name. MakePrivateDirs makes the folder and its missing
// parents with mode 0700, leaves the existing ones as they are, and hands back the ones it made,
// outermost first (false, errno set, when one can't be made). Descriptors are close-on-exec.
// OpenPrivateFileAt and CreateUniqueFileAt do the same for a name in the folder `dirfd`.
// OpenFolderBelow opens the folder base/names[0]/names[1]/...: `base` as it is (the person chose
// it, links on its way included), each name below it never through a symbolic link; missing ones
// are made (0700) when `create` and named in *made, outermost first. The folder's descriptor, or -1
// with errno: ELOOP where a link stands for a folder, ENOTDIR where anything else does, EINVAL for
// a name that is empty, "." or ".." or holds a "/". Given `base_is`, `base` must still be that
// folder (the one its path led to when the identity was taken): ESTALE when anything else stands
// there now (it was moved away and a link or another folder put in its place).
// FolderIdentityOf takes that identity: the folder the path leads to now, links on its way and the
// path itself followed (false, errno set, when it is no folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

void RestrictUmask();
bool CreatePrivateFolder(const std::string& path);
bool MakeFolderPrivate(const std::string& path);
bool CreatePrivateFile(const std::string& path);
bool MakeFilePrivate(const std::string& path);

int OpenPrivateFile(const std::string& path, bool* created);
int CreateUniqueFile(const std::string& prefix, std::string* path);
int OpenPrivateFileAt(int dirfd, const std::string& name, bool* created);
int CreateUniqueFileAt(int dirfd, const std::string& prefix, std::string* name);
// A folder's device and inode: the same folder whatever its path, another one after a swap.
struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool IsKnown() const { return inode != 0; }
    bool operator==(const FolderIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FolderIdentity& other) const { return !(*this == other); }
};
bool FolderIdentityOf(const std::string& path, FolderIdentity* id);
int OpenFolderBelow(const std::string& base, const std::vector<std::string>& names, bool create,
                    std::vector<std::string>* made, const FolderIdentity* base_is = nullptr);
bool MakePrivateDirs(const std::string& path, std::vector<std::string>* made);

}  // namespace platform
