// Node writes and node paths, rename and copy names, deletes, node-path recomputation.
#include <exception>
#include <unordered_set>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/Common/LangCfg.h"
#include "base/DB/FileStore.h"
#include "base/DB/PDirInfo.h"

namespace pbase {

namespace {

const char kPrepareText[] = "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmt, NULL)";

}  // namespace

// ---- node writes ----

bool CFileStore::InsertFileMeta(const CPFileInfo& fileInfo) {
    // Inside a batch of this thread the parents' prefixes of the batch are reused.
    return InsertFileMetaCached(fileInfo, StoreLockedByThisThread() ? m_pBatchPrefixes : nullptr);
}

namespace {
// Publishes a batch's prefix cache for the duration of the batch.
class BatchPrefixScope {
public:
    BatchPrefixScope(std::unordered_map<std::string, std::string>*& pSlot,
                     std::unordered_map<std::string, std::string>* pCache)
        : m_pSlot(pSlot) {
        m_pSlot = pCache;
    }
    ~BatchPrefixScope() { m_pSlot = nullptr; }

private:
    std::unordered_map<std::string, std::string>*& m_pSlot;
};
}  // namespace

bool CFileStore::InsertFileMetaCached(const CPFileInfo& fileInfo,
                                      std::unordered_map<std::string, std::string>* pPrefixes) {
    // The member statements are shared: a caller that does not hold the store mutex waits for it.
    ScopedStoreLock lock(this);
    LOG(INFO) << "Insert file meta Id=" << fileInfo.strID << " , Name=" << fileInfo.strName
              << " , strParentID=" << fileInfo.strParentID << " , strStoreId=" << fileInfo.strStoreId
              << " , strFileObject=" << fileInfo.strFileObject << " , Size=" << fileInfo.llSize
              << ", SyncStatus=" << fileInfo.syncStatus;
    // Records come from server listings and the drive unchecked; an incomplete one is not stored.
    if (!fileInfo.IsValid()) {
        LOG(ERROR) << "condition fileInfo.IsValid() is FALSE";
        return false;
    }
    if (fileInfo.llSize == 0) {
        if (!fileInfo.strFileObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strFileObject.empty() is FALSE";
        }
        if (!fileInfo.strThumbObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strThumbObject.empty() is FALSE";
        }
    }

    std::string strNPath = fileInfo.strNPath;
    bool bCached = false;
    if (strNPath.empty() && pPrefixes != nullptr) {
        auto it = pPrefixes->find(fileInfo.strParentID);
        if (it != pPrefixes->end()) {
            strNPath = it->second;
            bCached = true;
        }
    }
    if (bCached) {
        // The parent's child prefix of this batch.
    } else if (strNPath.empty()) {
        std::string strBase;
        if (fileInfo.strParentID == ROOT_NODE_ID) {
            strBase = "/";
        } else {
            strBase = QueryTextById(fileInfo.strParentID, m_pStmtGetNPath);
            CheckDbResult(sqlite3_reset(m_pStmtGetNPath), "sqlite3_reset(m_pStmtGetNPath)");
            if (!strBase.empty() && strBase.back() != '/') {
                strBase += "/";
            }
        }
        std::string strParentPathId;
        if (GetPathId(fileInfo.strParentID, strParentPathId)) {
            strNPath = strBase;
            if (strNPath != "/") {
                strNPath += "/";
            }
            strNPath += strParentPathId + "/";
            if (pPrefixes != nullptr) {
                (*pPrefixes)[fileInfo.strParentID] = strNPath;
            }
        } else {
            strNPath = strBase;
            LOG(ERROR) << fileInfo.strName << " parent node not exist!";
        }
    } else if (strNPath.back() != '/') {
        strNPath += "/";
    }

    bool bOk = true;
    bOk &= CheckDbResult(BindText(m_pStmtInsert, 1, fileInfo.strID),
                         "sqlite3_bind_text(m_pStmtInsert, 1, fileInfo.strID.c_str(), fileInfo.strID.size(), 0)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 2, fileInfo.strParentID),
        "sqlite3_bind_text(m_pStmtInsert, 2, fileInfo.strParentID.c_str(), fileInfo.strParentID.size(), 0)");
    bOk &=
        CheckDbResult(BindText(m_pStmtInsert, 3, fileInfo.strPathId),
                      "sqlite3_bind_text(m_pStmtInsert, 3, fileInfo.strPathId.c_str(), fileInfo.strPathId.size(), 0)");
    bOk &= CheckDbResult(BindText(m_pStmtInsert, 4, strNPath),
                         "sqlite3_bind_text(m_pStmtInsert, 4, strNPath.c_str(), strNPath.size(), 0)");
    bOk &= CheckDbResult(BindText(m_pStmtInsert, 5, fileInfo.strName),
                         "sqlite3_bind_text(m_pStmtInsert, 5, fileInfo.strName.c_str(), fileInfo.strName.size(), 0)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 6, fileInfo.type),
                         "sqlite3_bind_int(m_pStmtInsert, 6, fileInfo.type)");
    bOk &= CheckDbResult(sqlite3_bind_int64(m_pStmtInsert, 7, fileInfo.llSize),
                         "sqlite3_bind_int64(m_pStmtInsert, 7, fileInfo.llSize)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 8, fileInfo.nSequenceId),
                         "sqlite3_bind_int(m_pStmtInsert, 8, fileInfo.nSequenceId)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 9, fileInfo.strCUserId),
        "sqlite3_bind_text(m_pStmtInsert, 9, fileInfo.strCUserId.c_str(), fileInfo.strCUserId.size(), 0)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 10, fileInfo.strAUserId),
        "sqlite3_bind_text(m_pStmtInsert, 10, fileInfo.strAUserId.c_str(), fileInfo.strAUserId.size(), 0)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 11, fileInfo.strMUserId),
        "sqlite3_bind_text(m_pStmtInsert, 11, fileInfo.strMUserId.c_str(), fileInfo.strMUserId.size(), 0)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 12, fileInfo.strChUserId),
        "sqlite3_bind_text(m_pStmtInsert, 12, fileInfo.strChUserId.c_str(), fileInfo.strChUserId.size(), 0)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 13, fileInfo.nCTime),
                         "sqlite3_bind_int(m_pStmtInsert, 13, fileInfo.nCTime)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 14, fileInfo.nATime),
                         "sqlite3_bind_int(m_pStmtInsert, 14, fileInfo.nATime)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 15, fileInfo.nMTime),
                         "sqlite3_bind_int(m_pStmtInsert, 15, fileInfo.nMTime)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 16, fileInfo.nChTime),
                         "sqlite3_bind_int(m_pStmtInsert, 16, fileInfo.nChTime)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 17, fileInfo.strFileObject),
        "sqlite3_bind_text(m_pStmtInsert, 17, fileInfo.strFileObject.c_str(), fileInfo.strFileObject.size(), 0)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 18, fileInfo.nFileObjectOffset),
                         "sqlite3_bind_int(m_pStmtInsert, 18, fileInfo.nFileObjectOffset)");
    bOk &= CheckDbResult(
        BindText(m_pStmtInsert, 19, fileInfo.strThumbObject),
        "sqlite3_bind_text(m_pStmtInsert, 19, fileInfo.strThumbObject.c_str(), fileInfo.strThumbObject.size(), 0)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 20, fileInfo.nThumbObjectOffset),
                         "sqlite3_bind_int(m_pStmtInsert, 20, fileInfo.nThumbObjectOffset)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 21, fileInfo.syncStatus),
                         "sqlite3_bind_int(m_pStmtInsert, 21, fileInfo.syncStatus)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 22, fileInfo.shareStatus),
                         "sqlite3_bind_int(m_pStmtInsert, 22, fileInfo.shareStatus)");
    bOk &= CheckDbResult(sqlite3_bind_int(m_pStmtInsert, 23, fileInfo.attr),
                         "sqlite3_bind_int(m_pStmtInsert, 23, fileInfo.attr)");
    if (bOk) {
        bOk = CheckDbResult(StepTracked(m_pStmtInsert), "sqlite3_step(m_pStmtInsert)");
    }
    CheckDbResult(sqlite3_reset(m_pStmtInsert), "sqlite3_reset(m_pStmtInsert)");
    // The statement must not keep pointers into the caller's record.
    sqlite3_clear_bindings(m_pStmtInsert);
    if (pPrefixes != nullptr) {
        // A rewritten node may have a new path: its children's prefix is computed again.
        pPrefixes->erase(fileInfo.strID);
    }
    return bOk;
}

bool CFileStore::InsertFileMetaLocked(const CPFileInfo& fileInfo) {
    ScopedStoreLock lock(this);
    return InsertFileMeta(fileInfo);
}

bool CFileStore::InsertFileMetaList(const std::vector<CPFileInfo>& vecFileInfo) {
    if (vecFileInfo.empty()) {
        return true;
    }
    std::unordered_map<std::string, std::string> mapPrefixes;
    return RunInTransaction([&]() {
        BatchPrefixScope scope(m_pBatchPrefixes, &mapPrefixes);
        for (const CPFileInfo& fileInfo : vecFileInfo) {
            if (fileInfo.IsDir() && !InsertBatchMember(fileInfo)) {
                return false;
            }
        }
        for (const CPFileInfo& fileInfo : vecFileInfo) {
            if (!fileInfo.IsDir() && !InsertBatchMember(fileInfo)) {
                return false;
            }
        }
        return true;
    });
}

bool CFileStore::InsertBatchMember(const CPFileInfo& fileInfo) {
    // A record that can never be stored is left out (InsertFileMeta logs it); failing the batch
    // for it would keep every other node of a listing or of the drive's flush out for good.
    bool bOk = InsertFileMeta(fileInfo);
    return bOk || !fileInfo.IsValid();
}

bool CFileStore::InsertDirInfo(CProDirInfo& dirInfo) {
    std::unordered_map<std::string, std::string> mapPrefixes;
    return RunInTransaction([&]() {
        BatchPrefixScope scope(m_pBatchPrefixes, &mapPrefixes);
        for (const auto& entry : dirInfo.GetChildMap()) {
            if (!InsertBatchMember(entry.second)) {
                return false;
            }
        }
        return true;
    });
}

bool CFileStore::InsertDirInfoUnderParent(CProDirInfo& dirInfo, const std::string& strParentId) {
    if (!strParentId.empty()) {
        dirInfo.SetParentId(strParentId);
    }
    return InsertDirInfo(dirInfo);
}

std::string CFileStore::GetNodePath(const std::string& strId) {
    if (strId == ROOT_NODE_ID) {
        return "/";
    }
    sqlite3_stmt* pStmt = PrepareGetNodePath();
    std::string strNPath = QueryTextById(strId, pStmt);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    if (!strNPath.empty() && strNPath.back() != '/') {
        strNPath += "/";
    }
    return strNPath;
}

sqlite3_stmt* CFileStore::PrepareGetNodePath() {
    std::string strSql = "select C_NodePath from FileStore where C_Id = ?1";
    return PrepareLogged(strSql);
}

std::string CFileStore::QueryTextById(const std::string& strId, sqlite3_stmt* pStmt) {
    CHECK_NOTNULL(pStmt);
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    std::string strText;
    StepOneRow(pStmt, "sqlite3_step(pStmt)", [&](sqlite3_stmt* p) { strText = GetColumnText(p, 0); });
    return strText;
}

bool CFileStore::GetPathId(const std::string& strId, std::string& strPathId) {
    CHECK_NOTNULL(m_pStmtGetPathId);
    if (strId == ROOT_NODE_ID) {
        strPathId.clear();
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    CheckDbResult(BindText(m_pStmtGetPathId, 1, strId),
                  "sqlite3_bind_text(m_pStmtGetPathId, 1, strId.c_str(), strId.size(), 0)");
    bool bRow = StepOneRow(m_pStmtGetPathId, "sqlite3_step(m_pStmtGetPathId)",
                           [&](sqlite3_stmt* p) { strPathId = GetColumnText(p, 0); });
    CheckDbResult(sqlite3_reset(m_pStmtGetPathId), "sqlite3_reset(m_pStmtGetPathId)");
    return bRow;
}

sqlite3_stmt* CFileStore::PrepareGetPathId() {
    std::string strSql = "SELECT C_PathId FROM FileStore WHERE C_Id = ?1";
    return PrepareLogged(strSql);
}

// ---- rename, move and copy names ----

sqlite3_stmt* CFileStore::PrepareExistInDir() {
    std::string strSql = "select COUNT(*)from FileStore where C_PId == ?1 and C_Name == ?2 and C_Id != ?3 limit 1";
    return PrepareLogged(strSql);
}

bool CFileStore::ExistInDir(const std::string& strFileName, const std::string& strParentID,
                            const std::string& strJumpFileID) {
    std::lock_guard<std::mutex> lock(m_mutexExistInDir);
    CheckDbResult(BindText(m_pStmtExistInDir, 1, strParentID),
                  "sqlite3_bind_text(m_pStmtExistInDir, 1, strParentID.c_str(), strParentID.size(), 0)");
    CheckDbResult(BindText(m_pStmtExistInDir, 2, strFileName),
                  "sqlite3_bind_text(m_pStmtExistInDir, 2, strFileName.c_str(), strFileName.size(), 0)");
    CheckDbResult(BindText(m_pStmtExistInDir, 3, strJumpFileID),
                  "sqlite3_bind_text(m_pStmtExistInDir, 3, strJumpFileID.c_str(), strJumpFileID.size(), 0)");
    int64_t llCount = 0;
    StepOneRow(m_pStmtExistInDir, "sqlite3_step", [&](sqlite3_stmt* p) { llCount = sqlite3_column_int64(p, 0); });
    CheckDbResult(sqlite3_reset(m_pStmtExistInDir), "sqlite3_reset(m_pStmtExistInDir)");
    return llCount != 0;
}

std::string CFileStore::MakeUniqueName(const std::string& strParentId, const std::string& strName, bool bIsDir) {
    std::string strBase = strName;
    std::string strExt;
    if (!bIsDir) {
        size_t nDot = strName.rfind('.');
        if (nDot != std::string::npos) {
            strBase = strName.substr(0, nDot);
            strExt = strName.substr(nDot);
        }
    }
    std::string strWord = SCLangCfg::instance()->GetText("L_Copy");
    if (!strWord.empty()) {
        size_t nPos = strBase.rfind(strWord);
        if (nPos != std::string::npos) {
            strBase = strBase.substr(0, nPos);
        }
    }
    std::string strCandidate = strBase + strWord + strExt;
    for (uint64_t n = 1; ExistInDir(strCandidate, strParentId, ""); ++n) {
        strCandidate = strBase + strWord + "(" + std::to_string(n) + ")" + strExt;
    }
    return strCandidate;
}

std::string CFileStore::MakeUniqueNameLocked(const std::string& strParentId, const std::string& strName, bool bIsDir) {
    ScopedStoreLock lock(this);
    return MakeUniqueName(strParentId, strName, bIsDir);
}

bool CFileStore::Rename(const std::string& strId, const std::string& strNewFileName, const std::string& strUserId) {
    if (!IsValidFileName(strNewFileName)) {
        LOG(INFO) << "File name " << strNewFileName << " check failed!";
        return false;
    }
    // One hold of the store mutex for the read, the clash test and the update: released in
    // between, two renames could both find a name free and give two siblings the same name.
    ScopedStoreLock lock(this);
    CPFileInfo fileInfo = GetFileInfo(strId);
    if (!fileInfo.IsValid()) {
        LOG(INFO) << "File " << strId << " not exist!";
        return false;
    }
    std::string strChosen = strNewFileName;
    if (ToUpper(fileInfo.strName) != ToUpper(strNewFileName)) {
        if (ExistInDir(strNewFileName, fileInfo.strParentID, "")) {
            strChosen = MakeUniqueName(fileInfo.strParentID, strNewFileName, fileInfo.type == TYPE_DIR);
            LOG(INFO) << "Auto rename file from " << strNewFileName << " to " << strChosen;
        }
    }
    int32_t nNow = SCTimeEx::instance()->GetUTC();
    CheckDbResult(BindText(m_pStmtRename, 1, strChosen),
                  "sqlite3_bind_text(m_pStmtRename, 1, strNewFileName.c_str(), strNewFileName.size(), 0)");
    CheckDbResult(sqlite3_bind_int(m_pStmtRename, 2, nNow),
                  "sqlite3_bind_int(m_pStmtRename, 2, pbase::SCTimeEx::instance()->GetUTC())");
    CheckDbResult(BindText(m_pStmtRename, 3, strUserId),
                  "sqlite3_bind_text(m_pStmtRename, 3, strUserId.c_str(), strUserId.size(), 0)");
    CheckDbResult(sqlite3_bind_int(m_pStmtRename, 4, fileInfo.type),
                  "sqlite3_bind_int(m_pStmtRename, 4, fileInfo.type)");
    CheckDbResult(BindText(m_pStmtRename, 5, strId),
                  "sqlite3_bind_text(m_pStmtRename, 5, strId.c_str(), strId.size(), 0)");
    int rc = sqlite3_step(m_pStmtRename);
    CheckDbResult(rc, "sqlite3_step");
    CheckDbResult(sqlite3_reset(m_pStmtRename), "sqlite3_reset(m_pStmtRename)");
    sqlite3_clear_bindings(m_pStmtRename);
    return rc == SQLITE_DONE || rc == SQLITE_OK;
}

void CFileStore::ResolveNameClashes(const std::vector<std::string>& vecIds) {
    for (const std::string& strId : vecIds) {
        CPFileInfo fileInfo = GetFileInfo(strId);
        if (!fileInfo.IsValid()) {
            continue;
        }
        if (ExistInDir(fileInfo.strName, fileInfo.strParentID, fileInfo.strID)) {
            std::string strNew = MakeUniqueName(fileInfo.strParentID, fileInfo.strName, fileInfo.type == TYPE_DIR);
            Rename(fileInfo.strID, strNew, fileInfo.strMUserId);
            LOG(INFO) << "Auto rename file from " << fileInfo.strName << " to " << strNew;
        }
    }
}

sqlite3_stmt* CFileStore::PrepareMoveNode() {
    std::string strSql = "update FileStore set C_PId=?1 where C_Id == ?2";
    return PrepareLogged(strSql);
}

sqlite3_stmt* CFileStore::PrepareMoveChildren() {
    std::string strSql = "update FileStore set C_PId=?1 where C_PId == ?2";
    return PrepareLogged(strSql);
}

sqlite3_stmt* CFileStore::PrepareSubtreeSelect(bool bFilesOnly) {
    std::string strSql = "SELECT C_Id,C_Name FROM FileStore WHERE " + SubtreeCondition("?1");
    if (bFilesOnly) {
        strSql += " and N_Type&1=1";
    }
    return PrepareLogged(strSql);
}

// ---- deletes ----

bool CFileStore::DeleteList(const std::vector<std::string>& vecIds) {
    return RunInTransaction([&]() {
        for (const std::string& strId : vecIds) {
            if (!DeleteWithSubtree(strId)) {
                return false;
            }
        }
        return true;
    });
}

bool CFileStore::DeleteWithSubtree(const std::string& strId) {
    ScopedStoreLock lock(this);
    bool bOk = CheckDbResult(BindText(m_pStmtDel, 1, strId),
                             "sqlite3_bind_text(m_pStmtDel, 1, strId.c_str(), strId.size(), 0)");
    if (bOk) {
        bOk = CheckDbResult(StepTracked(m_pStmtDel), "sqlite3_step(m_pStmtDel)");
    }
    CheckDbResult(sqlite3_reset(m_pStmtDel), "sqlite3_reset(m_pStmtDel)");
    sqlite3_clear_bindings(m_pStmtDel);
    return bOk;
}

bool CFileStore::DeleteWithSubtreeLocked(const std::string& strId) {
    ScopedStoreLock lock(this);
    return DeleteWithSubtree(strId);
}

bool CFileStore::DeleteAll() {
    LOG(INFO) << "CFileStore Delete all!";
    std::string strSql = "delete from FileStore";
    return RunWriteStatement(strSql, true, [](sqlite3_stmt*) { return true; });
}

bool CFileStore::DeleteSyncedAndWaitDownload() {
    LOG(INFO) << "CFileStore Delete all syned and wait download status files!";
    std::string strSql = "delete from FileStore where N_SyncStatus=1 or N_SyncStatus=4";
    return RunWriteStatement(strSql, true, [](sqlite3_stmt*) { return true; });
}

bool CFileStore::DeleteIds(const std::vector<std::string>& vecIds) {
    std::string strSql = "delete from FileStore where C_Id =?1 ";
    sqlite3_stmt* pStmt = nullptr;
    bool bOk = CheckDbResult(Prepare(strSql, &pStmt), kPrepareText);
    for (const std::string& strId : vecIds) {
        bool bOne =
            CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
        bOne = bOne && CheckDbResult(StepTracked(pStmt), "sqlite3_step(pStmt)");
        CheckDbResult(sqlite3_reset(pStmt), "sqlite3_reset(pStmt)");
        bOk &= bOne;
    }
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bOk;
}

bool CFileStore::DeleteIdsInTransaction(const std::vector<std::string>& vecIds) {
    return RunInTransaction([&]() { return DeleteIds(vecIds); });
}

sqlite3_stmt* CFileStore::PrepareDeleteById() {
    std::string strSql = "delete from FileStore where C_Id=?1";
    return PrepareLogged(strSql);
}

bool CFileStore::DeleteId(const std::string& strId) {
    sqlite3_stmt* pStmt = PrepareDeleteById();
    bool bOk = pStmt != nullptr;
    bOk &= CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    bOk &= CheckDbResult(StepTracked(pStmt), "sqlite3_step(pStmt)");
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bOk;
}

bool CFileStore::DeleteIdList(const std::vector<std::string>& vecIds) {
    sqlite3_stmt* pStmt = PrepareDeleteById();
    return RunBatchInTransaction(pStmt, vecIds, true, [&](sqlite3_stmt* p, const std::string& strId) {
        return CheckDbResult(BindText(p, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    });
}

bool CFileStore::DeleteChildrenKeepPending(const std::string& strParentId) {
    std::string strSql =
        "delete from FileStore where C_PId=?1 and (N_SyncStatus != 2 and N_SyncStatus != 3 and N_SyncStatus != 6)";
    return RunWriteStatement(strSql, true, [&](sqlite3_stmt* pStmt) {
        return CheckDbResult(BindText(pStmt, 1, strParentId),
                             "sqlite3_bind_text(pStmt, 1, strParentId.c_str(), strParentId.size(), 0)");
    });
}

bool CFileStore::DeleteFeralNodes(int32_t nAge) {
    // Nodes reachable from the root along parent links; the walk stops on a cycle or at the
    // depth bound, and then nothing is deleted: a cut walk would make reachable nodes look feral.
    bool bCut = false;
    std::vector<std::string> vecReachable = RunSubtreeQuery(ROOT_NODE_ID, false, &bCut);
    if (bCut) {
        LOG(ERROR) << "Feral node scan stopped: the tree below the root could not be walked completely";
        return false;
    }
    std::unordered_set<std::string> setReachable(vecReachable.begin(), vecReachable.end());
    std::vector<CPFileInfo> vecAll;
    ListAll(vecAll);
    std::vector<CPFileInfo> vecFeral;
    for (CPFileInfo& fileInfo : vecAll) {
        if (setReachable.count(fileInfo.strID) == 0) {
            vecFeral.push_back(std::move(fileInfo));
        }
    }

    int32_t nBound = SCTimeEx::instance()->GetUTC() - nAge;
    std::string strSql = "delete from FileStore where " + SubtreeCondition("?1") + " and D_CTime <= ?2";
    sqlite3_stmt* pStmt = nullptr;
    bool bOk = RunInTransaction([&]() {
        if (!CheckDbResult(Prepare(strSql, &pStmt), kPrepareText)) {
            return false;
        }
        for (const CPFileInfo& fileInfo : vecFeral) {
            bool bOne = CheckDbResult(BindText(pStmt, 1, fileInfo.strID),
                                      "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
            bOne = bOne && CheckDbResult(sqlite3_bind_int(pStmt, 2, nBound), "sqlite3_bind_int(pStmt, 2, nBound)");
            bOne = bOne && CheckDbResult(StepTracked(pStmt), "sqlite3_step(pStmt)");
            CheckDbResult(sqlite3_reset(pStmt), "sqlite3_reset(pStmt)");
            LOG(INFO) << "Delete feral node id: " << fileInfo.strID << ", Name: " << fileInfo.strName << ", Size "
                      << fileInfo.llSize;
            if (!bOne) {
                return false;
            }
        }
        return true;
    });
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bOk;
}

// ---- node-path recomputation ----

sqlite3_stmt* CFileStore::PrepareUpdateNodePath() {
    std::string strSql = "update FileStore set C_NodePath = ?1 WHERE C_Id = ?2";
    return PrepareLogged(strSql);
}

std::string CFileStore::GetNPath(const std::string& strId, sqlite3_stmt* pStmtParentId) {
    CHECK_NOTNULL(pStmtParentId);
    auto fail = [&](const char* szWhat) {
        std::string strMsg = GetFileInfo(strId).strName + szWhat;
        LOG(ERROR) << strMsg;
        throw Err(Err_File_NPath, strMsg, nullptr);
    };
    std::string strCurrent = strId;
    std::vector<std::string> vecChain;
    for (;;) {
        sqlite3_bind_text(pStmtParentId, 1, strCurrent.c_str(), static_cast<int>(strCurrent.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(pStmtParentId);
        if (rc != SQLITE_ROW) {
            CheckDbResult(sqlite3_reset(pStmtParentId), "sqlite3_reset(pStmtParentId)");
            break;
        }
        std::string strNext = GetColumnText(pStmtParentId, 0);
        CheckDbResult(sqlite3_reset(pStmtParentId), "sqlite3_reset(pStmtParentId)");
        if (strNext.empty()) {
            fail(" NPath error, Parent is empty!");
        }
        if (vecChain.size() > 100) {
            fail(" NPath error, Too long NPath, Is loop path?");
        }
        strCurrent = strNext;
        vecChain.push_back(strCurrent);
    }
    if (strCurrent != ROOT_NODE_ID) {
        fail(" NPath error, Can not orientation to meta store root id");
    }
    std::string strResult;
    auto append = [&](const std::string& strPart) {
        if (!strResult.empty() && strResult.back() != '/') {
            strResult += "/";
        }
        strResult += strPart;
    };
    for (auto it = vecChain.rbegin(); it != vecChain.rend(); ++it) {
        if (*it == ROOT_NODE_ID) {
            strResult = "/";
        } else {
            append(*it);
        }
    }
    append(strId);
    return strResult;
}

void CFileStore::RecomputeNodePath(const std::string& strId, sqlite3_stmt* pStmtUpdate,
                                   sqlite3_stmt* pStmtParentPathId) {
    CHECK_NOTNULL(pStmtUpdate);
    CHECK_NOTNULL(pStmtParentPathId);
    ScopedStoreLock lock(this);
    try {
        std::string strNPath = GetNPath(strId, pStmtParentPathId);
        sqlite3_bind_text(pStmtUpdate, 1, strNPath.c_str(), static_cast<int>(strNPath.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(pStmtUpdate, 2, strId.c_str(), static_cast<int>(strId.size()), SQLITE_TRANSIENT);
        sqlite3_step(pStmtUpdate);
        sqlite3_reset(pStmtUpdate);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

void CFileStore::RecomputeSubtreeNodePaths(const std::string& strDirId, sqlite3_stmt* pStmtParentPathId,
                                           sqlite3_stmt* pStmtUpdate) {
    try {
        std::shared_ptr<std::vector<std::string>> ptrIds = ListSubtreeIds(strDirId);
        for (const std::string& strId : *ptrIds) {
            RecomputeNodePath(strId, pStmtUpdate, pStmtParentPathId);
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

void CFileStore::RecomputeNodePathsUnder(const std::string& strDirId) {
    ScopedStoreLock lock(this);
    RecomputeNodePathsOf({strDirId});
}

void CFileStore::RecomputeAllNodePaths() {
    ScopedStoreLock lock(this);
    std::vector<CPFileInfo> vecDirs;
    ListChildDirs(vecDirs, ROOT_NODE_ID);
    std::vector<std::string> vecDirIds;
    for (const CPFileInfo& dirInfo : vecDirs) {
        vecDirIds.push_back(dirInfo.strID);
    }
    RecomputeNodePathsOf(vecDirIds);
}

void CFileStore::RecomputeNodePathsOf(const std::vector<std::string>& vecDirIds) {
    sqlite3_stmt* pStmtParentPathId = PrepareGetPathId();
    sqlite3_stmt* pStmtUpdate = PrepareUpdateNodePath();
    if (pStmtParentPathId != nullptr && pStmtUpdate != nullptr) {
        for (const std::string& strDirId : vecDirIds) {
            RecomputeSubtreeNodePaths(strDirId, pStmtParentPathId, pStmtUpdate);
        }
    }
    CheckDbResult(sqlite3_finalize(pStmtParentPathId), "sqlite3_finalize(pStmtParentPathId)");
    CheckDbResult(sqlite3_finalize(pStmtUpdate), "sqlite3_finalize(pStmtUpdate)");
}

void CFileStore::WalkAllNodes() {
    ForEachNode([](const CPFileInfo&, void*) { return true; }, nullptr);
}

}  // namespace pbase
