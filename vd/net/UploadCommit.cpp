// Commits of uploaded records to the server, one request per store, and the sync states they set:
// files 1 and folders 4 once the server took them, 6 when it refused them.
#include <optional>
#include <set>

#include <glog/logging.h>

#include "base/Common/GLogEx.h"
#include "base/Common/JsonParse.h"
#include "base/Common/LangCfg.h"
#include "platform/UserPrompt.h"
#include "vd/db/MetaStore.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;

namespace {
// A system-modal box: it stays above every window.
const unsigned kSystemModal = 0x1000;

// What became of the records of a commit, batch by batch.
struct CommitTally {
    // Taken by the server: named in its answer, or sent in a batch it answered 2xx with another
    // code than "OK" (those fail still, after their 1 or 4).
    std::vector<CPFileInfo> vecTaken;
    std::set<std::string> setTakenFailed;
    // Left out of an "OK" answer that named others of their batch: the server is taking them,
    // one round after another, and they go again at once.
    std::vector<CPFileInfo> vecUnnamed;
    // Left out of an "OK" answer that named none of their batch, or whose data cannot be read as
    // the commit's answer: not refused, and not taken; they go again with the upload's back-off.
    std::vector<CPFileInfo> vecUnconfirmed;
};

// The commit's list, in the order given: each record still in the store, with what was done to
// the node while it was on its way (its name and folder now, also after a rename or a move of a
// folder above it made during the upload, which the commit would undo; the times set since).
std::vector<CPFileInfo> CommitListOf(const std::vector<CPFileInfo>& vecFileInfos, CMetaStore* pMetaStore) {
    std::vector<CPFileInfo> vecSend;
    for (const CPFileInfo& fileInfo : vecFileInfos) {
        if (!pMetaStore->IsExist(fileInfo.strID)) {
            LOG(WARNING) << "File Id " << fileInfo.strID << " , file name " << fileInfo.strName
                         << " is not exist, jump upload!";
            continue;
        }
        CPFileInfo current = pMetaStore->GetFileInfo(fileInfo.strID);
        // The file was written again since this copy was taken: the newer content has its own
        // task, and committing this one after it would put the older content back.
        if (!fileInfo.IsDir() &&
            (current.strFileObject != fileInfo.strFileObject || current.llSize != fileInfo.llSize)) {
            LOG(WARNING) << "File Id " << fileInfo.strID << " , file name " << fileInfo.strName
                         << " was written again while it was uploaded, jump commit!";
            continue;
        }
        CPFileInfo copy = fileInfo;
        copy.strName = current.strName;
        copy.strParentID = current.strParentID;
        copy.nATime = current.nATime;
        copy.nMTime = current.nMTime;
        copy.nCTime = current.nCTime;
        vecSend.push_back(std::move(copy));
    }
    return vecSend;
}

// What the data of an "OK" answer to a commit says of its records.
enum class AnswerData {
    kNone,        // no data (absent or null): the batch is taken, as the status says
    kList,        // a list of records, each with its "id": those are taken
    kUnreadable,  // anything else: not the commit's answer
};

AnswerData ReadAnswerData(const psdk::HttpResult& result, std::set<std::string>& setIds) {
    const nlohmann::json data = pbase::ParseJson(result.DataText(), false);
    if (data.is_null()) return AnswerData::kNone;
    if (!data.is_array()) return AnswerData::kUnreadable;
    for (const nlohmann::json& record : data) {
        const auto it = record.is_object() ? record.find("id") : record.end();
        if (it == record.end() || !it->is_string()) return AnswerData::kUnreadable;
        setIds.insert(it->get<std::string>());
    }
    return AnswerData::kList;
}

// A 2xx answer to a batch. With another code than "OK" it took the whole batch, which fails all
// the same. An "OK" without data takes the whole batch; one whose data lists records takes those
// it names, and the others go again; one whose data cannot be read as the commit's answer confirms
// none, and they go again later.
psdk::HttpResult TakeAnswered(const psdk::HttpResult& result, const std::vector<CPFileInfo>& vecBatch,
                              CommitTally& tally) {
    if (result.m_strCode != psdk::CODE_OK) {
        for (const CPFileInfo& fileInfo : vecBatch) {
            tally.vecTaken.push_back(fileInfo);
            tally.setTakenFailed.insert(fileInfo.strID);
        }
        return result;
    }
    std::set<std::string> setNamed;
    const AnswerData kind = ReadAnswerData(result, setNamed);
    if (kind == AnswerData::kUnreadable) {
        LOG(ERROR) << "POST /BatchFileMeta result http status " << result.m_nHttpStatus << " : the answer to the commit of "
                   << vecBatch.size() << " records cannot be read, they are sent again later";
        tally.vecUnconfirmed.insert(tally.vecUnconfirmed.end(), vecBatch.begin(), vecBatch.end());
        return result;
    }
    std::vector<CPFileInfo> vecUnnamed;
    for (const CPFileInfo& fileInfo : vecBatch) {
        if (kind == AnswerData::kNone || setNamed.count(fileInfo.strID) != 0) {
            tally.vecTaken.push_back(fileInfo);
        } else {
            vecUnnamed.push_back(fileInfo);
        }
    }
    if (vecUnnamed.empty()) return result;
    const bool bNoneNamed = vecUnnamed.size() == vecBatch.size();
    LOG(WARNING) << "POST /BatchFileMeta result http status " << result.m_nHttpStatus << " : " << vecUnnamed.size()
                 << " of " << vecBatch.size() << " records are not in the server's answer to their commit, they go again"
                 << (bNoneNamed ? " later" : "");
    std::vector<CPFileInfo>& vecInto = bNoneNamed ? tally.vecUnconfirmed : tally.vecUnnamed;
    vecInto.insert(vecInto.end(), vecUnnamed.begin(), vecUnnamed.end());
    return result;
}

// Commits vecSend[nBegin, nEnd). A batch the server refuses for what some of its records hold is
// sent again in halves, one after the other (a folder still goes before what it holds), so that
// the records it refuses hold back none of the others. The result is the first failure, or the
// last answer when none failed.
psdk::HttpResult SendBatches(const std::string& strStoreId, const std::vector<CPFileInfo>& vecSend, size_t nBegin,
                             size_t nEnd, CommitTally& tally) {
    const std::vector<CPFileInfo> vecBatch(vecSend.begin() + nBegin, vecSend.begin() + nEnd);
    psdk::HttpResult result = SCProtocol::instance()->BatchFileMeta(strStoreId, vecBatch);
    if (result.IsHttpOK()) {
        return TakeAnswered(result, vecBatch, tally);
    }
    if (nEnd - nBegin < 2 || !CUpload::RefusesSomeRecords(result)) {
        if (nEnd - nBegin == 1) {
            LOG(WARNING) << "File Id " << vecBatch[0].strID << " , file name " << vecBatch[0].strName
                         << " refused by the server: " << result.m_strCode << " " << result.m_strMessage;
        }
        return result;
    }
    const size_t nMiddle = nBegin + (nEnd - nBegin) / 2;
    psdk::HttpResult first = SendBatches(strStoreId, vecSend, nBegin, nMiddle, tally);
    if (!first.IsHttpOK() && !CUpload::RefusesSomeRecords(first)) {
        return first;
    }
    psdk::HttpResult second = SendBatches(strStoreId, vecSend, nMiddle, nEnd, tally);
    return first.m_strCode == psdk::CODE_OK ? second : first;
}
}  // namespace

class CUpload::CommittingNodes {
public:
    CommittingNodes(CUpload* pUpload, const std::vector<CPFileInfo>& vecFileInfos) : m_pUpload(pUpload) {
        m_vecIds.reserve(vecFileInfos.size());
        for (const CPFileInfo& fileInfo : vecFileInfos) m_vecIds.push_back(fileInfo.strID);
        std::lock_guard<std::mutex> lock(m_pUpload->m_committingLock);
        for (const std::string& strId : m_vecIds) {
            ++m_pUpload->m_mapCommitting[strId];
            auto range = m_pUpload->m_mapCommitWatches.equal_range(strId);
            for (auto it = range.first; it != range.second; ++it) it->second->m_bSeen = true;
        }
    }
    ~CommittingNodes() {
        std::lock_guard<std::mutex> lock(m_pUpload->m_committingLock);
        for (const std::string& strId : m_vecIds) {
            auto it = m_pUpload->m_mapCommitting.find(strId);
            if (it != m_pUpload->m_mapCommitting.end() && --it->second == 0) m_pUpload->m_mapCommitting.erase(it);
        }
    }
    CommittingNodes(const CommittingNodes&) = delete;
    CommittingNodes& operator=(const CommittingNodes&) = delete;

private:
    CUpload* const m_pUpload;
    std::vector<std::string> m_vecIds;
};

CommitWatch::CommitWatch(CUpload* pUpload, std::string strId) : m_pUpload(pUpload), m_strId(std::move(strId)) {
    std::lock_guard<std::mutex> lock(m_pUpload->m_committingLock);
    m_bSeen = m_pUpload->m_mapCommitting.count(m_strId) != 0;
    m_pUpload->m_mapCommitWatches.emplace(m_strId, this);
}

CommitWatch::~CommitWatch() {
    std::lock_guard<std::mutex> lock(m_pUpload->m_committingLock);
    auto range = m_pUpload->m_mapCommitWatches.equal_range(m_strId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == this) {
            m_pUpload->m_mapCommitWatches.erase(it);
            break;
        }
    }
}

bool CommitWatch::Seen() const {
    std::lock_guard<std::mutex> lock(m_pUpload->m_committingLock);
    return m_bSeen;
}

std::unique_ptr<CommitWatch> CUpload::WatchCommits(const std::string& strFileId) {
    return std::make_unique<CommitWatch>(this, strFileId);
}

bool CUpload::IsCommitting(const std::string& strFileId) {
    std::lock_guard<std::mutex> lock(m_committingLock);
    return m_mapCommitting.count(strFileId) != 0;
}

bool CUpload::RefusesSomeRecords(const psdk::HttpResult& result) {
    static const std::set<std::string> setWhole = {"PermissionDenied", "StoreNotExist", "ExpiredToken",
                                                   "InvalidAuthorization", "ExpiredAuthorization"};
    return result.m_nHttpStatus >= 400 && result.m_nHttpStatus <= 499 && setWhole.count(result.m_strCode) == 0;
}

psdk::HttpResult CUpload::CommitFileMetas(const std::vector<CPFileInfo>& vecFileInfos, const std::string& strStoreId,
                                          CMetaStore* pMetaStore, bool bFinishTasks,
                                          std::multiset<std::string>* pFinished, std::vector<CPFileInfo>* pFailed,
                                          std::vector<CPFileInfo>* pAgain) {
    CHECK(pMetaStore != nullptr) << "'pMetaStore' Must be non NULL";
    // Counted before the records are read: a removal that finds none of them on its way has
    // removed its record before this commit read it.
    const CommittingNodes committing(this, vecFileInfos);
    const std::vector<CPFileInfo> vecSend = CommitListOf(vecFileInfos, pMetaStore);
    CommitTally tally;
    psdk::HttpResult result = vecSend.empty() ? SCProtocol::instance()->BatchFileMeta(strStoreId, vecSend)
                                              : SendBatches(strStoreId, vecSend, 0, vecSend.size(), tally);
    const std::set<std::string> setAgain = LeaveUnconfirmed(tally.vecUnnamed, tally.vecUnconfirmed, pMetaStore,
                                                            pAgain != nullptr);
    // Content that is not here (the record went alone) is the server's: such a file is metadata
    // only once committed.
    std::set<std::string> setAlone;
    {
        std::lock_guard<std::mutex> lock(m_mutexLost);
        for (const CPFileInfo& fileInfo : tally.vecTaken) {
            if (m_setRecordAlone.count(fileInfo.strID) != 0) setAlone.insert(fileInfo.strID);
        }
    }
    if (pFailed != nullptr) {
        std::set<std::string> setTaken;
        for (const CPFileInfo& fileInfo : tally.vecTaken) {
            if (tally.setTakenFailed.count(fileInfo.strID) == 0) setTaken.insert(fileInfo.strID);
        }
        for (const CPFileInfo& fileInfo : vecFileInfos) {
            if (setTaken.count(fileInfo.strID) == 0 && setAgain.count(fileInfo.strID) == 0) {
                pFailed->push_back(fileInfo);
            }
        }
        // A record that went alone and landed among refused ones is no lost content.
        std::lock_guard<std::mutex> lock(m_mutexLost);
        for (const std::string& strId : setTaken) m_setRecordAlone.erase(strId);
    }
    if (pAgain != nullptr) {
        for (const CPFileInfo& fileInfo : vecFileInfos) {
            if (setAgain.count(fileInfo.strID) != 0) pAgain->push_back(fileInfo);
        }
    }
    if (tally.vecTaken.empty()) {
        return result;
    }
    // Before the records leave the waiting states that keep them from the listings: a listing
    // asked before the server took them holds the versions before, and would put those back (an
    // append then went on from the older bytes).
    NoteCommitted(strStoreId, tally.vecTaken);
    for (const CPFileInfo& fileInfo : tally.vecTaken) {
        // Marked before its task ends: a task of the file waiting behind it then finds what this
        // commit left to send, and nothing when it took the record as it stands.
        MarkCommitted(fileInfo, strStoreId, pMetaStore, setAlone.count(fileInfo.strID) == 0);
        if (bFinishTasks) {
            m_uploadQueue.Finish(fileInfo.strID);
            if (pFinished != nullptr) {
                pFinished->insert(fileInfo.strID);
            }
        }
    }
    return result;
}

std::set<std::string> CUpload::LeaveUnconfirmed(const std::vector<CPFileInfo>& vecUnnamed,
                                                const std::vector<CPFileInfo>& vecUnconfirmed, CMetaStore* pMetaStore,
                                                bool bAgain) {
    std::set<std::string> setAgain;
    std::vector<CPFileInfo> vecLater = vecUnconfirmed;
    for (const CPFileInfo& fileInfo : vecUnnamed) {
        if (bAgain) {
            setAgain.insert(fileInfo.strID);
        } else {
            vecLater.push_back(fileInfo);
        }
    }
    if (vecLater.empty()) return setAgain;
    // No refusal: no message box. They wait as failed uploads for the early walks, whose pace
    // slows while such answers go on (a server that never names them is not asked again and again).
    for (const CPFileInfo& fileInfo : vecLater) pMetaStore->SetSyncStatus(fileInfo.strID, pbase::kSyncUploadFailed);
    m_bFailedSinceWalk = true;
    m_bAnswerUnread = true;
    return setAgain;
}

void CUpload::SendAgain(std::vector<CPFileInfo>& vecFileInfos) {
    if (vecFileInfos.empty()) return;
    for (CPFileInfo& fileInfo : vecFileInfos) {
        // Waiting again, as before its upload.
        SetStatus(fileInfo, pbase::kSyncWaitUpload);
        fileInfo.syncStatus = pbase::kSyncWaitUpload;
    }
    AddTasks(vecFileInfos);
    vecFileInfos.clear();
}

void CUpload::MarkCommitted(const CPFileInfo& fileInfo, const std::string& strStoreId, CMetaStore* pMetaStore,
                            bool bContentHere) {
    // The record goes again, with the name, folder and times it has now.
    auto fnAgain = [&](CPFileInfo now, const char* szWhat = "became") {
        LOG(WARNING) << "File Id " << fileInfo.strID << " " << szWhat << " " << now.strName
                     << " while its commit was on its way, committed again";
        pMetaStore->SetSyncStatus(fileInfo.strID, pbase::kSyncWaitUpload);
        now.syncStatus = pbase::kSyncWaitUpload;
        AddTask(now, false);
    };
    // Renamed or moved while the commit was on its way: the server took the old name or folder,
    // and a rename it had made meanwhile was undone.
    CPFileInfo current = pMetaStore->GetFileInfo(fileInfo.strID);
    if (current.IsValid() && (current.strName != fileInfo.strName || current.strParentID != fileInfo.strParentID)) {
        fnAgain(current);
        return;
    }
    if (fileInfo.IsDir()) {
        pMetaStore->SetSyncStatus(fileInfo.strID, pbase::kSyncMetaOnly);
    } else if (!pMetaStore->SetSyncStatusOfCommitted(fileInfo, bContentHere ? pbase::kSyncSynced : pbase::kSyncMetaOnly)) {
        // Renamed or moved since the test above (a move the server was asked for before it had
        // the file, which then took the name where the commit put it): committed again, or the
        // server keeps the old place and the next listing brings it back here.
        CPFileInfo now = pMetaStore->GetFileInfo(fileInfo.strID);
        if (now.IsValid() && now.strFileObject == fileInfo.strFileObject && now.llSize == fileInfo.llSize) {
            fnAgain(now);
            return;
        }
        if (!now.IsValid() && IsDeletionPending(strStoreId, fileInfo.strID)) {
            LOG(WARNING) << "File Id " << fileInfo.strID << " , file name " << fileInfo.strName
                         << " was removed while its commit was on its way: its deletion goes again";
            return;
        }
        if (!now.IsValid()) {
            // Removed here while its commit was on its way: the server now holds a node a program
            // removed here, which no listing shows again (a listing made before the commit landed
            // did not know it).
            LeftNode left = LeftNode::Of(fileInfo, LeftNode::Kind::kRemovedHere);
            left.strFileObject = fileInfo.strFileObject;
            pMetaStore->NoteLeftNode(left);
            LOG(WARNING) << "File Id " << fileInfo.strID << " , file name " << fileInfo.strName
                         << " was removed here while its commit was on its way: the server keeps it, unshown";
            return;
        }
        // Written again while the commit was on its way (closed, maybe not yet released): the
        // server has the older bytes, and the newer ones stay waiting for their upload (at the
        // next start too, when a kill comes first).
        LOG(WARNING) << "File Id " << fileInfo.strID << " , file name " << fileInfo.strName
                     << " was written again while its commit was on its way, the newer content waits";
        return;
    }
    // Times set while the commit was on its way would be lost to the next listing; when the server
    // does not take them, a commit carries them.
    const CPFileInfo after = pMetaStore->GetFileInfo(fileInfo.strID);
    if (after.IsValid() && (after.nATime != fileInfo.nATime || after.nMTime != fileInfo.nMTime) &&
        !SCProtocol::instance()->SetFileTime(strStoreId, fileInfo.strID, 0, static_cast<uint32_t>(after.nATime),
                                             static_cast<uint32_t>(after.nMTime), 0)) {
        fnAgain(after, "was given new times as");
    }
}

bool CUpload::MarkFailedUploads(const std::string& strCode, const std::vector<CPFileInfo>& vecFileInfos) {
    std::vector<CPFileInfo> vecLost;
    {
        std::lock_guard<std::mutex> lock(m_mutexLost);
        for (const CPFileInfo& fileInfo : vecFileInfos) {
            // Unanswered or unread is no refusal.
            if (m_setRecordAlone.erase(fileInfo.strID) != 0 && strCode != psdk::CODE_OK &&
                strCode != psdk::CODE_NoConnectServer && strCode != psdk::CODE_InvalidJson) {
                vecLost.push_back(fileInfo);
            }
        }
    }
    for (const CPFileInfo& fileInfo : vecLost) {
        NoticeLostContent(fileInfo);
    }
    if (strCode == psdk::CODE_OK) {
        return true;
    }
    m_bFailedSinceWalk = true;
    if (strCode == psdk::CODE_InvalidJson) {
        m_bAnswerUnread = true;
    }
    return pbase::GroupFileInfosPerStore(vecFileInfos,
                                         [](std::vector<CPFileInfo>& vecGroup, const std::string& strStoreId) {
                                             if (CMetaStore* pMetaStore = MetaStoreOf(strStoreId)) {
                                                 for (const CPFileInfo& fileInfo : vecGroup) {
                                                     pMetaStore->SetSyncStatus(fileInfo.strID, pbase::kSyncUploadFailed);
                                                 }
                                             }
                                             return true;
                                         });
}

bool CUpload::CommitUploadedFiles(std::vector<CPFileInfo>& vecFileInfos, const std::string& strStoreId) {
    std::multiset<std::string> setFinished;
    psdk::HttpResult result(psdk::CODE_Unknown);
    std::vector<CPFileInfo> vecFailed = vecFileInfos;
    std::vector<CPFileInfo> vecAgain;
    if (CMetaStore* pMetaStore = MetaStoreOf(strStoreId)) {
        vecFailed.clear();
        result = CommitFileMetas(vecFileInfos, strStoreId, pMetaStore, true, &setFinished, &vecFailed, &vecAgain);
        TakeNamesakes(strStoreId, result, vecFailed);
        RemakeGoneFolders(strStoreId, result, vecFailed, vecAgain);
    }
    if (result.m_strCode != psdk::CODE_OK) {
        platform::UserPrompt::Show(result.m_strMessage, SCLangCfg::instance()->GetText("appName"),
                                   kSystemModal | platform::MB_ICONERROR);
    }
    if (!vecFileInfos.empty()) {
        NotifyFolder(strStoreId, vecFileInfos.front().strParentID);
    }
    MarkFailedUploads(result.m_strCode, vecFailed);
    // Each task leaves once: those the commit finished are not finished again, which would take
    // a newer task of the same file with them.
    for (const CPFileInfo& fileInfo : vecFileInfos) {
        auto it = setFinished.find(fileInfo.strID);
        if (it != setFinished.end()) {
            setFinished.erase(it);
            continue;
        }
        m_uploadQueue.Finish(fileInfo.strID);
    }
    // Queued again once their tasks are gone.
    SendAgain(vecAgain);
    return true;
}

bool CUpload::CommitZeroByteFiles(std::vector<CPFileInfo>& vecFileInfos, const std::string& strStoreId) {
    if (vecFileInfos.empty()) {
        return true;
    }
    CMetaStore* pMetaStore = MetaStoreOf(strStoreId);
    if (pMetaStore == nullptr) {
        MarkFailedUploads(psdk::CODE_Unknown, vecFileInfos);
        return true;
    }
    std::vector<CPFileInfo> vecFailed;
    std::vector<CPFileInfo> vecAgain;
    psdk::HttpResult result =
        CommitFileMetas(vecFileInfos, strStoreId, pMetaStore, false, nullptr, &vecFailed, &vecAgain);
    TakeNamesakes(strStoreId, result, vecFailed);
    RemakeGoneFolders(strStoreId, result, vecFailed, vecAgain);
    MarkFailedUploads(result.m_strCode, vecFailed);
    SendAgain(vecAgain);
    return true;
}

bool CUpload::OnUploadTaskFinished(const TaskInfo& taskInfo) {
    if (!taskInfo.bUnlockAfterUpload) {
        if (taskInfo.bWritableAfterUpload) {
            PBASE_LOG_INFO << taskInfo.fileInfo.strName << " writable again after upload finished";
            WritableAfterUpload(taskInfo.fileInfo);
        }
        return true;
    }
    const CPFileInfo& fileInfo = taskInfo.fileInfo;
    PBASE_LOG_INFO << fileInfo.strName << " set unlock status after upload finished!";
    UnlockAfterUpload(fileInfo);
    NotifyFolder(fileInfo.strStoreId, fileInfo.strParentID);
    return true;
}
