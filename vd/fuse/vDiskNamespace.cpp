// Changes of the drive's names: create, mkdir, rename (and move), unlink.
//
// A file manager's change is the user's own and goes to the server at once; an application's
// creations, renames and deletions stay local, and what ends as a finished file reaches the
// server with its upload. A document saved through a temporary file that takes the document's
// name keeps the server document's id, so the upload replaces its content.
#include <cerrno>
#include <cstdlib>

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
const int32_t kSyncUploading = 3;
const int32_t kSyncUploadError = 6;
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

// A file made on this drive that the server may not have yet (waiting, uploading, or failed).
bool IsWaitingForUpload(const CPFileInfo& info) {
    return !info.IsDir() && (info.syncStatus == kSyncWaitUpload || info.syncStatus == kSyncUploading ||
                             info.syncStatus == kSyncUploadError);
}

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

// The server's answer to a change of a node: for a file it has not received yet, "FileNotExist"
// means the change is the drive's alone (the upload carries it), not a failure.
std::string LocalChangeCode(const std::string& strCode, const CPFileInfo& info) {
    return strCode == psdk::CODE_FileNotExist && IsWaitingForUpload(info) ? psdk::CODE_OK : strCode;
}

}  // namespace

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

    psdk::CRemoteFile* pRemote = RemoteFileOf(parentInfo.strStoreId);
    const std::string strName = pbase::GetFileName(strPath);
    const bool bLocal = !IsShellCaller() || pbase::IsTempFile(strName);
    // An application's file of a name the server has goes on as the server's file (below).
    const bool bAskChild = bLocal && !pbase::IsTempFile(strName);
    // Asked off this thread: a server that does not answer in a moment is taken as one that can't
    // be reached, which refuses nothing here.
    struct ParentAnswer {
        bool bOnServer = false;
        bool bDenied = false;
        bool bChild = false;
        CPFileInfo child;
    };
    static CServerFlights<ParentAnswer> s_flights;
    const std::string strStoreId = parentInfo.strStoreId;
    const std::string strParentId = parentInfo.strID;
    std::optional<ParentAnswer> parent = s_flights.Ask(
        strStoreId + "/" + strParentId + (bAskChild ? "/" + strName : std::string()),
        [strStoreId, strParentId, strName, bAskChild] {
            ParentAnswer a;
            a.bOnServer = RemoteFileOf(strStoreId)->HeadFile(strParentId).IsOK();
            if (!a.bOnServer) return a;
            a.bDenied = psdk::CRemoteFile::CheckPermissions(strStoreId, strParentId, "createFile").m_strCode ==
                        "PermissionDenied";
            if (bAskChild && !a.bDenied) a.bChild = ServerChild(strStoreId, strParentId, strName, a.child);
            return a;
        },
        serverflight::kLocalWaitMs);
    if (parent && parent->bDenied) {
        LOG(ERROR) << strPath << " file create failed, Permission denied!";
        return -EACCES;
    }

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
    if (!bLocal) {
        CPFileInfo created;
        psdk::Result result = pRemote->CreateFile(parentInfo.strID, strName, created);
        strCode = result.m_strCode;
        if (result.IsOK()) newInfo = created;
    }
    // A name the server has although this computer does not show it (the file deleted here by an
    // application, which the server keeps, or made by another client since the folder was listed):
    // the new file continues the server's, and its upload is that file's next version.
    if ((bAskChild && parent && parent->bChild) || strCode == kFileNameRepeat) {
        CPFileInfo serverNode;
        if (strCode != kFileNameRepeat) {
            serverNode = parent->child;
        }
        if (strCode != kFileNameRepeat || ServerChild(parentInfo.strStoreId, parentInfo.strID, strName, serverNode)) {
            if (serverNode.IsDir()) {
                LOG(ERROR) << "File create failed, Because " << strName << " is a folder on the server in "
                           << strParent;
                return -EEXIST;
            }
            newInfo = ContinueServerFile(serverNode, newInfo);
            strCode = psdk::CODE_OK;
        }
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
    pFile->MarkCreated();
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
        std::string strStoreId;
        psdk::Result result = psdk::CRemoteStore::CreateStore(strName, strKind, strStoreId);
        if (result.IsOK()) {
            std::lock_guard<std::mutex> lock(m_mutexStoreCache);
            m_mapStoreCache.clear();
            return 0;
        }
        if (result.m_strCode == "StoreNameExist") {
            LOG(ERROR) << "Directory create failed, " << result.m_strMessage;
            return 0;
        }
        return Errno(result.m_strCode);
    }

    CPFileInfo dirInfo(true);
    psdk::Result result = RemoteFileOf(parentInfo.strStoreId)->CreateDirectory(parentInfo.strID, strName, dirInfo);
    CPFileInfo serverNode;
    if (result.m_strCode == kFileNameRepeat &&
        ServerChild(parentInfo.strStoreId, parentInfo.strID, strName, serverNode) && serverNode.IsDir()) {
        // The server's folder of the name (deleted here by an application, which the server keeps,
        // or made by another client since the folder was listed) is the one made.
        dirInfo = serverNode;
        result = psdk::Result(psdk::CODE_OK);
    }
    if (result.IsOK() && dirInfo.IsValid()) {
        dirInfo.attr = kAttrDirectory;
        NoteLocalChange(parentInfo.strStoreId, {dirInfo.strID});
        pMeta->SaveFileInfo(dirInfo);
    }
    return NameErrno(result.m_strCode);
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
            nResult = readdir(strNewPath, vecChildren, false);
            if (nResult != 0) return nResult;
            if (!vecChildren.empty()) return -ENOTEMPTY;
        } else if (!IsShellCaller() && IsContentHere(source)) {
            return ReplaceByRename(strOldPath, strNewPath, existing);
        }
        if (!psdk::SCHttpSend::instance()->IsConnected()) {
            LOG(WARNING) << "Rename " << strOldPath << " over " << strNewPath << " while the server is not connected";
            return -EIO;
        }
        // The replaced node goes to the server's recycle bin, whoever renames: the name is the
        // renamed node's now, on the server as here.
        nResult = unlink(strNewPath, false, true);
        if (nResult != 0) return nResult;
    }
    DeleteIdMap(strOldPath, source.IsDir());
    DeleteIdMap(strNewPath, source.IsDir());

    if (!psdk::SCHttpSend::instance()->IsConnected()) {
        // Nothing is renamed: the caller must learn that (a save through a rename would be lost).
        LOG(WARNING) << "Rename " << strOldPath << " to " << strNewPath << " while the server is not connected";
        return -EIO;
    }

    const std::string strNewName = pbase::GetFileName(strNewPath);
    const bool bStoreFolder = IsStoreFolder(strNewPath);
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
        if (!ServerChild(target.strStoreId, target.strID, strNewName, serverNamesake) ||
            serverNamesake.strID == source.strID) {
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
                    if (IsWaitingForUpload(inside)) {
                        // The server moves only what it has: the caller copies and deletes instead.
                        LOG(WARNING) << "Move " << strOldPath << " to another store while " << inside.strName
                                     << " waits for its upload";
                        return -EXDEV;
                    }
                }
            }
            const std::string strMoveCode =
                SCProtocol::instance()->MoveItems(source.strStoreId, source.strID, target.strStoreId, target.strID);
            bServerLacks = strMoveCode == psdk::CODE_FileNotExist && IsWaitingForUpload(source);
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
            strCode = psdk::CRemoteStore::UpdateStore(source.strStoreId, strNewName, strNewKind, nManager).m_strCode;
            if (strCode == "PermissionDenied") return -EACCES;
            bStoreChanged = true;
        }
        if (strCode == psdk::CODE_OK && !bStoreFolder) {
            if (pOldMetaToDrop != nullptr) NoteLocalChange(source.strStoreId, vecDropFromOld);
            NoteLocalChange(target.strStoreId, {source.strID});
            // A file waiting for its upload in another store now goes up there (its task in the
            // old store finds nothing to commit).
            bUploadDue = pOldMetaToDrop != nullptr && IsWaitingForUpload(source);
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
            strCode = psdk::CRemoteStore::UpdateStore(source.strStoreId, strNewName, "", 0).m_strCode;
            if (strCode == "PermissionDenied") return -EACCES;
            bStoreChanged = true;
        } else if (!IsShellCaller() && source.strStoreId == target.strStoreId && source.strParentID == target.strID &&
                   pbase::IsTempFile(source.strName) && !pbase::IsTempFile(strNewName) &&
                   pbase::IsOfficeFile(strNewName) && !IsAttachedPath(strNewPath)) {
            // An application saved a document through a temporary file.
            psdk::CRemoteFile* pRemote = RemoteFileOf(source.strStoreId);
            CPFileInfo serverInfo;
            psdk::Result result = pRemote->GetFileInfo(source.strID, serverInfo);
            if (result.IsOK()) {
                bUploadDue = serverInfo.nMTime != source.nMTime;
            } else if (result.m_strCode == psdk::CODE_FileNotExist) {
                bUploadDue = true;
                psdk::PathLocation location;
                CPFileInfo documentInfo;
                if (psdk::CRemoteFile::GetPathLocation(strNewPath, location).IsOK() &&
                    pRemote->GetFileInfo(location.fileId, documentInfo).IsOK() && documentInfo.strID != source.strID) {
                    strReplacedId = source.strID;
                    source.strID = documentInfo.strID;
                }
            }
        } else if (!pbase::IsTempFile(strNewName)) {
            // A file manager's rename, and an application's rename as well: both are meant to last,
            // so the server renames the node now (a file it has not received yet takes the name
            // with its upload). Temporary names stay here.
            std::string strRenameCode = RenameOnServer(source, strNewName);
            bServerLacks = bServerLacks || (strRenameCode == psdk::CODE_FileNotExist && IsWaitingForUpload(source));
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
    if (psdk::SCHttpSend::instance()->IsConnected()) {
        const std::string strCode = SCProtocol::instance()->DeleteFiles(source.strStoreId, {source.strID});
        if (strCode != psdk::CODE_OK && strCode != psdk::CODE_FileNotExist) {
            LOG(WARNING) << "Delete " << strOldPath << " on the server after it replaced " << strNewPath
                         << " failed: " << strCode;
        }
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
        CProtocol* pProtocol = SCProtocol::instance();
        strCode = LocalChangeCode(bPermanent ? pProtocol->RemoveFiles(nodeInfo.strStoreId, {nodeInfo.strID})
                                             : pProtocol->DeleteFiles(nodeInfo.strStoreId, {nodeInfo.strID}),
                                  nodeInfo);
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
