// Helpers of the launcher's base library.
#pragma once

#include <cstdint>
#include <string>

namespace boot {

// Entries older than this (by last-write time) are purged from the log folder.
constexpr int32_t kPurgeAgeSeconds = 604800;

// Removes the entries directly in `folder` (UTF-8) written more than a week ago; a removal
// that fails (a folder that is not empty) is skipped.
void PurgeOldFiles(const std::string& folder);

// For the few failures after which the launcher cannot go on: logs `why`, flushes the log
// and ends the process with exit code 1.
[[noreturn]] void AbandonLauncher(const std::string& why);

// The text cut to at most `units` UTF-16 code units, never inside a character.
std::string CutToUtf16Units(const std::string& text, size_t units);

}  // namespace boot
