// Recycle-bin calls.
#include "psdk/sdk/precyclebin.h"

#include <glog/logging.h>

#include <exception>
#include <string>

#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FailLine;
using remote::IsHttpOK;

namespace {

Result FromReply(const HttpResult& res) { return Result(res.m_strCode, res.m_strMessage); }

Result InvalidJson(const std::exception& e, const nlohmann::json& data) {
  return Result(CODE_InvalidJson,
                std::string("json parse error: ") + e.what() + " ; json content: " + remote::JsonForLog(data));
}

nlohmann::json IdArray(const std::vector<std::string>& vecIds) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& id : vecIds) j.push_back(id);
  return j;
}

// Sends a call that reads nothing from the reply.
Result SendPlain(const CHttpPkg& pkg) {
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) LOG(ERROR) << FailLine(pkg, res);
  return FromReply(res);
}

}  // namespace

Result CRecycleBin::GetRecycleFiles(std::vector<pbase::CPFileInfo>& vecFiles) {
  CHttpPkg pkg(CHttpPkg::GET, "/RecycleFiles");
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    if (res.m_nHttpStatus != 404) LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  nlohmann::json data = res.GetDataJson();
  try {
    if (!data.is_array() && !data.is_null()) throw std::invalid_argument("data is not an array");
    for (const auto& item : data) {
      pbase::CPFileInfo info(true);
      info.FromJson(item);
      vecFiles.push_back(info);
    }
  } catch (const std::exception& e) {
    return InvalidJson(e, data);
  }
  return FromReply(res);
}

Result CRecycleBin::DeleteRecycleFiles(const std::vector<std::string>& vecIds) {
  return SendPlain(CHttpPkg(CHttpPkg::DELETE, "/RecycleFiles", IdArray(vecIds)));
}

Result CRecycleBin::RestoreFiles(const std::vector<std::string>& vecIds) {
  return SendPlain(CHttpPkg(CHttpPkg::PUT, "/RestoreFiles", IdArray(vecIds)));
}

Result CRecycleBin::GetRecycleModifyTime(int32_t& nTime) {
  CHttpPkg pkg(CHttpPkg::GET, "/RecycleModifyTime");
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  nlohmann::json data = res.GetDataJson();
  try {
    if (!data.is_number()) throw std::invalid_argument(std::string("type must be number, but is ") + data.type_name());
    nTime = data.get<int32_t>();
  } catch (const std::exception& e) {
    return InvalidJson(e, data);
  }
  return FromReply(res);
}

Result CRecycleBin::ClearRecycle() { return SendPlain(CHttpPkg(CHttpPkg::DELETE, "/ClearRecycle")); }

Result CRecycleBin::GetRecycleDirectoryDetail(const std::string& strDirId, RecycleDirectoryInfo& dirInfo) {
  CHttpPkg pkg(CHttpPkg::GET, "/RecycleDirectoryDetail");
  pkg.SetHeader("X-PFS-DirId", strDirId);
  HttpResult res = remote::Send(pkg);
  if (!IsHttpOK(res)) {
    LOG(ERROR) << FailLine(pkg, res);
    return FromReply(res);
  }
  nlohmann::json data = res.GetDataJson();
  try {
    dirInfo.id = data.at("id").get<std::string>();
    dirInfo.pId = data.at("pId").get<std::string>();
    dirInfo.storeId = data.at("storeId").get<std::string>();
    dirInfo.userId = data.at("userId").get<std::string>();
    dirInfo.name = data.at("name").get<std::string>();
    dirInfo.path = data.at("path").get<std::string>();
    dirInfo.size = data.at("size").get<int64_t>();
    dirInfo.dirNum = data.at("dirNum").get<int32_t>();
    dirInfo.fileNum = data.at("fileNum").get<int32_t>();
    dirInfo.time = data.at("time").get<int32_t>();
  } catch (const std::exception& e) {
    return InvalidJson(e, data);
  }
  return FromReply(res);
}

}  // namespace psdk
