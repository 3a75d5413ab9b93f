#include "vd/fuse/vDiskManager.h"

#include <glog/logging.h>

#include "vd/fuse/vDisk.h"

void CVDiskManager::RegisterDisk(const std::shared_ptr<CVDisk>& pDisk) {
    std::string strStoreId = pDisk->GetDiskInfo().strStoreId;
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    auto it = m_mapDisks.find(strStoreId);
    if (it != m_mapDisks.end()) {
        m_vecReplaced.push_back(it->second);
    }
    m_mapDisks[strStoreId] = pDisk;
}

CVDisk* CVDiskManager::GetRootDisk() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    auto it = m_mapDisks.find(ROOT_STORE_ID);
    return it == m_mapDisks.end() ? nullptr : it->second.get();
}

std::vector<std::string> CVDiskManager::GetDiskNames() {
    std::lock_guard<std::mutex> lock(m_mutexDisks);
    std::vector<std::string> vecNames;
    for (const auto& entry : m_mapDisks) {
        vecNames.push_back(entry.first);
    }
    return vecNames;
}

void CVDiskManager::RequestWatchRefresh() { m_bWatchRefresh = true; }

void CVDiskManager::NotifyChanged(const std::string& strStoreId, const std::string& strParentId) {
    if (strStoreId.empty() || strParentId.empty()) {
        LOG(ERROR) << "NotifyChanged with an empty id, store id " << strStoreId << " , parent id " << strParentId;
        return;
    }
    LOG(INFO) << "Changed under store id " << strStoreId << " , parent id " << strParentId;
}

CVDiskManager* SCVDiskManager::instance() {
    static CVDiskManager* s_pManager = new CVDiskManager();
    return s_pManager;
}
