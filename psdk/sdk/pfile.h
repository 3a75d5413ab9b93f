// The server's file API bound to one store (CRemoteFile): files and directories, lookups,
// server-side file tasks, locks, versions, share codes and blocks.
//
// Every call builds one request package, sends it through the process-wide sender and returns
// a Result by value; a reply's data is read only when the HTTP status is 2xx.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"
#include "psdk/sdk/HttpSend.h"

namespace pbase {
class CProDirInfo;
}

namespace psdk {

// What lies at a server path.
struct PathLocation {
    std::string type;
    std::string storeGroupId;
    std::string storeId;
    std::string fileId;

    // Overwrites all four fields; throws the JSON library's error for a missing or mistyped key.
    void FromJson(const nlohmann::json& j);
};

// The lock of one file.
struct FileLockInfo {
    std::string storeId;
    std::string fileId;
    std::string type;
    std::string lockedBy;
    std::string lockedUsername;
    int32_t lockedTime = 0;
};

// One stored version of a file.
struct FileVersionInfo {
    std::string version;
    std::string storeId;
    std::string fileId;
    std::string name;
    int64_t size = 0;
    std::string cluster;
    int32_t offset = 0;
    std::string editedBy;
    int32_t editedTime = 0;
    std::string editedUsername;

    // The file record to download this version with.
    pbase::CPFileInfo ToFileInfo() const;
};

// The share code of a file. Its code and password are secrets: never logged.
struct ShareCodeInfo {
    std::string storeId;
    std::string fileId;
    std::string userId;
    std::string code;
    std::string password;
    int32_t time = 0;
    // "expires" minus now at the moment of reading; negative once expired.
    int32_t expiresIn = 0;
};

// Files of a server-side task: file id -> id of the store that holds it.
using FileTaskList = std::map<std::string, std::string>;

class CRemoteFile {
public:
    explicit CRemoteFile(const std::string& strStoreId);

    const std::string& GetStoreId() const { return m_strStoreId; }

    // ---- files and directories ----
    Result CreateFile(const std::string& strDirId, const std::string& strName, pbase::CPFileInfo& fileInfo);
    Result CreateDirectory(const std::string& strDirId, const std::string& strName, pbase::CPFileInfo& fileInfo);
    // Appends the directory's children (store id set to this store, sync status metadata only).
    Result GetDirectSubFiles(const std::string& strDirId, bool bCheckSubEmpty,
                             std::vector<pbase::CPFileInfo>& vecFiles);
    Result GetDirectSubFiles(const std::string& strDirId, std::vector<pbase::CPFileInfo>& vecFiles) {
        return GetDirectSubFiles(strDirId, false, vecFiles);
    }
    Result GetFileInfo(const std::string& strFileId, pbase::CPFileInfo& fileInfo);
    // The whole subtree of a directory, refused before any listing when it holds more than nLimit nodes.
    Result GetDirAllNodes(const std::string& strDirId, std::shared_ptr<pbase::CProDirInfo> ptrDirInfo, uint32_t nLimit);
    // Into the store's recycle bin.
    Result DeleteFiles(const std::vector<std::string>& vecIds);
    // Removed for good.
    Result RemoveFiles(const std::vector<std::string>& vecIds);
    Result RenameFile(const std::string& strFileId, const std::string& strNewName);
    Result SetFileWinAttr(const std::string& strFileId, uint32_t nAttr);
    // A time of 0 is left out.
    Result SetFileTime(const std::string& strFileId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime,
                       uint32_t nChTime);
    // "OK" for a 2xx reply, otherwise "FileNotExist".
    Result HeadFile(const std::string& strFileId);

    // ---- lookups ----
    Result GetRepeatFile(const std::string& strDirId, const std::string& strName, pbase::CPFileInfo& fileInfo);
    Result GetFileIdByNamePath(const std::string& strNamePath, std::string& strFileId);
    Result GetDirIdByPathId(int32_t nPathId, std::string& strDirId);
    static Result PostShellCommand(const std::string& strCommand);
    static Result GetPathLocation(const std::string& strPath, PathLocation& location);
    static Result RecordLog(const std::string& strLogType, const std::string& strStoreId, const std::string& strFileId);
    static Result GetFileAbsolutePath(const std::string& strStoreId, const std::string& strFileId,
                                      std::string& strPath);
    static Result CheckPermissions(const std::string& strStoreId, const std::string& strFileId,
                                   const std::string& strPermission);
    static Result GetUserName(int32_t nUserId, std::string& strUserName);
    static Result GetMessageInfo(int32_t nMessageId, pbase::CPFileInfo& fileInfo);

    // ---- server-side file tasks ----
    static Result CreateFileTask(const std::string& strOperate, const FileTaskList& mapFiles,
                                 const std::string& strDestStoreId, const std::string& strDestDirId,
                                 std::string& strTaskId);
    static Result GetFileTask(const std::string& strTaskId, std::string& strState, std::string& strInfo,
                              std::string& strMessage);
    // Answers a conflict: "replace" or "skip".
    static Result SetFileTaskOperate(const std::string& strTaskId, const std::string& strOperate);
    // Without an operate: cancels a task that waits on a conflict.
    static Result PutFileTask(const std::string& strTaskId);
    static Result CreateCopyTask(const FileTaskList& mapFiles, const std::string& strDestStoreId,
                                 const std::string& strDestDirId);
    static Result GetTask(const std::string& strTaskId);

    // ---- locks, versions, share codes ----
    static Result LockFile(const std::string& strStoreId, const std::string& strFileId);
    static Result UnLockFile(const std::string& strStoreId, const std::string& strFileId);
    static Result GetFileLock(const std::string& strStoreId, const std::string& strFileId, FileLockInfo& lockInfo);
    Result GetFileVersions(const std::string& strFileId, std::vector<FileVersionInfo>& vecVersions);
    Result GetFileVersion(const std::string& strFileId, FileVersionInfo& versionInfo, int32_t nVersion);
    Result GetShareCode(const std::string& strFileId, ShareCodeInfo& shareCode);
    // nValidSeconds 0: no expiry.
    Result PutShareCode(const std::string& strFileId, const std::string& strPassword, int32_t nValidSeconds);
    Result DeleteShareCode(const std::string& strFileId);

    // ---- blocks ----
    static Result GetBlockCluster(const std::string& strCluster, std::vector<BlockInfo>& vecBlocks);
    static bool HeadBlockCluster(const std::string& strCluster);
    static Result PutBlock(const std::string& strBlock, const char* pData, uint64_t llLength, ProgressFunc f);
    // "OK" only for a 2xx reply, "BlockNotExist" only for a 404; anything else is an error.
    static Result HeadBlock(const std::string& strBlock);
    // llBlockSize: the block's length when the caller knows it (0 when not); the reply must match it.
    static Result GetBlock(const std::string& strContentName, const std::string& strBlock, std::string& strData,
                           ProgressFunc f, uint64_t llBlockSize = 0);
    // The bytes from llFrom up to llTo (exclusive; 0 = the block's end), clamped to the block's end.
    static Result GetBlockRange(const std::string& strContentName, const std::string& strBlock, uint64_t llFrom,
                                uint64_t llTo, std::string& strData, ProgressFunc f, uint64_t llBlockSize = 0);
    static Result DeleteBlocks(const std::vector<std::string>& vecBlocks);

private:
    Result CreateNode(const char* szPath, const std::string& strDirId, const std::string& strName,
                      pbase::CPFileInfo& fileInfo);

    std::string m_strStoreId;
};

// Helpers shared by the call modules.
namespace remote {

// Header value of a name or path: Poco's URI encoding with no extra reserved characters.
std::string EncodeName(const std::string& strName);
// 200 to 299.
inline bool IsHttpOK(const HttpResult& res) { return res.m_nHttpStatus >= 200 && res.m_nHttpStatus <= 299; }
// "<METHOD> <path> result http status <status> , pfs error code <code> <message>"
std::string FailLine(const CHttpPkg& pkg, const HttpResult& res);
// The reply as {"code","data","message"} compact JSON, secrets masked.
std::string ReplyJsonForLog(const HttpResult& res);
// A JSON value as compact text, secrets masked.
std::string JsonForLog(const nlohmann::json& j);
// The process-wide sender.
HttpResult Send(const CHttpPkg& pkg, ProgressFunc f = nullptr);
// Send, logging FailLine for a non-2xx reply.
HttpResult SendLogged(const CHttpPkg& pkg, ProgressFunc f = nullptr);
// The reply's code and message.
inline Result FromReply(const HttpResult& res) { return Result(res.m_strCode, res.m_strMessage); }
// A call that reads nothing from the reply: SendLogged, then the reply's code and message.
Result SendPlain(const CHttpPkg& pkg);
// The ids as a JSON array of texts.
nlohmann::json IdArray(const std::vector<std::string>& vecIds);
// "<METHOD> <path> result json parse error: <what> ; json content: <ReplyJsonForLog>"
std::string ParseErrorLine(const CHttpPkg& pkg, const std::exception& e, const HttpResult& res);

using DataReader = std::function<void(const nlohmann::json& data)>;
// Hands a 2xx reply's data to fnRead and answers the reply's code and message; an exception from
// fnRead is logged as ParseErrorLine and answered with CODE_InvalidJson.
Result ReadReply(const CHttpPkg& pkg, const HttpResult& res, const DataReader& fnRead);
// A reader that sets fileInfo to the node record that is the data; a broken record leaves it as it was.
DataReader NodeReader(pbase::CPFileInfo& fileInfo);
// SendLogged, then ReadReply for a 2xx reply; otherwise the reply's code and message.
Result SendRead(const CHttpPkg& pkg, const DataReader& fnRead);
// As ReadReply, but an exception is not logged: the result's message carries it and the data.
Result ReadReplyQuiet(const HttpResult& res, const DataReader& fnRead);

// An argument that must not be empty, and the text logged when it is.
struct RequiredArg {
    const std::string& strValue;
    const char* szEmpty;
};
// CODE_OK when no argument is empty; otherwise the first empty one's text is logged and the call
// is refused with CODE_InvalidArgument.
Result CheckRequired(std::initializer_list<RequiredArg> args);

// A failed call never carries "OK": an "OK" or empty code becomes CODE_Unknown with strLine.
Result FailResult(const HttpResult& res, const std::string& strLine);
// A writing call succeeded only with a 2xx status; otherwise FailLine is logged and FailResult answers.
Result WriteResult(const CHttpPkg& pkg, const HttpResult& res);

}  // namespace remote

}  // namespace psdk
