#include "psdk/sdk/storemetasync.h"

#include <glog/logging.h>
#include <zlib.h>

#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/Common/JsonParse.h"
#include "base/DB/FileStoreSyncEx.h"
#include "base/DB/PFileInfo.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace {

// Local-modification tracking is off while a sync writes, and back on however the sync ends.
class TrackingOff {
public:
    explicit TrackingOff(pbase::CFileStoreSyncEx* p) : m_p(p) { m_p->StopModifyTracking(); }
    ~TrackingOff() { m_p->StartModifyTracking(); }

private:
    pbase::CFileStoreSyncEx* m_p;
};

// The mirror stage's one transaction is committed on every way out, exceptions included.
class CommitOnExit {
public:
    explicit CommitOnExit(pbase::CFileStoreSyncEx* p) : m_p(p) { m_p->Begin(); }
    ~CommitOnExit() { m_p->Commit(); }

private:
    pbase::CFileStoreSyncEx* m_p;
};

void ThreadDeleter(boost::thread* p) {
    if (p->joinable()) p->detach();
    delete p;
}

bool InsertAll(pbase::CFileStoreSyncEx* pFileStore, const std::vector<pbase::CPFileInfo>& vecFiles) {
    bool bOk = pFileStore->Begin();
    for (const auto& info : vecFiles) bOk = pFileStore->InsertFileMeta(info) && bOk;
    return pFileStore->Commit() && bOk;
}

}  // namespace

CStoreMetaSync* SCStoreMetaSync::instance() {
    static CStoreMetaSync* p = new CStoreMetaSync();
    return p;
}

CStoreMetaSync::~CStoreMetaSync() {
    std::vector<std::shared_ptr<boost::thread>> vecThreads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& kv : m_mapTask)
            if (kv.second.pThread) vecThreads.push_back(kv.second.pThread);
    }
    for (auto& t : vecThreads) {
        t->interrupt();
        if (t->joinable()) t->join();
    }
}

void CStoreMetaSync::Start(pbase::CFileStoreSyncEx* pFileStore, bool bAllowMirror, TransNotifyFunc fnNotify,
                           const std::string& strRootDirId) {
    CHECK_NOTNULL(pFileStore);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string strStoreId = pFileStore->GetStoreId();
    auto it = m_mapTask.find(strStoreId);
    if (it != m_mapTask.end() && it->second.pThread && it->second.pThread->joinable()) return;

    SyncTask& task = m_mapTask[strStoreId];
    task.pFileStore = pFileStore;
    task.pNotify = std::make_shared<CTransNotity>();
    task.pNotify->SetNotify(std::move(fnNotify));
    // The thread first waits for the mutex held here, so it sees the complete task.
    task.pThread.reset(new boost::thread([this, strStoreId, bAllowMirror, strRootDirId] {
                           SyncThread(strStoreId, bAllowMirror, strRootDirId);
                       }),
                       ThreadDeleter);
}

void CStoreMetaSync::Wait(const std::string& strStoreId) {
    std::shared_ptr<boost::thread> pThread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapTask.find(strStoreId);
        if (it == m_mapTask.end()) return;
        pThread = it->second.pThread;
    }
    if (pThread && pThread->joinable()) pThread->join();
}

void CStoreMetaSync::Stop(const std::string& strStoreId) {
    std::shared_ptr<boost::thread> pThread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapTask.find(strStoreId);
        if (it == m_mapTask.end()) return;
        pThread = it->second.pThread;
    }
    if (!pThread) return;
    pThread->interrupt();
    if (pThread->joinable()) pThread->join();
}

bool CStoreMetaSync::IsRunning(const std::string& strStoreId) {
    if (strStoreId.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTask.find(strStoreId);
    return it != m_mapTask.end() && it->second.pThread && it->second.pThread->joinable();
}

bool CStoreMetaSync::GetTask(const std::string& strStoreId, std::shared_ptr<CTransNotity>& pNotify,
                             pbase::CFileStoreSyncEx*& pFileStore) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapTask.find(strStoreId);
    if (it == m_mapTask.end()) return false;
    pNotify = it->second.pNotify;
    pFileStore = it->second.pFileStore;
    return pNotify && pFileStore;
}

void CStoreMetaSync::SyncThread(const std::string& strStoreId, bool bAllowMirror, const std::string& strRootDirId) {
    try {
        CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
        std::shared_ptr<CTransNotity> pNotify;
        pbase::CFileStoreSyncEx* pFileStore = nullptr;
        if (GetTask(strStoreId, pNotify, pFileStore)) {
            do {
                StoreInfo storeInfo;
                Result res = pStore->GetStore(storeInfo);
                if (res.m_strCode != CODE_OK) {
                    pNotify->Error(strStoreId,
                                   Result(res.m_strCode, "Get file store info error, store id " + strStoreId), false);
                    break;
                }

                // A new permission version can change which nodes the user sees: every page is fetched again.
                if (m_nLastAuthVersion == 0)
                    m_nLastAuthVersion = static_cast<int32_t>(pFileStore->GetExtraInfoUInt(SYNC_AUTH_TIME));
                int32_t nPermission = 0;
                SCHttpSend::instance()->GetPermission(nPermission);
                if (nPermission != m_nLastAuthVersion) {
                    uint32_t nMaxPage = pFileStore->GetMaxPage();
                    for (uint32_t nPage = 0; nPage <= nMaxPage; ++nPage) pFileStore->SetPageModifyStatus(nPage, true);
                    pFileStore->SetModifyStatusAfterSync(true);
                }

                pNotify->Add(strStoreId, "", "", 100, 1);
                pNotify->AddFinishedBytes(strStoreId, 0, true);
                try {
                    TrackingOff tracking(pFileStore);
                    const bool bMirror = bAllowMirror && (strRootDirId.empty() || strRootDirId == pbase::ROOT_NODE_ID);
                    if (bMirror && !MirrorSync(strStoreId, 80)) {
                        LOG(ERROR) << "Store id " << strStoreId << " mirror sync error!";
                        pFileStore->SetSyncAddTime(0);
                        pFileStore->SetSyncDeleteTime(0);
                    }
                    IncrementalSync(storeInfo, bMirror ? 19 : 99, strRootDirId);

                    std::vector<pbase::CPFileInfo> vecTop;
                    res = pStore->GetRemoteFile()->GetDirectSubFiles(pbase::ROOT_NODE_ID, false, vecTop);
                    if (res.m_strCode != CODE_OK) {
                        pNotify->Error(strStoreId, res, false);
                        break;
                    }
                    InsertAll(pFileStore, vecTop);

                    pFileStore->SetModifyStatusAfterSync(false);
                    pFileStore->SetStoreSyncTime(storeInfo.modifiedTime);
                    pNotify->SetFinished(strStoreId);
                    m_nLastAuthVersion = nPermission;
                    pFileStore->SetExtraInfoUInt(SYNC_AUTH_TIME, static_cast<uint32_t>(nPermission));
                } catch (const std::exception& e) {
                    pNotify->Error(strStoreId, Result(CODE_Unknown, e.what()), false);
                }
            } while (false);
        }
    } catch (const boost::thread_interrupted&) {
        // Stopped: no report, and the task stays with its joined thread.
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapTask.erase(strStoreId);
}

bool CStoreMetaSync::MirrorSync(const std::string& strStoreId, int32_t nShare) {
    CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
    CRemoteFile* pFile = pStore->GetRemoteFile();
    std::shared_ptr<CTransNotity> pNotify;
    pbase::CFileStoreSyncEx* pFileStore = nullptr;
    if (!GetTask(strStoreId, pNotify, pFileStore)) return false;

    MirrorInfo mirror;
    Result res = pStore->GetStoreMirror(mirror);
    if (res.m_strCode != CODE_OK) {
        if (res.m_strCode != CODE_StoreMirrorNotExist) pNotify->Error(strStoreId, res, false);
        return false;
    }

    const uint32_t nMaxPage = pFileStore->GetMaxPage();
    pFileStore->LoadPageModifyStatus(nMaxPage);
    std::map<uint32_t, bool> mapLocalModified;
    for (uint32_t nPage = 1; nPage <= nMaxPage; ++nPage)
        mapLocalModified[nPage] = pFileStore->GetPageModifyStatus(nPage);

    std::vector<MirrorPage> vecDownload;
    int64_t llFileTotal = 0;
    for (const auto& kv : mirror.pages) {
        const MirrorPage& page = kv.second;
        auto itLocal = mapLocalModified.find(static_cast<uint32_t>(page.sn));
        if (itLocal != mapLocalModified.end() && !itLocal->second &&
            pFileStore->GetMirrorPageCTime(static_cast<uint32_t>(page.sn)) == page.createTime)
            continue;
        if (page.block.empty()) continue;
        vecDownload.push_back(page);
        llFileTotal += page.totalFileCount;
    }

    if (vecDownload.empty() && nMaxPage == 0) {
        pNotify->AddFinishedBytes(strStoreId, nShare, true);
        pFileStore->SetSyncAddTime(mirror.mirrorMTime);
        pFileStore->SetSyncDeleteTime(mirror.mirrorMTime);
        return true;
    }

    int32_t nPermission = 0;
    while (!SCHttpSend::instance()->GetPermission(nPermission)) {
        LOG(INFO) << "Wait auth sync 1 seconds...";
        boost::this_thread::sleep_for(boost::chrono::seconds(1));
    }

    std::set<std::string> setPermitted;
    std::map<std::string, AuthInfo> mapAuth = SCAuth::instance()->GetAll();
    if (mapAuth.empty()) LOG(ERROR) << "Store id " << strStoreId << " auth is empty, jump file meta infomation sync!";
    for (const auto& kv : mapAuth) {
        if (kv.second.authValue == 0) continue;
        if (kv.second.strFileId == pbase::ROOT_NODE_ID)
            setPermitted.insert("/");
        else
            setPermitted.insert(std::to_string(static_cast<uint32_t>(kv.second.nPathId)));
    }

    CommitOnExit transaction(pFileStore);

    pFileStore->DeleteSyncedInRange(0);
    for (uint32_t nPage = 1; nPage <= nMaxPage; ++nPage) {
        auto itMirror = mirror.pages.find(static_cast<int32_t>(nPage));
        if (mapLocalModified[nPage] || itMirror == mirror.pages.end() ||
            pFileStore->GetMirrorPageCTime(nPage) != itMirror->second.createTime) {
            pFileStore->DeleteSyncedInRange(nPage);
            boost::this_thread::interruption_point();
        }
    }

    const double dStep = llFileTotal > 0 ? static_cast<double>(nShare) / static_cast<double>(llFileTotal) : 0.0;
    double dAcc = 0;
    int64_t llReported = 0;
    // One inflate buffer for all pages, made when the first page arrives.
    std::unique_ptr<Bytef[]> pBuf;
    for (const MirrorPage& page : vecDownload) {
        std::string strBlock;
        res = pFile->GetBlock("", page.block, strBlock, NoProgress);
        if (res.m_strCode != CODE_OK) {
            pNotify->Error(strStoreId, res, false);
            return false;
        }
        if (!pBuf) pBuf.reset(new (std::nothrow) Bytef[MAX_PAGE_BYTES]);
        if (!pBuf) {
            pNotify->Error(strStoreId, Result(CODE_MemoryNoEnough, "new memory byte " + std::to_string(MAX_PAGE_BYTES)),
                           false);
            return false;
        }
        uLongf nLen = MAX_PAGE_BYTES;
        int nZ = uncompress(pBuf.get(), &nLen, reinterpret_cast<const Bytef*>(strBlock.data()), strBlock.size());
        if (nZ != Z_OK) {
            pNotify->Error(strStoreId, Result(CODE_Unknown, "Uncompress error code " + std::to_string(nZ)), false);
            return false;
        }

        nlohmann::json content = pbase::ParseJson(reinterpret_cast<const char*>(pBuf.get()),
                                                         reinterpret_cast<const char*>(pBuf.get()) + nLen);
        const int32_t nPageSn = pbase::JsonNumberAt<int32_t>(content, "pageSn");
        const std::string strPageHash = content.at("pageHash").get<std::string>();
        const int64_t llFileTotalSize = pbase::JsonNumberAt<int64_t>(content, "totalFileSize");
        const int32_t nTotalFileCount = pbase::JsonNumberAt<int32_t>(content, "totalFileCount");
        const int32_t nFileMaxMTime = pbase::JsonNumberAt<int32_t>(content, "lastFileMTime");
        const int32_t nCTime = pbase::JsonNumberAt<int32_t>(content, "createTime");
        const MirrorPage& mrrorPage = page;
        LOG_IF(ERROR, nPageSn != mrrorPage.sn) << "condition nPageSn == mrrorPage.nSn is FALSE";
        LOG_IF(ERROR, strPageHash != mrrorPage.hash) << "condition strPageHash == mrrorPage.strHash is FALSE";
        LOG_IF(ERROR, llFileTotalSize != mrrorPage.totalFileSize)
            << "condition llFileTotalSize == mrrorPage.llFileTotalSize is FALSE";
        LOG_IF(ERROR, nTotalFileCount != mrrorPage.totalFileCount)
            << "condition nTotalFileCount == mrrorPage.nTotalFileCount is FALSE";
        LOG_IF(ERROR, nFileMaxMTime != mrrorPage.lastFileMTime)
            << "condition nFileMaxMTime == mrrorPage.nFileMaxMTime is FALSE";
        LOG_IF(ERROR, nCTime != mrrorPage.createTime) << "condition nCTime == mrrorPage.nCTime is FALSE";
        LOG(INFO) << "Downloaded page " << nPageSn << " , include file total " << nTotalFileCount;

        for (const auto& item : content.at("files")) {
            pbase::CPFileInfo info(true);
            info.FromJson(item);
            std::vector<std::string> vecPieces;
            pbase::SplitString(info.strNPath, vecPieces, "/");
            vecPieces.insert(vecPieces.begin(), "/");
            for (const auto& piece : vecPieces) {
                if (setPermitted.count(piece)) {
                    pFileStore->InsertFileMeta(info);
                    break;
                }
            }
            dAcc += dStep;
            const int64_t llWhole = static_cast<int64_t>(dAcc);
            if (llWhole > 0) {
                pNotify->AddFinishedBytes(strStoreId, llWhole, true);
                dAcc -= static_cast<double>(llWhole);
                llReported += llWhole;
            }
        }
        pFileStore->SetPageModifyStatus(static_cast<uint32_t>(nPageSn), false);
        pFileStore->SetMirrorPageCTime(static_cast<uint32_t>(nPageSn), nCTime);
        boost::this_thread::interruption_point();
    }

    pNotify->AddFinishedBytes(strStoreId, nShare - llReported, true);
    pFileStore->SetSyncAddTime(mirror.mirrorMTime);
    pFileStore->SetSyncDeleteTime(mirror.mirrorMTime);
    return true;
}

void CStoreMetaSync::IncrementalSync(const StoreInfo& storeInfo, int32_t nShare, const std::string& strDirId) {
    const std::string& strStoreId = storeInfo.id;
    CRemoteStore* pStore = SCSdkContext::instance()->GetRemoteStore(strStoreId);
    std::shared_ptr<CTransNotity> pNotify;
    pbase::CFileStoreSyncEx* pFileStore = nullptr;
    if (!GetTask(strStoreId, pNotify, pFileStore)) return;

    uint32_t nAddTime = static_cast<uint32_t>(pFileStore->GetSyncAddTime());
    int32_t nCount = 0;
    Result res = pStore->GetFileCountByTimestamp(strDirId, nAddTime, nCount, false);
    if (res.m_strCode != CODE_OK) {
        pNotify->Error(strStoreId, res, false);
        return;
    }
    if (nCount == 0) {
        pNotify->AddFinishedBytes(strStoreId, nShare, true);
    } else {
        const double dStep = static_cast<double>(nShare) / nCount;
        double dAcc = 0;
        while (nAddTime < static_cast<uint32_t>(storeInfo.modifiedTime)) {
            uint32_t nTimestamp = nAddTime;
            std::vector<pbase::CPFileInfo> vecFiles;
            res = pStore->GetFilesByTimestamp(strDirId, nTimestamp, vecFiles, false);
            if (res.m_strCode != CODE_OK) {
                pNotify->Error(strStoreId, res, false);
                return;
            }
            if (vecFiles.empty()) break;
            boost::this_thread::interruption_point();
            InsertAll(pFileStore, vecFiles);
            for (size_t i = 0; i < vecFiles.size(); ++i) {
                dAcc += dStep;
                const int64_t llWhole = static_cast<int64_t>(dAcc);
                if (llWhole > 0) {
                    pNotify->AddFinishedBytes(strStoreId, llWhole, true);
                    dAcc -= static_cast<double>(llWhole);
                }
            }
            pFileStore->SetSyncAddTime(static_cast<int32_t>(nTimestamp));
            // A page that does not move the time on would be fetched again forever.
            if (nTimestamp == nAddTime) break;
            nAddTime = nTimestamp;
        }
    }

    uint32_t nDeleteTime = static_cast<uint32_t>(pFileStore->GetSyncDeleteTime());
    for (;;) {
        uint32_t nBefore = nDeleteTime;
        std::vector<std::string> vecIds;
        res = pStore->GetDeletedFilesByTimestamp(strDirId, nDeleteTime, vecIds, false);
        if (res.m_strCode != CODE_OK) {
            pNotify->Error(strStoreId, res, false);
            return;
        }
        if (vecIds.empty()) break;
        pFileStore->DeleteList(vecIds);
        pFileStore->SetSyncDeleteTime(static_cast<int32_t>(nDeleteTime));
        if (nDeleteTime == nBefore) break;
    }
}

}  // namespace psdk
