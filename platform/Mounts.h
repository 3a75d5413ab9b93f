// Mounts of the drive's own file system: finding one and ending one that its process left behind.
//
// Contract: ReadMounts lists every mount of this process's namespace from /proc/self/mountinfo, in
// the table's order, with the mount point, the type and the source unescaped; false when the table
// can't be read. FindMount reads /proc/self/mountinfo (never touches the folder, which may belong to a
// hung or dead mount): true with the file-system type ("fuse", "fuse.<sub>") and the source (the
// fsname) of the mount whose mount point is `path`. DetachMount ends the mount at `path` lazily
// (umount2 with MNT_DETACH; without the privilege for that, "fusermount -u -z <path>" as a child
// process with an argument vector, never through a shell): 0, or an errno value. EndMount ends it at
// once (umount2, or "fusermount -u <path>"), and lazily as DetachMount does only when a process
// still uses it (a current folder or an open file on it): 0 or an errno value, and *busy tells
// whether it was in use.
// SetMountReadAhead sets how far the kernel reads ahead of a sequential reader of the mount at
// `path` (the read_ahead_kb of its device in /sys/class/bdi; writable by root only): 0, or an
// errno value (ENOENT when no mount is there).
#pragma once

#include <string>
#include <vector>

namespace platform {

struct MountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
    // The mount's device number, "<major>:<minor>".
    std::string device;
};

bool ReadMounts(std::vector<MountEntry>* out);

bool FindMount(const std::string& path, std::string* fsType, std::string* source);
int DetachMount(const std::string& path);
int EndMount(const std::string& path, bool* busy);
int SetMountReadAhead(const std::string& path, unsigned kib);

}  // namespace platform
