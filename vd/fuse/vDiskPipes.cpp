/*
 * Answers requests that other local programs send over pipes about files on the virtual disk. On
 * the RPC pipe, HandleRpcRequest parses a JSON request, finds the handler by method name and turns
 * its result or exception into a JSON reply. On a status pipe, HandleStatusRequest takes a UTF-16
 * path and answers with four bytes. Path handlers go from a local path to its disk, then to the
 * path inside that disk, then to store and file ids for the server or database call. The two
 * server factories at the end join these functions to a pipe and share one string between the
 * request callback and the failure callback, so that a log line can tell what was in hand.
 */
#include "vd/fuse/vDiskPipes.h"
#include "base/Common/GLogEx.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/Common.h"
#include "base/Common/JsonParse.h"
#include "base/Common/LangCfg.h"
#include "base/DB/PFileInfo.h"
#include "platform/UserPrompt.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/db/User.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using json = nlohmann::json;
using pbase::CPFileInfo;

const char* const kRpcPipeName = "veltoservice-rpc";
// The pipe name that follows this prefix decides the answer: with "-lock" added
// HandleStatusRequest returns the share status, with other names the sync status.
const char* const kStatusPipePrefix = "veltoexplorerfilesyncstatus";

namespace {

// A request that does not carry what its method reads.
class RpcArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An absent or null "Param" counts as an empty object, so methods without parameters work and a
// required key is then reported by name. The result refers into the request or to the static
// object, so the request must outlive it.
const json& Param(const json& request) {
    static const json s_empty = json::object();
    auto it = request.find("Param");
    if (it == request.end() || it->is_null()) return s_empty;
    if (!it->is_object()) throw RpcArgumentError("\"Param\" is not an object");
    return *it;
}

// Throws instead of returning a default, and HandleRpcRequest turns the exception into an
// "InvalidArgument" reply. An empty string passes as a value.
std::string ParamText(const json& request, const char* szKey) {
    const json& param = Param(request);
    auto it = param.find(szKey);
    if (it == param.end() || !it->is_string()) {
        throw RpcArgumentError(std::string("\"") + szKey + "\" is missing or not a string");
    }
    return it->get<std::string>();
}

CVDiskManager* Manager() { return SCVDiskManager::instance(); }

void ShowWarning(const std::string& strText) {
    platform::UserPrompt::Show(strText, SCLangCfg::instance()->GetText("appName"),
                               platform::MB_TOPMOST | platform::MB_ICONWARNING);
}

// Local paths and server messages may hold bytes that are not valid UTF-8. The replace handler
// puts U+FFFD in their place, where the default handler would throw, and HandleRpcRequest calls
// this outside its try block.
std::string Dump(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// The lock and unlock requests differ in the server call and in how the lock bit changes.
json LockOrUnlock(const json& request, bool bLock) {
    const char* szName = bLock ? "OnRpc_Lock" : "OnRpc_Unlock";
    // This code stands for the failures before the server is asked. A path on no disk returns it
    // without a message; the two later failures add one.
    json reply = {{"code", "Unknown"}};
    const std::string strPath = ParamText(request, "FileAllPath");
    CVDisk* pDisk = Manager()->FindDiskByPath(strPath);
    if (pDisk == nullptr) return reply;
    std::string strDiskPath;
    if (!pDisk->GetPathForLocal(strPath, strDiskPath)) {
        reply["message"] = std::string(szName) + " GetPathForLocal " + strPath + " error!";
        return reply;
    }
    CPFileInfo fileInfo;
    if (pDisk->GetFileInfoForPath(strDiskPath, fileInfo) != 0) {
        reply["message"] = std::string(szName) + "  GetFileInfoForPath " + strPath + " error!";
        return reply;
    }
    CProtocol* pProtocol = SCProtocol::instance();
    psdk::HttpResult result = bLock ? pProtocol->LockFile(fileInfo.strStoreId, fileInfo.strID)
                                    : pProtocol->UnLockFile(fileInfo.strStoreId, fileInfo.strID);
    // The local database follows the server: it is touched only after the server agreed, so a
    // refused request leaves the stored status as it was.
    if (result.m_strCode == psdk::CODE_OK) {
        CMetaStore* pMeta = CMetaStore::GetMetaStore(fileInfo.strStoreId);
        if (bLock) {
            pMeta->SetShareStatus(fileInfo.strID, 1);
        } else {
            // Bit 0 is the lock, and the other bits must survive an unlock, so the value is read
            // first and written back without that bit: 5 becomes 4, and 1 becomes 0. When no value
            // can be read, nothing is written.
            int32_t nValue = 0;
            if (pMeta->GetShareStatus(fileInfo.strID, nValue)) {
                pMeta->SetShareStatusValue(fileInfo.strID, nValue & ~1);
            }
        }
        Manager()->NotifyChanged(fileInfo.strStoreId, fileInfo.strParentID);
    }
    // Reached on refusal too, so the caller gets the server's own code and message.
    return MakeResultJson(result);
}

// The disk path of a local path as the copy hook gives it: the mount path cut off the front.
bool ResolveNode(CVDisk* pDisk, const std::string& strDiskPath, std::string& strStoreId, std::string& strId) {
    // The two lookups report success differently, the first with true and the second with 0. The
    // file id is looked up only once the store id was found, so on false neither output may be
    // used.
    return pDisk->GetStoreIdForPath(strDiskPath, strStoreId) && pDisk->GetFileIdForPath(strDiskPath, strId) == 0;
}

// The list is dropped on return; the call is made for its effect on the disk. Callers do this
// after a change on the server and before they refresh the shell, so that the shell reads the new
// state.
void RelistFolder(CVDisk* pDisk, const std::string& strDiskPath) {
    std::vector<VFileAttr> vecList;
    pDisk->readdir(strDiskPath, vecList, true);
}

}  // namespace

json MakeResultJson(const psdk::HttpResult& result) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // which is how the replies here are built.
    return {{"code", result.m_strCode}, {"data", result.GetDataJson()}, {"message", result.m_strMessage}};
}

// Sets only the request size limit and leaves the other options at their defaults. RpcPipeServer
// and StatusPipeServer add their own onFailure to the copy they get.
platform::LocalPipeServer::Options MakePipeSecurity(size_t nMaxRequest) {
    platform::LocalPipeServer::Options options;
    options.maxRequest = nMaxRequest;
    return options;
}

// The message is "Ok" in both cases; only the code tells whether a disk was found.
json OnRpc_IsVdPath(const json& request) {
    const bool bOnDrive = Manager()->FindDiskByPath(ParamText(request, "Path")) != nullptr;
    return {{"code", bOnDrive ? "OK" : "Unknown"}, {"message", "Ok"}};
}

// "SvrUrl" is present even when it is empty, so a caller has to look at the code first.
json OnRpc_GetSvrUrl(const json& /*request*/) {
    const std::string strUrl = psdk::SCHttpSend::instance()->GetApiUrl();
    return {{"code", strUrl.empty() ? "Unknown" : "OK"},
            {"data", {{"SvrUrl", strUrl}}},
            {"message", strUrl.empty() ? "Server url is empty!" : "Ok"}};
}

json OnRpc_GetSvrToken(const json& /*request*/) {
    const std::string strToken = psdk::SCHttpSend::instance()->GetToken();
    return {{"code", strToken.empty() ? "Unknown" : "OK"},
            {"data", {{"SvrToken", strToken}}},
            {"message", strToken.empty() ? "Server token is empty!" : "Ok"}};
}

json OnRpc_GetFileInfo(const json& request) {
    // Stays the code for each failure below. Without a message it means that no disk holds the
    // path; with one, the message names the step that failed.
    json reply = {{"code", "FileNotExist"}};
    const std::string strPath = ParamText(request, "FileAllPath");
    CVDisk* pDisk = Manager()->FindDiskByPath(strPath);
    if (pDisk == nullptr) return reply;
    std::string strDiskPath;
    if (!pDisk->GetPathForLocal(strPath, strDiskPath)) {
        reply["message"] = "OnRpc_GetFileInfo GetPathForLocal " + strPath + " error!";
        return reply;
    }
    CPFileInfo fileInfo;
    if (pDisk->GetFileInfoForPath(strDiskPath, fileInfo) != 0) {
        reply["message"] = "OnRpc_GetFileInfo  GetFileInfoForPath " + strPath + " error!";
        return reply;
    }
    return {{"code", "OK"},
            {"message", "Ok"},
            {"data",
             {{"Id", fileInfo.strID},
              {"StoreId", fileInfo.strStoreId},
              {"SyncStatus", fileInfo.syncStatus},
              {"ShareStatus", static_cast<uint32_t>(fileInfo.shareStatus)}}}};
}

json OnRpc_GetModulePath(const json& /*request*/) {
    return {
        {"code", "OK"}, {"data", {{"Path", pbase::RemoveTrailingSeparators(GetModulePath(""))}}}, {"message", "Ok"}};
}

json OnRpc_Lock(const json& request) { return LockOrUnlock(request, true); }

json OnRpc_Unlock(const json& request) { return LockOrUnlock(request, false); }

json OnRpc_GetUserInfo(const json& request) {
    json reply = {{"code", "UserNotExist"}};
    UserInfo userInfo;
    // A missing "UserId" throws out of this condition and is answered with "InvalidArgument",
    // while "UserNotExist" is kept for an id that was given but not found.
    if (SCUser::instance()->Get(ParamText(request, "UserId"), userInfo)) {
        reply = {{"code", "OK"}, {"data", userInfo.ToJson()}};
    }
    return reply;
}

json OnRpc_IsOnline(const json& /*request*/) {
    return {{"code", psdk::SCHttpSend::instance()->IsConnected() ? "OK" : "UserOffline"}};
}

// "OK" says only that the request could be read. A path on no disk is logged and still answered
// with "OK".
json OnRpc_ResyncFileList(const json& request) {
    const std::string strPath = ParamText(request, "path");
    CVDisk* pDisk = Manager()->FindDiskByPath(strPath);
    if (pDisk != nullptr) {
        pDisk->SyncMeta();
    } else {
        LOG(ERROR) << strPath << " get vdisk oject error, resysnc file list failed!";
    }
    return {{"code", "OK"}};
}

json OnRpc_UploadFile(const json& request) {
    const json& param = Param(request);
    auto itPaths = param.find("paths");
    if (itPaths == param.end() || !itPaths->is_array()) throw RpcArgumentError("\"paths\" is missing or not an array");
    // All entries are checked before the first one is used, so a bad value in the third place
    // rejects the request before the first two have queued anything.
    for (const json& path : *itPaths) {
        if (!path.is_string()) throw RpcArgumentError("\"paths\" holds a value that is not a string");
    }
    for (const json& path : *itPaths) {
        const std::string strPath = path.get<std::string>();
        CVDisk* pDisk = Manager()->FindDiskByPath(strPath);
        if (pDisk == nullptr) {
            LOG(ERROR) << strPath << " get vdisk oject error, Upload failed!";
            continue;
        }
        CPFileInfo fileInfo;
        // A path that cannot be looked up is skipped, and the remaining paths still get their
        // turn.
        if (pDisk->GetFileInfoForPath(pDisk->LocalToDiskPath(strPath), fileInfo) != 0) continue;
        if (fileInfo.IsDir()) {
            CMetaStore* pMeta = CMetaStore::GetMetaStore(fileInfo.strStoreId);
            // The subtree is read from the database: what still waits in memory goes there first.
            pMeta->Flush();
            std::vector<CPFileInfo> vecBelow;
            // Caught here and not in HandleRpcRequest, so that one folder that cannot be listed
            // does not end the loop for the paths after it.
            try {
                pMeta->ListSubtree(fileInfo.strID, vecBelow);
            } catch (const std::exception& e) {
                LOG(ERROR) << strPath << " list subtree error: " << e.what();
                continue;
            }
            std::vector<CPFileInfo> vecTasks;
            for (const CPFileInfo& below : vecBelow) {
                // Each entry is read again by its id, and the task is built from that newer
                // record. One that is no longer valid, or that has a server-side status, is left
                // out.
                CPFileInfo current = pMeta->GetFileInfo(below.strID);
                if (current.IsValid() && !current.IsServerSideStatus()) vecTasks.push_back(current);
            }
            SCUpload::instance()->AddTasks(vecTasks);
        } else if (!fileInfo.IsServerSideStatus()) {
            SCUpload::instance()->AddTask(fileInfo, 0);
        }
    }
    return {{"code", "OK"}};
}

// What the copy hook's move or copy is about: the source node and its name, the destination folder
// and the name the node takes there.
struct GuardTask {
    // Either "move" or "copy", as OnRpc_MoveGuard checks. RunNamedTask treats any value other than
    // "move" as a copy once the names differ.
    std::string strMethod;
    std::string strSrcStoreId;
    std::string strSrcId;
    std::string strSrcName;
    std::string strDestStoreId;
    std::string strDestId;
    std::string strDestName;
};

// The server's task keeps the node's name; one to another name gets it on the way. A move is renamed
// first (and named back when it does not happen). A copy is made in a new, empty folder, renamed
// there and moved in (so the only question is about the name it takes), and that folder goes.
std::string RunNamedTask(const GuardTask& task) {
    CProtocol* pProtocol = SCProtocol::instance();
    // With equal names a single task is enough, for example "a.txt" moved to another folder as
    // "a.txt".
    if (task.strDestName == task.strSrcName) {
        return pProtocol->RunFileTask(task.strMethod, task.strSrcStoreId, task.strSrcId, task.strDestStoreId,
                                      task.strDestId, true);
    }
    if (task.strMethod == "move") {
        std::string strCode = pProtocol->RenameFile(task.strSrcStoreId, task.strSrcId, task.strDestName);
        // When the rename is refused nothing has moved yet, so there is nothing to undo.
        if (strCode != psdk::CODE_OK) return strCode;
        strCode = pProtocol->RunFileTask("move", task.strSrcStoreId, task.strSrcId, task.strDestStoreId, task.strDestId,
                                         true);
        // The code returned is the move's; the result of naming the node back does not replace it.
        if (strCode != psdk::CODE_OK) pProtocol->RenameFile(task.strSrcStoreId, task.strSrcId, task.strSrcName);
        return strCode;
    }
    psdk::CRemoteFile* pDest = psdk::SCSdkContext::instance()->GetRemoteStore(task.strDestStoreId)->GetRemoteFile();
    CPFileInfo staging(false);
    // Copying "a.txt" to "b.txt" goes like this: the staging folder is made inside the
    // destination, "a.txt" is copied into it, found there, renamed to "b.txt" and moved up into
    // the destination. The GUID keeps the folder's name apart from other copies running at the
    // same time.
    psdk::Result made = pDest->CreateDirectory(task.strDestId, ".velto-copy-" + pbase::CreateGuid32(), staging);
    if (!made.IsOK()) return made.m_strCode;
    std::string strCode =
        pProtocol->RunFileTask("copy", task.strSrcStoreId, task.strSrcId, task.strDestStoreId, staging.strID, true);
    CPFileInfo copied(false);
    // The copy task returns only a code, so the new node's id is found by the source name in the
    // staging folder, which holds nothing else. This and the next two steps run only while the
    // code is still OK, so the first failure is the one returned.
    if (strCode == psdk::CODE_OK) strCode = pDest->GetRepeatFile(staging.strID, task.strSrcName, copied).m_strCode;
    if (strCode == psdk::CODE_OK) strCode = pProtocol->RenameFile(task.strDestStoreId, copied.strID, task.strDestName);
    if (strCode == psdk::CODE_OK) {
        strCode = pProtocol->RunFileTask("move", task.strDestStoreId, copied.strID, task.strDestStoreId, task.strDestId,
                                         true);
    }
    // Empty now, or holding a copy that did not go in.
    pProtocol->RemoveFiles(task.strDestStoreId, {staging.strID});
    return strCode;
}

// A server-side move or copy of the copy hook. Its conflicts ask the user, and the pipe never waits
// for that answer: the request is answered when the task has ended or as soon as a question waits for
// a person; the task then goes on by itself.
void RunGuardTask(const GuardTask& task, const std::string& strSrcPath, const std::string& strDestDir) {
    // Shared by the request thread and the task thread. It is held by shared_ptr because the task
    // may go on long after the request thread has returned and dropped its reference.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cond;
        // Guarded by the mutex. It remembers a release that comes before the request thread starts
        // to wait, which a bare notification would lose.
        bool bReleased = false;
        // May run more than once, first when a question comes up and again when the task ends; the
        // later calls change nothing.
        void Release() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                bReleased = true;
            }
            cond.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    // Captures by value: the parameters refer to locals of OnRpc_MoveGuard, which are gone once
    // the request has been answered while this thread may still run.
    std::thread([=] {
        try {
            // Must be in place before the task starts, since the questions come up inside
            // RunNamedTask.
            platform::UserPrompt::BeforeWaitScope before([waiter] { waiter->Release(); });
            const std::string strCode = RunNamedTask(task);
            // Looked up again by path after the task, which may have waited long for an answer,
            // instead of keeping a disk pointer from the time of the request.
            CVDisk* pDestDisk = Manager()->FindDiskByPath(strDestDir);
            if (strCode == psdk::CODE_OK && pDestDisk != nullptr) {
                // The destination is listed anew before the shell is told to refresh. For a move
                // the source's parent has changed as well, so both folders are refreshed.
                RelistFolder(pDestDisk, pDestDisk->LocalToDiskPath(strDestDir));
                Manager()->RefreshShellPath(pbase::GetParentPath(strSrcPath));
                Manager()->RefreshShellPath(strDestDir);
            }
        } catch (const std::exception& e) {
            LOG(ERROR) << task.strMethod << " " << strSrcPath << " to " << strDestDir << ": " << e.what();
        }
        waiter->Release();
    }).detach();
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // The predicate covers both a release that has already happened and a wakeup without one.
    waiter->cond.wait(lock, [&] { return waiter->bReleased; });
}

json OnRpc_MoveGuard(const json& request) {
    const std::string strMethod = ParamText(request, "method");
    const std::string strSrcPath = ParamText(request, "srcPath");
    // Read for each method, so a "delete" request also has to carry "destPath" as a string.
    const std::string strDestPath = ParamText(request, "destPath");
    const std::string strDestDir = pbase::GetParentPath(strDestPath);
    // "None" leaves the operation to the file manager. It is the answer for a source outside the
    // disks, an unresolved node or an unknown method.
    json reply = {{"code", "None"}};

    CVDisk* pSrcDisk = Manager()->FindDiskByPath(strSrcPath);
    if (pSrcDisk == nullptr) return reply;
    const std::string strSrcDiskPath = pSrcDisk->LocalToDiskPath(strSrcPath);

    if (strMethod == "move" || strMethod == "copy") {
        // Both ends must lie on a virtual disk, because the server can only move or copy between
        // nodes it has. Otherwise the file manager does the work.
        CVDisk* pDestDisk = Manager()->FindDiskByPath(strDestDir);
        if (pDestDisk == nullptr) return reply;
        const std::string strDestDiskPath = pDestDisk->LocalToDiskPath(strDestDir);
        std::string strSrcStoreId, strSrcId, strDestStoreId, strDestId;
        if (!ResolveNode(pSrcDisk, strSrcDiskPath, strSrcStoreId, strSrcId) ||
            !ResolveNode(pDestDisk, strDestDiskPath, strDestStoreId, strDestId)) {
            return reply;
        }
        // The server's task copies under the source's own name: into the source's own folder that
        // name is the source itself, and replacing it would put a copy of the folder in its place.
        // The file manager makes such a copy itself, under the new name it chose.
        std::string strParentStoreId, strParentId;
        // Compares nodes, not path texts: the source's parent and the destination folder are the
        // same when both store id and file id match. Moves are not stopped here, so a move within
        // one folder goes on to RunNamedTask, where a new name means a rename first.
        if (strMethod == "copy" &&
            ResolveNode(pSrcDisk, pbase::GetParentPath(strSrcDiskPath), strParentStoreId, strParentId) &&
            strParentStoreId == strDestStoreId && strParentId == strDestId) {
            return reply;
        }
        // Filled by position, and all the fields are strings, so a swapped pair would still
        // compile. The order must follow the declaration of GuardTask.
        const GuardTask task{strMethod,
                             strSrcStoreId,
                             strSrcId,
                             pbase::GetFileName(strSrcDiskPath),
                             strDestStoreId,
                             strDestId,
                             pbase::GetFileName(strDestPath)};
        RunGuardTask(task, strSrcPath, strDestDir);
        // Does not report the task's result, since the task may still be waiting for the user.
        // "OK" keeps the file manager from doing the same operation a second time.
        return {{"code", "OK"}};
    }
    if (strMethod == "delete") {
        // A space or store folder is not deleted, yet the answer is "OK": any other code would let
        // the file manager go ahead with the delete itself.
        if (pSrcDisk->IsSpaceFolder(strSrcDiskPath)) {
            ShowWarning("这个文件夹是空间名称，不能被删除！");
            return {{"code", "OK"}};
        }
        if (pSrcDisk->IsStoreFolder(strSrcDiskPath)) {
            ShowWarning("这个文件夹是一个空间，请在WEB端进行删除！");
            return {{"code", "OK"}};
        }
        std::string strStoreId, strId;
        if (!ResolveNode(pSrcDisk, strSrcDiskPath, strStoreId, strId)) return reply;
        const std::string strCode = SCProtocol::instance()->RemoveFiles(strStoreId, {strId});
        if (strCode == psdk::CODE_OK) {
            // Same order as after a move: list the parent folder anew, then have the shell refresh
            // it.
            RelistFolder(pSrcDisk, pbase::GetParentPath(strSrcDiskPath));
            Manager()->RefreshShellPath(pbase::GetParentPath(strSrcPath));
        } else if (strCode == "PermissionDenied") {
            ShowWarning("权限拒绝！");
        }
        // The copy hook lets the file manager go ahead itself unless this is "OK".
        return {{"code", strCode}};
    }
    return reply;
}

std::string HandleRpcRequest(const std::string& strRequest, std::string* pMethod) {
    // Cleared before anything can fail, so an early return does not leave the name of the previous
    // request behind.
    if (pMethod != nullptr) pMethod->clear();
    PBASE_LOG_INFO << "Rpc named pepe recv data: " << strRequest;
    json request = pbase::ParseJson(strRequest, false);
    // Asked only after parsing has failed, to tell a request that nests too deeply from one that
    // is simply malformed. It must come before the general check, which would answer both in the
    // same way.
    if (request.is_discarded() && !pbase::JsonDepthWithin(strRequest)) {
        LOG(ERROR) << "Rpc request nested too deeply";
        return Dump({{"code", "InvalidArgument"},
                     {"message", "The request nests deeper than " + std::to_string(pbase::kJsonMaxDepth) + " levels!"}});
    }
    if (request.is_discarded() || !request.is_object()) {
        LOG(ERROR) << "Rpc request is not a JSON object";
        return Dump({{"code", "InvalidArgument"}, {"message", "The request is not a JSON object!"}});
    }
    auto itName = request.find("MethodName");
    if (itName == request.end() || !itName->is_string()) {
        LOG(ERROR) << "Rpc request without a method name";
        return Dump({{"code", "InvalidArgument"}, {"message", "MethodName is missing or not a string!"}});
    }
    const std::string strMethod = itName->get<std::string>();
    if (pMethod != nullptr) *pMethod = strMethod;
    typedef json (*Handler)(const json&);
    // Names are compared exactly, including case, so "Lock" is found and "lock" is not. A new
    // method needs a row here.
    static const std::pair<const char*, Handler> s_handlers[] = {
        {"IsVdPath", OnRpc_IsVdPath},
        {"GetSvrUrl", OnRpc_GetSvrUrl},
        {"GetSvrToken", OnRpc_GetSvrToken},
        {"GetFileInfo", OnRpc_GetFileInfo},
        {"GetModulePath", OnRpc_GetModulePath},
        {"Lock", OnRpc_Lock},
        {"Unlock", OnRpc_Unlock},
        {"GetUserInfo", OnRpc_GetUserInfo},
        {"IsOnline", OnRpc_IsOnline},
        {"resyncfilelist", OnRpc_ResyncFileList},
        {"uploadfile", OnRpc_UploadFile},
        {"moveguard", OnRpc_MoveGuard},
    };
    json reply = {{"code", "NoRpcHander"}};
    bool bHandled = false;
    for (const auto& handler : s_handlers) {
        if (strMethod != handler.first) continue;
        bHandled = true;
        try {
            reply = handler.second(request);
        } catch (const RpcArgumentError& e) {
            LOG(ERROR) << "Rpc " << strMethod << " bad request: " << e.what();
            reply = {{"code", "InvalidArgument"}, {"message", e.what()}};
        } catch (const std::exception& e) {
            LOG(ERROR) << "Rpc " << strMethod << " failed: " << e.what();
            reply = {{"code", "Unknown"}, {"message", e.what()}};
        }
        break;
    }
    if (!bHandled) reply["message"] = strMethod + " not exist hander!";
    return Dump(reply);
}

// Returns true only when strAnswer holds the four status bytes. On false nothing has been written
// to strAnswer.
bool HandleStatusRequest(const std::string& strPipeName, const std::string& strRequest, std::string& strAnswer,
                         std::string* pDiskPath) {
    if (pDiskPath != nullptr) pDiskPath->clear();
    // The path ends at the first NUL unit or at the last whole unit received.
    std::u16string strUnits;
    for (size_t i = 0; i + 1 < strRequest.size(); i += 2) {
        // The low byte comes first: 0x2D 0x4E gives the unit 0x4E2D. The casts to unsigned char
        // keep a byte of 0x80 or more from being sign-extended into the upper bits. With an odd
        // length, the loop condition leaves the last byte out.
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(strRequest[i]) |
                                                    (static_cast<unsigned char>(strRequest[i + 1]) << 8));
        if (unit == 0) break;
        strUnits.push_back(unit);
    }
    const std::string strLocal = pbase::Utf16ToUtf8(strUnits);
    CVDisk* pDisk = Manager()->FindDiskByPath(strLocal);
    if (pDisk == nullptr) return false;
    std::string strDiskPath;
    if (!pDisk->GetPathForLocal(strLocal, strDiskPath)) {
        LOG(ERROR) << strPipeName << " GetPathForLocal " << strLocal;
        return false;
    }
    // Handed out before the file lookup, so that the failure callback can name the path even when
    // that lookup fails.
    if (pDiskPath != nullptr) *pDiskPath = strDiskPath;
    CPFileInfo fileInfo;
    const int32_t nResult = pDisk->GetFileInfoForPath(strDiskPath, fileInfo);
    if (nResult != 0) {
        LOG(ERROR) << strPipeName << " GetFileInfoForPath " << strDiskPath << " error " << nResult;
        return false;
    }
    const bool bLockPipe = strPipeName == std::string(kStatusPipePrefix) + "-lock";
    const uint32_t nValue = static_cast<uint32_t>(bLockPipe ? fileInfo.shareStatus : fileInfo.syncStatus);
    strAnswer.clear();
    // Lowest byte first whatever the byte order of the machine: 0x00000102 is sent as 02 01 00 00.
    for (int i = 0; i < 4; ++i) strAnswer.push_back(static_cast<char>((nValue >> (8 * i)) & 0xFF));
    return true;
}

namespace {

// A connection that ended without its exchange, in the words the logs have always had.
// `strWritten` names what could not be written.
void LogPipeFailure(const std::string& strPipeName, const std::string& strWritten,
                    platform::LocalPipeServer::Step step, int nErr) {
    using Step = platform::LocalPipeServer::Step;
    // Without a default branch the compiler can warn when a new step is added and not handled
    // here. Only the write step uses strWritten.
    switch (step) {
        case Step::kConnect:
            LOG(ERROR) << "ConnectNamedPipe error code " << nErr << " , " << strPipeName;
            break;
        case Step::kRead:
            LOG(ERROR) << strPipeName << " ReadFile error " << nErr;
            break;
        case Step::kWrite:
            LOG(ERROR) << strPipeName << " " << strWritten << " WriteFile " << " error " << nErr;
            break;
        case Step::kDisconnect:
            LOG(ERROR) << "DisconnectNamedPipe error code " << nErr << " , " << strPipeName;
            break;
        case Step::kClose:
            LOG(ERROR) << "CloseHandle error code " << nErr << " , " << strPipeName;
            break;
    }
}

}  // namespace

std::unique_ptr<platform::LocalPipeServer> RpcPipeServer() {
    // The server serves one connection at a time on its own thread: the method of the request in
    // hand is there when its reply cannot be written.
    auto pMethod = std::make_shared<std::string>();
    platform::LocalPipeServer::Options options = MakePipeSecurity(kRpcRequestMax);
    options.onFailure = [pMethod](platform::LocalPipeServer::Step step, int nErr, const std::string& strReply) {
        LogPipeFailure(kRpcPipeName, *pMethod + " " + strReply, step, nErr);
        // Otherwise a later failure that comes before its request is read would be logged with the
        // old name.
        pMethod->clear();
    };
    return std::make_unique<platform::LocalPipeServer>(
        kRpcPipeName,
        [pMethod](const std::string& strRequest, std::string* pReply) {
            *pReply = HandleRpcRequest(strRequest, pMethod.get());
            // Malformed and unknown requests get a JSON reply too, so there is always something to
            // send back.
            return true;
        },
        options);
}

std::unique_ptr<platform::LocalPipeServer> StatusPipeServer(const std::string& strPipeName) {
    // Plays the part that the method name has on the RPC pipe: HandleStatusRequest fills in the
    // disk path, and the failure callback logs it and clears it.
    auto pDiskPath = std::make_shared<std::string>();
    platform::LocalPipeServer::Options options = MakePipeSecurity(kStatusRequestMax);
    options.onFailure = [strPipeName, pDiskPath](platform::LocalPipeServer::Step step, int nErr,
                                                 const std::string&) {
        LogPipeFailure(strPipeName, *pDiskPath, step, nErr);
        pDiskPath->clear();
    };
    return std::make_unique<platform::LocalPipeServer>(
        strPipeName,
        [strPipeName, pDiskPath](const std::string& strRequest, std::string* pReply) {
            // Passes the result on, so unlike the RPC pipe a request here can end with false and
            // no answer, for example when the path is on no disk.
            return HandleStatusRequest(strPipeName, strRequest, *pReply, pDiskPath.get());
        },
        options);
}
