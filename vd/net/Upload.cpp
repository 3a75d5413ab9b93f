// Until the background upload workers exist, a queued file is kept safe in its store: its node
// waits in sync status 2 (6 while the server is unreachable), where the manager's walks of
// waiting and failed files find it when they start.
#include "vd/net/Upload.h"

#include <glog/logging.h>

#include "base/Common/Err.h"
#include "psdk/sdk/HttpSend.h"
#include "vd/db/MetaStore.h"

void CUpload::AddTask(const pbase::CPFileInfo& fileInfo, bool bUnlockAfterUpload) {
    if (!fileInfo.IsValid()) {
        LOG(ERROR) << fileInfo.strName << " file info is invalid!";
        return;
    }
    int32_t nStatus = psdk::SCHttpSend::instance()->IsConnected() ? 2 : 6;
    CMetaStore* pMetaStore = nullptr;
    try {
        pMetaStore = CMetaStore::GetMetaStore(fileInfo.strStoreId);
    } catch (const pbase::Err& e) {
        LOG(ERROR) << fileInfo.strName << " upload task dropped, store " << fileInfo.strStoreId << " : " << e.what();
        return;
    }
    if (pMetaStore->IsExist(fileInfo.strID)) {
        pMetaStore->SetSyncStatus(fileInfo.strID, nStatus);
    } else {
        pbase::CPFileInfo waiting = fileInfo;
        waiting.syncStatus = nStatus;
        pMetaStore->SaveFileInfo(waiting);
    }
    LOG(INFO) << "Upload task " << fileInfo.strName << " , id " << fileInfo.strID << " , store " << fileInfo.strStoreId
              << " , sync status " << nStatus << " , unlock after upload " << (bUnlockAfterUpload ? 1 : 0);
}

void CUpload::AddTasks(const std::vector<pbase::CPFileInfo>& vecFileInfo) {
    for (const pbase::CPFileInfo& fileInfo : vecFileInfo) {
        if (fileInfo.IsDir()) {
            AddTask(fileInfo, false);
        }
    }
    for (const pbase::CPFileInfo& fileInfo : vecFileInfo) {
        if (!fileInfo.IsDir()) {
            AddTask(fileInfo, false);
        }
    }
}

CUpload* SCUpload::instance() {
    static CUpload* s_pUpload = new CUpload();
    return s_pUpload;
}
