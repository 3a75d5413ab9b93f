#include "vd/fuse/VFileAttr.h"

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"

VDiskInfo::VDiskInfo() : nCreateTime(pbase::SCTimeEx::instance()->GetUTC()) {}

VFileAttr::VFileAttr() {
    int32_t now = pbase::SCTimeEx::instance()->GetUTC();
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
      nATime(fileInfo.nATime),
      nMTime(fileInfo.nMTime),
      nCTime(fileInfo.nCTime),
      strUserId(fileInfo.strCUserId),
      nFileObjectOffset(fileInfo.nFileObjectOffset),
      nAttr(fileInfo.attr) {}

VFileAttr::VFileAttr(pbase::CPFileInfo&& fileInfo)
    : strStoreId(std::move(fileInfo.strStoreId)),
      strParentId(std::move(fileInfo.strParentID)),
      strId(std::move(fileInfo.strID)),
      strName(std::move(fileInfo.strName)),
      strFileObject(std::move(fileInfo.strFileObject)),
      nType(fileInfo.IsDir() ? TYPE_DIR : TYPE_FILE),
      llSize(fileInfo.llSize),
      nATime(fileInfo.nATime),
      nMTime(fileInfo.nMTime),
      nCTime(fileInfo.nCTime),
      strUserId(std::move(fileInfo.strCUserId)),
      nFileObjectOffset(fileInfo.nFileObjectOffset),
      nAttr(fileInfo.attr) {}

pbase::CPFileInfo VFileAttr::ToFileInfo(const std::string& strStoreId) const {
    CHECK(!strStoreId.empty());
    pbase::CPFileInfo fileInfo;
    fileInfo.strStoreId = strStoreId;
    fileInfo.strParentID = strParentId;
    fileInfo.strID = strId;
    fileInfo.strName = strName;
    fileInfo.llSize = llSize;
    fileInfo.type = nType == TYPE_DIR ? pbase::TYPE_DIR : pbase::TYPE_FILE;
    fileInfo.nATime = nATime;
    fileInfo.nMTime = nMTime;
    fileInfo.nCTime = nCTime;
    fileInfo.strCUserId = strUserId;
    fileInfo.strAUserId = strUserId;
    fileInfo.strMUserId = strUserId;
    fileInfo.strFileObject = strFileObject;
    fileInfo.attr = nAttr;
    return fileInfo;
}
