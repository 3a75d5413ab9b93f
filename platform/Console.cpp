/*
 * Holds a code page number in a process-wide atomic and, separately, reads one line from standard
 * input with raw system calls. The terminal's mode is changed only while that line is read.
 */
#include "platform/Console.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

namespace platform {

namespace {
std::atomic<unsigned> g_outputCodePage{CP_UTF8};
}  // namespace

unsigned GetConsoleOutputCP() { return g_outputCodePage.load(); }

bool SetConsoleOutputCP(unsigned codePage) {
    g_outputCodePage.store(codePage);
    return true;
}

bool ReadSecretLine(const std::string& prompt, std::string* line) {
    const bool bTerminal = ::isatty(STDIN_FILENO) == 1;
    struct termios saved {};
    bool bEchoOff = false;
    if (bTerminal) {
        std::cerr << prompt << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // ECHONL still echoes the newline, so the cursor moves on after Enter while the text
            // stays hidden.
            quiet.c_lflag |= ECHONL;
            bEchoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    // Read byte by byte: nothing after the line is taken from the input.
    std::string text;
    // Tells an empty line from the end of input: a lone "\n" gives true with empty text, an
    // immediate end gives false.
    bool bAny = false;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bAny = true;
        if (c == '\n') break;
        text += c;
    }
    if (bEchoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    *line = text;
    return bAny;
}

}  // namespace platform
