// The upload manager as the drive calls it: files written on the drive are handed over here
// once they are released, and the manager uploads them in the background.
#pragma once

#include <vector>

#include "base/DB/PFileInfo.h"

class CUpload {
public:
    CUpload() = default;
    CUpload(const CUpload&) = delete;
    CUpload& operator=(const CUpload&) = delete;

    // Queues a node for upload: sync status 2 in its store while the server is reachable, 6
    // while it is not. An invalid record is logged and dropped. With the unlock flag the file
    // is unlocked on the server and its read-only bit cleared once it is uploaded.
    void AddTask(const pbase::CPFileInfo& fileInfo, bool bUnlockAfterUpload);
    // AddTask of each record without the unlock flag, directories first.
    void AddTasks(const std::vector<pbase::CPFileInfo>& vecFileInfo);
};

class SCUpload {
public:
    // Created on first use, never freed.
    static CUpload* instance();
};
