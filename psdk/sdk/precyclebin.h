// The client of the server's recycle bin (CRecycleBin): list, delete for good, restore, empty,
// its last change and the summary of a deleted directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// The summary of a deleted directory.
struct RecycleDirectoryInfo {
    std::string id;
    std::string pId;
    std::string storeId;
    std::string userId;
    std::string name;
    std::string path;
    int64_t size = 0;
    int32_t dirNum = 0;
    int32_t fileNum = 0;
    int32_t time = 0;
};

class CRecycleBin {
public:
    // Appends the bin's entries.
    Result GetRecycleFiles(std::vector<pbase::CPFileInfo>& vecFiles);
    Result DeleteRecycleFiles(const std::vector<std::string>& vecIds);
    Result RestoreFiles(const std::vector<std::string>& vecIds);
    Result GetRecycleModifyTime(int32_t& nTime);
    Result ClearRecycle();
    Result GetRecycleDirectoryDetail(const std::string& strDirId, RecycleDirectoryInfo& dirInfo);
};

}  // namespace psdk
