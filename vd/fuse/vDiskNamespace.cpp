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
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/FuseCaller.h"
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

std::string ErrorPattern(int32_t nCode) {
    return " Error code: " + std::to_string(nCode) + " , Error message: " + platform::ErrorText(std::abs(nCode)) + " ";
}

int32_t Errno(const std::string& strCode) { return CProtocol::ErrorCodeToErrno(strCode); }

psdk::CRemoteFile* RemoteFileOf(const std::string& strStoreId) {
    return psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
}

std::string UserId() { return SCProtocol::instance()->GetUserId(); }

// A file made on this drive that the server may not have yet.
bool IsWaitingForUpload(const CPFileInfo& info) {
    return !info.IsDir() && (info.syncStatus == kSyncWaitUpload || info.syncStatus == kSyncUploading);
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
    if (pRemote->HeadFile(parentInfo.strID).IsOK()) {
        psdk::Result permission =
            psdk::CRemoteFile::CheckPermissions(parentInfo.strStoreId, parentInfo.strID, "createFile");
        if (permission.m_strCode == "PermissionDenied") {
            LOG(ERROR) << strPath << " file create failed, Permission denied!";
            return -EACCES;
        }
    }

    const std::string strName = pbase::GetFileName(strPath);
    CPFileInfo existing;
    if (pMeta->GetChildByName(strName, parentInfo.strID, existing)) {
        LOG(ERROR) << "File create failed, Because" << strName << " is existed in " << strParent;
        return -EEXIST;
    }

    CPFileInfo newInfo(true);
    if (!IsShellCaller() || pbase::IsTempFile(strName)) {
        const std::string strUser = UserId();
        const int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
        newInfo.strStoreId = parentInfo.strStoreId;
        newInfo.strParentID = parentInfo.strID;
        newInfo.strCUserId = newInfo.strAUserId = newInfo.strMUserId = newInfo.strChUserId = strUser;
        newInfo.nCTime = newInfo.nATime = newInfo.nMTime = newInfo.nChTime = nNow;
        newInfo.strName = strName;
        newInfo.type = pbase::TYPE_FILE;
    } else {
        CPFileInfo created;
        psdk::Result result = pRemote->CreateFile(parentInfo.strID, strName, created);
        if (!result.IsOK()) {
            // A refused or failed creation is the caller's error, not a file without a name.
            LOG(ERROR) << "Create " << strName << " on the server failed: " << result.m_strCode;
            return result.m_strCode == "PermissionDenied" ? -EACCES : Errno(result.m_strCode);
        }
        newInfo = created;
    }
    newInfo.syncStatus = kSyncWaitUpload;
    newInfo.attr = kAttrNormal;

    // Recorded before the open: the open of a document looks its path up by id to watch the editor.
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
    if (result.IsOK() && dirInfo.IsValid()) {
        dirInfo.attr = kAttrDirectory;
        pMeta->SaveFileInfo(dirInfo);
    }
    return Errno(result.m_strCode);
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
        } else if (!IsShellCaller()) {
            return ReplaceByRename(strOldPath, strNewPath, existing);
        }
        if (!psdk::SCHttpSend::instance()->IsConnected()) {
            LOG(WARNING) << "Rename " << strOldPath << " over " << strNewPath << " while the server is not connected";
            return -EIO;
        }
        // A file manager's replace: the old node goes to the server's recycle bin.
        nResult = unlink(strNewPath, false);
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

    CMetaStore* pOldMetaToDrop = nullptr;
    std::vector<std::string> vecDropFromOld;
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
            strCode = LocalChangeCode(
                SCProtocol::instance()->MoveItems(source.strStoreId, source.strID, target.strStoreId, target.strID),
                source);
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
            source.strStoreId = target.strStoreId;
            source.strParentID = target.strID;
            pMeta->SaveFileInfo(source);
            // On disk at once: a file waiting for its upload lives only in this record.
            CMetaStore::FlushAll();
            if (pOldMetaToDrop != nullptr) pOldMetaToDrop->DeleteIdList(vecDropFromOld);
            // A move that also renames: the name follows as a rename in the new folder.
            bRenameDue = source.strName != strNewName;
        }
    }

    if (bRenameDue && strCode == psdk::CODE_OK) {
        bool bUploadDue = false;
        std::string strReplacedId;
        if (bStoreFolder) {
            strCode = psdk::CRemoteStore::UpdateStore(source.strStoreId, strNewName, "", 0).m_strCode;
            if (strCode == "PermissionDenied") return -EACCES;
            bStoreChanged = true;
        } else if (IsShellCaller()) {
            if (!pbase::IsTempFile(strNewName)) {
                strCode = LocalChangeCode(
                    SCProtocol::instance()->RenameFile(source.strStoreId, source.strID, strNewName), source);
                if (strCode == "PermissionDenied") return -EACCES;
            }
        } else if (source.strStoreId == target.strStoreId && source.strParentID == target.strID &&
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
        }
        if (strCode == psdk::CODE_OK && !bStoreFolder) {
            source.strName = strNewName;
            pMeta->SaveFileInfo(source);
            CMetaStore::FlushAll();
            // The temporary file's record goes once the document's is on disk.
            if (!strReplacedId.empty()) pMeta->DeleteIdList({strReplacedId});
            if (bUploadDue) SCUpload::instance()->AddTask(source, 0);
        }
    }

    if (bStoreChanged && strCode == psdk::CODE_OK) {
        std::lock_guard<std::mutex> lock(m_mutexStoreCache);
        m_mapStoreCache.clear();
    }
    return Errno(strCode);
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
    pTargetMeta->SaveFileInfo(target);
    // The new content is on disk before the renamed record goes (a delete is written at once).
    CMetaStore::FlushAll();
    pSourceMeta->DeleteIdList({source.strID});
    DeleteIdMap(strOldPath, false);
    DeleteIdMap(strNewPath, false);
    LOG(INFO) << "Replace " << strNewPath << " with " << strOldPath << " , size " << target.llSize;
    SCUpload::instance()->AddTask(target, 0);
    return 0;
}

int32_t CVDisk::unlink(const std::string& strPath, bool bPermanent) {
    CPFileInfo nodeInfo;
    int32_t nResult = GetFileInfoForPath(strPath, nodeInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorPattern(nResult) << " , file path " << strPath;
        return nResult;
    }
    CMetaStore* pMeta = GetStoreObjForId(nodeInfo);
    if (pMeta == nullptr) return -EIO;
    std::string strCode = psdk::CODE_OK;
    if (IsShellCaller()) {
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
    pMeta->DeleteIdList({nodeInfo.strID});
    DeleteIdMap(strPath, nodeInfo.IsDir());
    return Errno(strCode);
}
