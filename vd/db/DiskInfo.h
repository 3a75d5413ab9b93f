#pragma once
// The mount information of one of the drive's disks.

#include <cstdint>
#include <string>

// The store id of the disk that shows every space.
inline constexpr const char* ROOT_STORE_ID = "rootStoreId";

struct VDiskInfo {
    std::string strStoreId;  // "rootStoreId" for the root disk
    // A drive ("Y:\"), a single letter, or a folder.
    std::string strMountName;
    std::string strVolumeName;
    int64_t llTotalSize = 0;
    int64_t llFreeSize = 0;
    int32_t nCreateTime = 0;
    int32_t nDiskType = 1;
    int32_t nSyncMode = 1;

    VDiskInfo();
};
