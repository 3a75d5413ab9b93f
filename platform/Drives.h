// Drive letters on a machine without drives.
//
// Contract: a letter "A".."Z" stands for the folder <drive root>/<letter>, and a value that
// is an absolute path stands for that folder. The drive root is $VELTO_DRIVE_ROOT, else
// <runtime dir>/drives. A letter is in use when its folder is a mount point (read from
// /proc/self/mountinfo, never by touching the folder, which may belong to a hung mount).
#pragma once

#include <map>
#include <set>
#include <string>

namespace platform {

std::string DriveRoot();
// The folder of a drive letter ("Y", "Y:", "Y:\") or of an absolute path (unchanged);
// empty for anything else.
std::string DriveFolder(const std::string& drive);
// The same for a process with this environment (its VELTO_DRIVE_ROOT and runtime folder).
std::string DriveFolderOf(const std::string& drive, const std::map<std::string, std::string>& env);
// True when `path` is the mount point of a mounted file system.
bool IsMountPoint(const std::string& path);
// Upper-case letters whose folder is a mount point. False when the mount table can't be read.
bool UsedDriveLetters(std::set<std::string>& out);

}  // namespace platform
