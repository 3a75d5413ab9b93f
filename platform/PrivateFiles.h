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
#pragma once

#include <string>

namespace platform {

void RestrictUmask();
bool CreatePrivateFolder(const std::string& path);
bool MakeFolderPrivate(const std::string& path);
bool CreatePrivateFile(const std::string& path);
bool MakeFilePrivate(const std::string& path);

}  // namespace platform
