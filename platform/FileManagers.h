// Which processes count as a file manager: a program that creates, copies, moves, syncs, unpacks
// or deletes files because a person told it to. Their changes on the drive are the person's own
// and go to the server at once; other programs' changes (an editor's temporary files, a build's
// scratch files) stay on this computer until a finished file is uploaded.
//
// A file manager with windows creates on the server at once too; a command-line tool creates as
// any program does (the file is made here and reaches the server with its upload), so that a copy
// of many small files waits for no answer per file. Its deletes, renames and moves are a file
// manager's.
//
// Contract: names are process names (see Process.h), compared whole and ignoring ASCII case,
// except that any name containing "totalcmd" counts as a file manager with windows. The list
// (FileManagers.cpp says why each name is there): explorer.exe and dllhost.exe and the desktop
// file managers (with windows); mc, the coreutils and findutils programs, rsync, tar, cpio, unzip
// and git (command-line tools). A non-empty $VELTO_FILE_MANAGERS (comma-separated names) replaces
// the list, read at each call: a name of the list keeps its kind, any other counts as a file
// manager with windows.
#pragma once

#include <string>

namespace platform {

enum class FileManagerKind {
    kNone,
    // Works in windows: the person sees and chooses each name it creates.
    kWindowed,
    // Runs at a command line (cp -r, tar -x): creates as any program does.
    kCommandLine,
};

FileManagerKind FileManagerKindOf(const std::string& name);
// Either kind.
bool IsFileManagerName(const std::string& name);

}  // namespace platform
