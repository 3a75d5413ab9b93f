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

void FixAllocatorThresholds() {
    // Left to itself, glibc raises both thresholds after each large free, up to 32 MiB mapped
    // apart and 64 MiB kept free at the top of an arena; malloc_trim does not reach the top of a
    // thread's arena, so what a large listing freed there stayed resident for good. Fixed: free
    // memory at an arena's top beyond 128 KiB (and the 128 KiB kept above it) goes back as it is
    // freed. Blocks from 1 MiB are mapped on their own and unmapped when freed; below that stay
    // the per-call buffers of 128 KiB reads and writes, which are reused in place.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

}  // namespace platform
