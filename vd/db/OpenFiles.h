#pragma once
// What the transfer management asks the drive of its open files. The drive's table of opened files
// answers; the disk manager hands it to the upload manager.

#include <string>

class IOpenFiles {
public:
    virtual ~IOpenFiles() = default;
    // Whether a process of the drive holds the file open.
    virtual bool IsOpenedByAny(const std::string& strFileId) = 0;
};
