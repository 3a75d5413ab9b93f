// The console's output code page.
//
// Contract (stand-in): terminals here take UTF-8 and have no code pages, so the value is only
// stored for the process: Get returns the last value Set, 65001 (UTF-8) before any Set. Set
// always succeeds. Thread-safe.
#pragma once

namespace platform {

constexpr unsigned CP_UTF8 = 65001;

unsigned GetConsoleOutputCP();
bool SetConsoleOutputCP(unsigned codePage);

}  // namespace platform
