// Which processes count as a file manager: a program that creates, copies, moves, syncs, unpacks
// or deletes files because a person told it to. Their changes on the drive are the person's own
// and go to the server at once; other programs' changes (an editor's temporary files, a build's
// scratch files) stay on this computer until a finished file is uploaded.
//
// Contract: names are process names (see Process.h), compared whole and ignoring ASCII case,
// except that any name containing "totalcmd" counts. The list (FileManagers.cpp says why each
// name is there): explorer.exe and dllhost.exe, the desktop file managers, the coreutils and
// findutils programs, rsync, tar, cpio, unzip and git. A non-empty $VELTO_FILE_MANAGERS
// (comma-separated names) replaces it, read at each call.
#pragma once

#include <string>

namespace platform {

bool IsFileManagerName(const std::string& name);

}  // namespace platform
