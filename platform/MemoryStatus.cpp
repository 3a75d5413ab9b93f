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
    // thread's arena, so what a large listing freed there stayed resident for good. Fixed, free
    // memory beyond 128 KiB at an arena's top goes back as it is freed, and blocks from 1 MiB up
    // are mapped apart and unmapped when freed. The 128 KiB buffer of each read call stays below
    // the mapping threshold: it is not mapped and faulted in afresh per call.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    // Small blocks freed join their arena's free space at once, not fast bins: the names and
    // records of a large folder, freed when the kernel forgets them, then reach the top of a
    // thread's arena and go back, where fast bins kept them apart until a consolidation that never
    // trims a thread's arena. Each thread's own cache of small blocks still serves most calls.
    mallopt(M_MXFAST, 0);
}

}  // namespace platform
