#pragma once
// What the transfer management asks of the drive: folder refreshes after a change, the records a
// commit took, a record that takes the server's id, a path's node, the open files. The drive
// registers itself when its disk manager is made; before that (or in a process without a drive)
// there is no link and the callers do without the drive.

#include <cstdint>
#include <string>
#include <vector>

class CMetaStore;
namespace pbase {
class CPFileInfo;
}

class IDriveLink {
public:
    virtual ~IDriveLink() = default;
    virtual bool HasRootDisk() = 0;
    // The root disk's sync mode; 0 without a root disk.
    virtual int32_t RootSyncMode() = 0;
    // Store ids of the mounted disks, in order.
    virtual std::vector<std::string> StoreIds() = 0;
    // A node under the parent changed: its folder is refreshed where a file manager shows it.
    virtual void RefreshFolder(const std::string& strStoreId, const std::string& strParentId) = 0;
    // The nodes changed here in a way the server has taken since (a commit).
    virtual void NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds) = 0;
    // The record continues the server's node of that id; false without a root disk.
    virtual bool TakeServerId(CMetaStore* pMeta, pbase::CPFileInfo& node, const std::string& strServerId) = 0;
    // The id of the node a drive path names; false when there is none (or no root disk).
    virtual bool FileIdForPath(const std::string& strPath, std::string& strId) = 0;
    // Brings the drive's stores in step with the server; false without a root disk.
    virtual bool SyncMeta() = 0;
    // Whether a process of the drive holds the file open.
    virtual bool IsOpenedByAny(const std::string& strFileId) = 0;
};

namespace drivelink {
void Set(IDriveLink* pLink);
// The drive's link, or nullptr.
IDriveLink* Get();
}  // namespace drivelink
