// Path and lookup calls of CRemoteFile.
#include <glog/logging.h>

#include <exception>
#include <string>

#include "base/Common/Base64.h"
#include "base/Common/JsonNumber.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

using remote::FailLine;
using remote::FromReply;
using remote::IsHttpOK;

namespace {

// A number or a text as text; anything else is the JSON library's type error.
std::string IdText(const nlohmann::json& j) {
    // Lets the service send an id either way: 42 and "42" both end up as the text 42.
    if (j.is_number()) return pbase::JsonNumberText(j);
    return j.get<std::string>();
}

// A reader of data that is one JSON string.
remote::DataReader StringReader(std::string& strOut) {
    // The reader holds a reference to strOut, so it must not outlive that string; the callers here
    // use it within the same statement. Since get() finishes before the assignment, data that is
    // not a string throws and leaves strOut unchanged.
    return [&strOut](const nlohmann::json& data) { strOut = data.get<std::string>(); };
}

}  // namespace

// Throws on the first missing or wrongly typed member, with the earlier ones already set.
// GetPathLocation therefore calls it on a temporary.
void PathLocation::FromJson(const nlohmann::json& j) {
    type = j.at("type").get<std::string>();
    storeGroupId = IdText(j.at("storeGroupId"));
    storeId = IdText(j.at("storeId"));
    fileId = j.at("fileId").get<std::string>();
}

Result CRemoteFile::GetRepeatFile(const std::string& strDirId, const std::string& strName,
                                  pbase::CPFileInfo& fileInfo) {
    // Refused before anything is sent. Only the directory id is checked; an empty strName goes out
    // as it is.
    if (strDirId.empty()) return Result(CODE_InvalidArgument, "Directory id can't is empty!");
    CHttpPkg pkg(CHttpPkg::GET, "/RepeatFile");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-DirId", strDirId);
    // File names may hold non-ASCII characters, which Base64 makes fit for a header value.
    pkg.SetHeader("X-PFS-Name", pbase::Base64Encode(strName));
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) {
        LOG(WARNING) << FailLine(pkg, res);
        return FromReply(res);
    }
    // NodeReader fills fileInfo from the reply's data, so fileInfo is meaningful only after a good
    // result; the failure branch above does not touch it.
    return remote::ReadReplyQuiet(res, remote::NodeReader(fileInfo));
}

// The path is looked up in the store named by m_strStoreId, so the same path can give another id
// on an object set to another store.
Result CRemoteFile::GetFileIdByNamePath(const std::string& strNamePath, std::string& strFileId) {
    CHttpPkg pkg(CHttpPkg::GET, "/FileIdByNamePath");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-NamePath", pbase::Base64Encode(strNamePath));
    HttpResult res = remote::Send(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    return remote::ReadReply(pkg, res, StringReader(strFileId));
}

Result CRemoteFile::GetDirIdByPathId(int32_t nPathId, std::string& strDirId) {
    CHttpPkg pkg(CHttpPkg::GET, "/DirIdByPathId");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-PathId", nPathId);
    // Sending and reading are one call here; StringReader is the same reader that
    // GetFileIdByNamePath passes on after its own status check.
    return remote::SendRead(pkg, StringReader(strDirId));
}

Result CRemoteFile::PostShellCommand(const std::string& strCommand) {
    CHttpPkg pkg(CHttpPkg::POST, "/shell/exec");
    // The command travels as the raw request body, with no JSON or Base64 around it.
    pkg.m_strDataBody = strCommand;
    HttpResult res = remote::SendLogged(pkg);
    // No status check comes first: code, message and reply text are handed over for a failed
    // request too, so the caller must look at the code before taking the text for output.
    return Result(res.m_strCode, res.m_strMessage, res.DataText());
}

Result CRemoteFile::GetPathLocation(const std::string& strPath, PathLocation& location) {
    CHttpPkg pkg(CHttpPkg::GET, "/path/location");
    pkg.SetHeader("X-PFS-Path", remote::EncodeName(strPath));
    HttpResult res = remote::SendLogged(pkg);
    // Both conditions are needed before the data is read: a 2xx reply may still carry an error
    // code, and it is then returned as such with location untouched.
    if (!IsHttpOK(res) || res.m_strCode != CODE_OK) return FromReply(res);
    return remote::ReadReply(pkg, res, [&](const nlohmann::json& data) {
        // Parsed into a temporary and copied only when complete, so a reply lacking "fileId"
        // cannot leave location half old and half new.
        PathLocation loc;
        loc.FromJson(data);
        location = loc;
    });
}

Result CRemoteFile::RecordLog(const std::string& strLogType, const std::string& strStoreId,
                              const std::string& strFileId) {
    CHttpPkg pkg(CHttpPkg::PUT, "/RecordLog");
    // These names differ from the other calls only in letter case, which HTTP ignores in header
    // names.
    pkg.SetHeader("X-PFS-logType", strLogType);
    pkg.SetHeader("X-PFS-storeId", strStoreId);
    pkg.SetHeader("X-PFS-fileId", strFileId);
    return remote::SendPlain(pkg);
}

Result CRemoteFile::GetFileAbsolutePath(const std::string& strStoreId, const std::string& strFileId,
                                        std::string& strPath) {
    CHttpPkg pkg(CHttpPkg::GET, "/FileAbsolutePath");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    return remote::SendRead(pkg, StringReader(strPath));
}

// There is no separate yes or no: the code of the returned Result is the verdict.
Result CRemoteFile::CheckPermissions(const std::string& strStoreId, const std::string& strFileId,
                                     const std::string& strPermission) {
    CHttpPkg pkg(CHttpPkg::GET, "/CheckPermissions");
    pkg.SetHeader("X-PFS-StoreId", strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    pkg.SetHeader("X-PFS-Permission", strPermission);
    HttpResult res = remote::Send(pkg);
    // A refused check must never read as granted: a non-2xx reply is an error whatever code it carries.
    if (!IsHttpOK(res) && res.m_strCode == CODE_OK) return Result(CODE_Unknown, FailLine(pkg, res));
    // A 403 that carries its own error code arrives here and keeps it, while a 403 carrying
    // CODE_OK was turned into CODE_Unknown above. A 2xx reply passes with whatever code it holds.
    return FromReply(res);
}

Result CRemoteFile::GetUserName(int32_t nUserId, std::string& strUserName) {
    CHttpPkg pkg(CHttpPkg::GET, "/User");
    pkg.SetHeader("X-PFS-UserId", nUserId);
    HttpResult res = remote::Send(pkg);
    // The name is read only under CODE_OK; with another code strUserName keeps its value and the
    // reply's error is returned.
    if (res.m_strCode == CODE_OK) {
        try {
            strUserName = res.GetDataJson().at("name").get<std::string>();
        } catch (const std::exception& e) {
            // The parse error travels in the result's message and is not logged here, so a caller
            // that drops the message loses the cause.
            return Result(CODE_InvalidJson, std::string("json parse error: ") + e.what() +
                                                " ; json content: " + remote::ReplyJsonForLog(res));
        }
    }
    return FromReply(res);
}

Result CRemoteFile::GetMessageInfo(int32_t nMessageId, pbase::CPFileInfo& fileInfo) {
    CHttpPkg pkg(CHttpPkg::GET, "/Message/Info");
    pkg.SetHeader("X-PFS-MessageId", nMessageId);
    return remote::SendRead(pkg, [&](const nlohmann::json& data) {
        pbase::CPFileInfo info(false);
        // The record sits one level deeper than in the other lookups, under a "data" member of the
        // reply's data. It is read into a temporary, so a failure leaves fileInfo as it was.
        info.FromJson(data.at("data"));
        fileInfo = info;
    });
}

}  // namespace psdk
