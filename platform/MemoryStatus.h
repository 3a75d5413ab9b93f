// Physical memory of the machine (/proc/meminfo), and the process's own memory given back.
//
// Contract: sizes in bytes; `available` is what can be had without swapping (MemAvailable).
// False (errno set) when the figures can't be read. ReturnFreedMemory hands the memory the
// process has freed, and the allocator still keeps, back to the system (malloc_trim).
// FixAllocatorThresholds, once at the start of a process that hosts the drive, keeps the
// allocator from holding on to what a large listing freed (see its definition).
#pragma once

#include <cstdint>

namespace platform {

struct MemoryStatus {
    uint64_t totalPhys = 0;
    uint64_t availPhys = 0;
};

bool QueryMemoryStatus(MemoryStatus* out);

void ReturnFreedMemory();

void FixAllocatorThresholds();

}  // namespace platform
