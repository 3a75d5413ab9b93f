#include "platform/MemoryStatus.h"

#include <malloc.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

bool QueryMemoryStatus(MemoryStatus* out) {
    std::ifstream in("/proc/meminfo");
    if (!in) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    bool total = false, avail = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        uint64_t kb = 0;
        if (!(f >> key >> kb)) continue;
        if (key == "MemTotal:") {
            out->totalPhys = kb * 1024;
            total = true;
        } else if (key == "MemAvailable:") {
            out->availPhys = kb * 1024;
            avail = true;
        }
    }
    if (!total || !avail) {
        errno = ENODATA;
        return false;
    }
    return true;
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace platform
