// Changes of the drive's names: create, mkdir, rename (and move), unlink.
//
// A file manager's change is the user's own and goes to the server at once; an application's
// creations, renames and deletions stay local, and what ends as a finished file reaches the
// server with its upload. A document saved through a temporary file that takes the document's
// name keeps the server document's id, so the upload replaces its content.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/LangCfg.h"
#include "base/DB/PFileInfo.h"
#include "platform/SysError.h"
#include "platform/UserPrompt.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;

namespace {

const int32_t kAttrDirectory = 0x10;
const int32_t kAttrNormal = 0x80;
const int32_t kSyncWaitUpload = 2;
// The server's answer to a name its folder holds already.
const char* const kFileNameRepeat = "FileNameRepeat";

std::string ErrorPattern(int32_t nCode) {
    return " Error code: " + std::to_string(nCode) + " , Error message: " + platform::ErrorText(std::abs(nCode)) + " ";
}

int32_t Errno(const std::string& strCode) { return CProtocol::ErrorCodeToErrno(strCode); }

// A name the server already has is a name conflict for the caller.
int32_t NameErrno(const std::string& strCode) { return strCode == kFileNameRepeat ? -EEXIST : Errno(strCode); }

psdk::CRemoteFile* RemoteFileOf(const std::string& strStoreId) {
    return psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
}

std::string UserId() { return SCProtocol::instance()->GetUserId(); }

// A file made or written on this drive that the server may not have yet.
bool IsFileUploadPending(const CPFileInfo& info) { return !info.IsDir() && info.IsUploadPending(); }

// The file's bytes are all in the local block store (an upload can carry them).
bool IsContentHere(const CPFileInfo& info) {
    return info.llSize == 0 || info.strFileObject.empty() ||
           SFileSystem::SCObjectDb::instance()->IsExistObjectAndComplete(info.strFileObject);
}

// The server's node of the name in the folder; false when it has none or cannot be asked.
bool ServerChild(const std::string& strStoreId, const std::string& strDirId, const std::string& strName,
                 CPFileInfo& node) {
    CPFileInfo found(false);
    if (!RemoteFileOf(strStoreId)->GetRepeatFile(strDirId, strName, found).IsOK() || found.strID.empty()) {
        return false;
    }
    found.strStoreId = strStoreId;
    node = found;
    return true;
}

// A new, empty file that continues the server's file of its name: its upload is that file's next
// version instead of a second file the server refuses for its name.
CPFileInfo ContinueServerFile(const CPFileInfo& serverFile, const CPFileInfo& newInfo) {
    CPFileInfo continued = newInfo;
    continued.strID = serverFile.strID;
    continued.strCUserId = serverFile.strCUserId.empty() ? newInfo.strCUserId : serverFile.strCUserId;
    continued.nCTime = serverFile.nCTime != 0 ? serverFile.nCTime : newInfo.nCTime;
    return continued;
}

// The server may be asked about a change: connected, and not found silent since it last answered.
bool ServerHeard() { return psdk::SCHttpSend::instance()->IsConnected() && !serverflight::IsSilent(); }

// A change's server call: its answer when the server gives it within a moment; none while it is
// silent, and then the caller keeps the change here. fnLate gets the answer of a call that comes
// after all.
template <typename R>
std::optional<R> AskChange(const std::function<R()>& fn, const std::function<void(const R&)>& fnLate = nullptr) {
    if (!psdk::SCHttpSend::instance()->IsConnected()) return std::nullopt;
    return serverflight::AskOnce<R>(fn, fnLate, serverflight::kLocalWaitMs);
}

// A folder's checks are asked again once they are this old.
constexpr std::chrono::seconds kFolderCheckLife(16);

// The server's answer to a change of a node: for a file it has not received yet, "FileNotExist"
// means the change is the drive's alone (the upload carries it), not a failure.
std::string LocalChangeCode(const std::string& strCode, const CPFileInfo& info) {
    const bool bServerLacks = info.IsUploadPending();
    return strCode == psdk::CODE_FileNotExist && bServerLacks ? psdk::CODE_OK : strCode;
}

// The server's deletion of a node. While the server is silent the deletion is kept for the
// upload manager's deletion sender (deletedFiles.db), which sends it once the server answers: "OK",
// the deletion is the drive's now.
std::string DeleteOnServer(const CPFileInfo& node, bool bPermanent) {
    const std::string strStoreId = node.strStoreId;
    const std::string strId = node.strID;
    std::optional<std::string> code = AskChange<std::string>([strStoreId, strId, bPermanent] {
        CProtocol* pProtocol = SCProtocol::instance();
        return bPermanent ? pProtocol->RemoveFiles(strStoreId, {strId}) : pProtocol->DeleteFiles(strStoreId, {strId});
    });
    if (code) return LocalChangeCode(*code, node);
    LOG(WARNING) << "Delete " << node.strName << " here: the server does not answer, the deletion is sent later";
    SCUpload::instance()->AddDeletedFile(strStoreId, strId, bPermanent, node.IsDir());
    return psdk::CODE_OK;
}

}  // namespace

bool CVDisk::CachedFolderCheck(const std::string& strStoreId, const std::string& strDirId, FolderCheck& check) {
    std::lock_guard<std::mutex> lock(m_mutexFolderChecks);
    auto it = m_mapFolderChecks.find(strStoreId + "/" + strDirId);
    if (it == m_mapFolderChecks.end()) return false;
    if (std::chrono::steady_clock::now() - it->second.tAt >= kFolderCheckLife) {
        m_mapFolderChecks.erase(it);
        return false;
    }
    check = it->second;
    return true;
}

void CVDisk::NoteFolderCheck(const std::string& strStoreId, const std::string& strDirId, const FolderCheck& check) {
    const auto tNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutexFolderChecks);
    for (auto it = m_mapFolderChecks.begin(); it != m_mapFolderChecks.end();) {
        it = tNow - it->second.tAt >= kFolderCheckLife ? m_mapFolderChecks.erase(it) : std::next(it);
    }
    FolderCheck noted = check;
    noted.tAt = tNow;
    m_mapFolderChecks[strStoreId + "/" + strDirId] = noted;
}

int32_t CVDisk::create(const std::string& strPath) {
    const std::string strParent = pbase::GetParentPath(strPath);
    if (strParent == "/" || IsSpaceFolder(strParent)) return -EACCES;
    CPFileInfo parentInfo;
    int32_t nResult = GetFileInfoForPath(strParent, parentInfo);
    if (nResult != 0) {
        LOG(ERROR) << strPath << " get file info for path, " << ErrorPattern(nResult) << " , file path " << strParent;
        return nResult;
    }
    CMetaStore* pMeta = GetStoreObjForId(parentInfo);
    if (pMeta == nullptr) return -EIO;

    const std::string strName = pbase::GetFileName(strPath);
    bool bLocal = !IsShellCaller() || pbase::IsTempFile(strName);
    // An application's file of a name the server has goes on as the server's file (below).
    const bool bAskChild = bLocal && !pbase::IsTempFile(strName);
    const std::string strStoreId = parentInfo.strStoreId;
    const std::string strParentId = parentInfo.strID;
    // A folder made here that the server may not have yet holds files made here too; so does any
    // folder while the server is silent (the file's upload creates it on the server).
    bool bKept = parentInfo.IsUploadPending() || !ServerHeard();
    FolderCheck check;
    std::optional<CPFileInfo> serverChild;
    if (!bKept) {
        const bool bChecked = CachedFolderCheck(strStoreId, strParentId, check);
        if (!bChecked || bAskChild) {
            // The parent's existence, the permission and the name go out at once; only the
            // answers of the server that has the parent count (as asked one after the other).
            struct ParentAnswer {
                FolderCheck check;
                bool bChild = false;
                CPFileInfo child;
            };
            std::optional<ParentAnswer> answer = AskChange<ParentAnswer>(
                [strStoreId, strParentId, strName, bAskChild, bChecked, check] {
                    ParentAnswer a;
                    a.check = check;
                    std::future<bool> head, permitted, child;
                    if (!bChecked) {
                        head = std::async(std::launch::async, [&] {
                            return RemoteFileOf(strStoreId)->HeadFile(strParentId).IsOK();
                        });
                        permitted = std::async(std::launch::async, [&] {
                            return psdk::CRemoteFile::CheckPermissions(strStoreId, strParentId, "createFile")
                                       .m_strCode != "PermissionDenied";
                        });
                    }
                    if (bAskChild) {
                        child = std::async(std::launch::async,
                                           [&] { return ServerChild(strStoreId, strParentId, strName, a.child); });
                    }
                    if (!bChecked) {
                        a.check.bOnServer = head.get();
                        a.check.bDenied = !permitted.get() && a.check.bOnServer;
                    }
                    if (bAskChild) a.bChild = child.get() && a.check.bOnServer && !a.check.bDenied;
                    return a;
                });
            if (!answer) {
                bKept = true;
            } else {
                check = answer->check;
                if (!bChecked) NoteFolderCheck(strStoreId, strParentId, check);
                if (answer->bChild) serverChild = answer->child;
            }
        }
    }
    if (!bKept && check.bDenied) {
        LOG(ERROR) << strPath << " file create failed, Permission denied!";
        return -EACCES;
    }
    // The server makes nothing in a folder it lacks: the file is made here, and its upload
    // creates it there.
    if (!bKept && !check.bOnServer) bLocal = true;

    CPFileInfo existing;
    if (pMeta->GetChildByName(strName, parentInfo.strID, existing)) {
        LOG(ERROR) << "File create failed, Because" << strName << " is existed in " << strParent;
        return -EEXIST;
    }

    // The record made here; a file manager's file is made by the server instead.
    CPFileInfo newInfo(true);
    const std::string strUser = UserId();
    const int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
    newInfo.strStoreId = parentInfo.strStoreId;
    newInfo.strParentID = parentInfo.strID;
    newInfo.strCUserId = newInfo.strAUserId = newInfo.strMUserId = newInfo.strChUserId = strUser;
    newInfo.nCTime = newInfo.nATime = newInfo.nMTime = newInfo.nChTime = nNow;
    newInfo.strName = strName;
    newInfo.type = pbase::TYPE_FILE;
    std::string strCode = psdk::CODE_OK;
    bool bMadeOnServer = false;
    if (!bLocal && !bKept) {
        struct CreateAnswer {
            std::string strCode;
            CPFileInfo created;
            // The server's node of the name, when the name was taken.
            bool bNamesake = false;
            CPFileInfo namesake;
        };
        std::optional<CreateAnswer> answer = AskChange<CreateAnswer>(
            [strStoreId, strParentId, strName] {
                CreateAnswer a;
                a.strCode = RemoteFileOf(strStoreId)->CreateFile(strParentId, strName, a.created).m_strCode;
                if (a.strCode == kFileNameRepeat) {
                    a.bNamesake = ServerChild(strStoreId, strParentId, strName, a.namesake);
                }
                return a;
            },
            [strStoreId, strPath](const CreateAnswer& late) {
                // The file is made here already: the server's late one would be a second file.
                if (late.strCode == psdk::CODE_OK && !late.created.strID.empty()) {
                    LOG(WARNING) << "The server made " << strPath << " after the drive had made it: removed there";
                    SCProtocol::instance()->RemoveFiles(strStoreId, {late.created.strID});
                }
            });
        if (!answer) {
            bKept = true;
        } else {
            strCode = answer->strCode;
            bMadeOnServer = strCode == psdk::CODE_OK;
            if (bMadeOnServer) newInfo = answer->created;
            if (answer->bNamesake) serverChild = answer->namesake;
        }
    }
    if (bKept) {
        LOG(WARNING) << "Create " << strPath << " here: the server does not answer, the upload makes it there";
    }
    // A name the server has although this computer does not show it (the file deleted here by an
    // application, which the server keeps, or made by another client since the folder was listed):
    // the new file continues the server's, and its upload is that file's next version.
    if (serverChild) {
        if (serverChild->IsDir()) {
            LOG(ERROR) << "File create failed, Because " << strName << " is a folder on the server in " << strParent;
            return -EEXIST;
        }
        newInfo = ContinueServerFile(*serverChild, newInfo);
        strCode = psdk::CODE_OK;
    }
    if (strCode != psdk::CODE_OK) {
        // A refused or failed creation is the caller's error, not a file without a name.
        LOG(ERROR) << "Create " << strName << " on the server failed: " << strCode;
        return strCode == "PermissionDenied" ? -EACCES : NameErrno(strCode);
    }
    newInfo.syncStatus = kSyncWaitUpload;
    newInfo.attr = kAttrNormal;

    // Recorded before the open: the open of a document looks its path up by id to watch the editor.
    NoteLocalChange(parentInfo.strStoreId, {newInfo.strID});
    pMeta->SaveFileInfo(newInfo);
    // The open asks nothing more of the server about a file the caller has just made.
    NoteCreatedFile(newInfo.strID);
    std::shared_ptr<CVFile> pFile;
    nResult = CVFile::open(GetFuseCallerPid(), parentInfo.strStoreId, VFileAttr(newInfo), pFile);
    if (nResult != 0) {
        LOG(ERROR) << "Open " << strName << " error code " << nResult;
        // Nothing of a file that could not be opened is kept.
        pMeta->DeleteIdList({newInfo.strID});
        return nResult;
    }
    pFile->MarkCreated(bMadeOnServer);
    return 0;
}

int32_t CVDisk::mkdir(const std::string& strPath) {
    if (strPath == "/") return 0;
    const std::string strParent = pbase::GetParentPath(strPath);
    if (strParent == "/") return -EACCES;
    CPFileInfo parentInfo;
    int32_t nResult = GetFileInfoForPath(strParent, parentInfo);
    if (nResult != 0) {
        LOG(ERROR) << strPath << " get file info for path, " << ErrorPattern(nResult) << " , file path " << strParent;
        return nResult;
    }
    CMetaStore* pMeta = GetStoreObjForId(parentInfo);
    if (pMeta == nullptr) return -EIO;

    const std::string strName = pbase::GetFileName(strPath);
    CPFileInfo existing;
    if (pMeta->GetChildByName(strName, parentInfo.strID, existing)) {
        LOG(ERROR) << "Directory create failed, Because " << strName << " is existed in " << strParent;
        return -EEXIST;
    }

    if (IsSpaceFolder(strParent)) {
        std::string strKind;
        if (!GetSpaceKind(strPath, strKind)) return -EACCES;
        // A store is the server's alone: none is made while it does not answer.
        std::optional<psdk::Result> result = AskChange<psdk::Result>([strName, strKind] {
            std::string strStoreId;
            return psdk::CRemoteStore::CreateStore(strName, strKind, strStoreId);
        });
        if (!result) {
            LOG(ERROR) << "Directory create failed, the server does not answer: " << strPath;
            return -ETIMEDOUT;
        }
        if (result->IsOK()) {
            std::lock_guard<std::mutex> lock(m_mutexStoreCache);
            m_mapStoreCache.clear();
            return 0;
        }
        if (result->m_strCode == "StoreNameExist") {
            LOG(ERROR) << "Directory create failed, " << result->m_strMessage;
            return 0;
        }
        return Errno(result->m_strCode);
    }

    const std::string strStoreId = parentInfo.strStoreId;
    const std::string strParentId = parentInfo.strID;
    struct DirAnswer {
        psdk::Result result{psdk::CODE_OK};
        CPFileInfo dirInfo{true};
        bool bNamesake = false;
    };
    std::optional<DirAnswer> answer;
    if (!parentInfo.IsUploadPending() && ServerHeard()) {
        answer = AskChange<DirAnswer>(
            [strStoreId, strParentId, strName] {
                DirAnswer a;
                a.result = RemoteFileOf(strStoreId)->CreateDirectory(strParentId, strName, a.dirInfo);
                CPFileInfo serverNode;
                if (a.result.m_strCode == kFileNameRepeat &&
                    ServerChild(strStoreId, strParentId, strName, serverNode) && serverNode.IsDir()) {
                    // The server's folder of the name (deleted here by an application, which the
                    // server keeps, or made by another client since the folder was listed) is the
                    // one made.
                    a.dirInfo = serverNode;
                    a.result = psdk::Result(psdk::CODE_OK);
                    a.bNamesake = true;
                }
                return a;
            },
            [strStoreId, strPath](const DirAnswer& late) {
                // The folder is made here already: the server's late one would be a second folder.
                if (late.result.IsOK() && !late.bNamesake && !late.dirInfo.strID.empty()) {
                    LOG(WARNING) << "The server made " << strPath << " after the drive had made it: removed there";
                    SCProtocol::instance()->RemoveFiles(strStoreId, {late.dirInfo.strID});
                }
            });
    }
    if (!answer) {
        // Made here, as an application's file is: its upload makes it on the server (files
        // made inside it follow it there).
        CPFileInfo dirInfo(true);
        const std::string strUser = UserId();
        const int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
        dirInfo.strStoreId = strStoreId;
        dirInfo.strParentID = strParentId;
        dirInfo.strCUserId = dirInfo.strAUserId = dirInfo.strMUserId = dirInfo.strChUserId = strUser;
        dirInfo.nCTime = dirInfo.nATime = dirInfo.nMTime = dirInfo.nChTime = nNow;
        dirInfo.strName = strName;
        dirInfo.type = pbase::TYPE_DIR;
        dirInfo.syncStatus = kSyncWaitUpload;
        dirInfo.attr = kAttrDirectory;
        LOG(WARNING) << "Create folder " << strPath << " here: the server does not answer, the upload makes it there";
        NoteLocalChange(strStoreId, {dirInfo.strID});
        pMeta->SaveFileInfo(dirInfo);
        // On disk at once: files made inside it name it as their parent.
        CMetaStore::FlushAll();
        SCUpload::instance()->AddTask(dirInfo, false);
        return 0;
    }
    if (answer->result.IsOK() && answer->dirInfo.IsValid()) {
        answer->dirInfo.attr = kAttrDirectory;
        NoteLocalChange(strStoreId, {answer->dirInfo.strID});
        pMeta->SaveFileInfo(answer->dirInfo);
    }
    return NameErrno(answer->result.m_strCode);
}

int32_t CVDisk::rename(const std::string& strOldPath, const std::string& strNewPath) {
    if (strOldPath == "/" || strNewPath == "/" || IsSpaceFolder(strOldPath) || IsSpaceFolder(strNewPath)) {
        return -EACCES;
    }
    const std::string strOldParent = pbase::GetParentPath(strOldPath);
    const std::string strNewParent = pbase::GetParentPath(strNewPath);
    CPFileInfo target;
    int32_t nResult = GetFileInfoForPath(strNewParent, target);
    if (nResult != 0) {
        LOG(WARNING) << "Get file id error code: " << nResult
                     << " , Error message: " << platform::ErrorText(std::abs(nResult))
                     << "  , file path: " << strNewPath;
        return nResult;
    }
    CMetaStore* pMeta = GetStoreObjForId(target);
    if (pMeta == nullptr) return -EIO;
    CPFileInfo source;
    nResult = GetFileInfoForPath(strOldPath, source);
    if (nResult != 0) {
        LOG(WARNING) << "Get file id error code: " << nResult
                     << " , Error message: " << platform::ErrorText(std::abs(nResult))
                     << "  , file path: " << strNewPath;
        return nResult;
    }
    // The new name is taken: rename() replaces what it names (how most programs save a file).
    CPFileInfo existing;
    if (!IsStoreFolder(strNewPath) && GetFileInfoForPath(strNewPath, existing) == 0 &&
        (existing.strID != source.strID || existing.strStoreId != source.strStoreId)) {
        if (existing.IsDir() != source.IsDir()) return existing.IsDir() ? -EISDIR : -ENOTDIR;
        if (existing.IsDir()) {
            std::vector<VFileAttr> vecChildren;
            nResult = readdir(strNewPath, vecChildren, false, true);
            if (nResult != 0) return nResult;
            if (!vecChildren.empty()) return -ENOTEMPTY;
        } else if ((!IsShellCaller() || !ServerHeard()) && IsContentHere(source)) {
            // While the server is silent a file manager's replacement goes the same way: the
            // replaced file's deletion and the renamed one's commit could reach it in either order.
            return ReplaceByRename(strOldPath, strNewPath, existing);
        }
        // The replaced node goes to the server's recycle bin, whoever renames: the name is the
        // renamed node's now, on the server as here.
        nResult = unlink(strNewPath, false, true);
        if (nResult != 0) return nResult;
    }
    DeleteIdMap(strOldPath, source.IsDir());
    DeleteIdMap(strNewPath, source.IsDir());

    const std::string strNewName = pbase::GetFileName(strNewPath);
    const bool bStoreFolder = IsStoreFolder(strNewPath);
    // While the server is silent the node takes its new name and folder here, and its upload
    // carries them there (a commit sends the record's name and folder), as an application's
    // changes go. Stores are the server's alone; a move to another store is left to the caller,
    // who copies and deletes.
    auto fnKeep = [&]() -> int32_t {
        if (bStoreFolder || IsStoreFolder(strOldPath)) {
            LOG(ERROR) << "Rename " << strOldPath << " to " << strNewPath << " failed, the server does not answer";
            return -ETIMEDOUT;
        }
        if (source.strStoreId != target.strStoreId) return -EXDEV;
        LOG(WARNING) << "Rename " << strOldPath << " to " << strNewPath
                     << " here: the server does not answer, the upload carries it";
        NoteLocalChange(source.strStoreId, {source.strID});
        const bool bQueue = !source.IsUploadPending();
        source.strParentID = target.strID;
        source.strName = strNewName;
        if (bQueue) source.syncStatus = kSyncWaitUpload;
        pMeta->SaveFileInfo(source);
        // On disk at once: a kill must not put the node back under its old name.
        CMetaStore::FlushAll();
        // A node already waiting for its upload takes the change with it.
        if (bQueue) SCUpload::instance()->AddTask(source, false);
        return 0;
    };
    if (!ServerHeard()) return fnKeep();
    std::string strCode = psdk::CODE_OK;
    bool bStoreChanged = false;
    bool bRenameDue = strOldParent == strNewParent;
    bool bUploadDue = false;
    // The server does not have the node (a file not uploaded yet): its upload carries the change.
    bool bServerLacks = false;

    // A file the server does not have yet that lands on a name the server holds (a file deleted
    // here by an application, which the server keeps): the server's file takes its content as a
    // new version. Asked once the server has answered that it lacks the file, before anything here
    // changes; false for a folder of the name (a name conflict).
    CPFileInfo serverNamesake;
    bool bNamesakeAsked = false;
    auto fnNamesakeFits = [&]() {
        if (bNamesakeAsked) return true;
        bNamesakeAsked = true;
        const std::string strTargetStore = target.strStoreId;
        const std::string strTargetId = target.strID;
        std::optional<CPFileInfo> namesake = AskChange<CPFileInfo>([strTargetStore, strTargetId, strNewName] {
            CPFileInfo found;
            if (!ServerChild(strTargetStore, strTargetId, strNewName, found)) found = CPFileInfo();
            return found;
        });
        // Not answered: taken as none (the upload meets the name, if it is taken).
        if (namesake) serverNamesake = *namesake;
        if (!namesake || serverNamesake.strID.empty() || serverNamesake.strID == source.strID) {
            serverNamesake = CPFileInfo();
            return true;
        }
        if (serverNamesake.IsDir()) {
            LOG(ERROR) << "Rename " << strOldPath << " to " << strNewPath
                       << " failed: a folder of the name is on the server";
            return false;
        }
        return true;
    };

    CMetaStore* pOldMetaToDrop = nullptr;
    std::vector<std::string> vecDropFromOld;
    // A move that also renames is written here once, with its new folder and its new name: a
    // kill between two writes would leave the node moved but not renamed, and its upload would
    // take it to the server so (neither the place it had nor the one it was given).
    bool bMoveUnsaved = false;
    auto fnSaveMove = [&] {
        if (!bMoveUnsaved) return;
        bMoveUnsaved = false;
        pMeta->SaveFileInfo(source);
        // On disk at once: a file waiting for its upload lives only in this record.
        CMetaStore::FlushAll();
        if (pOldMetaToDrop != nullptr) pOldMetaToDrop->DeleteIdList(vecDropFromOld);
    };
    if (strOldParent != strNewParent) {
        if (!bStoreFolder) {
            CMetaStore* pOldMeta = GetStoreObjForId(source);
            std::vector<CPFileInfo> vecMoved;
            if (source.IsDir() && source.strStoreId != target.strStoreId && pOldMeta != nullptr) {
                CMetaStore::FlushAll();
                pOldMeta->ListSubtree(source.strID, vecMoved);
                for (const CPFileInfo& inside : vecMoved) {
                    if (IsFileUploadPending(inside)) {
                        // The server moves only what it has: the caller copies and deletes instead.
                        LOG(WARNING) << "Move " << strOldPath << " to another store while " << inside.strName
                                     << " waits for its upload";
                        return -EXDEV;
                    }
                }
            }
            const std::string strSourceStore = source.strStoreId;
            const std::string strSourceId = source.strID;
            const std::string strTargetStore = target.strStoreId;
            const std::string strTargetId = target.strID;
            std::optional<std::string> moveCode =
                AskChange<std::string>([strSourceStore, strSourceId, strTargetStore, strTargetId] {
                    return SCProtocol::instance()->MoveItems(strSourceStore, strSourceId, strTargetStore, strTargetId);
                });
            if (!moveCode) return fnKeep();
            const std::string strMoveCode = *moveCode;
            bServerLacks = strMoveCode == psdk::CODE_FileNotExist && IsFileUploadPending(source);
            if (bServerLacks && !fnNamesakeFits()) return -EEXIST;
            strCode = LocalChangeCode(strMoveCode, source);
            if (strCode == psdk::CODE_OK && pOldMeta != nullptr && pOldMeta != pMeta) {
                // Gone from the old store (its records there would show it until the next listing),
                // once its record in the new store is on disk.
                vecDropFromOld.push_back(source.strID);
                for (const CPFileInfo& inside : vecMoved) vecDropFromOld.push_back(inside.strID);
                pOldMetaToDrop = pOldMeta;
            }
        } else {
            if (!IsStoreFolder(strOldPath)) return -EACCES;
            std::string strOldKind, strNewKind;
            if (!GetSpaceKind(strOldPath, strOldKind) || !GetSpaceKind(strNewPath, strNewKind)) return -EACCES;
            int32_t nManager = 0;
            if (strOldKind == "private" || strNewKind == "private") nManager = std::atoi(UserId().c_str());
            // The store takes its new name with it.
            const std::string strSourceStore = source.strStoreId;
            std::optional<std::string> storeCode =
                AskChange<std::string>([strSourceStore, strNewName, strNewKind, nManager] {
                    return psdk::CRemoteStore::UpdateStore(strSourceStore, strNewName, strNewKind, nManager).m_strCode;
                });
            if (!storeCode) return fnKeep();
            strCode = *storeCode;
            if (strCode == "PermissionDenied") return -EACCES;
            bStoreChanged = true;
        }
        if (strCode == psdk::CODE_OK && !bStoreFolder) {
            if (pOldMetaToDrop != nullptr) NoteLocalChange(source.strStoreId, vecDropFromOld);
            NoteLocalChange(target.strStoreId, {source.strID});
            // A file waiting for its upload in another store now goes up there (its task in the
            // old store finds nothing to commit).
            bUploadDue = pOldMetaToDrop != nullptr && IsFileUploadPending(source);
            source.strStoreId = target.strStoreId;
            source.strParentID = target.strID;
            bMoveUnsaved = true;
            // A move that also renames: the name follows as a rename in the new folder, and the
            // record is written with it.
            bRenameDue = source.strName != strNewName;
            if (!bRenameDue) fnSaveMove();
        }
    }

    if (bRenameDue && strCode == psdk::CODE_OK) {
        std::string strReplacedId;
        if (bStoreFolder) {
            const std::string strSourceStore = source.strStoreId;
            std::optional<std::string> storeCode = AskChange<std::string>([strSourceStore, strNewName] {
                return psdk::CRemoteStore::UpdateStore(strSourceStore, strNewName, "", 0).m_strCode;
            });
            if (!storeCode) return fnKeep();
            strCode = *storeCode;
            if (strCode == "PermissionDenied") return -EACCES;
            bStoreChanged = true;
        } else if (!IsShellCaller() && source.strStoreId == target.strStoreId && source.strParentID == target.strID &&
                   pbase::IsTempFile(source.strName) && !pbase::IsTempFile(strNewName) &&
                   pbase::IsOfficeFile(strNewName) && !IsAttachedPath(strNewPath)) {
            // An application saved a document through a temporary file.
            struct SavedAnswer {
                psdk::Result result{psdk::CODE_OK};
                CPFileInfo serverInfo;
                CPFileInfo documentInfo;  // the server's document of the new path, when it lacks the file
            };
            const std::string strSourceStore = source.strStoreId;
            const std::string strSourceId = source.strID;
            const std::string strServerPath = strNewPath;
            std::optional<SavedAnswer> saved = AskChange<SavedAnswer>([strSourceStore, strSourceId, strServerPath] {
                SavedAnswer a;
                psdk::CRemoteFile* pRemote = RemoteFileOf(strSourceStore);
                a.result = pRemote->GetFileInfo(strSourceId, a.serverInfo);
                psdk::PathLocation location;
                CPFileInfo documentInfo;
                if (a.result.m_strCode == psdk::CODE_FileNotExist &&
                    psdk::CRemoteFile::GetPathLocation(strServerPath, location).IsOK() &&
                    pRemote->GetFileInfo(location.fileId, documentInfo).IsOK()) {
                    a.documentInfo = documentInfo;
                }
                return a;
            });
            if (!saved) {
                // Not answered: the upload carries the document under its own id.
                bUploadDue = true;
            } else if (saved->result.IsOK()) {
                bUploadDue = saved->serverInfo.nMTime != source.nMTime;
            } else if (saved->result.m_strCode == psdk::CODE_FileNotExist) {
                bUploadDue = true;
                if (!saved->documentInfo.strID.empty() && saved->documentInfo.strID != source.strID) {
                    strReplacedId = source.strID;
                    source.strID = saved->documentInfo.strID;
                }
            }
        } else if (!pbase::IsTempFile(strNewName)) {
            // A file manager's rename, and an application's rename as well: both are meant to last,
            // so the server renames the node now (a file it has not received yet takes the name
            // with its upload). Temporary names stay here.
            const CPFileInfo node = source;
            std::optional<std::string> renameCode =
                AskChange<std::string>([node, strNewName] { return RenameOnServer(node, strNewName); });
            if (!renameCode) return fnKeep();
            std::string strRenameCode = *renameCode;
            bServerLacks = bServerLacks || (strRenameCode == psdk::CODE_FileNotExist && IsFileUploadPending(source));
            if (bServerLacks && !fnNamesakeFits()) {
                fnSaveMove();
                return -EEXIST;
            }
            strCode = LocalChangeCode(strRenameCode, source);
            if (strCode == "PermissionDenied") {
                fnSaveMove();
                return -EACCES;
            }
        }
        if (strCode == psdk::CODE_OK && !bStoreFolder) {
            NoteLocalChange(source.strStoreId, {source.strID});
            if (!strReplacedId.empty()) NoteLocalChange(source.strStoreId, {strReplacedId});
            source.strName = strNewName;
            const bool bWithMove = bMoveUnsaved;
            bMoveUnsaved = false;
            pMeta->SaveFileInfo(source);
            CMetaStore::FlushAll();
            if (bWithMove && pOldMetaToDrop != nullptr) pOldMetaToDrop->DeleteIdList(vecDropFromOld);
            // The temporary file's record goes once the document's is on disk.
            if (!strReplacedId.empty()) pMeta->DeleteIdList({strReplacedId});
        }
    }
    // Moved, and the name was refused: the node stays in its new folder under its old name.
    fnSaveMove();

    if (strCode == psdk::CODE_OK && bServerLacks && !serverNamesake.strID.empty()) {
        const std::string strOwnId = source.strID;
        NoteLocalChange(source.strStoreId, {strOwnId, serverNamesake.strID});
        source.strID = serverNamesake.strID;
        pMeta->SaveFileInfo(source);
        CMetaStore::FlushAll();
        pMeta->DeleteIdList({strOwnId});
        DeleteIdMap(strNewPath, false);
        bUploadDue = true;
        LOG(INFO) << strNewPath << " continues the server's file " << source.strID << " instead of " << strOwnId;
    }
    if (strCode == psdk::CODE_OK && bUploadDue) {
        SCUpload::instance()->AddTask(source, 0);
    }

    if (bStoreChanged && strCode == psdk::CODE_OK) {
        std::lock_guard<std::mutex> lock(m_mutexStoreCache);
        m_mapStoreCache.clear();
    }
    return NameErrno(strCode);
}

std::string CVDisk::RenameOnServer(const CPFileInfo& node, const std::string& strNewName) {
    CProtocol* pProtocol = SCProtocol::instance();
    std::string strCode = pProtocol->RenameFile(node.strStoreId, node.strID, strNewName);
    CPFileInfo namesake;
    if (strCode == kFileNameRepeat && ServerChild(node.strStoreId, node.strParentID, strNewName, namesake) &&
        namesake.strID != node.strID && !namesake.IsDir() && !node.IsDir()) {
        // The server still holds a file of the name that is gone here (an application deleted it,
        // and such a delete stays here): the rename replaces it, as rename() does.
        LOG(INFO) << "Rename " << node.strName << " to " << strNewName << " replaces the server's file "
                  << namesake.strID;
        std::string strDelete = pProtocol->DeleteFiles(node.strStoreId, {namesake.strID});
        if (strDelete == psdk::CODE_OK) {
            strCode = pProtocol->RenameFile(node.strStoreId, node.strID, strNewName);
        }
    }
    return strCode;
}

int32_t CVDisk::ReplaceByRename(const std::string& strOldPath, const std::string& strNewPath, CPFileInfo target) {
    // Bytes the caller still holds open are stored first (that updates the renamed file's record).
    std::shared_ptr<CVFile> pOpened;
    if (FindOpenedFile(strOldPath, pOpened) == 0) {
        const int32_t nFlush = pOpened->fsync();
        if (nFlush != 0) return nFlush;
    }
    CPFileInfo source;
    const int32_t nResult = GetFileInfoForPath(strOldPath, source);
    if (nResult != 0) return nResult;
    if (source.IsDir() || target.IsDir()) return -EISDIR;
    CMetaStore* pSourceMeta = GetStoreObjForId(source);
    CMetaStore* pTargetMeta = GetStoreObjForId(target);
    if (pSourceMeta == nullptr || pTargetMeta == nullptr) return -EIO;

    target.llSize = source.llSize;
    target.isEmpty = source.isEmpty;
    target.strFileObject = source.strFileObject;
    target.nFileObjectOffset = source.nFileObjectOffset;
    target.isMergeCluster = source.isMergeCluster;
    target.strThumbObject.clear();
    target.nThumbObjectOffset = 0;
    target.nMTime = source.nMTime;
    target.nATime = pbase::SCTimeEx::instance()->GetUTC();
    target.strMUserId = UserId();
    target.syncStatus = kSyncWaitUpload;
    NoteLocalChange(target.strStoreId, {target.strID});
    NoteLocalChange(source.strStoreId, {source.strID});
    pTargetMeta->SaveFileInfo(target);
    // The new content is on disk before the renamed record goes (a delete is written at once).
    CMetaStore::FlushAll();
    pSourceMeta->DeleteIdList({source.strID});
    DeleteIdMap(strOldPath, false);
    DeleteIdMap(strNewPath, false);
    LOG(INFO) << "Replace " << strNewPath << " with " << strOldPath << " , size " << target.llSize;
    SCUpload::instance()->AddTask(target, 0);
    // The renamed file is gone from its old name on the server too (a temporary file the server
    // never had is not found there); the next listing would show it again otherwise.
    const std::string strCode = DeleteOnServer(source, false);
    if (strCode != psdk::CODE_OK && strCode != psdk::CODE_FileNotExist) {
        LOG(WARNING) << "Delete " << strOldPath << " on the server after it replaced " << strNewPath
                     << " failed: " << strCode;
    }
    return 0;
}

int32_t CVDisk::unlink(const std::string& strPath, bool bPermanent, bool bOnServer) {
    CPFileInfo nodeInfo;
    int32_t nResult = GetFileInfoForPath(strPath, nodeInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorPattern(nResult) << " , file path " << strPath;
        return nResult;
    }
    CMetaStore* pMeta = GetStoreObjForId(nodeInfo);
    if (pMeta == nullptr) return -EIO;
    std::string strCode = psdk::CODE_OK;
    if (bOnServer || IsShellCaller()) {
        strCode = DeleteOnServer(nodeInfo, bPermanent);
        if (strCode == "PermissionDenied") {
            platform::UserPrompt::Show("权限拒绝！", SCLangCfg::instance()->GetText("appName"),
                                       platform::MB_TOPMOST | platform::MB_ICONWARNING);
            SCVDiskManager::instance()->NotifyChanged(nodeInfo.strStoreId, nodeInfo.strParentID);
            return -EACCES;
        }
    }
    NoteLocalChange(nodeInfo.strStoreId, {nodeInfo.strID});
    pMeta->DeleteIdList({nodeInfo.strID});
    DeleteIdMap(strPath, nodeInfo.IsDir());
    return Errno(strCode);
}
