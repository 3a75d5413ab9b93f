// The process-wide owner of the drive's disks.
//
// For now it holds the registry of disks and the calls the file layer makes (the root disk,
// the watch refresh of readdir, the change notice); mounting, the pipe servers and the
// file-manager refresh loops come with the disk manager proper.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CVDisk;

class CVDiskManager {
public:
    CVDiskManager() = default;
    CVDiskManager(const CVDiskManager&) = delete;
    CVDiskManager& operator=(const CVDiskManager&) = delete;

    // Registers a disk under the store id of its mount information, replacing an earlier one.
    // Disks are never freed: pointers handed out stay valid for the life of the process.
    void RegisterDisk(const std::shared_ptr<CVDisk>& pDisk);
    // The disk registered under "rootStoreId", or none.
    CVDisk* GetRootDisk();
    // Store ids of the registered disks.
    std::vector<std::string> GetDiskNames();
    // Asks for a new listing of the file manager's windows (readdir calls it).
    void RequestWatchRefresh();
    // A node under the parent changed: the file manager should show the folder again.
    void NotifyChanged(const std::string& strStoreId, const std::string& strParentId);

private:
    std::mutex m_mutexDisks;
    std::map<std::string, std::shared_ptr<CVDisk>> m_mapDisks;
    std::vector<std::shared_ptr<CVDisk>> m_vecReplaced;
    bool m_bWatchRefresh = true;
};

class SCVDiskManager {
public:
    static CVDiskManager* instance();
};
