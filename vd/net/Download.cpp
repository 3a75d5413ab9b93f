#include "vd/net/Download.h"

#include <glog/logging.h>

#include "poss/oss/ObjectDb.h"
#include "vd/db/MetaStore.h"

using pbase::CPFileInfo;

void CDownload::MergeFileMetas(CMetaStore* pMetaStore, const std::vector<CPFileInfo>& vecFileInfos) {
    if (vecFileInfos.empty()) {
        return;
    }
    CHECK(pMetaStore != nullptr) << "'pMetaStore' Must be non NULL";
    std::vector<CPFileInfo> vecChanged = vecFileInfos;
    pMetaStore->DropParentCycles(vecChanged, "the changes of store " + pMetaStore->GetStoreId());
    std::vector<std::string> vecIds;
    vecIds.reserve(vecChanged.size());
    for (const CPFileInfo& fileInfo : vecChanged) {
        vecIds.push_back(fileInfo.strID);
    }
    const StoredRecords stored = pMetaStore->FindStoredRecords(vecIds);
    std::vector<CPFileInfo> vecWrite;
    vecWrite.reserve(vecChanged.size());
    for (const CPFileInfo& fileInfo : vecChanged) {
        CPFileInfo written;
        if (MergeWrite(fileInfo, stored.Find(fileInfo.strID), written)) {
            vecWrite.push_back(std::move(written));
        }
    }
    // Through the store's memory twin, which every read asks first: written to the database
    // alone, a record the twin still holds would hide the server's newer one and overwrite it at
    // the next flush.
    if (!vecWrite.empty()) {
        pMetaStore->SaveListedFileInfos(std::move(vecWrite));
    }
}

void CDownload::ApplyServerRemovals(CMetaStore* pMetaStore, const std::vector<std::string>& vecIds) {
    std::vector<std::string> vecGone;
    for (const std::string& strId : vecIds) {
        const CPFileInfo local = pMetaStore->GetFileInfo(strId);
        if (local.IsValid() && (local.IsUploadPending() || (local.IsDir() && pMetaStore->HoldsUploadPending(strId)))) {
            continue;
        }
        vecGone.push_back(strId);
    }
    if (!vecGone.empty()) pMetaStore->DeleteIdList(vecGone);
}

bool CDownload::MergeWrite(const CPFileInfo& fileInfo, const CPFileInfo* pLocal, CPFileInfo& out) {
    if (pLocal != nullptr) {
        if (pLocal->IsUploadPending()) {
            return false;
        }
        if (pLocal->nMTime == fileInfo.nMTime) {
            // A move or a rename keeps the time: the node takes its new place, and its
            // content, unchanged, keeps the state it has here.
            if (pLocal->strParentID == fileInfo.strParentID && pLocal->strName == fileInfo.strName) {
                return false;
            }
            out = fileInfo;
            out.syncStatus = pLocal->syncStatus;
            return true;
        }
    }
    out = fileInfo;
    if (!fileInfo.IsDir() && fileInfo.llSize != 0 &&
        SFileSystem::SCObjectDb::instance()->IsExistObject(fileInfo.strFileObject)) {
        out.syncStatus = pbase::kSyncSynced;
    }
    return true;
}
