// The download side of the transfer management; the drive uses its merge of server metadata.
#pragma once

#include <vector>

#include "base/DB/PFileInfo.h"

class CMetaStore;

class CDownload {
public:
    // Writes server records into the store in one transaction, except over records the client
    // is still uploading (status 2, 3 or 6) and records whose modification time is unchanged. A
    // file whose content object is complete in the local block store is written as synced (1).
    static void MergeFileMetas(CMetaStore* pMetaStore, const std::vector<pbase::CPFileInfo>& vecFileInfos);
};
