#pragma once
// Where a node of the drive is: the root disk answers, and the disk manager hands it to the upload
// manager while it is the root disk.

#include <cstdint>
#include <string>

class INodePaths {
public:
    virtual ~INodePaths() = default;
    // 0 with the id of the node a drive path names, or a negative error when the path names none.
    virtual int32_t GetFileIdForPath(const std::string& strPath, std::string& strId) = 0;
};
