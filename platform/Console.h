// The console: its output code page, and a secret typed at it.
//
// Contract (stand-in): terminals here take UTF-8 and have no code pages, so the value is only
// stored for the process: Get returns the last value Set, 65001 (UTF-8) before any Set. Set
// always succeeds. Thread-safe.
//
// ReadSecretLine reads one line of standard input without its line end (CR LF or LF). When
// standard input is a terminal, the prompt goes to standard error first and what is typed is not
// echoed (the terminal's mode is restored afterwards). False at the
// end of the input with nothing read.
#pragma once

#include <string>

namespace platform {

constexpr unsigned CP_UTF8 = 65001;

unsigned GetConsoleOutputCP();
bool SetConsoleOutputCP(unsigned codePage);
bool ReadSecretLine(const std::string& prompt, std::string* line);

}  // namespace platform
