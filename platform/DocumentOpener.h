// Opening a document with the desktop's default handler.
//
// Contract: the handler is a program started with an argument vector, never through a shell:
// the words of $VELTO_DOCUMENT_OPENER (split like a command line; "xdg-open" when unset or
// empty) followed by the document's path. The started process is handed back so the caller can
// watch it, with the resolved path of the handler's program (an ended process's image can no
// longer be read). Programs and desktop entries are never opened this way: a file with an
// execute bit, one that starts like a program ("#!" or an ELF header), one whose extension
// launches code, or a ".desktop" file is refused (errno EACCES). Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform {

struct OpenedDocument {
    ProcessHandle process;
    std::string imagePath;  // the handler program's full path; empty when it was not found
};

// Starts the handler for the document. False (errno set) when the document is refused or the
// handler can't be started.
bool OpenDocument(const std::string& path, OpenedDocument* out);
// True for a program, a script or a desktop entry (see above); false for a path that can't be read.
bool IsLaunchable(const std::string& path);
// The handler's argument vector without the document.
std::vector<std::string> DocumentHandler();
// The full path of a program as the spawn would find it (PATH search for a bare name), with
// links resolved; empty when there is none.
std::string ResolveProgram(const std::string& program);

}  // namespace platform
