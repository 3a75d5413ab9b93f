#pragma once
// The stores the drive shows and how it keeps them, as the download manager follows them. The disk
// manager answers; a download manager is made with it.

#include <cstdint>
#include <string>
#include <vector>

class IDriveStores {
public:
    virtual ~IDriveStores() = default;
    // Store ids of the mounted disks, in order.
    virtual std::vector<std::string> GetMountNames() = 0;
    // The root disk's sync mode; 0 without a root disk.
    virtual int32_t RootSyncMode() = 0;
    // Brings the root disk's store in step with the server; false without a root disk.
    virtual bool SyncRootMeta() = 0;
};
