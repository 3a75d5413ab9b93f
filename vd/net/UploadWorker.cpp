// The upload workers: blocks of larger files put one by one when the object service lacks them,
// files of one small block copied into a merged block that travels as one, and the commit of
// what was uploaded.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "base/Common/Common.h"
#include "base/Common/GLogEx.h"
#include "base/Vendor/md5.h"
#include "poss/oss/MetaStorager.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/pfile.h"
#include "vd/db/MetaStore.h"
#include "vd/db/MsgNotify.h"
#include "vd/net/Upload.h"

using pbase::CPFileInfo;

namespace {

const uint32_t kBlockSize = pbase::META_DEFAULT_SIZE;
// Blocks of one file on their way at the same time (each lane holds a block's bytes).
const size_t kBlockLanes = 4;
// Files of one block up to this size are merged.
const int32_t kMergeFileMax = 1024 * 1024;
const size_t kMergeMaxFiles = 50;
// Seconds since the worker's last commit after which an open merged block is sent.
const uint32_t kMergeMaxAgeSec = 15;
// A worker commits once the upload queue had no new task for longer than this.
const uint32_t kQuietSec = 3;

bool BlockCountFits(const CPFileInfo& fileInfo) {
    return fileInfo.llSize != 0 ? fileInfo.mapBlk.size() == fileInfo.GetBlkTotal(kBlockSize, fileInfo.llSize)
                                : fileInfo.mapBlk.empty();
}

// A condition the worker relies on was found false: logged, and the work goes on.
void LogBrokenCondition(const char* szCondition) { LOG(ERROR) << "condition " << szCondition << " is FALSE"; }

// The texts of the block-count condition, as a task's file and as a member of a merged block.
const char* const kTaskBlockCount =
    "taskInfo.fileInfo.llSize != 0 ? (taskInfo.fileInfo.mapBlk.size() == "
    "taskInfo.fileInfo.GetBlkTotal((10*(1024 * 1024LL)), taskInfo.fileInfo.llSize)) : "
    "taskInfo.fileInfo.mapBlk.empty()";
const char* const kMemberBlockCount =
    "fileInfo.llSize != 0 ? (fileInfo.mapBlk.size() == "
    "fileInfo.GetBlkTotal((10*(1024 * 1024LL)), fileInfo.llSize)) : fileInfo.mapBlk.empty()";

void CheckBlockCount(const CPFileInfo& fileInfo, const char* szCondition) {
    if (!BlockCountFits(fileInfo)) {
        LogBrokenCondition(szCondition);
    }
}

void LogFileLine(const char* szWhat, const CPFileInfo& fileInfo) {
    PBASE_LOG_INFO << szWhat << " , Id = " << fileInfo.strID << " , Name = " << fileInfo.strName
                   << ", Size = " << fileInfo.llSize << ", FileObject = " << fileInfo.strFileObject;
}

}  // namespace

void CUpload::UploadThread() {
    WorkerState state;
    state.ptrBlockBuff.reset(new char[kBlockSize]);
    state.ptrBatchUploadBuff.reset(new char[kBlockSize]);
    std::memset(state.ptrBatchUploadBuff.get(), 0, kBlockSize);

    // The idle flush of the stores comes once a tick, however often new tasks wake the worker.
    auto lastFlush = std::chrono::steady_clock::now() - std::chrono::milliseconds(m_periods.llTickMs);
    while (!IsStopping()) {
        TaskInfo taskInfo;
        if (IsConnected() && m_uploadQueue.TakeNext(taskInfo)) {
            HandleTask(state, taskInfo);
            continue;
        }
        if (static_cast<uint32_t>(Now() - m_nUploadLastAdd.load()) > kQuietSec) {
            if (!state.vecBatBlkFileMetas.empty() && FlushBatch(state)) {
                CommitList(state);
                continue;
            }
            if (!state.vecCommitFileMetas.empty()) {
                CommitList(state);
                continue;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastFlush >= std::chrono::milliseconds(m_periods.llTickMs)) {
            CMetaStore::FlushAll();
            lastFlush = now;
        }
        Pause(m_periods.llTickMs, true);
    }
}

void CUpload::HandleTask(WorkerState& state, TaskInfo& taskInfo) {
    CPFileInfo& fileInfo = taskInfo.fileInfo;
    // A copy queued twice (a walk listing a file while its first task ran) would otherwise go up
    // again after its commit, and its merged block would find the record moved on and leave it in 3.
    CMetaStore* pMetaStore = MetaStoreOf(fileInfo.strStoreId);
    // A task queued while an upload of the file ran (a rename of a file the server did not know
    // yet) finds the record committed as it stands: that commit carried its name, folder and times.
    if (pMetaStore != nullptr && !StillToSend(fileInfo)) {
        LogFileLine("upload task of a file the server holds as it stands, finished", fileInfo);
        m_uploadQueue.Finish(fileInfo.strID);
        return;
    }
    if (pMetaStore != nullptr && !pMetaStore->TakeForUpload(fileInfo)) {
        LogFileLine("upload task older than its file's record, dropped", fileInfo);
        m_uploadQueue.Finish(fileInfo.strID);
        return;
    }
    if (state.nBatchStartTime == 0) {
        state.nBatchStartTime = Now();
    }
    NotifyFolder(fileInfo.strStoreId, fileInfo.strParentID);
    LogFileLine("file start upload", fileInfo);

    if (fileInfo.llSize == 0) {
        CheckBlockCount(fileInfo, kTaskBlockCount);
        state.vecCommitFileMetas.push_back(fileInfo);
        return;
    }

    std::map<int32_t, BlockInfo> mapBlk;
    SFileSystem::CObjectDb* pObjects = SFileSystem::SCObjectDb::instance();
    const bool bBlocks = pObjects->GetObjectBlocks(fileInfo.strFileObject, mapBlk) ||
                         (FindLostObject(fileInfo) && pObjects->GetObjectBlocks(fileInfo.strFileObject, mapBlk));
    if (!bBlocks && !fileInfo.strFileObject.empty() && !pObjects->IsExistObject(fileInfo.strFileObject)) {
        // Content this computer does not hold: the server's (a node renamed, moved or given times
        // here while the server was silent), or content whose block list was lost with its blocks.
        // The record alone goes; the server takes it only when it holds that cluster, which names
        // the same bytes, and a refusal is reported as lost content. The usual case (a change of
        // the server's file while it was silent) is no error.
        LogFileLine("file content is not here, record committed alone", fileInfo);
        {
            std::lock_guard<std::mutex> lock(m_mutexLost);
            m_setRecordAlone.insert(fileInfo.strID);
        }
        state.vecCommitFileMetas.push_back(fileInfo);
        return;
    }
    if (!bBlocks) {
        LOG(ERROR) << fileInfo.strName << " size = " << fileInfo.llSize << " get block cluter "
                   << fileInfo.strFileObject << " error!";
        NoticeLostContent(fileInfo);
        GiveUp(fileInfo);
        return;
    }

    if (mapBlk.size() == 1) {
        const BlockInfo& block = mapBlk.begin()->second;
        // A file that already lies in a merged block (one sent before a restart) joins a new one.
        const bool bInMerged = fileInfo.llSize <= kMergeFileMax && block.nBlkSize != fileInfo.llSize;
        if (block.nBlkSize <= kMergeFileMax || bInMerged) {
            bool bFlushed = false;
            if (MergeSmallFile(state, taskInfo, block, bFlushed) && bFlushed) {
                CommitList(state);
            }
            return;
        }
    }

    fileInfo.mapBlk = mapBlk;
    if (!UploadFileBlocks(taskInfo, mapBlk, state.ptrBlockBuff.get())) {
        GiveUp(fileInfo);
        return;
    }
    CheckBlockCount(fileInfo, kTaskBlockCount);
    state.vecCommitFileMetas.push_back(fileInfo);
    CommitList(state);
}

bool CUpload::MergeSmallFile(WorkerState& state, TaskInfo& taskInfo, const BlockInfo& block, bool& bFlushed) {
    CPFileInfo& fileInfo = taskInfo.fileInfo;
    int nCount = static_cast<int>(fileInfo.llSize);
    if (!SFileSystem::SCMetaStorager::instance()->GetMeta(block.strBlk, state.ptrBlockBuff.get(), nCount,
                                                          fileInfo.nFileObjectOffset)) {
        LOG(ERROR) << fileInfo.strName << " get block name " << block.strBlk << "error!";
        GiveUp(fileInfo);
        return false;
    }
    if (nCount != fileInfo.llSize) {
        LOG(ERROR) << fileInfo.strName << " get block data " << block.strBlk << "size error! " << nCount
                   << "!=" << fileInfo.llSize;
        GiveUp(fileInfo);
        return false;
    }

    const bool bFull = static_cast<int64_t>(state.nBatchUploadOffset) + nCount >= static_cast<int64_t>(kBlockSize);
    const bool bMany = state.vecBatBlkFileMetas.size() >= kMergeMaxFiles;
    const bool bOld = static_cast<uint32_t>(Now() - state.nBatchStartTime) > kMergeMaxAgeSec;
    if (bFull || bMany || bOld) {
        if (!FlushBatch(state)) {
            LOG(ERROR) << "Batche block upload error, jump " << fileInfo.strName << " blk merge and file meta upload!";
            AbandonBatch(state);
            GiveUp(fileInfo);
            return false;
        }
        bFlushed = true;
    }

    std::memcpy(state.ptrBatchUploadBuff.get() + state.nBatchUploadOffset, state.ptrBlockBuff.get(),
                static_cast<size_t>(nCount));
    state.vecBatOrgObjects.push_back(fileInfo.strFileObject);
    fileInfo.nFileObjectOffset = state.nBatchUploadOffset;
    state.nBatchUploadOffset += nCount;
    fileInfo.isMergeCluster = true;
    state.vecBatBlkFileMetas.push_back(fileInfo);
    LogFileLine("Small file meta batch merge to wait upload list", fileInfo);
    return true;
}

bool CUpload::FlushBatch(WorkerState& state) {
    if (state.nBatchUploadOffset == 0) {
        return true;
    }
    if (state.vecBatBlkFileMetas.empty()) {
        LogBrokenCondition("!vecBatBlkFileMetas.empty()");
    }
    const char* pBuff = state.ptrBatchUploadBuff.get();
    BlockInfo block(0, state.nBatchUploadOffset,
                    pbase::GetBufferMd5(pBuff, static_cast<uint32_t>(state.nBatchUploadOffset)));
    if (!UploadBatchBlock(block, pBuff)) {
        return false;
    }
    const std::map<int32_t, BlockInfo> mapMerged{{0, block}};
    const std::string strObject = pbase::MakeClusterId(mapMerged);

    const std::string strPut = SFileSystem::SCMetaStorager::instance()->PutMeta(block.strBlk, pBuff, block.nBlkSize);
    if (strPut != SFileSystem::POSS_OK) {
        LOG(ERROR) << "Put merged block " << block.strBlk << " into the local block store error: " << strPut;
    }
    SFileSystem::SCObjectDb::instance()->InsertObjects(
        std::list<SFileSystem::ObjectInfo>{SFileSystem::ObjectInfo(strObject, strObject, block.nBlkSize, mapMerged)});

    // A member whose file was written again meanwhile keeps the newer object in its store; the
    // newer write goes up on its own, so this copy goes no further. The test and the change are
    // one step: a close landing between them would get the merged block's bytes under its size.
    std::vector<CPFileInfo> vecMembers;
    for (size_t i = 0; i < state.vecBatBlkFileMetas.size(); ++i) {
        CPFileInfo& fileInfo = state.vecBatBlkFileMetas[i];
        fileInfo.mapBlk = mapMerged;
        CheckBlockCount(fileInfo, kMemberBlockCount);
        PBASE_LOG_INFO << fileInfo.strName << " fileobject replace to " << strObject << " from "
                       << fileInfo.strFileObject << " , beacuse block merge.";
        fileInfo.strFileObject = strObject;
        CMetaStore* pMetaStore = MetaStoreOf(fileInfo.strStoreId);
        if (pMetaStore != nullptr && pMetaStore->IsExist(fileInfo.strID)) {
            if (!pMetaStore->ReplaceFileObject(fileInfo, state.vecBatOrgObjects[i])) {
                LOG(WARNING) << fileInfo.strName << " , Id = " << fileInfo.strID
                             << " was written again while it was uploaded, the newer content goes up instead";
                m_uploadQueue.Finish(fileInfo.strID);
                continue;
            }
            LogFileLine("update batch file meta object and offset", fileInfo);
        }
        vecMembers.push_back(fileInfo);
    }

    // Only the bytes below the offset are ever sent: the rest needs no clearing.
    state.nBatchUploadOffset = 0;
    state.vecCommitFileMetas.insert(state.vecCommitFileMetas.end(), vecMembers.begin(), vecMembers.end());
    state.vecBatBlkFileMetas.clear();
    state.vecBatOrgObjects.clear();
    return true;
}

void CUpload::AbandonBatch(WorkerState& state) {
    // The members go back to the error walk; nothing of theirs stays behind to be committed.
    for (const CPFileInfo& fileInfo : state.vecBatBlkFileMetas) {
        GiveUp(fileInfo);
    }
    state.nBatchUploadOffset = 0;
    state.vecBatBlkFileMetas.clear();
    state.vecBatOrgObjects.clear();
}

bool CUpload::UploadBatchBlock(const BlockInfo& block, const char* ptrBatchUploadBuff) {
    CHECK(ptrBatchUploadBuff != nullptr) << "'ptrBatchUploadBuff' Must be non NULL";
    psdk::Result head = psdk::CRemoteFile::HeadBlock(block.strBlk);
    if (head.m_strCode == psdk::CODE_BlockNotExist) {
        psdk::Result put =
            psdk::CRemoteFile::PutBlock(block.strBlk, ptrBatchUploadBuff, static_cast<uint64_t>(block.nBlkSize),
                                        [](void*, double, double, double, double) { return 0; });
        if (!put.IsOK()) {
            LOG(ERROR) << "put block name " << block.strBlk << " http code result " << put.m_strCode << "  "
                       << put.m_strMessage;
            return false;
        }
        return true;
    }
    return head.IsOK();
}

bool CUpload::UploadFileBlocks(TaskInfo& taskInfo, const std::map<int32_t, BlockInfo>& mapBlk, char* ptrBlockBuff) {
    const CPFileInfo& fileInfo = taskInfo.fileInfo;
    std::vector<const BlockInfo*> vecBlocks;
    std::set<std::string> setNames;
    for (const auto& entry : mapBlk) {
        // A block the file holds many times (its zero-filled blocks) travels once.
        if (setNames.insert(entry.second.strBlk).second) {
            vecBlocks.push_back(&entry.second);
        }
    }
    // A few blocks travel at once, taken in index order: reading and checking one block here, its
    // transfer and the service's check of another overlap. The file is done when all are.
    const size_t nLanes = std::min(kBlockLanes, vecBlocks.size());
    std::atomic<size_t> nNext{0};
    std::atomic<bool> bOk{true};
    auto fnLane = [&](char* pBuff) {
        for (size_t i = nNext++; i < vecBlocks.size(); i = nNext++) {
            try {
                if (!UploadFileBlock(fileInfo, *vecBlocks[i], pBuff)) {
                    bOk = false;
                }
            } catch (const std::exception& e) {
                LOG(ERROR) << fileInfo.strName << " block " << vecBlocks[i]->strBlk << " upload error: " << e.what();
                bOk = false;
            }
        }
    };
    std::vector<std::unique_ptr<char[]>> vecBuffers;
    std::vector<std::thread> vecLanes;
    for (size_t k = 1; k < nLanes; ++k) {
        try {
            vecBuffers.emplace_back(new char[kBlockSize]);
            vecLanes.emplace_back(fnLane, vecBuffers.back().get());
        } catch (const std::exception& e) {
            // Fewer lanes (none but this thread at worst) carry all the blocks all the same.
            LOG(WARNING) << fileInfo.strName << " uploads its blocks in " << vecLanes.size() + 1
                         << " lanes: " << e.what();
            break;
        }
    }
    fnLane(ptrBlockBuff);
    for (std::thread& lane : vecLanes) {
        lane.join();
    }
    return bOk;
}

bool CUpload::UploadFileBlock(const CPFileInfo& fileInfo, const BlockInfo& block, char* ptrBlockBuff) {
    psdk::Result head = psdk::CRemoteFile::HeadBlock(block.strBlk);
    if (head.m_strCode == psdk::CODE_BlockNotExist) {
        int nCount = static_cast<int>(kBlockSize);
        if (!SFileSystem::SCMetaStorager::instance()->GetMeta(block.strBlk, ptrBlockBuff, nCount, 0)) {
            LOG(ERROR) << fileInfo.strName << " get block name " << block.strBlk << "error!";
            return false;
        }
        auto llReported = std::make_shared<int64_t>(0);
        psdk::Result put =
            psdk::CRemoteFile::PutBlock(block.strBlk, ptrBlockBuff, static_cast<uint64_t>(nCount),
                                        [this, llReported](void*, double, double, double, double dUploaded) {
                                            const int64_t llNow = static_cast<int64_t>(dUploaded);
                                            const int64_t llDiff = llNow - *llReported;
                                            *llReported = llNow;
                                            if (llDiff != 0) {
                                                m_uploadQueue.AddTransferred(static_cast<int32_t>(llDiff));
                                            }
                                            return 0;
                                        });
        if (!put.IsOK()) {
            LOG(ERROR) << "put block name " << block.strBlk << " http code result " << put.m_strCode << "  "
                       << put.m_strMessage;
            return false;
        }
    } else if (!head.IsOK()) {
        LOG(ERROR) << "put block name " << block.strBlk << " http code result " << head.m_strCode << "  "
                   << head.m_strMessage;
        return false;
    } else {
        // The block's own length: a file the server cut into smaller blocks has more of them than
        // 10 MiB blocks would make.
        m_uploadQueue.AddTransferred(block.nBlkSize);
    }
    return true;
}

void CUpload::CommitList(WorkerState& state) {
    if (!state.vecCommitFileMetas.empty()) {
        pbase::GroupFileInfosPerStore(state.vecCommitFileMetas,
                                      [this](std::vector<CPFileInfo>& vecGroup, const std::string& strStoreId) {
                                          return CommitUploadedFiles(vecGroup, strStoreId);
                                      });
    }
    state.nBatchStartTime = Now();
    state.vecCommitFileMetas.clear();
}

bool CUpload::FindLostObject(const CPFileInfo& fileInfo) {
    {
        std::lock_guard<std::mutex> lock(m_mutexLost);
        if (m_setLostObjects.count(fileInfo.strFileObject) != 0) return false;
    }
    if (SFileSystem::SCObjectDb::instance()->RebuildObject(fileInfo.strFileObject, fileInfo.llSize)) return true;
    std::lock_guard<std::mutex> lock(m_mutexLost);
    m_setLostObjects.insert(fileInfo.strFileObject);
    return false;
}

void CUpload::NoticeLostContent(const CPFileInfo& fileInfo) {
    const std::string strKey = fileInfo.strStoreId + "/" + fileInfo.strID + "/" + fileInfo.strFileObject;
    {
        std::lock_guard<std::mutex> lock(m_mutexLost);
        if (m_setLostNoticed.count(strKey) != 0) return;
    }
    const std::string strMessage = fileInfo.strName +
                                   " cannot be uploaded: its content is no longer known on this computer "
                                   "(its block list was lost)";
    LOG(ERROR) << strMessage << " , Id = " << fileInfo.strID << " , FileObject = " << fileInfo.strFileObject;
    nlohmann::ordered_json data = {
        {"code", psdk::CODE_Unknown},
        {"message", strMessage},
        {"data", {{"storeId", fileInfo.strStoreId}, {"id", fileInfo.strID}, {"name", fileInfo.strName}}}};
    // Told again at the next try while no desktop UI listens.
    if (MsgNotify("error", data)) {
        std::lock_guard<std::mutex> lock(m_mutexLost);
        m_setLostNoticed.insert(strKey);
    }
}

void CUpload::GiveUp(const CPFileInfo& fileInfo) {
    SetStatus(fileInfo, pbase::kSyncUploadFailed);
    m_bFailedSinceWalk = true;
    m_uploadQueue.Finish(fileInfo.strID);
}
