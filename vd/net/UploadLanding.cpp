// Changes of nodes on their way to the server in calls their callers left running: nothing of
// such a node is sent again while the call may still land, and its outcome decides what goes then.
#include <optional>

#include <glog/logging.h>

#include "vd/db/MetaStore.h"
#include "vd/net/Upload.h"

using pbase::CPFileInfo;

LandingHold::~LandingHold() { m_pUpload->EndLanding(*this); }

std::shared_ptr<LandingHold> CUpload::HoldWhileLanding(const std::string& strStoreId, const std::string& strId,
                                                       std::function<void()> fnLanded) {
    {
        std::lock_guard<std::mutex> lock(m_landingLock);
        ++m_mapLanding[strId];
    }
    return std::make_shared<LandingHold>(this, strStoreId, strId, std::move(fnLanded));
}

std::optional<CPFileInfo> CUpload::StillToSend(const CPFileInfo& fileInfo) {
    CMetaStore* pMeta = MetaStoreOf(fileInfo.strStoreId);
    CPFileInfo current = pMeta != nullptr ? pMeta->GetFileInfo(fileInfo.strID) : CPFileInfo();
    if (current.IsValid() && current.IsUploadPending()) return current;
    return std::nullopt;
}

bool CUpload::IsLanding(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_landingLock);
    return m_mapLanding.count(strId) != 0;
}

bool CUpload::DeletionWaits(const std::string& strId) { return IsLanding(strId) || IsCommitting(strId); }

bool CUpload::KeepBackWhileLanding(const CPFileInfo& fileInfo, bool bUnlockAfterUpload, bool bWritableAfterUpload) {
    std::lock_guard<std::mutex> lock(m_landingLock);
    if (m_mapLanding.count(fileInfo.strID) == 0) return false;
    LOG(INFO) << "The commit of " << fileInfo.strName << " (" << fileInfo.strID
              << ") waits for the change of it still on its way to the server";
    auto it = m_mapKeptBack.find(fileInfo.strID);
    if (it == m_mapKeptBack.end()) {
        m_mapKeptBack.emplace(fileInfo.strID, TaskInfo(fileInfo, bUnlockAfterUpload, bWritableAfterUpload));
    } else {
        // One task stands for every one kept: what any of them is to do after the upload is done.
        it->second.fileInfo = fileInfo;
        it->second.bUnlockAfterUpload = it->second.bUnlockAfterUpload || bUnlockAfterUpload;
        it->second.bWritableAfterUpload = it->second.bWritableAfterUpload || bWritableAfterUpload;
    }
    return true;
}

void CUpload::EndLanding(const LandingHold& hold) {
    std::optional<TaskInfo> kept;
    bool bLast = false;
    {
        std::lock_guard<std::mutex> lock(m_landingLock);
        auto it = m_mapLanding.find(hold.m_strId);
        if (it != m_mapLanding.end() && --it->second == 0) {
            m_mapLanding.erase(it);
            bLast = true;
            auto itKept = m_mapKeptBack.find(hold.m_strId);
            if (itKept != m_mapKeptBack.end()) {
                kept = itKept->second;
                m_mapKeptBack.erase(itKept);
            }
        }
    }
    if (hold.m_bLanded) {
        LOG(INFO) << "The server did the change of " << hold.m_strId << " after its caller went on";
        // A commit of the node still on its way would make it again: its deletion waits for it.
        if (IsDeletionPending(hold.m_strStoreId, hold.m_strId) && !IsCommitting(hold.m_strId)) {
            if (CMetaStore* pMeta = MetaStoreOf(hold.m_strStoreId)) RemoveDeletedFiles(pMeta, {hold.m_strId});
        }
        if (hold.m_fnLanded) hold.m_fnLanded();
    }
    if (kept) {
        // The hold only delays what it kept: that goes whenever the record still waits for the
        // server, also while an upload of it runs (one that may have built its commit before the
        // change, or that waits on its blocks).
        const std::optional<CPFileInfo> current = StillToSend(kept->fileInfo);
        if (current) {
            AddTask(*current, kept->bUnlockAfterUpload, kept->bWritableAfterUpload);
        } else {
            // Its upload is done: what was to follow it follows now.
            OnUploadTaskFinished(*kept);
        }
    }
    if (bLast) WakeForWork();
}
