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
#include "psdk/sdk/ServerCalls.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/db/ServerPath.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;

namespace {

const int32_t kAttrDirectory = 0x10;
const int32_t kAttrNormal = 0x80;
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

// The store's registry of nodes the drive left on the server; null when the store cannot be opened.
CMetaStore* LeftRegistry(const std::string& strStoreId) {
    try {
        return CMetaStore::GetMetaStore(strStoreId);
    } catch (const pbase::Err& e) {
        LOG(ERROR) << "Store " << strStoreId << " cannot be opened: " << e.what();
        return nullptr;
    }
}

// The node a program set aside or removed here under the name of the folder (the server keeps it),
// if any: the name is the drive's to give again.
std::optional<LeftNode> LeftHere(CMetaStore* pMeta, const std::string& strDirId, const std::string& strName) {
    LeftNode left;
    if (pMeta == nullptr || !pMeta->FindLeftNode(strDirId, strName, left) ||
        left.kind == LeftNode::Kind::kMadeLate || left.kind == LeftNode::Kind::kOnItsWay) {
        return std::nullopt;
    }
    return left;
}

// Whether a new node of this kind takes the id of the node left under its name: a file takes a
// file's (its upload is that file's next version); any other pair replaces the node, as on a
// local disk.
bool TakesLeftId(const LeftNode& left, bool bDir) { return !bDir && !left.bDir; }

// The server's node of the name in the folder, which this computer does not show: one the drive
// left there itself (a program removed or set it aside here, or its removal waits to be sent) goes
// to the server's recycle bin, and the node takes its name, as rename() replaces what it names.
// False when there is none to replace, or it is someone else's (the name is taken).
bool ReplaceUnshownNamesake(const std::string& strStoreId, const std::string& strDirId, const std::string& strName,
                            const CPFileInfo& node) {
    CPFileInfo namesake;
    if (!ServerChild(strStoreId, strDirId, strName, namesake) || namesake.strID == node.strID) return false;
    const bool bDeleting = SCUpload::instance()->IsDeletionPending(strStoreId, namesake.strID);
    CMetaStore* pMeta = LeftRegistry(strStoreId);
    const std::optional<LeftNode> left = LeftHere(pMeta, strDirId, strName);
    if (!bDeleting && (!left || left->strId != namesake.strID)) {
        LOG(WARNING) << node.strName << " cannot take the name " << strName << ": the server holds "
                     << namesake.strID << " under it, which this computer does not show";
        return false;
    }
    LOG(INFO) << node.strName << " takes the name " << strName << " of the server's node " << namesake.strID
              << ", which the drive left there";
    const std::string strCode = SCProtocol::instance()->DeleteFiles(strStoreId, {namesake.strID});
    // A removal waiting to be sent may have reached the server first.
    const bool bGone = strCode == psdk::CODE_OK || strCode == psdk::CODE_FileNotExist;
    if (bGone && pMeta != nullptr) pMeta->ForgetLeftNode(namesake.strID);
    return bGone;
}

// A new, empty file that takes the id of the server's file of its name: its upload is that file's
// next version instead of a second file the server refuses for its name.
CPFileInfo TakeServerFile(const CPFileInfo& serverFile, const CPFileInfo& newInfo) {
    CPFileInfo taken = newInfo;
    taken.strID = serverFile.strID;
    taken.strCUserId = serverFile.strCUserId.empty() ? newInfo.strCUserId : serverFile.strCUserId;
    taken.nCTime = serverFile.nCTime != 0 ? serverFile.nCTime : newInfo.nCTime;
    return taken;
}


// The server may be asked about a change: connected, and not found silent since it last answered.
bool ServerHeard() { return psdk::SCHttpSend::instance()->IsConnected() && !serverflight::IsSilent(); }

// A change's server call: its answer when the server gives it within a moment; none while it is
// silent, and then the caller keeps the change here. fnLate gets the answer of a call that comes
// after all.
template <typename R>
std::optional<R> AskChange(const std::function<R()>& fn, const std::function<void(const R&)>& fnLate = nullptr) {
    if (!psdk::SCHttpSend::instance()->IsConnected()) return std::nullopt;
    return serverflight::AskOnce<R>(fn, fnLate);
}

// A change of a node whose call its caller may leave running: nothing of the node is sent again
// while the call may still land (pLanding is held by the call, and by the caller while it keeps the
// change here); fnDone tells from the call's late answer whether the server did the change.
template <typename R>
std::optional<R> AskNodeChange(const std::shared_ptr<LandingHold>& pLanding, const std::function<R()>& fn,
                               const std::function<bool(const R&)>& fnDone) {
    return AskChange<R>(fn, [pLanding, fnDone](const R& late) {
        if (fnDone(late)) pLanding->Landed();
    });
}

// A step's answer when the operation goes on (its results are 0 or a negative errno).
constexpr int32_t kGoOn = 1;

// A folder's checks are asked again once they are this old.
constexpr std::chrono::seconds kFolderCheckLife(16);
// How long a create that looked its folder up under the folder's own id may take to write its node
// (its server calls are bounded by seconds).
constexpr std::chrono::minutes kTakenIdLife(10);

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
    if (CMetaStore* pMeta = LeftRegistry(node.strStoreId)) pMeta->ForgetLeftNode(node.strID);
    const std::shared_ptr<LandingHold> pLanding = SCUpload::instance()->HoldWhileLanding(node.strStoreId, node.strID);
    std::optional<std::string> code = AskNodeChange<std::string>(
        pLanding,
        [strStoreId = node.strStoreId, strId = node.strID, bPermanent] {
            CProtocol* pProtocol = SCProtocol::instance();
            return bPermanent ? pProtocol->RemoveFiles(strStoreId, {strId})
                              : pProtocol->DeleteFiles(strStoreId, {strId});
        },
        CUpload::IsDeletionDone);
    if (code) return LocalChangeCode(*code, node);
    LOG(WARNING) << "Delete " << node.strName << " here: the server does not answer, the deletion is sent later";
    SCUpload::instance()->AddDeletedFile(node.strStoreId, node.strID, bPermanent, node.IsDir());
    return psdk::CODE_OK;
}

// The server's deletion of a node whose commit may be on its way (built while its record was here):
// landing after the deletion, that commit makes the node there again. Begun before the deletion is
// sent and ended once the record is gone here, this sends the deletion once more when a commit of
// the node was on its way meanwhile (after that commit: the deletion sender waits for it).
class DeletionBesideCommits {
public:
    explicit DeletionBesideCommits(const CPFileInfo& node)
        : m_node(node), m_pWatch(SCUpload::instance()->WatchCommits(node.strID)) {}
    void RecordGone(const std::string& strCode, bool bPermanent) {
        CUpload* pUpload = SCUpload::instance();
        if (!CUpload::IsDeletionDone(strCode) || !m_pWatch->Seen() ||
            pUpload->IsDeletionPending(m_node.strStoreId, m_node.strID)) {
            return;
        }
        LOG(INFO) << "Delete " << m_node.strName << " (" << m_node.strID
                  << ") on the server again after its commit on its way";
        pUpload->AddDeletedFile(m_node.strStoreId, m_node.strID, bPermanent, m_node.IsDir());
    }

private:
    const CPFileInfo m_node;
    const std::unique_ptr<CommitWatch> m_pWatch;
};

// The node a program removed here under a name goes to the server's recycle bin now, as the name is
// given to a node of another kind (as on a local disk). kGoOn, or the errno of the server's refusal.
int32_t RecycleLeft(CMetaStore* pMeta, const std::string& strStoreId, const LeftNode& left) {
    CPFileInfo node;
    node.strStoreId = strStoreId;
    node.strID = left.strId;
    node.strParentID = left.strParentId;
    node.strName = left.strName;
    node.type = left.bDir ? pbase::TYPE_DIR : pbase::TYPE_FILE;
    const std::string strCode = DeleteOnServer(node, false);
    if (CUpload::IsDeletionDone(strCode)) return kGoOn;
    LOG(WARNING) << "The server's node " << left.strId << " of the name " << left.strName
                 << " that a program removed here was not removed there: " << strCode;
    pMeta->NoteLeftNode(left);
    return strCode == "PermissionDenied" ? -EACCES : NameErrno(strCode);
}

// Where a new node goes, by value: what a server call made off the caller's thread (and its late
// answer) needs of it.
struct NewNodePlace {
    std::string strPath;
    std::string strStoreId;
    std::string strParentId;
    std::string strName;
};

// A create about to be sent is kept with the records first, so that a kill while it is on its way
// leaves the name's node the drive's own; not where the drive left a node under the name (the
// server holds it, and the create makes nothing).
void NoteCreateOnItsWay(const NewNodePlace& at, bool bDir) {
    CMetaStore* pMeta = LeftRegistry(at.strStoreId);
    LeftNode left;
    if (pMeta == nullptr ||
        (pMeta->FindLeftNode(at.strParentId, at.strName, left) && left.kind != LeftNode::Kind::kOnItsWay)) {
        return;
    }
    pMeta->NoteLeftNode(LeftNode::OnItsWay(at.strParentId, at.strName, bDir));
}

// The create's answer came: the server made no node for it, or the drive has it.
void ForgetCreateOnItsWay(const NewNodePlace& at) {
    if (CMetaStore* pMeta = LeftRegistry(at.strStoreId)) {
        pMeta->ForgetLeftNode(LeftNode::OnItsWayId(at.strParentId, at.strName));
    }
}

// The node made here for a create whose sender stopped waiting for the answer: a restart before
// the answer comes finds it by id, wherever a program has put it since.
void NoteMadeHere(const NewNodePlace& at, const std::string& strHereId) {
    if (CMetaStore* pMeta = LeftRegistry(at.strStoreId)) {
        pMeta->NoteMadeHereFor(LeftNode::OnItsWayId(at.strParentId, at.strName), strHereId);
    }
}

// The server made a node after the drive had made its own (the request reached a server that was
// silent a while): the drive's node of that name takes it with its upload, which the store keeps
// for it (also across a restart). Removed or renamed here meanwhile, the server's node stands for
// nothing the program left, and goes to the recycle bin.
void NoteMadeLate(const NewNodePlace& at, const CPFileInfo& made) {
    if (made.strID.empty()) return;
    CMetaStore* pMeta = LeftRegistry(at.strStoreId);
    CPFileInfo here;
    if (pMeta == nullptr) {
        LOG(ERROR) << "The server made " << at.strPath << " late, and its store cannot be read";
        return;
    }
    if (!pMeta->GetChildByName(at.strName, at.strParentId, here)) {
        LOG(WARNING) << "The server made " << at.strPath
                     << " after the drive had removed or renamed it: the server's goes to the recycle bin";
        SCUpload::instance()->AddDeletedFile(at.strStoreId, made.strID, false, made.IsDir());
        return;
    }
    if (here.strID == made.strID) return;
    CPFileInfo left = made;
    left.strParentID = at.strParentId;
    left.strName = at.strName;
    pMeta->NoteLeftNode(LeftNode::Of(left, LeftNode::Kind::kMadeLate));
    LOG(WARNING) << "The server made " << at.strPath << " after the drive had made it: its upload takes it";
    // Refused for the name before this answer came: it goes again now rather than at the next walk.
    if (here.syncStatus == pbase::kSyncUploadFailed) SCUpload::instance()->AddTask(here, false);
}

void NoteLateNode(const NewNodePlace& at, const CPFileInfo& made) {
    NoteMadeLate(at, made);
    // Noted as made late in its place, or nothing of it is the drive's to take.
    ForgetCreateOnItsWay(at);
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

void CVDisk::ForgetStoreListings() {
    std::lock_guard<std::mutex> lock(m_mutexStoreCache);
    m_mapStoreCache.clear();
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

// ---- the server's node of a name ----

void CVDisk::KeepSetAsideCopy(CMetaStore* pMeta, const CPFileInfo& node, const std::string& strServerId) {
    CPFileInfo held = pMeta->GetFileInfo(strServerId);
    if (!held.IsValid() || held.IsDir() || (held.strName == node.strName && held.strParentID == node.strParentID)) {
        return;
    }
    const std::string strKeyPath = FindPathById(strServerId);
    if (!strKeyPath.empty()) DeleteIdMap(strKeyPath, false);
    held.strID = CPFileInfo(true).strID;
    // This computer's alone from now on, as a temporary file a program makes is, until the program
    // removes it: it never goes up as a file of its own.
    held.syncStatus = pbase::kSyncWaitUpload;
    held.attr |= CUpload::kAttrSetAside;
    NoteLocalChange(held.strStoreId, {strServerId, held.strID});
    pMeta->SaveFileInfo(held);
    LOG(INFO) << held.strName << " keeps the content of " << strServerId << " as " << held.strID;
}

void CVDisk::TakeServerId(CMetaStore* pMeta, CPFileInfo& node, const std::string& strServerId) {
    const std::string strOwnId = node.strID;
    if (strOwnId == strServerId) {
        pMeta->SaveFileInfo(node);
        return;
    }
    // A node made in the folder meanwhile is written before the children are moved, or after,
    // under the new id.
    std::lock_guard<std::mutex> lockIds(m_mutexTakenIds);
    if (node.IsDir()) {
        const auto tNow = std::chrono::steady_clock::now();
        for (auto it = m_mapTakenIds.begin(); it != m_mapTakenIds.end();) {
            it = tNow - it->second.second > kTakenIdLife ? m_mapTakenIds.erase(it) : std::next(it);
        }
        m_mapTakenIds[pMeta->GetStoreId() + "/" + strOwnId] = {strServerId, tNow};
    }
    KeepSetAsideCopy(pMeta, node, strServerId);
    const std::string strKeyPath = FindPathById(strOwnId);
    if (!strKeyPath.empty()) DeleteIdMap(strKeyPath, false);
    NoteLocalChange(node.strStoreId, {strOwnId, strServerId});
    node.strID = strServerId;
    pMeta->SaveFileInfo(node);
    if (node.IsDir()) {
        // Its children are the server folder's now (their paths below it stay as they are).
        std::vector<CPFileInfo> vecChildren;
        pMeta->ListChildren(strOwnId, vecChildren);
        for (CPFileInfo& child : vecChildren) {
            // Only its folder changes: a file closed since the listing keeps what it stored.
            child.strParentID = strServerId;
            pMeta->SavePlace(child, false);
        }
    }
    // On disk before the record under the old id goes (a delete is written at once).
    CMetaStore::FlushAll();
    pMeta->DeleteIdList({strOwnId});
    // The name is the node's own again.
    pMeta->ForgetLeftNode(strServerId);
    pMeta->ForgetLeftNode(LeftNode::OnItsWayId(node.strParentID, node.strName));
    LOG(INFO) << node.strName << " takes the server's node " << strServerId << " instead of " << strOwnId;
}

void CVDisk::TakeServerId(const std::string& strStoreId, CPFileInfo& node, const std::string& strServerId) {
    TakeServerId(CMetaStore::GetMetaStore(strStoreId), node, strServerId);
}

bool CVDisk::SaveMadeNode(CMetaStore* pMeta, CPFileInfo& parentInfo, CPFileInfo& node) {
    std::lock_guard<std::mutex> lockIds(m_mutexTakenIds);
    const std::string strPrefix = pMeta->GetStoreId() + "/";
    auto it = m_mapTakenIds.find(strPrefix + parentInfo.strID);
    if (it != m_mapTakenIds.end()) parentInfo.strID = it->second.first;
    node.strParentID = parentInfo.strID;
    return pMeta->SaveFileInfo(node);
}

void CVDisk::ListAgain(const CPFileInfo& dirInfo) {
    {
        std::lock_guard<std::mutex> lock(m_mutexListTime);
        m_setListAgain.insert(dirInfo.strID + dirInfo.strStoreId);
    }
    SCVDiskManager::instance()->NotifyChanged(dirInfo.strStoreId, dirInfo.strID);
}

// ---- create ----

// What a new file and a new folder start from: the folder that receives it, its name, and the
// record made here for it.
class CVDisk::NewNodeSteps {
protected:
    NewNodeSteps(CVDisk& disk, const std::string& strPath)
        : m_disk(disk),
          m_strPath(strPath),
          m_strParent(pbase::GetParentPath(strPath)),
          m_strName(pbase::GetFileName(strPath)) {}

    // The parent's record and its metadata store.
    int32_t ResolveParent() {
        const int32_t nResult = m_disk.GetFileInfoForPath(m_strParent, m_parentInfo);
        if (nResult != 0) {
            LOG(ERROR) << m_strPath << " get file info for path, " << ErrorPattern(nResult) << " , file path "
                       << m_strParent;
            return nResult;
        }
        m_pMeta = m_disk.GetStoreObjForId(m_parentInfo);
        return m_pMeta == nullptr ? -EIO : kGoOn;
    }

    NewNodePlace Where() const { return {m_strPath, m_parentInfo.strStoreId, m_parentInfo.strID, m_strName}; }

    // The store did not take the new node's record: its folder is gone, or the store failed.
    int32_t NotRecorded() const {
        LOG(ERROR) << m_strPath << " could not be recorded in its folder";
        return m_pMeta->IsExist(m_parentInfo.strID) ? -EIO : -ENOENT;
    }

    // A record made here: the logged-in user made it in the parent, now.
    CPFileInfo MadeHere(int32_t nType) const {
        CPFileInfo info(true);
        const std::string strUser = UserId();
        const int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
        info.strStoreId = m_parentInfo.strStoreId;
        info.strParentID = m_parentInfo.strID;
        info.strCUserId = info.strAUserId = info.strMUserId = info.strChUserId = strUser;
        info.nCTime = info.nATime = info.nMTime = info.nChTime = nNow;
        info.strName = m_strName;
        info.type = nType;
        return info;
    }

    CVDisk& m_disk;
    const std::string m_strPath;
    const std::string m_strParent;
    const std::string m_strName;
    CPFileInfo m_parentInfo;
    CMetaStore* m_pMeta = nullptr;
};

// The steps of a new file: the folder it goes into, what the server says of that folder and of
// the name, the record (the server's, or one made here), and the opening.
class CVDisk::CreateSteps : public NewNodeSteps {
public:
    CreateSteps(CVDisk& disk, const std::string& strPath) : NewNodeSteps(disk, strPath) {}

    int32_t Run() {
        // Files live inside stores only.
        if (m_strParent == "/" || m_disk.IsSpaceFolder(m_strParent)) return -EACCES;
        int32_t nResult = ResolveParent();
        if (nResult != kGoOn) return nResult;
        if (!pbase::IsTempFile(m_strName)) m_left = LeftHere(m_pMeta, m_parentInfo.strID, m_strName);
        if (m_left && TakesLeftId(*m_left, false)) m_strLeftId = m_left->strId;
        // A file of a name a program set aside or removed takes that file, which the server has
        // already. A command-line tool creates as any program does: cp -r of many files waits for no
        // answer per file.
        const platform::FileManagerKind kind = m_disk.ShellCallerKind();
        m_bCommandLine = kind == platform::FileManagerKind::kCommandLine;
        m_bLocal =
            kind != platform::FileManagerKind::kWindowed || pbase::IsTempFile(m_strName) || !m_strLeftId.empty();
        // A folder made here that the server may not have yet holds files made here too; so does any
        // folder while the server is silent (the file's upload creates it on the server).
        m_bKept = m_parentInfo.IsUploadPending() || !ServerHeard();
        if (!m_bKept) AskFolder();
        if (!m_bKept && m_check.bDenied) {
            LOG(ERROR) << m_strPath << " file create failed, Permission denied!";
            return -EACCES;
        }
        // The server makes nothing in a folder it lacks: the file is made here, and its upload
        // creates it there.
        if (!m_bKept && !m_check.bOnServer) m_bLocal = true;
        CPFileInfo existing;
        if (m_pMeta->GetChildByName(m_strName, m_parentInfo.strID, existing)) {
            LOG(ERROR) << "File create failed, Because" << m_strName << " is existed in " << m_strParent;
            return -EEXIST;
        }
        // A folder of the name a program removed here makes room for the file.
        if (m_left && m_strLeftId.empty()) {
            nResult = RecycleLeft(m_pMeta, m_parentInfo.strStoreId, *m_left);
            if (nResult != kGoOn) return nResult;
        }
        MakeRecord();
        nResult = TakeServerNamesake();
        if (nResult != kGoOn) return nResult;
        if (m_strCode != psdk::CODE_OK) {
            // A refused or failed creation is the caller's error, not a file without a name.
            LOG(ERROR) << "Create " << m_strName << " on the server failed: " << m_strCode;
            return m_strCode == "PermissionDenied" ? -EACCES : NameErrno(m_strCode);
        }
        return StoreAndOpen();
    }

private:
    struct ParentAnswer {
        FolderCheck check;
        bool bChild = false;
        CPFileInfo child;
    };

    // Whether the server has the folder and lets the caller create there (asked once in a while
    // per folder), and, for an application's file, the server's node of the name: all at once,
    // and only the answers of a server that has the folder count (as asked one after the other).
    void AskFolder() {
        // An application's file of a name the server has goes on as the server's file (a name a
        // program left here is known already). A command-line tool's file meets such a name at its
        // upload's commit.
        const bool bAskChild = m_bLocal && !m_bCommandLine && !pbase::IsTempFile(m_strName) && !m_left;
        const bool bChecked = m_disk.CachedFolderCheck(m_parentInfo.strStoreId, m_parentInfo.strID, m_check);
        if (bChecked && !bAskChild) return;
        std::optional<ParentAnswer> answer =
            AskChange<ParentAnswer>([at = Where(), bAskChild, bChecked, check = m_check] {
                return AskParent(at, bAskChild, bChecked, check);
            });
        if (!answer) {
            m_bKept = true;
            return;
        }
        m_check = answer->check;
        if (!bChecked) m_disk.NoteFolderCheck(m_parentInfo.strStoreId, m_parentInfo.strID, m_check);
        if (answer->bChild) m_serverChild = answer->child;
    }

    // The server's answers for AskFolder: the folder's checks unless known already, the node of the
    // name when asked.
    static ParentAnswer AskParent(const NewNodePlace& at, bool bAskChild, bool bChecked, const FolderCheck& check) {
        ParentAnswer a;
        a.check = check;
        servercalls::Answer<bool> head, permitted;
        servercalls::Answer<std::pair<bool, CPFileInfo>> child;
        if (!bChecked) {
            head = servercalls::Start<bool>([at] { return RemoteFileOf(at.strStoreId)->HeadFile(at.strParentId).IsOK(); });
            permitted = servercalls::Start<bool>([at] {
                return psdk::CRemoteFile::CheckPermissions(at.strStoreId, at.strParentId, "createFile").m_strCode !=
                       "PermissionDenied";
            });
        }
        if (bAskChild) {
            child = servercalls::Start<std::pair<bool, CPFileInfo>>([at] {
                std::pair<bool, CPFileInfo> found;
                found.first = ServerChild(at.strStoreId, at.strParentId, at.strName, found.second);
                return found;
            });
        }
        if (!bChecked) {
            a.check.bOnServer = head.Get();
            a.check.bDenied = !permitted.Get() && a.check.bOnServer;
        }
        if (bAskChild) {
            const std::pair<bool, CPFileInfo> found = child.Get();
            a.bChild = found.first && a.check.bOnServer && !a.check.bDenied;
            a.child = found.second;
        }
        return a;
    }

    // The record made here; a file manager's file is made by the server instead.
    void MakeRecord() {
        m_newInfo = MadeHere(pbase::TYPE_FILE);
        if (!m_bLocal && !m_bKept) CreateOnServer();
        if (m_bKept) {
            LOG(WARNING) << "Create " << m_strPath << " here: the server does not answer, the upload makes it there";
        }
    }

    void CreateOnServer() {
        struct CreateAnswer {
            std::string strCode;
            CPFileInfo created;
            // The server's node of the name, when the name was taken.
            bool bNamesake = false;
            CPFileInfo namesake;
        };
        std::optional<CreateAnswer> answer = AskChange<CreateAnswer>(
            [at = Where()] {
                CreateAnswer a;
                NoteCreateOnItsWay(at, false);
                a.strCode = RemoteFileOf(at.strStoreId)->CreateFile(at.strParentId, at.strName, a.created).m_strCode;
                if (a.strCode == kFileNameRepeat) {
                    a.bNamesake = ServerChild(at.strStoreId, at.strParentId, at.strName, a.namesake);
                }
                if (a.strCode != psdk::CODE_OK) ForgetCreateOnItsWay(at);
                return a;
            },
            [at = Where()](const CreateAnswer& late) {
                // The file is made here already: its upload finds the server's of the name and
                // takes it (nothing of the server's is removed that nobody deleted).
                if (late.strCode == psdk::CODE_OK) NoteLateNode(at, late.created);
            });
        if (!answer) {
            m_bKept = true;
            return;
        }
        m_strCode = answer->strCode;
        m_bMadeOnServer = m_strCode == psdk::CODE_OK;
        // Kept under its server id from now on.
        if (m_bMadeOnServer) ForgetCreateOnItsWay(Where());
        if (m_bMadeOnServer) m_newInfo = answer->created;
        if (answer->bNamesake) m_serverChild = answer->namesake;
    }

    // A name the server has although this computer does not show it: a file a program set aside
    // or removed here, which the server keeps, is taken by the new file (its upload is that file's
    // next version); another client's node of the name is not.
    int32_t TakeServerNamesake() {
        if (!m_strLeftId.empty()) {
            CPFileInfo held = m_pMeta->GetFileInfo(m_strLeftId);
            if (!held.IsValid()) held.strID = m_strLeftId;
            m_serverChild = held;
        }
        if (!m_serverChild) return kGoOn;
        if (m_serverChild->IsDir()) {
            LOG(ERROR) << "File create failed, Because " << m_strName << " is a folder on the server in "
                       << m_strParent;
            m_disk.ListAgain(m_parentInfo);
            return -EEXIST;
        }
        if (m_strLeftId.empty()) {
            // Someone else's file of the name: never taken. A file manager's create is refused
            // as the server refused it; a program's file is made here, and its commit meets the name.
            LOG(WARNING) << "File create " << m_strPath << ": the server holds another file of the name";
            if (m_strCode != kFileNameRepeat) return kGoOn;
            m_disk.ListAgain(m_parentInfo);
            return -EEXIST;
        }
        m_newInfo = TakeServerFile(*m_serverChild, m_newInfo);
        // The copy a program set aside under another name keeps its bytes until it removes it.
        m_disk.KeepSetAsideCopy(m_pMeta, m_newInfo, m_newInfo.strID);
        m_strCode = psdk::CODE_OK;
        return kGoOn;
    }

    int32_t StoreAndOpen() {
        m_newInfo.syncStatus = pbase::kSyncWaitUpload;
        m_newInfo.attr = kAttrNormal;
        // Recorded before the open: the open of a document looks its path up by id to watch the editor.
        m_disk.NoteLocalChange(m_parentInfo.strStoreId, {m_newInfo.strID});
        if (!m_disk.SaveMadeNode(m_pMeta, m_parentInfo, m_newInfo)) return NotRecorded();
        // The open asks nothing more of the server about a file the caller has just made.
        NoteCreatedFile(m_newInfo.strID);
        std::shared_ptr<CVFile> pFile;
        const int32_t nResult = CVFile::open(GetFuseCallerPid(), m_parentInfo.strStoreId, VFileAttr(m_newInfo), pFile);
        if (nResult != 0) {
            LOG(ERROR) << "Open " << m_strName << " error code " << nResult;
            // Nothing of a file that could not be opened is kept.
            m_pMeta->DeleteIdList({m_newInfo.strID});
            return nResult;
        }
        pFile->MarkCreated(m_bMadeOnServer);
        if (m_bKept) NoteMadeHere(Where(), m_newInfo.strID);
        // The name is the new file's own.
        if (!m_strLeftId.empty()) m_pMeta->ForgetLeftNode(m_strLeftId);
        return 0;
    }

    bool m_bLocal = false;
    // The caller is a command-line tool.
    bool m_bCommandLine = false;
    bool m_bKept = false;
    FolderCheck m_check;
    std::optional<CPFileInfo> m_serverChild;
    // The node a program set aside or removed here under the name, which the server keeps.
    std::optional<LeftNode> m_left;
    // The file of those the new file takes the id of.
    std::string m_strLeftId;
    CPFileInfo m_newInfo;
    std::string m_strCode = psdk::CODE_OK;
    // The server made the node (a file manager's create): a file left without its bytes goes there too.
    bool m_bMadeOnServer = false;
};

int32_t CVDisk::create(const std::string& strPath) { return CreateSteps(*this, strPath).Run(); }

// ---- mkdir ----

// The steps of a new folder: its parent, then a store (in a space folder) or a folder of the
// server's, or one made here while the server does not answer.
class CVDisk::MkdirSteps : public NewNodeSteps {
public:
    MkdirSteps(CVDisk& disk, const std::string& strPath) : NewNodeSteps(disk, strPath) {}

    int32_t Run() {
        if (m_strPath == "/") return 0;
        if (m_strParent == "/") return -EACCES;
        const int32_t nResult = ResolveParent();
        if (nResult != kGoOn) return nResult;
        CPFileInfo existing;
        if (m_pMeta->GetChildByName(m_strName, m_parentInfo.strID, existing)) {
            LOG(ERROR) << "Directory create failed, Because " << m_strName << " is existed in " << m_strParent;
            return -EEXIST;
        }
        if (m_disk.IsSpaceFolder(m_strParent)) return MakeStore();
        return MakeFolder();
    }

private:
    // A store is the server's alone: none is made while it does not answer.
    int32_t MakeStore() {
        std::string strKind;
        if (!m_disk.GetSpaceKind(m_strPath, strKind)) return -EACCES;
        std::optional<psdk::Result> result = AskChange<psdk::Result>([strName = m_strName, strKind] {
            std::string strStoreId;
            return psdk::CRemoteStore::CreateStore(strName, strKind, strStoreId);
        });
        if (!result) {
            LOG(ERROR) << "Directory create failed, the server does not answer: " << m_strPath;
            return -ETIMEDOUT;
        }
        if (result->IsOK()) {
            m_disk.ForgetStoreListings();
            return 0;
        }
        if (result->m_strCode == "StoreNameExist") {
            LOG(ERROR) << "Directory create failed, " << result->m_strMessage;
            return 0;
        }
        return Errno(result->m_strCode);
    }

    struct DirAnswer {
        psdk::Result result{psdk::CODE_OK};
        CPFileInfo dirInfo{true};
        // The folder made is the server's of the name, which it made late for a mkdir here.
        bool bNamesake = false;
    };

    int32_t MakeFolder() {
        std::optional<DirAnswer> answer;
        if (!m_parentInfo.IsUploadPending() && ServerHeard()) {
            answer = AskChange<DirAnswer>(
                [at = Where()] {
                    DirAnswer a;
                    NoteCreateOnItsWay(at, true);
                    a.result = RemoteFileOf(at.strStoreId)->CreateDirectory(at.strParentId, at.strName, a.dirInfo);
                    if (a.result.m_strCode == kFileNameRepeat) MakeOverNamesake(at, a);
                    if (!a.result.IsOK()) ForgetCreateOnItsWay(at);
                    return a;
                },
                [at = Where()](const DirAnswer& late) {
                    // The folder is made here already: its upload finds the server's of the name
                    // and takes it (nothing of the server's is removed that nobody deleted).
                    if (late.result.IsOK() && !late.bNamesake) NoteLateNode(at, late.dirInfo);
                });
        }
        if (!answer) return MakeFolderHere();
        if (answer->result.IsOK() && answer->dirInfo.IsValid()) {
            answer->dirInfo.attr = kAttrDirectory;
            m_disk.NoteLocalChange(m_parentInfo.strStoreId, {answer->dirInfo.strID});
            m_pMeta->SaveFileInfo(answer->dirInfo);
            ForgetCreateOnItsWay(Where());
            if (!answer->bNamesake) m_disk.NoteChildrenKnown(answer->dirInfo);
        }
        // Someone else's node of the name, which this computer does not show yet.
        if (answer->result.m_strCode == kFileNameRepeat) m_disk.ListAgain(m_parentInfo);
        return NameErrno(answer->result.m_strCode);
    }

    // The server holds the name (answered off the caller's thread). A node the drive left there
    // itself makes room: a folder the server made late for a mkdir here is the one made; a node a
    // program removed or set aside here, or whose removal waits to be sent, goes to the recycle bin
    // and the folder is made anew, as on a local disk. Another client's is a name conflict.
    static void MakeOverNamesake(const NewNodePlace& at, DirAnswer& a) {
        CPFileInfo serverNode;
        if (!ServerChild(at.strStoreId, at.strParentId, at.strName, serverNode)) return;
        CMetaStore* pMeta = LeftRegistry(at.strStoreId);
        LeftNode left;
        const bool bLeft = pMeta != nullptr && pMeta->FindLeftNode(at.strParentId, at.strName, left) &&
                           left.strId == serverNode.strID;
        if (bLeft && left.kind == LeftNode::Kind::kMadeLate) {
            if (!serverNode.IsDir()) return;
            a.dirInfo = serverNode;
            a.result = psdk::Result(psdk::CODE_OK);
            a.bNamesake = true;
            pMeta->ForgetLeftNode(serverNode.strID);
            return;
        }
        if (!bLeft && !SCUpload::instance()->IsDeletionPending(at.strStoreId, serverNode.strID)) return;
        const std::string strCode = SCProtocol::instance()->DeleteFiles(at.strStoreId, {serverNode.strID});
        if (strCode != psdk::CODE_OK && strCode != psdk::CODE_FileNotExist) return;
        LOG(INFO) << "The server's node " << serverNode.strID << " of the name " << at.strPath
                  << ", which the drive left there, goes to the recycle bin for the new folder";
        if (pMeta != nullptr) pMeta->ForgetLeftNode(serverNode.strID);
        a.dirInfo = CPFileInfo(true);
        a.result = RemoteFileOf(at.strStoreId)->CreateDirectory(at.strParentId, at.strName, a.dirInfo);
    }

    // Made here, as an application's file is: its upload makes it on the server (files made
    // inside it follow it there).
    int32_t MakeFolderHere() {
        CPFileInfo dirInfo = MadeHere(pbase::TYPE_DIR);
        dirInfo.syncStatus = pbase::kSyncWaitUpload;
        dirInfo.attr = kAttrDirectory;
        LOG(WARNING) << "Create folder " << m_strPath << " here: the server does not answer, the upload makes it there";
        m_disk.NoteLocalChange(dirInfo.strStoreId, {dirInfo.strID});
        if (!m_disk.SaveMadeNode(m_pMeta, m_parentInfo, dirInfo)) return NotRecorded();
        m_disk.NoteChildrenKnown(dirInfo);
        // On disk at once: files made inside it name it as their parent.
        CMetaStore::FlushAll();
        NoteMadeHere(Where(), dirInfo.strID);
        SCUpload::instance()->AddTask(dirInfo, false);
        return 0;
    }
};

int32_t CVDisk::mkdir(const std::string& strPath) { return MkdirSteps(*this, strPath).Run(); }

// ---- rename ----

// The steps of a rename: the folder that receives the node and the node, a name that is taken
// (replaced, as rename() does), then the move (of a node or of a store) and the rename on the
// server, or the change kept here while the server does not answer.
class CVDisk::RenameSteps {
public:
    RenameSteps(CVDisk& disk, const std::string& strOldPath, const std::string& strNewPath)
        : m_disk(disk),
          m_strOldPath(strOldPath),
          m_strNewPath(strNewPath),
          m_strOldParent(pbase::GetParentPath(strOldPath)),
          m_strNewParent(pbase::GetParentPath(strNewPath)),
          m_strNewName(pbase::GetFileName(strNewPath)),
          m_bStoreFolder(disk.IsStoreFolder(strNewPath)),
          m_bRenameDue(m_strOldParent == m_strNewParent) {}

    int32_t Run() {
        if (m_strOldPath == "/" || m_strNewPath == "/" || m_disk.IsSpaceFolder(m_strOldPath) ||
            m_disk.IsSpaceFolder(m_strNewPath)) {
            return -EACCES;
        }
        int32_t nResult = Resolve();
        if (nResult != kGoOn) return nResult;
        // A commit of the node the server takes while the change is under way may carry the old
        // name or folder, and land after the server's change. (A file set aside keeps its name on
        // the server.)
        CMetaStore* pSourceMeta = SetsAside() ? nullptr : m_disk.GetStoreObjForId(m_source);
        const CPFileInfo before = m_source;
        if (pSourceMeta != nullptr) pSourceMeta->BeginPlaceChange(before.strID);
        nResult = ChangePlace();
        if (pSourceMeta != nullptr && pSourceMeta->EndPlaceChange(before.strID)) CommitAgain(before);
        return nResult;
    }

private:
    // The change itself, once the node and its new folder are known.
    int32_t ChangePlace() {
        int32_t nResult = ReplaceTakenName();
        if (nResult != kGoOn) return nResult;
        m_disk.DeleteIdMap(m_strOldPath, m_source.IsDir());
        m_disk.DeleteIdMap(m_strNewPath, m_source.IsDir());
        LeaveOldName();
        if (SetsAside()) return SetAsideHere();
        if (!ServerHeard()) return KeepHere();
        if (m_strOldParent != m_strNewParent) {
            nResult = m_bStoreFolder ? MoveStore() : MoveNode();
            if (nResult != kGoOn) return nResult;
            if (m_strCode == psdk::CODE_OK && !m_bStoreFolder) MovedHere();
        }
        if (m_bRenameDue && m_strCode == psdk::CODE_OK) {
            nResult = Rename();
            if (nResult != kGoOn) return nResult;
        }
        // Moved, and the name was refused: the node stays in its new folder under its old name.
        SaveMove();
        return Finish();
    }

    // The server took a commit of the node while its place changed, which may have put the old name
    // or folder back there: the record goes again with the place it has now. A node that took
    // another id meanwhile leaves the node that commit made to the recycle bin.
    void CommitAgain(const CPFileInfo& before) {
        if (m_source.strID != before.strID) {
            LOG(WARNING) << "File Id " << before.strID << " was committed while it became " << m_source.strID
                         << ", the server's node of that commit goes to the recycle bin";
            SCUpload::instance()->AddDeletedFile(before.strStoreId, before.strID, false, before.IsDir());
        }
        const CPFileInfo now = m_pMeta->GetFileInfo(m_source.strID);
        if (!now.IsValid()) return;
        LOG(WARNING) << "File Id " << now.strID << " was committed while it became " << now.strName
                     << ", committed again";
        m_pMeta->SetSyncStatus(now.strID, pbase::kSyncWaitUpload);
        SCUpload::instance()->AddTask(now, false);
    }

    // The folder that receives the node, its metadata store, and the node.
    int32_t Resolve() {
        int32_t nResult = m_disk.GetFileInfoForPath(m_strNewParent, m_target);
        if (nResult != 0) return LogUnresolved(nResult);
        m_pMeta = m_disk.GetStoreObjForId(m_target);
        if (m_pMeta == nullptr) return -EIO;
        nResult = m_disk.GetFileInfoForPath(m_strOldPath, m_source);
        return nResult != 0 ? LogUnresolved(nResult) : kGoOn;
    }

    int32_t LogUnresolved(int32_t nResult) const {
        LOG(WARNING) << "Get file id error code: " << nResult
                     << " , Error message: " << platform::ErrorText(std::abs(nResult))
                     << "  , file path: " << m_strNewPath;
        return nResult;
    }

    // The new name is taken: rename() replaces what it names (how most programs save a file).
    int32_t ReplaceTakenName() {
        CPFileInfo existing;
        if (m_disk.IsStoreFolder(m_strNewPath)) return kGoOn;
        const int32_t nFound = m_disk.GetFileInfoForPath(m_strNewPath, existing);
        // Unknown (its folder never listed) is not free.
        if (nFound == -EIO || nFound == -EINTR) return nFound;
        if (nFound != 0 || (existing.strID == m_source.strID && existing.strStoreId == m_source.strStoreId)) {
            return kGoOn;
        }
        if (existing.IsDir() != m_source.IsDir()) return existing.IsDir() ? -EISDIR : -ENOTDIR;
        if (existing.IsDir()) {
            std::vector<VFileAttr> vecChildren;
            const int32_t nResult = m_disk.readdir(m_strNewPath, vecChildren, false);
            if (nResult != 0) return nResult;
            if (!vecChildren.empty()) return -ENOTEMPTY;
        } else if ((!m_disk.IsShellCaller() || !ServerHeard()) && IsContentHere(m_source)) {
            // While the server is silent a file manager's replacement goes the same way: the
            // replaced file's deletion and the renamed one's commit could reach it in either order.
            return m_disk.ReplaceByRename(m_strOldPath, m_strNewPath, existing);
        }
        // The replaced node goes to the server's recycle bin, whoever renames: the name is the
        // renamed node's now, on the server as here.
        const int32_t nResult = m_disk.unlink(m_strNewPath, false, true);
        return nResult != 0 ? nResult : kGoOn;
    }

    // The node's old name stands for it no longer. A node the server made late for the create of
    // this one under that name goes to the recycle bin: the upload carries this one where it goes.
    void LeaveOldName() {
        CMetaStore* pSourceMeta = m_disk.GetStoreObjForId(m_source);
        if (pSourceMeta == nullptr) return;
        pSourceMeta->ForgetLeftNode(m_source.strID);
        LeftNode left;
        if (!m_source.IsUploadPending() ||
            !pSourceMeta->FindLeftNode(m_source.strParentID, m_source.strName, left) ||
            left.kind != LeftNode::Kind::kMadeLate) {
            return;
        }
        pSourceMeta->ForgetLeftNode(left.strId);
        LOG(WARNING) << "The server made " << m_strOldPath << " late, and it is renamed: the server's goes to the "
                     << "recycle bin";
        SCUpload::instance()->AddDeletedFile(m_source.strStoreId, left.strId, false, left.bDir);
    }

    // A file that takes a temporary name in its folder (anyone's rename), or a program's backup name
    // of it ("a.txt~"), is set aside: a program keeps a file's old version so while it writes the
    // new one, and removes it after.
    bool SetsAside() const {
        return m_strOldParent == m_strNewParent && !m_bStoreFolder && !m_source.IsDir() &&
               (pbase::IsTempFile(m_strNewName) || (!m_disk.IsShellCaller() && m_strNewName == m_source.strName + "~"));
    }

    // Here only, whether the server answers or not: the server keeps the file under its name, whose
    // id the new version takes.
    int32_t SetAsideHere() {
        if (!pbase::IsTempFile(m_source.strName)) {
            m_pMeta->NoteLeftNode(LeftNode::Of(m_source, LeftNode::Kind::kSetAside));
        }
        m_disk.NoteLocalChange(m_source.strStoreId, {m_source.strID});
        m_source.strName = m_strNewName;
        m_pMeta->SavePlace(m_source, false);
        CMetaStore::FlushAll();
        return 0;
    }

    // While the server is silent the node takes its new name and folder here, and its upload
    // carries them there (a commit sends the record's name and folder), as an application's
    // changes go. Stores are the server's alone; a move to another store is left to the caller,
    // who copies and deletes (unless the server made the move already).
    int32_t KeepHere() {
        if (m_bStoreFolder || m_disk.IsStoreFolder(m_strOldPath)) {
            LOG(ERROR) << "Rename " << m_strOldPath << " to " << m_strNewPath << " failed, the server does not answer";
            return -ETIMEDOUT;
        }
        if (m_source.strStoreId != m_target.strStoreId) return -EXDEV;
        LOG(WARNING) << "Rename " << m_strOldPath << " to " << m_strNewPath
                     << " here: the server does not answer, the upload carries it";
        // A file the server may not have, on a name a program set aside or removed: it takes that file.
        if (IsFileUploadPending(m_source)) m_strTakes = LeftFileId();
        m_disk.NoteLocalChange(m_source.strStoreId, {m_source.strID});
        m_source.strParentID = m_target.strID;
        m_source.strName = m_strNewName;
        m_bWaitUpload = true;
        // On disk at once: a kill must not put the node back under its old name.
        WriteNode();
        // Queued whatever it waited for before (a temporary file is never queued by its release).
        SCUpload::instance()->AddTask(m_source, false);
        return 0;
    }

    // The node's commits wait while its move or rename may still land, for as long as its call runs
    // and this change lasts. Landed, it is what the server holds: a record that waits only for
    // what the call did goes back to what it was (times set meanwhile wait for its commit).
    const std::shared_ptr<LandingHold>& HoldWhileLanding() {
        m_pLanding = SCUpload::instance()->HoldWhileLanding(
            m_target.strStoreId, m_source.strID,
            [before = m_source, strStoreId = m_target.strStoreId, strDirId = m_target.strID, strName = m_strNewName] {
                CMetaStore* pMeta = LeftRegistry(strStoreId);
                const CPFileInfo now = pMeta != nullptr ? pMeta->GetFileInfo(before.strID) : CPFileInfo();
                if (before.IsUploadPending() || !now.IsValid() || !now.IsUploadPending() ||
                    now.strParentID != strDirId || now.strName != strName ||
                    now.strFileObject != before.strFileObject || now.llSize != before.llSize ||
                    now.nATime != before.nATime || now.nMTime != before.nMTime) {
                    return;
                }
                LOG(INFO) << "The server renamed or moved " << strName << " after its caller went on: it is there";
                pMeta->SetSyncStatus(now.strID, before.syncStatus);
            });
        return m_pLanding;
    }

    // The server's move task takes the node into the folder (a folder of another store only
    // when everything in it is on the server).
    int32_t MoveNode() {
        CMetaStore* pOldMeta = m_disk.GetStoreObjForId(m_source);
        std::vector<CPFileInfo> vecMoved;
        if (m_source.IsDir() && m_source.strStoreId != m_target.strStoreId && pOldMeta != nullptr) {
            CMetaStore::FlushAll();
            pOldMeta->ListSubtree(m_source.strID, vecMoved);
            for (const CPFileInfo& inside : vecMoved) {
                if (IsFileUploadPending(inside)) {
                    // The server moves only what it has: the caller copies and deletes instead.
                    LOG(WARNING) << "Move " << m_strOldPath << " to another store while " << inside.strName
                                 << " waits for its upload";
                    return -EXDEV;
                }
            }
        }
        const bool bNamed = m_source.strName == m_strNewName;
        std::optional<MoveAnswer> moved = AskNodeChange<MoveAnswer>(
            HoldWhileLanding(),
            [node = m_source, strStoreId = m_target.strStoreId, strDirId = m_target.strID, strName = m_strNewName] {
                return MoveOnServer(node, strStoreId, strDirId, strName);
            },
            [bNamed](const MoveAnswer& late) {
                return late.strCode == psdk::CODE_OK && (bNamed || late.bRenamedFirst);
            });
        if (!moved) return KeepHere();
        m_bNamedOnServer = moved->bRenamedFirst;
        m_bServerLacks = moved->strCode == psdk::CODE_FileNotExist && IsFileUploadPending(m_source);
        if (m_bServerLacks && !NamesakeFits()) return Errno(kFileNameRepeat);
        m_strCode = LocalChangeCode(moved->strCode, m_source);
        if (m_strCode == psdk::CODE_OK && pOldMeta != nullptr && pOldMeta != m_pMeta) {
            // Gone from the old store (its records there would show it until the next listing),
            // once its record in the new store is on disk.
            m_vecDropFromOld.push_back(m_source.strID);
            for (const CPFileInfo& inside : vecMoved) m_vecDropFromOld.push_back(inside.strID);
            m_pOldMetaToDrop = pOldMeta;
        }
        return kGoOn;
    }

    struct MoveAnswer {
        std::string strCode;
        // The node took its new name in its old folder before it moved.
        bool bRenamedFirst = false;
    };

    // The server's move. The task keeps the node's name, and ends without the node when the folder
    // holds that name already: a node that also takes a new name takes it first, in its old folder,
    // and moves then; a name the folder holds that this computer no longer shows is replaced, as
    // rename() does.
    static MoveAnswer MoveOnServer(const CPFileInfo& node, const std::string& strTargetStore,
                                   const std::string& strTargetId, const std::string& strNewName) {
        CProtocol* pProtocol = SCProtocol::instance();
        MoveAnswer answer;
        answer.strCode = pProtocol->MoveItems(node.strStoreId, node.strID, strTargetStore, strTargetId);
        if (answer.strCode != kFileNameRepeat) return answer;
        if (node.strName == strNewName) {
            if (ReplaceUnshownNamesake(strTargetStore, strTargetId, strNewName, node)) {
                answer.strCode = pProtocol->MoveItems(node.strStoreId, node.strID, strTargetStore, strTargetId);
            }
            return answer;
        }
        answer.strCode = RenameOnServer(node, strNewName);
        if (answer.strCode != psdk::CODE_OK) return answer;
        answer.strCode = pProtocol->MoveItems(node.strStoreId, node.strID, strTargetStore, strTargetId);
        if (answer.strCode == kFileNameRepeat &&
            ReplaceUnshownNamesake(strTargetStore, strTargetId, strNewName, node)) {
            answer.strCode = pProtocol->MoveItems(node.strStoreId, node.strID, strTargetStore, strTargetId);
        }
        if (answer.strCode == psdk::CODE_OK) {
            answer.bRenamedFirst = true;
        } else if (pProtocol->RenameFile(node.strStoreId, node.strID, node.strName) != psdk::CODE_OK) {
            LOG(ERROR) << "Move " << node.strName << " failed after it was renamed " << strNewName
                       << " on the server, and the old name could not be given back";
        }
        return answer;
    }

    // A store moves to another space, taking its new name with it.
    int32_t MoveStore() {
        if (!m_disk.IsStoreFolder(m_strOldPath)) return -EACCES;
        std::string strOldKind, strNewKind;
        if (!m_disk.GetSpaceKind(m_strOldPath, strOldKind) || !m_disk.GetSpaceKind(m_strNewPath, strNewKind)) {
            return -EACCES;
        }
        int32_t nManager = 0;
        if (strOldKind == "private" || strNewKind == "private") nManager = std::atoi(UserId().c_str());
        return UpdateStore(strNewKind, nManager);
    }

    // The store takes its new name (and kind, and manager, when given).
    int32_t UpdateStore(const std::string& strKind, int32_t nManager) {
        std::optional<std::string> storeCode =
            AskChange<std::string>([strStoreId = m_source.strStoreId, strName = m_strNewName, strKind, nManager] {
                return psdk::CRemoteStore::UpdateStore(strStoreId, strName, strKind, nManager).m_strCode;
            });
        if (!storeCode) return KeepHere();
        m_strCode = *storeCode;
        if (m_strCode == "PermissionDenied") return -EACCES;
        m_bStoreChanged = true;
        return kGoOn;
    }

    // The server moved the node: it lies in the new folder here too, written once with its new
    // name when it also takes one.
    void MovedHere() {
        if (m_pOldMetaToDrop != nullptr) m_disk.NoteLocalChange(m_source.strStoreId, m_vecDropFromOld);
        m_disk.NoteLocalChange(m_target.strStoreId, {m_source.strID});
        // A file waiting for its upload in another store now goes up there (its task in the
        // old store finds nothing to commit).
        m_bUploadDue = m_pOldMetaToDrop != nullptr && IsFileUploadPending(m_source);
        m_source.strStoreId = m_target.strStoreId;
        m_source.strParentID = m_target.strID;
        m_bMoveUnsaved = true;
        // A move that also renames: the name follows as a rename in the new folder, and the
        // record is written with it.
        m_bRenameDue = m_source.strName != m_strNewName;
        if (!m_bRenameDue) SaveMove();
    }

    // A move that also renames is written here once, with its new folder and its new name: a
    // kill between two writes would leave the node moved but not renamed, and its upload would
    // take it to the server so (neither the place it had nor the one it was given).
    void SaveMove() {
        if (!m_bMoveUnsaved) return;
        m_bMoveUnsaved = false;
        WriteNode();
    }

    // The node's record as it is now, under the id of the server's file it takes when it takes
    // one; on disk at once (a file waiting for its upload lives only in its record), and
    // its rows in the store it left gone then.
    void WriteNode() {
        if (!m_strTakes.empty() && m_strTakes != m_source.strID && m_strCode == psdk::CODE_OK) {
            if (m_bWaitUpload && !m_source.IsUploadPending()) m_source.syncStatus = pbase::kSyncWaitUpload;
            m_disk.TakeServerId(m_pMeta, m_source, m_strTakes);
            m_bUploadDue = true;
        } else {
            m_pMeta->SavePlace(m_source, m_bWaitUpload);
            CMetaStore::FlushAll();
        }
        m_strTakes.clear();
        if (m_pOldMetaToDrop != nullptr) {
            m_pOldMetaToDrop->DeleteIdList(m_vecDropFromOld);
            m_pOldMetaToDrop = nullptr;
        }
    }

    // The new name: of a store, of a document an application saved through a temporary file, or
    // of a node (on the server; temporary names stay here).
    int32_t Rename() {
        if (m_bNamedOnServer) {
            // Taken before the move.
        } else if (m_bStoreFolder) {
            const int32_t nResult = UpdateStore("", 0);
            if (nResult != kGoOn) return nResult;
        } else if (IsSavedDocument()) {
            RecogniseSavedDocument();
        } else if (!pbase::IsTempFile(m_strNewName)) {
            const int32_t nResult = RenameNodeOnServer();
            if (nResult != kGoOn) return nResult;
        }
        if (m_strCode == psdk::CODE_OK && !m_bStoreFolder) SaveRenamed();
        return kGoOn;
    }

    // An application saved a document through a temporary file.
    bool IsSavedDocument() {
        return !m_disk.IsShellCaller() && m_source.strStoreId == m_target.strStoreId &&
               m_source.strParentID == m_target.strID && pbase::IsTempFile(m_source.strName) &&
               !pbase::IsTempFile(m_strNewName) && pbase::IsOfficeFile(m_strNewName) && !IsAttachedPath(m_strNewPath);
    }

    // The document's upload replaces the server's document of the path: the renamed file takes
    // its id when the server does not know the file itself. Without the server's answer, the
    // document a program set aside under another name is the one of the path.
    void RecogniseSavedDocument() {
        struct SavedAnswer {
            psdk::Result result{psdk::CODE_OK};
            CPFileInfo serverInfo;
            CPFileInfo documentInfo;  // the server's document of the new path, when it lacks the file
        };
        const std::string strSetAside = LeftFileId();
        std::optional<SavedAnswer> saved = AskChange<SavedAnswer>([strStoreId = m_source.strStoreId,
                                                                   strId = m_source.strID,
                                                                   strServerPath = serverpath::OfDrivePath(m_strNewPath)] {
            SavedAnswer a;
            psdk::CRemoteFile* pRemote = RemoteFileOf(strStoreId);
            a.result = pRemote->GetFileInfo(strId, a.serverInfo);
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
            // Not answered: the upload carries the document.
            m_bUploadDue = true;
            m_strTakes = strSetAside;
        } else if (saved->result.IsOK()) {
            m_bUploadDue = saved->serverInfo.nMTime != m_source.nMTime;
        } else if (saved->result.m_strCode == psdk::CODE_FileNotExist) {
            m_bUploadDue = true;
            m_strTakes = saved->documentInfo.strID.empty() ? strSetAside : saved->documentInfo.strID;
        }
    }

    // A file manager's rename, and an application's rename as well: both are meant to last, so
    // the server renames the node now (a file it has not received yet takes the name with its
    // upload).
    int32_t RenameNodeOnServer() {
        std::optional<std::string> renameCode = AskNodeChange<std::string>(
            HoldWhileLanding(), [node = m_source, strName = m_strNewName] { return RenameOnServer(node, strName); },
            [](const std::string& late) { return late == psdk::CODE_OK; });
        if (!renameCode) return KeepHere();
        m_bServerLacks = m_bServerLacks || (*renameCode == psdk::CODE_FileNotExist && IsFileUploadPending(m_source));
        if (m_bServerLacks && !NamesakeFits()) {
            SaveMove();
            return Errno(kFileNameRepeat);
        }
        m_strCode = LocalChangeCode(*renameCode, m_source);
        if (m_strCode == "PermissionDenied") {
            SaveMove();
            return -EACCES;
        }
        return kGoOn;
    }

    void SaveRenamed() {
        m_disk.NoteLocalChange(m_source.strStoreId, {m_source.strID});
        m_source.strName = m_strNewName;
        m_bMoveUnsaved = false;
        WriteNode();
    }

    // A file the server does not have yet that lands on a name the server holds: a file a program
    // set aside or removed here (the server keeps it) takes its content as a new version, and a
    // folder a program removed here goes to the recycle bin. Asked once the server has answered
    // that it lacks the file, before anything here changes; false for someone else's node of the
    // name (a name conflict: the folder is listed again).
    bool NamesakeFits() {
        if (m_bNamesakeAsked) return true;
        m_bNamesakeAsked = true;
        const std::optional<LeftNode> left = LeftHere(m_pMeta, m_target.strID, m_strNewName);
        std::optional<CPFileInfo> namesake = AskChange<CPFileInfo>(
            [strStoreId = m_target.strStoreId, strDirId = m_target.strID, strName = m_strNewName] {
                CPFileInfo found;
                if (!ServerChild(strStoreId, strDirId, strName, found)) found = CPFileInfo();
                return found;
            });
        if (!namesake) {
            // Not answered: the file a program set aside or removed under the name, if any (the
            // upload meets the name, if it is taken otherwise).
            if (left && TakesLeftId(*left, false)) m_strTakes = left->strId;
            return true;
        }
        if (namesake->strID.empty() || namesake->strID == m_source.strID) return true;
        const bool bLeft = left && left->strId == namesake->strID;
        if (bLeft && TakesLeftId(*left, m_source.IsDir())) {
            m_strTakes = namesake->strID;
            return true;
        }
        if (bLeft || SCUpload::instance()->IsDeletionPending(m_target.strStoreId, namesake->strID)) {
            namesake->strParentID = m_target.strID;
            return RecycleLeft(m_pMeta, m_target.strStoreId, LeftNode::Of(*namesake, LeftNode::Kind::kRemovedHere)) ==
                   kGoOn;
        }
        LOG(ERROR) << "Rename " << m_strOldPath << " to " << m_strNewPath
                   << " failed: the server holds another node of the name";
        m_disk.ListAgain(m_target);
        return false;
    }

    // The id of the file a program set aside or removed under the new name (the server keeps it),
    // which a file renamed onto the name takes; empty for none.
    std::string LeftFileId() const {
        const std::optional<LeftNode> left = LeftHere(m_pMeta, m_target.strID, m_strNewName);
        return left && TakesLeftId(*left, m_source.IsDir()) ? left->strId : std::string();
    }

    // The upload queued, the store listings forgotten.
    int32_t Finish() {
        // A node the server lacked takes its change with its upload, whether it was on its way
        // before or not (its commit may have gone out with what the node was then).
        if (m_strCode == psdk::CODE_OK && (m_bUploadDue || m_bServerLacks)) {
            SCUpload::instance()->AddTask(m_source, 0);
        }
        if (m_bStoreChanged && m_strCode == psdk::CODE_OK) m_disk.ForgetStoreListings();
        // Someone else's node of the name, which this computer does not show yet: the rename fails
        // as the server's code says (not "exists", which would have the caller replace the node it
        // finds once the listing shows it).
        if (m_strCode == kFileNameRepeat) m_disk.ListAgain(m_target);
        return Errno(m_strCode);
    }

    CVDisk& m_disk;
    const std::string m_strOldPath;
    const std::string m_strNewPath;
    const std::string m_strOldParent;
    const std::string m_strNewParent;
    const std::string m_strNewName;
    const bool m_bStoreFolder;
    CPFileInfo m_target;
    CPFileInfo m_source;
    CMetaStore* m_pMeta = nullptr;
    std::string m_strCode = psdk::CODE_OK;
    bool m_bStoreChanged = false;
    bool m_bRenameDue;
    bool m_bUploadDue = false;
    // The server does not have the node (a file not uploaded yet): its upload carries the change.
    bool m_bServerLacks = false;
    bool m_bNamesakeAsked = false;
    // The server's file whose id the node takes: its namesake there, the document it saves, or a
    // file a program set aside or removed under the name.
    std::string m_strTakes;
    // The server's move took the new name before it moved the node.
    bool m_bNamedOnServer = false;
    // The node's rows in the store it left, dropped once its record in the new store is written.
    CMetaStore* m_pOldMetaToDrop = nullptr;
    std::vector<std::string> m_vecDropFromOld;
    bool m_bMoveUnsaved = false;
    // Kept here: the node waits for the upload that carries its change.
    bool m_bWaitUpload = false;
    // The move or rename on its way to the server, while it may still land.
    std::shared_ptr<LandingHold> m_pLanding;
};

int32_t CVDisk::rename(const std::string& strOldPath, const std::string& strNewPath) {
    return RenameSteps(*this, strOldPath, strNewPath).Run();
}

std::string CVDisk::RenameOnServer(const CPFileInfo& node, const std::string& strNewName) {
    CProtocol* pProtocol = SCProtocol::instance();
    std::string strCode = pProtocol->RenameFile(node.strStoreId, node.strID, strNewName);
    if (strCode == kFileNameRepeat && ReplaceUnshownNamesake(node.strStoreId, node.strParentID, strNewName, node)) {
        strCode = pProtocol->RenameFile(node.strStoreId, node.strID, strNewName);
    }
    return strCode;
}

int32_t CVDisk::ReplaceByRename(const std::string& strOldPath, const std::string& strNewPath, CPFileInfo target) {
    // Bytes the caller still holds open are stored first (that updates the renamed file's record).
    std::shared_ptr<CVFile> pOpened;
    if (FindOpenedFile(strOldPath, pOpened) == 0) {
        const int32_t nFlush = pOpened->Content().fsync();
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
    target.syncStatus = pbase::kSyncWaitUpload;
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
    DeletionBesideCommits beside(source);
    const std::string strCode = DeleteOnServer(source, false);
    beside.RecordGone(strCode, false);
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
    // The server's node of the name that it made late for the create of this one stands for it there.
    LeftNode late;
    const bool bLate = nodeInfo.IsUploadPending() && pMeta->FindLeftNode(nodeInfo.strParentID, nodeInfo.strName, late) &&
                       late.kind == LeftNode::Kind::kMadeLate && late.strId != nodeInfo.strID;
    std::string strCode = psdk::CODE_OK;
    const bool bServerToo = bOnServer || IsShellCaller();
    std::optional<DeletionBesideCommits> beside;
    if (bServerToo) {
        beside.emplace(nodeInfo);
        strCode = DeleteOnServer(nodeInfo, bPermanent);
        if (strCode == "PermissionDenied") {
            platform::UserPrompt::Show("权限拒绝！", SCLangCfg::instance()->GetText("appName"),
                                       platform::MB_TOPMOST | platform::MB_ICONWARNING);
            SCVDiskManager::instance()->NotifyChanged(nodeInfo.strStoreId, nodeInfo.strParentID);
            return -EACCES;
        }
        if (bLate) {
            pMeta->ForgetLeftNode(late.strId);
            SCUpload::instance()->AddDeletedFile(nodeInfo.strStoreId, late.strId, bPermanent, late.bDir);
        }
    }
    NoteLocalChange(nodeInfo.strStoreId, {nodeInfo.strID});
    pMeta->DeleteIdList({nodeInfo.strID});
    DeleteIdMap(strPath, nodeInfo.IsDir());
    if (beside) beside->RecordGone(strCode, bPermanent);
    if (!bServerToo) {
        // Kept on the server, and here gone for good: no listing shows it again, and a node made
        // or renamed onto the name takes it or replaces it.
        if (bLate) late.kind = LeftNode::Kind::kRemovedHere;
        pMeta->NoteLeftNode(bLate ? late : LeftNode::Of(nodeInfo, LeftNode::Kind::kRemovedHere));
    }
    return Errno(strCode);
}
