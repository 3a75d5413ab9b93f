// Space of a volume (statvfs).
//
// Contract: sizes in bytes of the volume holding `path`; `available` is what the calling
// user may still write. False with *err set to the errno when the path can't be queried.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct DiskSpace {
    uint64_t capacity = 0;
    uint64_t free = 0;
    uint64_t available = 0;
};

bool QueryDiskSpace(const std::string& path, DiskSpace* out, int* err = nullptr);

}  // namespace platform
