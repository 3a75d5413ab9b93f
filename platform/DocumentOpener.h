// Opening a document with the desktop's default application.
//
// Contract: the application is a program started with an argument vector, never through a shell,
// and the process handed back is that application, so the caller can watch it (a launcher such as
// xdg-open hands the document on and ends at once). $VELTO_DOCUMENT_OPENER, when set, names it: its
// words (split like a command line) followed by the document's path. Otherwise the desktop's default
// application for the document's type is started: `xdg-mime query filetype` gives the type, `xdg-mime
// query default` its desktop entry, looked up in the "applications" folders of $XDG_DATA_HOME and
// $XDG_DATA_DIRS, whose Exec line is the argument vector (field codes: %f %F %u %U the document's
// path, %i the entry's icon, %c its name, %k the entry's file, %% a percent sign, the others dropped;
// the path is added last when the line names no file). An entry for a terminal program (Terminal=true)
// runs in `x-terminal-emulator -e` in a graphical session ($DISPLAY or $WAYLAND_DISPLAY); without one,
// or without that program, the document is not opened (errno ENOENT). Without such an entry, "xdg-open"
// and the path. The desktop's settings are the person's: where $VELTO_DESKTOP_CONFIG_HOME and
// $VELTO_DESKTOP_DATA_HOME name them (the service's own XDG folders point elsewhere), xdg-mime, the
// entry's lookup and the application itself use those as $XDG_CONFIG_HOME and $XDG_DATA_HOME.
// The program's resolved path comes back too (an ended process's image can no longer be read).
// Programs and desktop entries are never opened this way: a file with an execute bit, one that starts
// like a program ("#!" or an ELF header), one whose extension launches code, or a ".desktop" file is
// refused (errno EACCES). Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform {

struct OpenedDocument {
    ProcessHandle process;
    std::string imagePath;  // the application program's full path; empty when it was not found
};

// Starts the application for the document. False (errno set) when the document is refused or the
// application can't be started.
bool OpenDocument(const std::string& path, OpenedDocument* out);
// True for a program, a script or a desktop entry (see above); false for a path that can't be read.
bool IsLaunchable(const std::string& path);
// The argument vector that opens the document, the document included; empty when the desktop's
// application for it can't run here.
std::vector<std::string> DocumentHandler(const std::string& document);
// The full path of a program as the spawn would find it (PATH search for a bare name), with
// links resolved; empty when there is none.
std::string ResolveProgram(const std::string& program);

}  // namespace platform
