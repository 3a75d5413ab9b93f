// Opening a URL or document with the desktop's default handler (the shell's "open").
//
// Contract: ShellOpen starts "xdg-open <target>" from an argument vector, never through a
// shell, and does not wait for it; true when it started. Without a desktop session
// ($DISPLAY or $WAYLAND_DISPLAY) nothing is started and the answer is false (errno ENXIO):
// a headless machine has no browser to show a page in. Every request is recorded with its
// answer (the latest 100). Thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

bool ShellOpen(const std::string& target);
std::vector<std::pair<std::string, bool>> ShellOpened();
void ClearShellOpened();

}  // namespace platform
