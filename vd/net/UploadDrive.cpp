// What the upload manager asks of the drive: folder refreshes, the unlock after an upload, and
// documents that an editing program saved under a new id.
#include <glog/logging.h>

#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;

void CUpload::NotifyFolder(const std::string& strStoreId, const std::string& strParentId) {
    SCVDiskManager::instance()->NotifyChanged(strStoreId, strParentId);
}

void CUpload::NoteCommitted(const std::string& strStoreId, const std::vector<CPFileInfo>& vecFileInfos) {
    std::vector<std::string> vecIds;
    for (const CPFileInfo& fileInfo : vecFileInfos) vecIds.push_back(fileInfo.strID);
    if (!vecIds.empty()) SCVDiskManager::instance()->NoteLocalChange(strStoreId, vecIds);
}

void CUpload::UnlockAfterUpload(const CPFileInfo& fileInfo) {
    UnlockFileOnServer(fileInfo.strStoreId, fileInfo.strID);
    WritableAfterUpload(fileInfo);
}

void CUpload::WritableAfterUpload(const CPFileInfo& fileInfo) {
    UpdateReadOnlyAttr(0, fileInfo.strStoreId, fileInfo.strID, false);
}

void CUpload::ReplayEditLocks() {
    std::vector<EditLockInfo> vecLocks;
    CEditLock::Instance()->GetAll(vecLocks);
    for (const EditLockInfo& lock : vecLocks) {
        CVDisk* pVDisk = SCVDiskManager::instance()->GetRootDisk();
        if (pVDisk == nullptr) {
            LOG(ERROR) << "condition "
                       << "pVDisk != nullptr"
                       << " is FALSE";
            continue;
        }
        std::string strId;
        if (pVDisk->GetFileIdForPath(lock.strPath, strId) != 0 || strId == lock.strOrgFileId) {
            continue;
        }
        CMetaStore* pMetaStore = MetaStoreOf(lock.strStoreId);
        if (pMetaStore == nullptr) {
            continue;
        }
        CPFileInfo fileInfo = pMetaStore->GetFileInfo(strId);
        if (!fileInfo.IsValid()) {
            continue;
        }
        fileInfo.strID = lock.strOrgFileId;
        pMetaStore->SaveFileInfo(fileInfo);
        pMetaStore->DeleteIdList({strId});
    }
    CEditLock::Instance()->Clear();
}
