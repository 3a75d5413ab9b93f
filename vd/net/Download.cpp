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
    std::vector<CPFileInfo> vecWrite;
    for (const CPFileInfo& fileInfo : vecFileInfos) {
        CPFileInfo local = pMetaStore->GetFileInfo(fileInfo.strID);
        if (local.IsValid()) {
            if (local.IsUploadPending()) {
                continue;
            }
            if (local.nMTime == fileInfo.nMTime) {
                // A move or a rename keeps the time: the node takes its new place, and its
                // content, unchanged, keeps the state it has here.
                if (local.strParentID != fileInfo.strParentID || local.strName != fileInfo.strName) {
                    CPFileInfo moved = fileInfo;
                    moved.syncStatus = local.syncStatus;
                    vecWrite.push_back(std::move(moved));
                }
                continue;
            }
        }
        if (!fileInfo.IsDir() && fileInfo.llSize != 0 &&
            SFileSystem::SCObjectDb::instance()->IsExistObject(fileInfo.strFileObject)) {
            CPFileInfo synced = fileInfo;
            synced.syncStatus = 1;
            vecWrite.push_back(std::move(synced));
        } else {
            vecWrite.push_back(fileInfo);
        }
    }
    // Through the store's memory twin, which every read asks first: written to the database
    // alone, a record the twin still holds would hide the server's newer one and overwrite it at
    // the next flush.
    if (!vecWrite.empty()) {
        pMetaStore->SaveListedFileInfos(vecWrite);
    }
}
