// Starting programs at log-in: XDG autostart entries, <the person's config home>/autostart/<name>.desktop
// (DesktopConfigHome of Folders.h).
//
// Contract: `name` must be a plain file name (no "/", not "." or ".."); `command` is one line
// (no line breaks). An entry is written whole or not at all (temporary file + rename); the
// command reads back exactly as written. Functions return false with errno set on failure.
#pragma once

#include <string>

namespace platform {

std::string AutostartDir();
bool IsValidAutostartName(const std::string& name);
bool AutostartWrite(const std::string& name, const std::string& command);
// False when there is no readable entry.
bool AutostartRead(const std::string& name, std::string* command);
// True when the entry was removed; false (errno ENOENT) when there was none.
bool AutostartRemove(const std::string& name);

}  // namespace platform
