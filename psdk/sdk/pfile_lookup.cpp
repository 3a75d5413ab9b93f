// Path and lookup calls of CRemoteFile.
#include <glog/logging.h>

#include <exception>
#include <string>

#include "base/Common/Base64.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FailLine;
using remote::IsHttpOK;

namespace {

Result FromReply(const HttpResult& res) { return Result(res.m_strCode, res.m_strMessage); }

// A number or a text as text; anything else is the JSON library's type error.
std::string IdText(const nlohmann::json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return j.get<std::string>();
}

// Reads a 2xx reply whose whole data is one JSON string.
Result ReadStringData(const CHttpPkg& pkg, const HttpResult& res, std::string& strOut) {
  try {
    strOut = res.GetDataJson().get<std::string>();
  } catch (const std::exception& e) {
    LOG(ERROR) << pkg.GetMethod() << " " << pkg.GetPath() << " result json parse error: " << e.what()
               << " ; json content: " << remote::ReplyJsonForLog(res);
    return Result(CODE_InvalidJson);
  }
  return FromReply(res);
}

}  // namespace

void PathLocation::FromJson(const nlohmann::json& j) {
  type = j.at("type").get<std::string>();
  storeGroupId = IdText(j.at("storeGroupId"));
  storeId = IdText(j.at("storeId"));
  fileId = j.at("fileId").get<std::string>();
}

Result CRemoteFile::GetRepeatFile(const std::string& strDirId, const std::string& strName,
                                  pbase::CPFileInfo& fileInfo) {
  if (strDirId.empty()) return Result(CODE_InvalidArgument, "Directory id can't is empty!");
  CHttpPkg pkg(CHttpPkg::GET, "/RepeatFile");
  pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
  pkg.SetHeader("X-PFS-DirId", strDirId);
  pkg.SetHeader("X-PFS-Name", pbase::Base64Encode(strName));
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(WARNING) << FailLine(pkg, res);
    return FromReply(res);
  }
  nlohmann::json data = res.GetDataJson();
  try {
    pbase::CPFileInfo info(false);
    info.FromJson(data);
    fileInfo = info;
  } catch (const std::exception& e) {
    return Result(CODE_InvalidJson,
                  std::string("json parse error: ") + e.what() + " ; json content: " + remote::JsonForLog(data));
  }
  return FromReply(res);
}

Result CRemoteFile::GetFileIdByNamePath(const std::string& strNamePath, std::string& strFileId) {
  CHttpPkg pkg(CHttpPkg::GET, "/FileIdByNamePath");
  pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
  pkg.SetHeader("X-PFS-NamePath", pbase::Base64Encode(strNamePath));
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) return FromReply(res);
  return ReadStringData(pkg, res, strFileId);
}

Result CRemoteFile::GetDirIdByPathId(int32_t nPathId, std::string& strDirId) {
  CHttpPkg pkg(CHttpPkg::GET, "/DirIdByPathId");
  pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
  pkg.SetHeader("X-PFS-PathId", nPathId);
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  return ReadStringData(pkg, res, strDirId);
}

Result CRemoteFile::PostShellCommand(const std::string& strCommand) {
  CHttpPkg pkg(CHttpPkg::POST, "/shell/exec");
  pkg.m_strDataBody = strCommand;
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) LOG(ERROR) << FailLine(pkg, res);
  return Result(res.m_strCode, res.m_strMessage, res.m_strData);
}

Result CRemoteFile::GetPathLocation(const std::string& strPath, PathLocation& location) {
  CHttpPkg pkg(CHttpPkg::GET, "/path/location");
  pkg.SetHeader("X-PFS-Path", remote::EncodeName(strPath));
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  if (res.m_strCode == CODE_OK) {
    try {
      PathLocation loc;
      loc.FromJson(res.GetDataJson());
      location = loc;
    } catch (const std::exception& e) {
      LOG(ERROR) << "GET /path/location result json parse error: " << e.what()
                 << " ; json content: " << remote::ReplyJsonForLog(res);
      return Result(CODE_InvalidJson);
    }
  }
  return FromReply(res);
}

Result CRemoteFile::RecordLog(const std::string& strLogType, const std::string& strStoreId,
                              const std::string& strFileId) {
  CHttpPkg pkg(CHttpPkg::PUT, "/RecordLog");
  pkg.SetHeader("X-PFS-logType", strLogType);
  pkg.SetHeader("X-PFS-storeId", strStoreId);
  pkg.SetHeader("X-PFS-fileId", strFileId);
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) LOG(ERROR) << FailLine(pkg, res);
  return FromReply(res);
}

Result CRemoteFile::GetFileAbsolutePath(const std::string& strStoreId, const std::string& strFileId,
                                        std::string& strPath) {
  CHttpPkg pkg(CHttpPkg::GET, "/FileAbsolutePath");
  pkg.SetHeader("X-PFS-StoreId", strStoreId);
  pkg.SetHeader("X-PFS-FileId", strFileId);
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  return ReadStringData(pkg, res, strPath);
}

Result CRemoteFile::CheckPermissions(const std::string& strStoreId, const std::string& strFileId,
                                     const std::string& strPermission) {
  CHttpPkg pkg(CHttpPkg::GET, "/CheckPermissions");
  pkg.SetHeader("X-PFS-StoreId", strStoreId);
  pkg.SetHeader("X-PFS-FileId", strFileId);
  pkg.SetHeader("X-PFS-Permission", strPermission);
  HttpResult res = remote::Send(pkg);
  // A refused check must never read as granted: a non-2xx reply whose code claims "OK" (the
  // sender calls a plain-text error page "OK") is an error.
  if (!IsHttpOK(res) && res.m_strCode == CODE_OK) return Result(CODE_Unknown, FailLine(pkg, res));
  return FromReply(res);
}

Result CRemoteFile::GetUserName(int32_t nUserId, std::string& strUserName) {
  CHttpPkg pkg(CHttpPkg::GET, "/User");
  pkg.SetHeader("X-PFS-UserId", nUserId);
  HttpResult res = remote::Send(pkg);
  if (res.m_strCode == CODE_OK) {
    try {
      strUserName = res.GetDataJson().at("name").get<std::string>();
    } catch (const std::exception& e) {
      return Result(CODE_InvalidJson,
                    std::string("json parse error: ") + e.what() + " ; json content: " + remote::ReplyJsonForLog(res));
    }
  }
  return FromReply(res);
}

Result CRemoteFile::GetMessageInfo(int32_t nMessageId, pbase::CPFileInfo& fileInfo) {
  CHttpPkg pkg(CHttpPkg::GET, "/Message/Info");
  pkg.SetHeader("X-PFS-MessageId", nMessageId);
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  try {
    pbase::CPFileInfo info(false);
    info.FromJson(res.GetDataJson().at("data"));
    fileInfo = info;
  } catch (const std::exception& e) {
    LOG(ERROR) << "GET /Message/Info result json parse error: " << e.what()
               << " ; json content: " << remote::ReplyJsonForLog(res);
    return Result(CODE_InvalidJson);
  }
  return FromReply(res);
}

}  // namespace psdk
