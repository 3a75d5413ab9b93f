/*
 * Finds a thread's process by scanning its /proc status text, falling back to the given id.
 */
#include "platform/ThreadOwner.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {

pid_t ProcessOfThread(pid_t tid) {
    if (tid <= 0) return tid;
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "Tgid:") == 0) {
            // strtol skips the blank after the colon; text without a number gives 0, which selects
            // the fallback.
            long tgid = std::strtol(line.c_str() + 5, nullptr, 10);
            return tgid > 0 ? static_cast<pid_t>(tgid) : tid;
        }
    }
    return tid;
}

}  // namespace platform
