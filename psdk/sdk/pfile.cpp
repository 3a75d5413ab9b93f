// File and directory calls of CRemoteFile.
#include "psdk/sdk/pfile.h"

#include <Poco/URI.h>
#include <glog/logging.h>

#include <exception>
#include <string>

#include "base/Common/Common.h"
#include "base/DB/PDirInfo.h"
#include "psdk/sdk/LogRedact.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pstore.h"

namespace psdk {

namespace remote {

std::string EncodeName(const std::string& strName) {
    std::string strOut;
    Poco::URI::encode(strName, "", strOut);
    return strOut;
}

std::string FailLine(const CHttpPkg& pkg, const HttpResult& res) {
    return pkg.GetMethod() + " " + pkg.GetPath() + " result http status " + std::to_string(res.m_nHttpStatus) +
           " , pfs error code " + res.m_strCode + " " + res.m_strMessage;
}

std::string JsonForLog(const nlohmann::json& j) {
    return RedactJsonDump(j);
}

std::string ReplyJsonForLog(const HttpResult& res) {
    nlohmann::json j;
    j["code"] = res.m_strCode;
    // A body that is no JSON result is logged by its size: it is whatever the server sent.
    if (res.IsJsonResult()) {
        j["data"] = res.DataJson();
    } else {
        j["data"] = std::to_string(res.DataText().size()) + " bytes that are no JSON result";
    }
    j["message"] = res.m_strMessage;
    return JsonForLog(j);
}

HttpResult Send(const CHttpPkg& pkg, ProgressFunc f) { return SCHttpSend::instance()->Send(pkg, "", std::move(f)); }

HttpResult SendLogged(const CHttpPkg& pkg, ProgressFunc f) {
    HttpResult res = Send(pkg, std::move(f));
    if (!IsHttpOK(res)) LOG(ERROR) << FailLine(pkg, res);
    return res;
}

Result SendPlain(const CHttpPkg& pkg) { return FromReply(SendLogged(pkg)); }

// Starting from array() makes an empty list "[]"; a default JSON value would be null.
nlohmann::json IdArray(const std::vector<std::string>& vecIds) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& id : vecIds) j.push_back(id);
    return j;
}

std::string ParseErrorLine(const CHttpPkg& pkg, const std::exception& e, const HttpResult& res) {
    return pkg.GetMethod() + " " + pkg.GetPath() + " result json parse error: " + e.what() +
           " ; json content: " + ReplyJsonForLog(res);
}

// A 2xx reply that is no JSON result (a body of another type, or none) holds no data: read as
// data, it would pass for an empty one (a folder with nothing in it).
void ThrowUnlessJsonResult(const HttpResult& res) {
    if (!res.IsJsonResult()) throw std::runtime_error("the reply is no JSON result");
}

Result ReadReply(const CHttpPkg& pkg, const HttpResult& res, const DataReader& fnRead) {
    // The type check sits inside the try, so a reply of the wrong type and a record that fnRead
    // cannot parse end in the same log line and the same code.
    try {
        ThrowUnlessJsonResult(res);
        fnRead(res.DataJson());
    } catch (const std::exception& e) {
        LOG(ERROR) << ParseErrorLine(pkg, e, res);
        return Result(CODE_InvalidJson);
    }
    // The code comes from the reply even though its data was read, so a 2xx reply that carries
    // another code than CODE_OK passes that code on to the caller.
    return FromReply(res);
}

Result SendRead(const CHttpPkg& pkg, const DataReader& fnRead) {
    HttpResult res = SendLogged(pkg);
    // A reply that is no JSON result has no data to read: its own failure is the answer.
    if (!IsHttpOK(res) || res.m_strCode == CODE_InvalidJson) return FromReply(res);
    return ReadReply(pkg, res, fnRead);
}

// The record is parsed into a local first, so an exception from FromJson leaves fileInfo
// untouched. The reader holds a reference to fileInfo and must not outlive it; SendRead runs it
// before returning.
DataReader NodeReader(pbase::CPFileInfo& fileInfo) {
    return [&fileInfo](const nlohmann::json& data) {
        pbase::CPFileInfo info(false);
        info.FromJson(data);
        fileInfo = info;
    };
}

Result ReadReplyQuiet(const HttpResult& res, const DataReader& fnRead) {
    if (!res.IsJsonResult()) return Result(CODE_InvalidJson, "json parse error: the reply is no JSON result");
    const nlohmann::json& data = res.DataJson();
    try {
        fnRead(data);
    } catch (const std::exception& e) {
        // Only the data is quoted, with secrets masked, since this message travels to the caller,
        // who may log or show it.
        return Result(CODE_InvalidJson,
                      std::string("json parse error: ") + e.what() + " ; json content: " + JsonForLog(data));
    }
    return FromReply(res);
}

// RequiredArg refers to the caller's string instead of copying it, so a list is good only for the
// duration of the call. Arguments are checked in the order given, which decides whose text is
// logged when several are empty.
Result CheckRequired(std::initializer_list<RequiredArg> args) {
    for (const RequiredArg& arg : args) {
        if (arg.strValue.empty()) {
            LOG(ERROR) << arg.szEmpty;
            return Result(CODE_InvalidArgument);
        }
    }
    return Result(CODE_OK);
}

Result FailResult(const HttpResult& res, const std::string& strLine) {
    // A status of 500 whose body says "OK" would look like success to callers that compare only
    // the code. It becomes CODE_Unknown with the line as message, while a real error code passes
    // through unchanged.
    if (res.m_strCode == CODE_OK || res.m_strCode.empty()) return Result(CODE_Unknown, strLine);
    return FromReply(res);
}

// Meant for a reply obtained with Send: SendLogged already logs the same line, so combining the
// two would log a failure twice.
Result WriteResult(const CHttpPkg& pkg, const HttpResult& res) {
    if (IsHttpOK(res)) return FromReply(res);
    std::string strLine = FailLine(pkg, res);
    LOG(ERROR) << strLine;
    return FailResult(res, strLine);
}

}  // namespace remote

using remote::FromReply;
using remote::IsHttpOK;

CRemoteFile::CRemoteFile(const std::string& strStoreId) : m_strStoreId(strStoreId) {}

// Common part of CreateFile and CreateDirectory, which differ only in the request path. The
// arguments are checked before the package is built, so a refused name never reaches the server,
// and fileInfo is set only when the reply holds a readable node record.
Result CRemoteFile::CreateNode(const char* szPath, const std::string& strDirId, const std::string& strName,
                               pbase::CPFileInfo& fileInfo) {
    if (m_strStoreId.empty()) {
        LOG(ERROR) << "StoreId can't is empty!";
        return Result(CODE_InvalidArgument);
    }
    if (strDirId.empty()) return Result(CODE_InvalidArgument);
    // The refused name goes back as the result's message, so the caller can tell which one it was.
    if (!pbase::IsValidFileName(strName)) return Result(CODE_InvalidFileName, strName);

    CHttpPkg pkg(CHttpPkg::POST, szPath);
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-DirId", strDirId);
    // The name travels in a header, so it is percent-encoded: "a b" becomes "a%20b", and line
    // breaks or non-ASCII bytes cannot spoil the header.
    pkg.SetHeader("X-PFS-Name", remote::EncodeName(strName));
    // A 2xx reply that is not a node record would end the caller's thread: report it instead.
    return remote::SendRead(pkg, remote::NodeReader(fileInfo));
}

Result CRemoteFile::CreateFile(const std::string& strDirId, const std::string& strName, pbase::CPFileInfo& fileInfo) {
    return CreateNode("/File/Create", strDirId, strName, fileInfo);
}

Result CRemoteFile::CreateDirectory(const std::string& strDirId, const std::string& strName,
                                    pbase::CPFileInfo& fileInfo) {
    return CreateNode("/Directory", strDirId, strName, fileInfo);
}

Result CRemoteFile::GetDirectSubFiles(const std::string& strDirId, bool bCheckSubEmpty,
                                      std::vector<pbase::CPFileInfo>& vecFiles) {
    Result check =
        remote::CheckRequired({{m_strStoreId, "StoreId can't is empty!"}, {strDirId, "strDirId can't is empty!"}});
    if (check.m_strCode != CODE_OK) return check;
    CHttpPkg pkg(CHttpPkg::GET, "/DirectSubFiles");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-DirId", strDirId);
    // The header is left out when the check is not wanted; "false" is never sent.
    if (bCheckSubEmpty) pkg.SetHeader("X-PFS-CheckSubEmpty", "true");
    return remote::SendRead(pkg, [&](const nlohmann::json& data) {
        // Null counts as a directory without children. An object has to be refused here, because
        // the loop below would walk through its values as if they were records.
        if (!data.is_null() && !data.is_array()) throw std::runtime_error("data is not an array");
        vecFiles.reserve(vecFiles.size() + data.size());
        for (const auto& item : data) {
            pbase::CPFileInfo info(false);
            info.FromJson(item);
            info.strStoreId = m_strStoreId;
            info.syncStatus = pbase::kSyncMetaOnly;
            // Records are appended one by one: if the third of five cannot be parsed, the first
            // two stay in vecFiles and the call answers CODE_InvalidJson.
            vecFiles.push_back(std::move(info));
        }
    });
}

Result CRemoteFile::GetFileInfo(const std::string& strFileId, pbase::CPFileInfo& fileInfo) {
    // Unlike CheckRequired, the reason goes into the result's message and is not logged here.
    if (m_strStoreId.empty()) return Result(CODE_InvalidArgument, "StoreId can't is empty!");
    if (strFileId.empty()) return Result(CODE_InvalidArgument, "File id can't is empty!");
    CHttpPkg pkg(CHttpPkg::GET, "/FileInfo");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    return remote::SendRead(pkg, remote::NodeReader(fileInfo));
}

// Works in stages: the directory's own record, the root info taken from it, the node count against
// nLimit, then the subtree page by page. ptrDirInfo is filled along the way, so after a failure it
// may hold the root or some of the pages; use it only when the result is CODE_OK.
Result CRemoteFile::GetDirAllNodes(const std::string& strDirId, std::shared_ptr<pbase::CProDirInfo> ptrDirInfo,
                                   uint32_t nLimit) {
    // glog's FATAL level ends the process, so a null pointer never gets past this line.
    if (!ptrDirInfo) LOG(FATAL) << "'ptrDirInfo' Must be non NULL";
    if (m_strStoreId.empty()) return Result(CODE_InvalidArgument, "StoreId can't is empty!");
    if (strDirId.empty()) return Result(CODE_InvalidArgument, "Directory id can't is empty!");

    pbase::CPFileInfo dirInfo(false);
    Result res = GetFileInfo(strDirId, dirInfo);
    if (res.m_strCode != CODE_OK) return res;

    // The directory itself is stored in the map beside its descendants, under its own id.
    ptrDirInfo->GetChildMap()[strDirId] = dirInfo;
    pbase::DirRootInfo& root = ptrDirInfo->GetRootInfo();
    root.strID = dirInfo.strID;
    root.strParentID = dirInfo.strParentID;
    root.strNPath = dirInfo.strNPath;
    root.strStoreId = dirInfo.strStoreId;
    root.strName = dirInfo.strName;

    CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(m_strStoreId);
    int32_t nCount = 0;
    // Counting starts at timestamp 0, as the paging below does, so the limit is checked against
    // the same range that is then fetched.
    Result resCount = pStore->GetFileCountByTimestamp(strDirId, 0, nCount, false);
    if (resCount.m_strCode != CODE_OK) return resCount;
    // A count equal to the limit passes: with nLimit 1000, 1000 nodes are listed and 1001 are
    // refused. The cast turns a negative count into a very large one, so -1 is refused as well for
    // such a limit.
    if (static_cast<uint32_t>(nCount) > nLimit)
        return Result(CODE_DirTooManyNodes, "Directory too many nodes, limit number " + std::to_string(nLimit));

    uint32_t nTimestamp = 0;
    // Each round asks from the timestamp that the previous one reached. The loop ends on an empty
    // page or on one that leaves the timestamp where it was.
    for (;;) {
        std::vector<pbase::CPFileInfo> vecPage;
        Result resPage = pStore->GetFilesByTimestamp(strDirId, nTimestamp, vecPage, false);
        if (resPage.m_strCode != CODE_OK) return resPage;
        if (vecPage.empty()) break;
        uint32_t nBefore = nTimestamp;
        // Keyed by id, a node that turns up in two pages is stored once, with the later record.
        // The page is stored before the timestamp is tested, so the last page's nodes are kept
        // too.
        for (const auto& info : vecPage) ptrDirInfo->GetChildMap()[info.strID] = info;
        // A page that does not move the timestamp forward would be asked for again forever.
        if (nTimestamp == nBefore) break;
    }
    // Has to come after the last page, when the child map is complete.
    ptrDirInfo->CountNodes();
    // Known to be CODE_OK at this point; its message is that of the count request.
    return resCount;
}

// Differs from RemoveFiles only in the request path, yet that path decides whether the files can
// still be restored, so the two must not be swapped. The ids travel in the body as a JSON array,
// the store in a header.
Result CRemoteFile::DeleteFiles(const std::vector<std::string>& vecIds) {
    CHttpPkg pkg(CHttpPkg::DELETE, "/DeleteFiles", remote::IdArray(vecIds));
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    return remote::SendPlain(pkg);
}

Result CRemoteFile::RemoveFiles(const std::vector<std::string>& vecIds) {
    CHttpPkg pkg(CHttpPkg::DELETE, "/RemoveFiles", remote::IdArray(vecIds));
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    return remote::SendPlain(pkg);
}

Result CRemoteFile::RenameFile(const std::string& strFileId, const std::string& strNewName) {
    Result check = remote::CheckRequired({{m_strStoreId, "StoreId can't is empty!"},
                                          {strFileId, "FileId can't is empty!"},
                                          {strNewName, "NewFileName can't is empty!"}});
    if (check.m_strCode != CODE_OK) return check;
    CHttpPkg pkg(CHttpPkg::PUT, "/RenameFile");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    pkg.SetHeader("X-PFS-Name", remote::EncodeName(strNewName));
    // The reply's data is not read, so a caller that holds a record of this node has to update the
    // name in it.
    return remote::SendPlain(pkg);
}

Result CRemoteFile::SetFileWinAttr(const std::string& strFileId, uint32_t nAttr) {
    Result check =
        remote::CheckRequired({{m_strStoreId, "StoreId can't is empty!"}, {strFileId, "strFileId can't is empty!"}});
    if (check.m_strCode != CODE_OK) return check;
    CHttpPkg pkg(CHttpPkg::PUT, "/FileWinAttr");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    // An attribute value of 0 is sent like any other, unlike the times in SetFileTime.
    pkg.SetHeader("X-PFS-Attribute", nAttr);
    return remote::SendPlain(pkg);
}

Result CRemoteFile::SetFileTime(const std::string& strFileId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime,
                                uint32_t nChTime) {
    Result check =
        remote::CheckRequired({{m_strStoreId, "StoreId can't is empty!"}, {strFileId, "strFileId can't is empty!"}});
    if (check.m_strCode != CODE_OK) return check;
    CHttpPkg pkg(CHttpPkg::PUT, "/FileTime");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    // Each time is sent only when given: with nMTime 1000 and the others 0, the request carries
    // X-PFS-MTime alone. For the same reason the time 0 itself cannot be set through this call.
    if (nCTime != 0) pkg.SetHeader("X-PFS-CTime", nCTime);
    if (nATime != 0) pkg.SetHeader("X-PFS-ATime", nATime);
    if (nMTime != 0) pkg.SetHeader("X-PFS-MTime", nMTime);
    if (nChTime != 0) pkg.SetHeader("X-PFS-ChTime", nChTime);
    return remote::SendPlain(pkg);
}

Result CRemoteFile::HeadFile(const std::string& strFileId) {
    CHttpPkg pkg(CHttpPkg::HEAD, "/File");
    pkg.SetHeader("X-PFS-StoreId", m_strStoreId);
    pkg.SetHeader("X-PFS-FileId", strFileId);
    // Send is used instead of SendLogged, so a file that is not there writes no error line.
    HttpResult res = remote::Send(pkg);
    // Only the status counts and the reply's own code is dropped: 204 gives CODE_OK, while 404 and
    // 500 both give CODE_FileNotExist.
    return Result(IsHttpOK(res) ? CODE_OK : CODE_FileNotExist);
}

}  // namespace psdk
