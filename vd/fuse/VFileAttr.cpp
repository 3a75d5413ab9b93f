/*
 * Turns node records into the attributes the drive works with, and back again. Times are the
 * delicate part: a record keeps them in 32 bits, so both constructors read them as unsigned and
 * RecordTime narrows them again for ToFileInfo. The store id of a record made here comes from the
 * caller, not from the attributes.
 */
#include "vd/fuse/VFileAttr.h"

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"

VFileAttr::VFileAttr() {
    const int64_t now = static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC());
    nATime = nMTime = nCTime = now;
}

VFileAttr::VFileAttr(const pbase::CPFileInfo& fileInfo)
    : strStoreId(fileInfo.strStoreId),
      strParentId(fileInfo.strParentID),
      strId(fileInfo.strID),
      strName(fileInfo.strName),
      strFileObject(fileInfo.strFileObject),
      nType(fileInfo.IsDir() ? TYPE_DIR : TYPE_FILE),
      llSize(fileInfo.llSize),
      nATime(static_cast<uint32_t>(fileInfo.nATime)),
      nMTime(static_cast<uint32_t>(fileInfo.nMTime)),
      nCTime(static_cast<uint32_t>(fileInfo.nCTime)),
      strUserId(fileInfo.strCUserId),
      nFileObjectOffset(fileInfo.nFileObjectOffset),
      nAttr(fileInfo.attr) {}

// Only the texts are moved; the caller must not rely on them in its record afterwards.
VFileAttr::VFileAttr(pbase::CPFileInfo&& fileInfo)
    : strStoreId(std::move(fileInfo.strStoreId)),
      strParentId(std::move(fileInfo.strParentID)),
      strId(std::move(fileInfo.strID)),
      strName(std::move(fileInfo.strName)),
      strFileObject(std::move(fileInfo.strFileObject)),
      nType(fileInfo.IsDir() ? TYPE_DIR : TYPE_FILE),
      llSize(fileInfo.llSize),
      nATime(static_cast<uint32_t>(fileInfo.nATime)),
      nMTime(static_cast<uint32_t>(fileInfo.nMTime)),
      nCTime(static_cast<uint32_t>(fileInfo.nCTime)),
      strUserId(std::move(fileInfo.strCUserId)),
      nFileObjectOffset(fileInfo.nFileObjectOffset),
      nAttr(fileInfo.attr) {}

// Keeps the low 32 bits: 2147483648, one past the largest int32_t, is stored as -2147483648, and
// the constructors' cast to uint32_t brings 2147483648 back.
int32_t VFileAttr::RecordTime(int64_t llTime) { return static_cast<int32_t>(static_cast<uint32_t>(llTime)); }

pbase::CPFileInfo VFileAttr::ToFileInfo(const std::string& strStoreId) const {
    // An empty id ends the process here.
    CHECK(!strStoreId.empty());
    pbase::CPFileInfo fileInfo;
    fileInfo.strStoreId = strStoreId;
    fileInfo.strParentID = strParentId;
    fileInfo.strID = strId;
    fileInfo.strName = strName;
    fileInfo.llSize = llSize;
    fileInfo.type = nType == TYPE_DIR ? pbase::TYPE_DIR : pbase::TYPE_FILE;
    fileInfo.nATime = RecordTime(nATime);
    fileInfo.nMTime = RecordTime(nMTime);
    fileInfo.nCTime = RecordTime(nCTime);
    fileInfo.strCUserId = strUserId;
    fileInfo.strAUserId = strUserId;
    fileInfo.strMUserId = strUserId;
    fileInfo.strFileObject = strFileObject;
    fileInfo.attr = nAttr;
    return fileInfo;
}
