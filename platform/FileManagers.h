// Which processes count as a file manager (a user moving, copying or deleting files by hand).
//
// Contract: names are process names (see Process.h), compared whole and ignoring ASCII case,
// except that any name containing "totalcmd" counts. The list is explorer.exe, dllhost.exe,
// the Linux file managers (nautilus, dolphin, thunar, nemo, caja, pcmanfm, pcmanfm-qt, mc,
// krusader, doublecmd) and the coreutils mv, rm, rmdir, mkdir and cp; a non-empty
// $VELTO_FILE_MANAGERS (comma-separated names) replaces it, read at each call.
#pragma once

#include <string>

namespace platform {

bool IsFileManagerName(const std::string& name);

}  // namespace platform
