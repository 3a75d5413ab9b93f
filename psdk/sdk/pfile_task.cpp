// Server-side file tasks (move and copy run by the server) of CRemoteFile.
#include <glog/logging.h>

#include <exception>
#include <string>

#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FromReply;
using remote::IsHttpOK;

namespace {

// " result http status <status> , pfs error code <code> , error message <message>"
std::string StatusTail(const HttpResult& res) {
    // Starts with a space because each caller puts the method, the path and, where it has one, the
    // operation or task id directly in front.
    return " result http status " + std::to_string(res.m_nHttpStatus) + " , pfs error code " + res.m_strCode +
           " , error message " + res.m_strMessage;
}

nlohmann::json FileListJson(const FileTaskList& mapFiles) {
    // Made an object explicitly because a default JSON value is null: an empty list would
    // otherwise serialise as null instead of {}.
    nlohmann::json j = nlohmann::json::object();
    // Each pair becomes one member, the first part as its name and the second as its value.
    for (const auto& kv : mapFiles) j[kv.first] = kv.second;
    return j;
}

Result InvalidJson(const std::exception& e, const HttpResult& res) {
    // The data is fetched from the reply again because the JSON the caller was reading went out of
    // scope when the exception left its try block.
    return Result(CODE_InvalidJson, std::string("json parse error: ") + e.what() +
                                        " ; json content: " + remote::JsonForLog(res.GetDataJson()));
}

// Returns nullptr when the arguments are usable, otherwise a string literal that nobody has to
// free. The first empty argument decides the message: with both the store id and the file list
// empty, only the store id is reported.
const char* CheckTaskArgs(const FileTaskList& mapFiles, const std::string& strDestStoreId,
                          const std::string& strDestDirId) {
    if (strDestStoreId.empty()) return "StoreId can't is empty!";
    if (mapFiles.empty()) return "File list can't is empty!";
    if (strDestDirId.empty()) return "DestParentId can't is empty!";
    return nullptr;
}

}  // namespace

Result CRemoteFile::CreateFileTask(const std::string& strOperate, const FileTaskList& mapFiles,
                                   const std::string& strDestStoreId, const std::string& strDestDirId,
                                   std::string& strTaskId) {
    // The pointer doubles as the condition, so the request is built and sent only when the check
    // found nothing.
    if (const char* szErr = CheckTaskArgs(mapFiles, strDestStoreId, strDestDirId))
        return Result(CODE_InvalidArgument, szErr);
    CHttpPkg pkg(CHttpPkg::POST, "/FileTask", FileListJson(mapFiles));
    // strOperate is passed through unchecked; which operations exist is left to the service.
    pkg.SetHeader("X-PFS-Operate", strOperate);
    pkg.SetHeader("X-PFS-DestStoreId", strDestStoreId);
    pkg.SetHeader("X-PFS-DestDirId", strDestDirId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) {
        LOG(ERROR) << "POST /FileTask " << strOperate << StatusTail(res);
        // Returning here keeps an error reply from being searched for a task id, which would
        // replace the service's own error with CODE_InvalidJson.
        return FromReply(res);
    }
    try {
        // The id identifies the task in later GetFileTask, SetFileTaskOperate and PutFileTask
        // calls. If it is missing or not a string, strTaskId stays unchanged.
        strTaskId = res.GetDataJson().at("taskId").get<std::string>();
    } catch (const std::exception& e) {
        return InvalidJson(e, res);
    }
    return FromReply(res);
}

Result CRemoteFile::GetFileTask(const std::string& strTaskId, std::string& strState, std::string& strInfo,
                                std::string& strMessage) {
    if (strTaskId.empty()) return Result(CODE_InvalidArgument, "TaskId can't is empty!");
    CHttpPkg pkg(CHttpPkg::GET, "/FileTask");
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) {
        LOG(ERROR) << "GET /FileTask " << strTaskId << StatusTail(res);
        return FromReply(res);
    }
    try {
        nlohmann::json data = res.GetDataJson();
        // All three texts are read into locals before an output is touched. If "message" is
        // missing, the third read throws and strState and strInfo still hold the caller's values,
        // so a polling caller never sees a new state beside an old message.
        std::string state = data.at("state").get<std::string>();
        std::string info = data.at("info").get<std::string>();
        std::string message = data.at("message").get<std::string>();
        strState = state;
        strInfo = info;
        strMessage = message;
    } catch (const std::exception& e) {
        return InvalidJson(e, res);
    }
    return FromReply(res);
}

// Sends an operation for an existing task; the two empty checks run in order, so a missing task id
// is reported before a missing operation.
Result CRemoteFile::SetFileTaskOperate(const std::string& strTaskId, const std::string& strOperate) {
    if (strTaskId.empty()) return Result(CODE_InvalidArgument, "TaskId can't is empty!");
    if (strOperate.empty()) return Result(CODE_InvalidArgument, "strState can't is empty!");
    CHttpPkg pkg(CHttpPkg::PUT, "/FileTask");
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    pkg.SetHeader("X-PFS-Operate", strOperate);
    HttpResult res = remote::Send(pkg);
    // Failure only adds a log line. There is no output to protect, so both outcomes share the
    // return below, and the caller learns of the failure from the result.
    if (!IsHttpOK(res)) LOG(ERROR) << "PUT /FileTask " << strTaskId << StatusTail(res);
    return FromReply(res);
}

// The same method and path as SetFileTaskOperate but without the X-PFS-Operate header; the
// presence of that header is the only difference between the two requests.
Result CRemoteFile::PutFileTask(const std::string& strTaskId) {
    if (strTaskId.empty()) return Result(CODE_InvalidArgument, "TaskId can't is empty!");
    CHttpPkg pkg(CHttpPkg::PUT, "/FileTask");
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) LOG(ERROR) << "PUT /FileTask " << strTaskId << StatusTail(res);
    return FromReply(res);
}

// Sends what CreateFileTask sends with the operation fixed to "copy", but does not read a task id
// from the reply. A caller that wants to follow the task needs CreateFileTask instead.
Result CRemoteFile::CreateCopyTask(const FileTaskList& mapFiles, const std::string& strDestStoreId,
                                   const std::string& strDestDirId) {
    if (const char* szErr = CheckTaskArgs(mapFiles, strDestStoreId, strDestDirId))
        return Result(CODE_InvalidArgument, szErr);
    CHttpPkg pkg(CHttpPkg::POST, "/FileTask", FileListJson(mapFiles));
    pkg.SetHeader("X-PFS-Operate", "copy");
    pkg.SetHeader("X-PFS-DestStoreId", strDestStoreId);
    pkg.SetHeader("X-PFS-DestDirId", strDestDirId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) LOG(ERROR) << "POST /FileTask copy" << StatusTail(res);
    return FromReply(res);
}

Result CRemoteFile::GetTask(const std::string& strTaskId) {
    // Asks /Task, a different path from the /FileTask used by the other calls here.
    CHttpPkg pkg(CHttpPkg::GET, "/Task");
    pkg.SetHeader("X-PFS-TaskId", strTaskId);
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) LOG(ERROR) << "GET /Task " << strTaskId << StatusTail(res);
    // The reply's data is passed on as unparsed text, on failure as well as success, so a change
    // in its format shows up in the callers and not as CODE_InvalidJson here.
    return Result(res.m_strCode, res.m_strMessage, res.DataText());
}

}  // namespace psdk
