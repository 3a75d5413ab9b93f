// What the upload manager asks of the drive: folder refreshes, the unlock after an upload,
// documents that an editing program saved under a new id, and records that take the server's node
// of their name.
#include <algorithm>
#include <map>
#include <set>

#include <strings.h>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/EditLock.h"
#include "vd/db/LeftNode.h"
#include "vd/db/MetaStore.h"
#include "vd/db/NodeChanges.h"
#include "vd/db/NodeIds.h"
#include "vd/db/NodePaths.h"
#include "vd/db/OpenFiles.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;

void CUpload::SetDrive(const UploadDrive& drive) {
    std::lock_guard<std::mutex> lock(m_mutexDrive);
    m_drive = drive;
}

UploadDrive CUpload::Drive() {
    std::lock_guard<std::mutex> lock(m_mutexDrive);
    return m_drive;
}

void CUpload::NotifyFolder(const std::string& strStoreId, const std::string& strParentId) {
    if (INodeChanges* pChanges = Drive().pChanges) pChanges->NotifyChanged(strStoreId, strParentId);
}

void CUpload::NoteCommitted(const std::string& strStoreId, const std::vector<CPFileInfo>& vecFileInfos) {
    std::vector<std::string> vecIds;
    for (const CPFileInfo& fileInfo : vecFileInfos) vecIds.push_back(fileInfo.strID);
    INodeChanges* pChanges = Drive().pChanges;
    if (!vecIds.empty() && pChanges != nullptr) pChanges->NoteLocalChange(strStoreId, vecIds);
}

namespace {

// What a record the server refused for a name of its folder does about the server's node of the name.
enum class Namesake {
    kSomeoneElses,  // fails, and the user is told
    kTake,          // the record takes the node's id
    kRecycle,       // the node goes to the recycle bin, and the record goes again
};

// The drive's own node of the name takes its place: a node the server made late for a create here
// (also one whose answer a restart lost),
// and, for a file, a file a program set aside or removed here (the upload is its next version). A
// node the drive removed or set aside here that a node of another kind takes the name of, and one
// whose removal waits to be sent, goes to the recycle bin, as on a local disk.
Namesake MeetNamesake(CMetaStore* pMetaStore, const CPFileInfo& record, const CPFileInfo& namesake, bool bDeleting) {
    if (bDeleting) return Namesake::kRecycle;
    LeftNode left;
    if (!pMetaStore->FindLeftNode(record.strParentID, record.strName, left)) return Namesake::kSomeoneElses;
    // A create the drive sent and never had the answer of (the service ended meanwhile).
    if (left.kind == LeftNode::Kind::kOnItsWay) {
        const bool bMade = record.IsDir() == left.bDir && left.IsMadeByCreate(namesake, SCProtocol::instance()->GetUserId());
        return bMade ? Namesake::kTake : Namesake::kSomeoneElses;
    }
    if (left.strId != namesake.strID) return Namesake::kSomeoneElses;
    if (namesake.IsDir() == record.IsDir() && (left.kind == LeftNode::Kind::kMadeLate || !record.IsDir())) {
        return Namesake::kTake;
    }
    return left.kind == LeftNode::Kind::kMadeLate ? Namesake::kSomeoneElses : Namesake::kRecycle;
}

}  // namespace

void CUpload::RemakeGoneFolders(const std::string& strStoreId, psdk::HttpResult& result,
                                std::vector<CPFileInfo>& vecFailed, std::vector<CPFileInfo>& vecAgain) {
    if (result.m_strCode != psdk::CODE_FileNotExist || vecFailed.empty()) return;
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) return;
    psdk::CRemoteFile* pRemote = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
    enum class Folder { kMadeAgain, kOnItsWay, kNeither };
    std::map<std::string, Folder> mapFolders;
    std::vector<CPFileInfo> vecFolders;
    std::vector<CPFileInfo> vecLeft;
    for (const CPFileInfo& failed : vecFailed) {
        const std::string& strParent = failed.strParentID;
        auto it = mapFolders.find(strParent);
        if (it == mapFolders.end()) {
            CPFileInfo parent = strParent == pbase::ROOT_NODE_ID ? CPFileInfo() : pMetaStore->GetFileInfo(strParent);
            const bool bFolder = parent.IsValid() && parent.IsDir();
            Folder folder = Folder::kNeither;
            CPFileInfo onServer;
            if (bFolder && parent.IsUploadPending()) {
                folder = Folder::kOnItsWay;
            } else if (bFolder && pRemote->GetFileInfo(strParent, onServer).m_strCode == psdk::CODE_FileNotExist &&
                       pMetaStore->SetSyncStatus(strParent, pbase::kSyncWaitUpload)) {
                // Made again only when the server tells it has no such folder: one it moved, or
                // one it cannot tell of now, stays as it is.
                LOG(WARNING) << "The server no longer has the folder " << pbase::QuotedName(parent.strName) << " (id "
                             << strParent << ", store " << strStoreId
                             << "), which holds what waits for its upload here: it is made again";
                parent.syncStatus = pbase::kSyncWaitUpload;
                vecFolders.push_back(parent);
                folder = Folder::kMadeAgain;
            }
            it = mapFolders.emplace(strParent, folder).first;
        }
        if (it->second == Folder::kMadeAgain) {
            vecAgain.push_back(failed);
        } else if (it->second == Folder::kOnItsWay) {
            // Its folder is on its way up: no refusal to tell of, it goes again with the early walks.
            pMetaStore->SetSyncStatus(failed.strID, pbase::kSyncUploadFailed);
            m_bFailedSinceWalk = true;
            m_bAnswerUnread = true;
        } else {
            vecLeft.push_back(failed);
        }
    }
    AddTasks(vecFolders);
    vecFailed.swap(vecLeft);
    if (vecFailed.empty()) result = psdk::HttpResult(psdk::CODE_OK);
}

void CUpload::TakeNamesakes(const std::string& strStoreId, psdk::HttpResult& result, std::vector<CPFileInfo>& vecFailed) {
    if (result.m_strCode != "FileNameRepeat" || vecFailed.empty()) return;
    const UploadDrive drive = Drive();
    if (drive.pIds == nullptr || drive.pOpenFiles == nullptr) return;
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) return;
    psdk::CRemoteFile* pRemote = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
    std::vector<CPFileInfo> vecAgain;
    std::vector<CPFileInfo> vecLeft;
    std::set<std::string> setFolders;
    for (const CPFileInfo& failed : vecFailed) {
        CPFileInfo current = pMetaStore->GetFileInfo(failed.strID);
        CPFileInfo namesake;
        if (!current.IsValid() || drive.pOpenFiles->IsOpenedByAny(current.strID) ||
            !pRemote->GetRepeatFile(current.strParentID, current.strName, namesake).IsOK() || namesake.strID.empty() ||
            namesake.strID == current.strID) {
            vecLeft.push_back(failed);
            continue;
        }
        const Namesake meet =
            MeetNamesake(pMetaStore, current, namesake, IsDeletionPending(strStoreId, namesake.strID));
        if (meet == Namesake::kSomeoneElses) {
            // Someone else's node of the name is never taken: the record fails, and the user is told.
            LOG(WARNING) << current.strName << " is refused by the server: it holds another node of the name, "
                         << namesake.strID;
            vecLeft.push_back(failed);
        } else if (meet == Namesake::kRecycle) {
            const std::string strCode = SCProtocol::instance()->DeleteFiles(strStoreId, {namesake.strID});
            if (strCode != psdk::CODE_OK && strCode != psdk::CODE_FileNotExist) {
                vecLeft.push_back(failed);
                continue;
            }
            LOG(WARNING) << current.strName << " takes the name of the server's node " << namesake.strID
                         << " the drive left there, which goes to the recycle bin";
            pMetaStore->ForgetLeftNode(namesake.strID);
            vecAgain.push_back(current);
        } else {
            current.syncStatus = current.IsDir() ? pbase::kSyncMetaOnly : pbase::kSyncWaitUpload;
            drive.pIds->TakeServerId(strStoreId, current, namesake.strID);
            if (current.IsDir()) {
                setFolders.insert(current.strID);
            } else {
                vecAgain.push_back(current);
            }
        }
    }
    vecFailed.clear();
    for (const CPFileInfo& left : vecLeft) {
        const CPFileInfo current = pMetaStore->GetFileInfo(left.strID);
        if (current.IsValid() && setFolders.count(current.strParentID) != 0) {
            vecAgain.push_back(current);
        } else {
            vecFailed.push_back(left);
        }
    }
    // What the folders hold that failed for want of them goes up into them now.
    for (const std::string& strFolderId : setFolders) {
        std::vector<CPFileInfo> vecChildren;
        pMetaStore->ListChildren(strFolderId, vecChildren);
        for (const CPFileInfo& child : vecChildren) {
            if (child.syncStatus == pbase::kSyncUploadFailed) vecAgain.push_back(child);
        }
    }
    AddTasks(vecAgain);
    // Every refused record went up again: nothing failed.
    if (vecFailed.empty()) result = psdk::HttpResult(200, psdk::CODE_OK, psdk::CODE_OK, nullptr);
}

namespace {

// The server's node of the create's name: in the listing when given, else asked. False while the
// server does not tell (a listing does not tell whether a folder is empty, which matters only for
// one the create may have made otherwise); found false when it holds none.
bool CutOffNamesake(const std::string& strStoreId, const LeftNode& left, const std::vector<CPFileInfo>* pListed,
                    CPFileInfo& namesake, bool& bFound) {
    bFound = false;
    if (pListed != nullptr) {
        for (const CPFileInfo& listed : *pListed) {
            if (strcasecmp(listed.strName.c_str(), left.strName.c_str()) != 0) continue;
            namesake = listed;
            bFound = true;
        }
        if (!bFound || !namesake.IsDir()) return true;
        CPFileInfo asEmpty = namesake;
        asEmpty.isEmpty = true;
        return !left.IsMadeByCreate(asEmpty, SCProtocol::instance()->GetUserId());
    }
    psdk::CRemoteFile* pRemote = psdk::SCSdkContext::instance()->GetRemoteStore(strStoreId)->GetRemoteFile();
    CPFileInfo found(false);
    const psdk::Result result = pRemote->GetRepeatFile(left.strParentId, left.strName, found);
    if (result.m_strCode == psdk::CODE_FileNotExist) return true;
    if (!result.IsOK() || found.strID.empty()) return false;
    namesake = found;
    bFound = true;
    return true;
}

// What a create an earlier run cut off comes to, the server's namesake known (bFound: it has one):
// false while it cannot be told yet. A node taken is added to vecTaken, with what a folder holds; a
// server's node sent to the recycle bin, to setRecycled.
bool SettleCutOffCreate(CMetaStore* pMetaStore, const std::string& strStoreId, const UploadDrive& drive,
                        const LeftNode& left, bool bFound, const CPFileInfo& namesake,
                        std::vector<CPFileInfo>& vecTaken, std::set<std::string>& setRecycled) {
    if (!bFound && left.MayStillLand()) return false;
    // The node made here for the create; a row kept before that was noted stands for the name.
    CPFileInfo here;
    if (!left.strHereId.empty()) {
        here = pMetaStore->GetFileInfo(left.strHereId);
    } else if (!pMetaStore->GetChildByName(left.strName, left.strParentId, here)) {
        here = CPFileInfo();
    }
    if (!bFound || !left.IsMadeByCreate(namesake, SCProtocol::instance()->GetUserId())) {
        // Nothing made, or someone else's: nothing here stands for it.
        pMetaStore->ForgetLeftNode(left.strId);
        return true;
    }
    if (!here.IsValid()) {
        if (!left.strHereId.empty()) {
            LOG(WARNING) << "The server made " << left.strName << " for a create a restart cut off, after a "
                         << "program had removed it here: the server's goes to the recycle bin";
            SCUpload::instance()->AddDeletedFile(strStoreId, namesake.strID, false, namesake.IsDir());
            setRecycled.insert(namesake.strID);
        }
        pMetaStore->ForgetLeftNode(left.strId);
        return true;
    }
    if (!here.IsUploadPending() || here.IsDir() != left.bDir) {
        pMetaStore->ForgetLeftNode(left.strId);
        return true;
    }
    if (drive.pOpenFiles->IsOpenedByAny(here.strID)) return false;
    LOG(WARNING) << here.strName << " takes the server's node " << namesake.strID << " that its create, "
                 << "which a restart cut off, made as " << left.strName;
    here.syncStatus = pbase::kSyncWaitUpload;
    drive.pIds->TakeServerId(strStoreId, here, namesake.strID);
    pMetaStore->ForgetLeftNode(left.strId);
    vecTaken.push_back(here);
    // What the folder holds goes up into it (its records name it now).
    if (here.IsDir()) pMetaStore->ListChildren(here.strID, vecTaken);
    return true;
}

// The nodes made here for creates an earlier run cut off that are not settled yet.
std::set<std::string> UnsettledHereIds(CMetaStore* pMetaStore) {
    std::set<std::string> setIds;
    for (const LeftNode& left : pMetaStore->CutOffCreates()) {
        if (!left.strHereId.empty()) setIds.insert(left.strHereId);
    }
    return setIds;
}

// Whether the record is one of those nodes or lies inside one.
bool WithinUnsettled(CMetaStore* pMetaStore, const std::string& strId, const std::set<std::string>& setHereIds) {
    if (setHereIds.empty()) return false;
    std::vector<std::string> vecIds;
    pMetaStore->ListAncestorIds(strId, vecIds);
    return std::any_of(vecIds.begin(), vecIds.end(), [&](const std::string& id) { return setHereIds.count(id) != 0; });
}

}  // namespace

bool CUpload::KeepBackWhileCutOff(CMetaStore* pMetaStore, const CPFileInfo& fileInfo, bool bUnlockAfterUpload,
                                  bool bWritableAfterUpload) {
    // Checked and kept under the lock a release takes: a create settled meanwhile releases it.
    std::lock_guard<std::mutex> lock(m_cutOffLock);
    if (!WithinUnsettled(pMetaStore, fileInfo.strID, UnsettledHereIds(pMetaStore))) return false;
    LOG(INFO) << "The commit of " << fileInfo.strName << " (" << fileInfo.strID
              << ") waits until the server tells what a create a restart cut off made";
    TaskInfo& kept =
        m_mapCutOffKept.emplace(fileInfo.strID, TaskInfo(fileInfo, bUnlockAfterUpload, bWritableAfterUpload))
            .first->second;
    kept.fileInfo = fileInfo;
    kept.bUnlockAfterUpload = kept.bUnlockAfterUpload || bUnlockAfterUpload;
    kept.bWritableAfterUpload = kept.bWritableAfterUpload || bWritableAfterUpload;
    return true;
}

void CUpload::ReleaseCutOffKept(const std::string& strStoreId) {
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) return;
    std::vector<TaskInfo> vecGo;
    {
        std::lock_guard<std::mutex> lock(m_cutOffLock);
        if (m_mapCutOffKept.empty()) return;
        const std::set<std::string> setHereIds = UnsettledHereIds(pMetaStore);
        for (auto it = m_mapCutOffKept.begin(); it != m_mapCutOffKept.end();) {
            if (it->second.fileInfo.strStoreId != strStoreId || WithinUnsettled(pMetaStore, it->first, setHereIds)) {
                ++it;
                continue;
            }
            vecGo.push_back(it->second);
            it = m_mapCutOffKept.erase(it);
        }
    }
    for (const TaskInfo& task : vecGo) {
        // A node that took the server's node goes under its id with the settle; one a program
        // removed has nothing to send.
        if (const std::optional<CPFileInfo> current = StillToSend(task.fileInfo)) {
            AddTask(*current, task.bUnlockAfterUpload, task.bWritableAfterUpload);
        }
    }
}

bool CUpload::SettleCutOffCreates(const std::string& strStoreId) {
    return SettleCutOffCreates(strStoreId, std::string(), nullptr, nullptr);
}

void CUpload::SettleListedCutOffCreates(const std::string& strStoreId, const std::string& strDirId,
                                        std::vector<CPFileInfo>& vecListed) {
    std::set<std::string> setUndecided;
    std::set<std::string> setRecycled;
    if (!SettleCutOffCreates(strStoreId, strDirId, &vecListed, &setUndecided, &setRecycled) &&
        !setUndecided.empty()) {
        // The scheduler asks the server for what the listing cannot tell; till then the node stays out.
        m_bCreatesSwept = false;
        WakeForWork();
    }
    // A node on its way to the recycle bin is not shown either: a program removed it here.
    vecListed.erase(std::remove_if(vecListed.begin(), vecListed.end(),
                                   [&](const CPFileInfo& info) {
                                       return setUndecided.count(info.strID) != 0 || setRecycled.count(info.strID) != 0;
                                   }),
                    vecListed.end());
}

bool CUpload::SettleCutOffCreates(const std::string& strStoreId, const std::string& strDirId,
                                  const std::vector<CPFileInfo>* pListed, std::set<std::string>* pUndecided,
                                  std::set<std::string>* pRecycled) {
    const UploadDrive drive = Drive();
    if (drive.pIds == nullptr || drive.pOpenFiles == nullptr) return false;
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) return false;
    bool bSettled = true;
    std::vector<CPFileInfo> vecTaken;
    std::set<std::string> setRecycled;
    for (const LeftNode& asked : pMetaStore->CutOffCreates()) {
        if (!strDirId.empty() && asked.strParentId != strDirId) continue;
        CPFileInfo namesake;
        bool bFound = false;
        if (!CutOffNamesake(strStoreId, asked, pListed, namesake, bFound)) {
            bSettled = false;
            if (pUndecided != nullptr && bFound) pUndecided->insert(namesake.strID);
            continue;
        }
        // One at a time, and only what no listing or answer settled while the server was asked.
        std::lock_guard<std::mutex> lock(m_mutexSettle);
        LeftNode left;
        if (!pMetaStore->FindLeftNode(asked.strParentId, asked.strName, left) || left.strId != asked.strId ||
            left.strHereId != asked.strHereId) {
            continue;
        }
        if (!SettleCutOffCreate(pMetaStore, strStoreId, drive, left, bFound, namesake, vecTaken, setRecycled)) {
            bSettled = false;
            if (pUndecided != nullptr && bFound) pUndecided->insert(namesake.strID);
        }
    }
    std::vector<CPFileInfo> vecAgain;
    for (const CPFileInfo& taken : vecTaken) {
        if (taken.IsUploadPending()) vecAgain.push_back(taken);
    }
    AddTasks(vecAgain);
    ReleaseCutOffKept(strStoreId);
    if (pRecycled != nullptr) pRecycled->insert(setRecycled.begin(), setRecycled.end());
    return bSettled;
}

bool CUpload::SettleAllCutOffCreates() {
    bool bSettled = true;
    for (const std::string& strStoreId : ListStoreIds()) {
        if (!SettleCutOffCreates(strStoreId)) bSettled = false;
    }
    // What the server could not tell yet is asked again once it serves after a failure, as a
    // failed upload is: the commits kept back for it wait on that.
    if (!bSettled) m_bFailedSinceWalk = true;
    return bSettled;
}

void UnlockFileOnServer(const std::string& strStoreId, const std::string& strFileId, INodeChanges* pChanges) {
    psdk::HttpResult result = SCProtocol::instance()->UnLockFile(strStoreId, strFileId);
    if (result.m_strCode != psdk::CODE_OK) {
        return;
    }
    CMetaStore* pMetaStore = nullptr;
    try {
        pMetaStore = CMetaStore::GetMetaStore(strStoreId);
    } catch (const std::exception&) {
        pMetaStore = nullptr;
    }
    if (pMetaStore == nullptr) {
        LOG(ERROR) << "meta store " << strStoreId << " get object is null!";
        return;
    }
    int32_t nShare = 0;
    if (pMetaStore->GetShareStatus(strFileId, nShare) && (nShare & 1) != 0) {
        pMetaStore->SetShareStatusValue(strFileId, nShare & ~1);
    }
    pbase::CPFileInfo fileInfo = pMetaStore->GetFileInfo(strFileId);
    if (pChanges != nullptr) pChanges->NotifyChanged(strStoreId, fileInfo.strParentID);
}

void CUpload::UnlockAfterUpload(const CPFileInfo& fileInfo) {
    UnlockFileOnServer(fileInfo.strStoreId, fileInfo.strID, Drive().pChanges);
    WritableAfterUpload(fileInfo);
}

void CUpload::WritableAfterUpload(const CPFileInfo& fileInfo) {
    CMetaStore* pMetaStore = MetaStoreOf(fileInfo.strStoreId);
    if (pMetaStore == nullptr) {
        LOG(ERROR) << "Store id " << fileInfo.strStoreId << " get meta store object error!";
        return;
    }
    pMetaStore->SetReadOnly(fileInfo.strID, false);
}

void CUpload::ReplayEditLocks() {
    std::vector<EditLockInfo> vecLocks;
    CEditLock::Instance()->GetAll(vecLocks);
    for (const EditLockInfo& lock : vecLocks) {
        INodePaths* pPaths = Drive().pPaths;
        if (pPaths == nullptr) {
            LOG(ERROR) << "condition "
                       << "pVDisk != nullptr"
                       << " is FALSE";
            continue;
        }
        std::string strId;
        if (pPaths->GetFileIdForPath(lock.strPath, strId) != 0 || strId == lock.strOrgFileId) {
            continue;
        }
        CMetaStore* pMetaStore = MetaStoreOf(lock.strStoreId);
        if (pMetaStore == nullptr) {
            continue;
        }
        CPFileInfo fileInfo = pMetaStore->GetFileInfo(strId);
        if (!fileInfo.IsValid()) {
            continue;
        }
        fileInfo.strID = lock.strOrgFileId;
        pMetaStore->SaveFileInfo(fileInfo);
        pMetaStore->DeleteIdList({strId});
    }
    CEditLock::Instance()->Clear();
}
