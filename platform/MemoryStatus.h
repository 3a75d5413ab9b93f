// Physical memory of the machine (/proc/meminfo).
//
// Contract: sizes in bytes; `available` is what can be had without swapping (MemAvailable).
// False (errno set) when the figures can't be read.
#pragma once

#include <cstdint>

namespace platform {

struct MemoryStatus {
    uint64_t totalPhys = 0;
    uint64_t availPhys = 0;
};

bool QueryMemoryStatus(MemoryStatus* out);

}  // namespace platform
