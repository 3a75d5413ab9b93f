// The mount information of a drive and the attributes of one node as the drive's disk and its
// opened files pass them around.
#pragma once

#include <cstdint>
#include <string>

#include "base/DB/PFileInfo.h"
#include "vd/db/DiskInfo.h"

struct VFileAttr {
    static const int32_t TYPE_FILE = 1;
    static const int32_t TYPE_DIR = 2;

    std::string strStoreId;
    std::string strParentId;
    std::string strId;
    std::string strName;
    // The id of the file's block list; empty for an empty file.
    std::string strFileObject;
    int32_t nType = TYPE_FILE;
    int64_t llSize = 0;
    // UTC seconds, as the server holds them: 0 to 2^32 - 1 (node records keep their 32 bits).
    int64_t nATime = 0;
    int64_t nMTime = 0;
    int64_t nCTime = 0;
    // The user who created the node.
    std::string strUserId;
    // Where the file's first byte lies in its first block (small files share blocks).
    int32_t nFileObjectOffset = 0;
    // Windows attributes; bit 0 is read-only.
    int32_t nAttr = 0;

    // Empty texts, a file, all three times now.
    VFileAttr();
    explicit VFileAttr(const pbase::CPFileInfo& fileInfo);
    // The same, taking the record's texts (a listing turns thousands of records at once).
    explicit VFileAttr(pbase::CPFileInfo&& fileInfo);
    // A time as a node record keeps it.
    static int32_t RecordTime(int64_t llTime);
    // The store id must not be empty.
    pbase::CPFileInfo ToFileInfo(const std::string& strStoreId) const;
    bool IsValid() const { return !strId.empty() && !strName.empty(); }
    bool IsDir() const { return nType == TYPE_DIR; }
};
