#pragma once
// A record of the drive that becomes the server's node of its name: the root disk answers, and
// the disk manager hands it to the upload manager while it is the root disk.

#include <string>

namespace pbase {
class CPFileInfo;
}

class INodeIds {
public:
    virtual ~INodeIds() = default;
    // The record (saved in the store) continues the server's node of that id: it takes the id, its
    // path keeps its place and a folder's children follow it.
    virtual void TakeServerId(const std::string& strStoreId, pbase::CPFileInfo& node, const std::string& strServerId) = 0;
};
