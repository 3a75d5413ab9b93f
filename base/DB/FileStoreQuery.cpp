// Lookups and children, sync/share/attribute states, statistics, subtree and ancestor queries.
#include <algorithm>
#include <unordered_set>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/DB/FileStore.h"
#include "base/DB/PDirInfo.h"
#include "base/Vendor/md5.h"

namespace pbase {

namespace {

const size_t kListLimit = 1000;

const char* const kColumns[] = {"C_Id",          "C_PId",
                                "C_PathId",      "C_NodePath",
                                "C_Name",        "N_Type",
                                "N_Size",        "N_SequenceId",
                                "C_CUserId",     "C_AUserId",
                                "C_MUserId",     "C_ChUserId",
                                "D_CTime",       "D_ATime",
                                "D_MTime",       "D_ChTime",
                                "C_FileObject",  "C_FileObjectOffset",
                                "C_ThumbObject", "C_ThumbObjectOffset",
                                "N_SyncStatus",  "N_ShareStatus",
                                "N_Attr"};

// A LIKE pattern that matches the text literally (escape character '\').
std::string EscapeLike(const std::string& strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    for (char c : strText) {
        if (c == '\\' || c == '%' || c == '_') {
            strOut += '\\';
        }
        strOut += c;
    }
    return strOut;
}

// Binds an unsigned 32-bit value without wrapping it negative.
int BindUInt(sqlite3_stmt* pStmt, int nIndex, uint32_t nValue) {
    return sqlite3_bind_int64(pStmt, nIndex, static_cast<sqlite3_int64>(nValue));
}

}  // namespace

std::string CFileStore::OrderColumn(const std::string& strColumn) {
    for (const char* szColumn : kColumns) {
        if (EqualsIgnoreCase(strColumn, szColumn)) {
            return szColumn;
        }
    }
    LOG(ERROR) << "Order column " << strColumn << " is not a FileStore column, ordering by C_Name";
    return "C_Name";
}

// ---- lookups and children ----

CPFileInfo CFileStore::GetFileInfo(const std::string& strId) {
    CPFileInfo fileInfo(true);
    if (strId.empty() || !IsInit()) {
        return fileInfo;
    }
    if (strId == ROOT_NODE_ID) {
        fileInfo.type = TYPE_DIR;
        fileInfo.strID = ROOT_NODE_ID;
        fileInfo.strPathId = "";
        return fileInfo;
    }
    return SelectFileInfo(strId);
}

CPFileInfo CFileStore::SelectFileInfo(const std::string& strId) {
    CPFileInfo fileInfo(true);
    sqlite3_stmt* pStmt = PrepareSelectById();
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strID.c_str(), strID.size(), 0)");
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) { ReadRow(p, fileInfo); });
    return fileInfo;
}

sqlite3_stmt* CFileStore::PrepareSelectById() {
    std::string strSql = "select * from FileStore where C_Id==?1";
    return PrepareLogged(strSql);
}

bool CFileStore::IsExist(const std::string& strId) {
    sqlite3_stmt* pStmt = PrepareIsExist();
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    int64_t llCount = 0;
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) { llCount = sqlite3_column_int64(p, 0); });
    return llCount != 0;
}

sqlite3_stmt* CFileStore::PrepareIsExist() {
    std::string strSql = "select count(*) from FileStore where C_Id == ?1 limit 1";
    return PrepareLogged(strSql);
}

bool CFileStore::IsExistPrepared(const std::string& strID) {
    std::lock_guard<std::mutex> lock(m_mutexIsExist);
    CheckDbResult(BindText(m_pStmtIsExist, 1, strID),
                  "sqlite3_bind_text(m_pStmtIsExist, 1, strID.c_str(), strID.size(), 0)");
    int64_t llCount = 0;
    StepOneRow(m_pStmtIsExist, "sqlite3_step", [&](sqlite3_stmt* p) { llCount = sqlite3_column_int64(p, 0); });
    CheckDbResult(sqlite3_reset(m_pStmtIsExist), "sqlite3_reset(m_pStmtIsExist)");
    return llCount != 0;
}

// Runs a one-row query with one text parameter; the callback reads the row.
template <typename F>
bool CFileStore::QueryOneRow(sqlite3_stmt* pStmt, const std::string& strParam, F&& fnRead) {
    CheckDbResult(BindText(pStmt, 1, strParam), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    return StepOneRowAndFinalize(pStmt, "sqlite3_step", std::forward<F>(fnRead));
}

bool CFileStore::IsDirectory(const std::string& strId) {
    std::string strSql = "select N_Type from FileStore where C_Id== ?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int32_t nType = -1;
    bool bRow = QueryOneRow(pStmt, strId, [&](sqlite3_stmt* p) { nType = sqlite3_column_int(p, 0); });
    return bRow && nType == TYPE_DIR;
}

bool CFileStore::IsEmptyDir(const std::string& strId) {
    std::string strSql = "select count(C_Id) from FileStore where C_PId = ?1 limit 1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int64_t llCount = 0;
    QueryOneRow(pStmt, strId, [&](sqlite3_stmt* p) { llCount = sqlite3_column_int64(p, 0); });
    return llCount == 0;
}

int32_t CFileStore::CountChildren(const std::string& strId) {
    std::string strSql = "select count(*) from FileStore where C_PId = ?1 ";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int32_t nCount = 0;
    QueryOneRow(pStmt, strId, [&](sqlite3_stmt* p) { nCount = sqlite3_column_int(p, 0); });
    return nCount;
}

std::string CFileStore::GetCreatorId(const std::string& strId) {
    std::string strSql = "select C_CUserId from FileStore where FileStore.C_Id==?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    std::string strCreator;
    QueryOneRow(pStmt, strId, [&](sqlite3_stmt* p) { strCreator = GetColumnText(p, 0); });
    return strCreator;
}

bool CFileStore::IsEmpty() { return IsTableEmpty("FileStore"); }

uint64_t CFileStore::GetMainDbFileSize() { return boost::filesystem::file_size(m_strDbAllPath); }

void CFileStore::SelectAllRows(const std::string& strSql, std::vector<CPFileInfo>& vecOut) {
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    ReadAllRows(pStmt, vecOut);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
}

void CFileStore::GetChildren(std::vector<CPFileInfo>& vecOut, const std::string& strParentId,
                             const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound) {
    ListChildren(vecOut, strParentId, strOrderColumn, bAsc, nTimeBound);
}

void CFileStore::ListChildren(std::vector<CPFileInfo>& vecOut, const std::string& strID,
                              const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound) {
    std::string strSql = "select * from FileStore where C_PId = ?1 and D_MTime > ?2 order by N_Type," +
                         OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strID), "sqlite3_bind_text(pStmt, 1, strID.c_str(), strID.size(), 0)");
    CheckDbResult(BindUInt(pStmt, 2, nTimeBound), "sqlite3_bind_int64(pStmt, 2, nTimeBound)");
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo nodeInfo;
        ReadRow(p, nodeInfo);
        bool bValid = nodeInfo.IsValid();
        vecOut.push_back(std::move(nodeInfo));
        if (!bValid) {
            LOG(ERROR) << "condition nodeInfo.IsValid() is FALSE";
        }
    });
}

void CFileStore::ListChildDirs(std::vector<CPFileInfo>& vecOut, const std::string& strId) {
    std::string strSql = "select * from FileStore where C_PId == ?1 and N_Type == 0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        CHECK(fileInfo.IsValid());
        vecOut.push_back(std::move(fileInfo));
    });
}

void CFileStore::ListChildDirIds(const std::string& strParentId, std::vector<std::string>& vecIds) {
    std::string strSql = "select C_Id from FileStore where C_PId = ?1 and N_Type = 0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strParentId),
                  "sqlite3_bind_text(pStmt, 1, strParentId.c_str(), strParentId.size(), 0)");
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        if (sqlite3_column_type(p, 0) != SQLITE_NULL) {
            vecIds.push_back(GetColumnText(p, 0));
        }
    });
}

void CFileStore::ListByTypeMaskSince(std::vector<CPFileInfo>& vecOut, int32_t fileType, uint32_t nTimeBound) {
    std::string strSql = "select * from FileStore where (N_Type & ?1) == ?1 and D_MTime > ?2";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(sqlite3_bind_int(pStmt, 1, fileType), "sqlite3_bind_int(pStmt, 1, fileType)");
    CheckDbResult(BindUInt(pStmt, 2, nTimeBound), "sqlite3_bind_int64(pStmt, 2, nTimeBound)");
    ReadLimitedRowsAndFinalize(pStmt, vecOut);
}

void CFileStore::ListByType(std::vector<CPFileInfo>& vecOut, int32_t nType, const std::string& strOrderColumn,
                            bool bAsc) {
    std::string strSql =
        "select * from FileStore where N_Type = ?1 order by " + OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(sqlite3_bind_int(pStmt, 1, nType), "sqlite3_bind_int(pStmt, 1, nType)");
    ReadLimitedRowsAndFinalize(pStmt, vecOut);
}

void CFileStore::ReadLimitedRowsAndFinalize(sqlite3_stmt* pStmt, std::vector<CPFileInfo>& vecOut) {
    size_t nRows = 0;
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        CHECK(fileInfo.IsValid());
        vecOut.push_back(std::move(fileInfo));
        return ++nRows < kListLimit;
    });
}

bool CFileStore::StepChildByName(sqlite3_stmt* pStmt, const std::string& strFileName, const std::string& strParentID,
                                 CPFileInfo& fileInfo) {
    CheckDbResult(BindText(pStmt, 1, strFileName),
                  "sqlite3_bind_text(pStmt, 1, strFileName.c_str(), strFileName.size(), 0)");
    CheckDbResult(BindText(pStmt, 2, strParentID),
                  "sqlite3_bind_text(pStmt, 2, strParentID.c_str(), strParentID.size(), 0)");
    return StepOneRow(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) { ReadRow(p, fileInfo); });
}

bool CFileStore::GetChildByName(const std::string& strFileName, const std::string& strParentID, CPFileInfo& fileInfo) {
    if (strFileName.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutexChildByName);
    sqlite3_stmt* pStmt = m_pStmtChildByName;
    bool bRow = StepChildByName(pStmt, strFileName, strParentID, fileInfo);
    CheckDbResult(sqlite3_reset(pStmt), "sqlite3_reset(pStmt)");
    sqlite3_clear_bindings(pStmt);
    return bRow && fileInfo.IsValid();
}

bool CFileStore::GetChildByNameAndKind(bool bIsDir, const std::string& strFileName, const std::string& strParentID,
                                       CPFileInfo& fileInfo) {
    if (strFileName.empty()) {
        return false;
    }
    std::string strSql = bIsDir ? "select *from FileStore where C_Name = ?1 and N_Type==0 and C_PId = ?2 limit 1"
                                : "select *from FileStore where C_Name = ?1 and N_Type != 0 and C_PId = ?2 limit 1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    bool bRow = StepChildByName(pStmt, strFileName, strParentID, fileInfo);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bRow && fileInfo.IsValid();
}

CPFileInfo CFileStore::ResolvePath(const std::string& strPath) {
    CPFileInfo result(true);
    if (strPath.empty() || strPath == "\\" || strPath == "/") {
        result.type = TYPE_DIR;
        result.strID = ROOT_NODE_ID;
        return result;
    }
    std::vector<std::string> vecElements;
    SplitString(strPath, vecElements, "/\\");
    std::string strParent = ROOT_NODE_ID;
    for (const std::string& strElement : vecElements) {
        CPFileInfo found;
        if (!GetChildByName(strElement, strParent, found)) {
            return CPFileInfo(true);
        }
        strParent = found.strID;
        result = std::move(found);
    }
    return result;
}

void CFileStore::SearchByName(const std::string& strFileName, std::vector<CPFileInfo>& vecOut,
                              const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound, bool bTopLevelOnly) {
    if (strFileName.empty()) {
        return;
    }
    std::string strCondition = "(C_Name like '%'||?1||'%' escape '\\') and D_MTime > ?2";
    if (bTopLevelOnly) {
        strCondition += " and FileStore.C_PId == '00000000000000010000000000000001'";
    }
    strCondition += " order by N_Type, " + OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    std::string strSql = "select *from FileStore where " + strCondition;
    std::string strPattern = EscapeLike(strFileName);
    sqlite3_stmt* pStmtSearchForName = nullptr;
    CheckDbResult(Prepare(strSql, &pStmtSearchForName),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &pStmtSearchForName, NULL)");
    CheckDbResult(BindText(pStmtSearchForName, 1, strPattern),
                  "sqlite3_bind_text(pStmtSearchForName, 1, strFileName.c_str(), strFileName.size(), 0)");
    CheckDbResult(BindUInt(pStmtSearchForName, 2, nTimeBound), "sqlite3_bind_int64(pStmtSearchForName, 2, nTimeBound)");
    ReadAllRows(pStmtSearchForName, vecOut);
    CheckDbResult(sqlite3_finalize(pStmtSearchForName), "sqlite3_finalize(pStmtSearchForName)");
}

void CFileStore::ListAll(std::vector<CPFileInfo>& vecOut) { SelectAllRows("select * from FileStore", vecOut); }

void CFileStore::ForEachNode(std::function<bool(const CPFileInfo&, void*)> fnCallback, void* pValue) {
    std::string strSql = "select * from FileStore";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        return fnCallback(fileInfo, pValue);
    });
}

bool CFileStore::GetTotalStat(FileStoreStat& stat, bool bForce) {
    if (!IsInit()) {
        return false;
    }
    int32_t nWriteTime = static_cast<int32_t>(GetDbWriteTime());
    std::lock_guard<std::mutex> lock(m_mutexStat);
    if (!bForce && nWriteTime == m_nStatWriteTime) {
        stat = m_stat;
        return true;
    }
    std::string strSql =
        "SELECT COUNT(CASE WHEN N_Type&1=1 THEN 1 END), COUNT(CASE WHEN N_Type=0 THEN 1 END), SUM(N_Size)FROM "
        "FileStore";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        m_stat.nFileCount = sqlite3_column_int(p, 0);
        m_stat.nDirCount = sqlite3_column_int(p, 1);
        m_stat.llSize = sqlite3_column_int64(p, 2);
        m_nStatWriteTime = nWriteTime;
        stat = m_stat;
    });
}

int64_t CFileStore::GetObjectSizeSum() {
    std::string strSql = "select sum(N_Size)from (select distinct C_FileObject,N_Size from FileStore)";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int64_t llSum = 0;
    StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) { llSum = sqlite3_column_int64(p, 0); });
    return llSum;
}

// ---- sync, share and attribute states ----

void CFileStore::ListWaitUploadNodes(std::vector<CPFileInfo>& vecOut) {
    SelectAllRows("select * from FileStore where N_SyncStatus==2", vecOut);
}

void CFileStore::ListUploadErrorNodes(std::vector<CPFileInfo>& vecOut) {
    SelectAllRows("select * from FileStore where N_SyncStatus==6", vecOut);
}

void CFileStore::ListWaitDownloadFiles(std::vector<CPFileInfo>& vecOut) {
    SelectAllRows("select * from FileStore where N_SyncStatus==4 and N_Type==1 and N_Size > 0", vecOut);
}

// The state setters: value ?1, optional change time ?2, id (or object id) as the last parameter.

#define FILESTORE_STATE_SETTER(Name, Sql, WithTime, IdName)                                                  \
    bool CFileStore::Name(const std::string& IdName, int32_t nValue) {                                       \
        std::string strSql = Sql;                                                                            \
        ScopedStoreLock lock(this);                                                                          \
        return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {                                   \
            bool bOk = CheckDbResult(sqlite3_bind_int(pStmt, 1, nValue), "sqlite3_bind_int(pStmt, 1, s)");   \
            int nIdIndex = 2;                                                                                \
            if (WithTime) {                                                                                  \
                bOk &= CheckDbResult(sqlite3_bind_int(pStmt, 2, SCTimeEx::instance()->GetUTC()),             \
                                     "sqlite3_bind_int(pStmt, 2, pbase::SCTimeEx::instance()->GetUTC())");   \
                nIdIndex = 3;                                                                                \
            }                                                                                                \
            bOk &= CheckDbResult(BindText(pStmt, nIdIndex, IdName),                                          \
                                 "sqlite3_bind_text(pStmt, 3, " #IdName ".c_str(), " #IdName ".size(), 0)"); \
            return bOk;                                                                                      \
        });                                                                                                  \
    }

FILESTORE_STATE_SETTER(SetSyncStatus, "update FileStore set N_SyncStatus = ?1 ,D_ChTime = ?2  where C_Id = ?3", true,
                       strFileId)
FILESTORE_STATE_SETTER(SetSyncStatusByObject,
                       "update FileStore set N_SyncStatus = ?1 ,D_ChTime = ?2 where C_FileObject = ?3", true,
                       strBlkCluster)
FILESTORE_STATE_SETTER(AddShareStatus,
                       "update FileStore set N_ShareStatus = (N_ShareStatus| ?1),D_ChTime = ?2  where C_Id = ?3", true,
                       strFileId)
FILESTORE_STATE_SETTER(SetShareStatus, "update FileStore set N_ShareStatus = ?1,D_ChTime = ?2  where C_Id = ?3", true,
                       strFileId)
FILESTORE_STATE_SETTER(SetAttr, "update FileStore set N_Attr = ?1 where C_Id = ?2", false, strFileId)

#undef FILESTORE_STATE_SETTER

bool CFileStore::GetSyncStatus(const std::string& strFileId, int32_t& nStatus) {
    std::string strSql = "select N_SyncStatus from FileStore where FileStore.C_Id==?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return QueryOneRow(pStmt, strFileId, [&](sqlite3_stmt* p) { nStatus = sqlite3_column_int(p, 0); });
}

bool CFileStore::GetShareStatus(const std::string& strFileId, int32_t& nValue) {
    std::string strSql = "select N_ShareStatus from FileStore where FileStore.C_Id==?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return QueryOneRow(pStmt, strFileId, [&](sqlite3_stmt* p) { nValue = sqlite3_column_int(p, 0); });
}

bool CFileStore::GetAttr(const std::string& strFileId, int32_t& nAttr) {
    std::string strSql = "select N_Attr from FileStore where FileStore.C_Id==?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return QueryOneRow(pStmt, strFileId, [&](sqlite3_stmt* p) { nAttr = sqlite3_column_int(p, 0); });
}

bool CFileStore::ResetTransientSyncStatus() {
    // Writers that take no transaction of their own still wait for the store mutex: run while
    // another thread's transaction is open they would join it and vanish with its rollback.
    ScopedStoreLock lock(this);
    bool bOk = CheckDbResult(Exec("update FileStore set N_SyncStatus = 4 where N_SyncStatus == 5 or N_SyncStatus == 7"),
                             "sqlite3_exec(m_dbSql, strSql.c_str(), 0, 0, 0)");
    bOk &= CheckDbResult(Exec("update FileStore set N_SyncStatus = 2 where N_SyncStatus == 3 or N_SyncStatus == 6"),
                         "sqlite3_exec(m_dbSql, strSql.c_str(), 0, 0, 0)");
    return bOk;
}

bool CFileStore::SetFileObjects(
    const std::vector<std::pair<std::string, std::pair<std::string, int32_t>>>& vecObjects) {
    std::string strSql = "update FileStore set C_FileObject = ?1,C_FileObjectOffset = ?2 where C_Id = ?3 and N_Size!=0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return RunBatchInTransaction(pStmt, vecObjects, false, [&](sqlite3_stmt* p, const auto& entry) {
        bool bOne = CheckDbResult(BindText(p, 1, entry.second.first),
                                  "sqlite3_bind_text(pStmt, 1, strObject.c_str(), strObject.size(), 0)");
        bOne =
            bOne && CheckDbResult(sqlite3_bind_int(p, 2, entry.second.second), "sqlite3_bind_int(pStmt, 2, nOffset)");
        bOne = bOne && CheckDbResult(BindText(p, 3, entry.first),
                                     "sqlite3_bind_text(pStmt, 3, strFileId.c_str(), strFileId.size(), 0)");
        return bOne;
    });
}

bool CFileStore::SetThumbObject(const std::string& strFileId, const std::string& strThumbHex) {
    CMd5Blob thumb(strThumbHex);
    ScopedStoreLock lock(this);
    std::string strSql = "update FileStore set C_ThumbObject = ?1 where C_Id = ?2";
    return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {
        bool bOk = CheckDbResult(sqlite3_bind_blob(pStmt, 1, thumb.Get(), MD5_BLOB_LEN, SQLITE_STATIC),
                                 "sqlite3_bind_blob(pStmt, 1, thumb.Get(), MD5_BLOB_LEN, 0)");
        bOk &= CheckDbResult(BindText(pStmt, 2, strFileId),
                             "sqlite3_bind_text(pStmt, 2, strFileId.c_str(), strFileId.size(), 0)");
        return bOk;
    });
}

bool CFileStore::ClearThumbObject(const std::string& strFileId) {
    std::string strSql = "update FileStore set C_ThumbObject = null where C_Id = ?1";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {
        return CheckDbResult(BindText(pStmt, 1, strFileId),
                             "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    });
}

void CFileStore::ListObjectHexes(std::set<std::string>& setOut) {
    std::string strSql =
        "select distinct hex(C_FileObject), hex(C_ThumbObject) from FileStore where N_Size > 0 and N_Type!=0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        std::string strObject = GetColumnText(p, 0);
        if (strObject.empty()) {
            LOG(ERROR) << "Object can't empty!";
        } else {
            setOut.insert(strObject);
        }
        std::string strThumb = GetColumnText(p, 1);
        if (!strThumb.empty()) {
            setOut.insert(strThumb);
        }
    });
}

void CFileStore::MapObjectHexToId(std::map<std::string, std::string>& mapOut) {
    std::string strSql = "select distinct hex(C_FileObject), C_Id from FileStore where N_Size > 0 and N_Type!=0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        std::string strObject = GetColumnText(p, 0);
        std::string strId = GetColumnText(p, 1);
        if (!strObject.empty() && !strId.empty()) {
            mapOut.emplace(strObject, strId);
        }
    });
}

bool CFileStore::BindTimeAndStep(sqlite3_stmt* pStmt, int32_t nTime, const std::string& strFileId,
                                 const TimeUpdateTexts& texts) {
    bool bOk = CheckDbResult(sqlite3_bind_int(pStmt, 1, nTime), texts.szBindTime);
    bOk &= CheckDbResult(BindText(pStmt, 2, strFileId), texts.szBindId);
    bOk &= CheckDbResult(sqlite3_step(pStmt), texts.szStep);
    CheckDbResult(sqlite3_reset(pStmt), texts.szReset);
    return bOk;
}

bool CFileStore::UpdateATime(const std::string& strFileId, int32_t nMTime) {
    ScopedStoreLock lock(this);
    return BindTimeAndStep(m_pStmtUpdateATime, nMTime, strFileId,
                           {"sqlite3_bind_int(m_pStmtUpdateATime, 1, nMTime)",
                            "sqlite3_bind_text(m_pStmtUpdateATime, 2, strFileId.c_str(), strFileId.size(), 0)",
                            "sqlite3_step(m_pStmtUpdateATime)", "sqlite3_reset(m_pStmtUpdateATime)"});
}

bool CFileStore::UpdateMTime(const std::string& strFileId, int32_t nMTime) {
    ScopedStoreLock lock(this);
    return BindTimeAndStep(m_pStmtUpdateMTime, nMTime, strFileId,
                           {"sqlite3_bind_int(m_pStmtUpdateMTime, 1, nMTime)",
                            "sqlite3_bind_text(m_pStmtUpdateMTime, 2, strFileId.c_str(), strFileId.size(), 0)",
                            "sqlite3_step(m_pStmtUpdateMTime)", "sqlite3_reset(m_pStmtUpdateMTime)"});
}

bool CFileStore::UpdateATimes(const std::vector<std::pair<std::string, int32_t>>& vecTimes) {
    return RunInTransaction([&]() {
        bool bOk = true;
        for (const auto& info : vecTimes) {
            bOk &=
                BindTimeAndStep(m_pStmtUpdateATime, info.second, info.first,
                                {"sqlite3_bind_int(m_pStmtUpdateATime, 1, info.second)",
                                 "sqlite3_bind_text(m_pStmtUpdateATime, 2, info.first.c_str(), info.first.size(), 0)",
                                 "sqlite3_step(m_pStmtUpdateATime)", "sqlite3_reset(m_pStmtUpdateATime)"});
        }
        return bOk;
    });
}

bool CFileStore::UpdateFileTimes(const std::string& strFileId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime,
                                 uint32_t nChTime) {
    const std::pair<const char*, uint32_t> items[] = {
        {"D_CTime", nCTime}, {"D_ATime", nATime}, {"D_MTime", nMTime}, {"D_ChTime", nChTime}};
    std::string strItems;
    std::vector<uint32_t> vecValues;
    for (const auto& item : items) {
        if (item.second == 0) {
            continue;
        }
        if (!strItems.empty()) {
            strItems += ",";
        }
        vecValues.push_back(item.second);
        strItems += std::string(item.first) + " = ?" + std::to_string(vecValues.size());
    }
    if (vecValues.empty()) {
        LOG(ERROR) << "Input all file time parameter is 0, No update required!";
        return false;
    }
    std::string strSql = "update FileStore set " + strItems + " where C_Id=?" + std::to_string(vecValues.size() + 1);
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {
        bool bOk = true;
        int nIndex = 1;
        for (uint32_t nValue : vecValues) {
            bOk &= CheckDbResult(BindUInt(pStmt, nIndex++, nValue), "sqlite3_bind_int64(pStmt, n, nTime)");
        }
        bOk &= CheckDbResult(BindText(pStmt, nIndex, strFileId),
                             "sqlite3_bind_text(pStmt, n, strFileId.c_str(), strFileId.size(), 0)");
        return bOk;
    });
}

bool CFileStore::TouchRootChildrenATime() {
    std::string strSql = "update FileStore set D_ATime = ?1 where C_PId='00000000000000010000000000000001'";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](sqlite3_stmt* pStmt) {
        return CheckDbResult(sqlite3_bind_int(pStmt, 1, SCTimeEx::instance()->GetUTC()),
                             "sqlite3_bind_int(pStmt, 1, pbase::SCTimeEx::instance()->GetUTC())");
    });
}

// ---- statistics ----

int32_t CFileStore::GetChildrenMaxTimes(const std::string& strId) {
    std::string strSql = "select max(D_MTime), max(D_ChTime) from FileStore where C_PId = ?1 ";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int32_t nMax = 0;
    QueryOneRow(pStmt, strId,
                [&](sqlite3_stmt* p) { nMax = std::max(sqlite3_column_int(p, 0), sqlite3_column_int(p, 1)); });
    return nMax;
}

int32_t CFileStore::GetStoreMaxTime() {
    std::string strSql = "select max(D_MTime), max(D_ChTime) from FileStore";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    int32_t nMax = 0;
    StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        nMax = std::max(sqlite3_column_int(p, 0), sqlite3_column_int(p, 1));
    });
    return nMax;
}

bool CFileStore::GetSubtreeMaxMTime(const CPFileInfo& fileInfo, int32_t& nTime) {
    if (!fileInfo.IsValid()) {
        return false;
    }
    if (!fileInfo.IsDir()) {
        nTime = fileInfo.nMTime;
        return true;
    }
    std::string strSql = "SELECT MAX(D_MTime) FROM FileStore WHERE " + SubtreeCondition("?1");
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, fileInfo.strID), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    bool bRow = sqlite3_step(pStmt) == SQLITE_ROW;
    if (bRow) {
        nTime = sqlite3_column_int(pStmt, 0);
    }
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return bRow;
}

bool CFileStore::GetLastModification(int32_t& nUserId, int32_t& nTime) {
    std::string strSql = "select max(D_MTime),C_MUserId from FileStore";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    return StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        nTime = sqlite3_column_int(p, 0);
        nUserId = sqlite3_column_int(p, 1);
    });
}

int32_t CFileStore::CountSubtreeCreatedByOthers(const std::string& strDirId, uint32_t nTime,
                                                const std::string& strUserId) {
    std::string strSql = "SELECT COUNT(*) FROM FileStore WHERE " + SubtreeCondition("?1") +
                         " and D_CTime > ?2 and C_CUserId != ?3 and N_Type != 0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strDirId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    CheckDbResult(BindUInt(pStmt, 2, nTime), "sqlite3_bind_int64(pStmt, 2, nTime)");
    CheckDbResult(BindText(pStmt, 3, strUserId), "sqlite3_bind_text(pStmt, 3, strUserId.c_str(), strUserId.size(), 0)");
    int32_t nCount = 0;
    if (sqlite3_step(pStmt) == SQLITE_ROW) {
        nCount = sqlite3_column_int(pStmt, 0);
    }
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
    return nCount;
}

void CFileStore::ListCreatedByOthers(std::vector<CPFileInfo>& vecOut, uint32_t nTime, uint32_t nUserId) {
    // C_CUserId is TEXT: the bound number is compared as its decimal text, as the column holds it.
    std::string strSql = "select * from FileStore where D_CTime > ?1 and C_CUserId != ?2 and N_Type != 0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindUInt(pStmt, 1, nTime), "sqlite3_bind_int64(pStmt, 1, nTime)");
    CheckDbResult(BindUInt(pStmt, 2, nUserId), "sqlite3_bind_int64(pStmt, 2, nUserId)");
    ReadAllRows(pStmt, vecOut);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
}

int32_t CFileStore::CountCreatedSince(uint32_t nTime) {
    std::string strSql = "select count(*) from FileStore where D_CTime > ?1 and N_Type!=0";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindUInt(pStmt, 1, nTime), "sqlite3_bind_int64(pStmt, 1, nTime)");
    int32_t nCount = 0;
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) { nCount += sqlite3_column_int(p, 0); });
    return nCount;
}

void CFileStore::ListOldest(std::vector<CPFileInfo>& vecOut, uint32_t nCount) {
    std::string strSql =
        "select * , (case when D_MTime>D_ChTime then D_ChTime else D_MTime end) as Time from FileStore order by Time "
        "asc  limit ?1";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindUInt(pStmt, 1, nCount), "sqlite3_bind_int64(pStmt, 1, nCount)");
    ReadAllRows(pStmt, vecOut);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
}

// ---- subtree, ancestor and path queries ----

std::string CFileStore::SubtreeCondition(const std::string& strIdExpr) {
    // The child prefix is matched literally: '%', '_' and '\' in stored path ids are escaped.
    // A node without a path id has no prefix of its own (it would be "//", every node below the
    // root, when its node path is empty too): it matches itself only.
    return "(C_NodePath like (select case when ifnull(C_PathId,'')='' then null else "
           "replace(replace(replace((case when C_NodePath='/' then C_NodePath else "
           "C_NodePath||'/' end) || C_PathId ||'/','\\','\\\\'),'%','\\%'),'_','\\_') end from FileStore where C_Id "
           "= " +
           strIdExpr + ") ||'%' escape '\\' or C_Id=" + strIdExpr + ") ";
}

std::string CFileStore::SubtreeConditionForId(const std::string& strId) {
    std::string strQuoted = "'";
    for (char c : strId) {
        strQuoted += c;
        if (c == '\'') {
            strQuoted += '\'';
        }
    }
    strQuoted += "'";
    return SubtreeCondition(strQuoted);
}

std::vector<std::string> CFileStore::RunSubtreeQuery(const std::string& strDirId, bool bDirsOnly, bool* pbCut) {
    // Loop_ marks a row that leads back to the start id: a parent cycle through the start.
    // (A cycle below the start cannot be reached: each node has one parent.) Depth_ bounds the walk.
    std::string strSql =
        "WITH RECURSIVE\n"
        "Recursiv_FileStore(Id_, Depth_, Loop_) AS(\n"
        "VALUES(?1, 0, 0)\n"
        "UNION ALL\n"
        "SELECT C_Id, Recursiv_FileStore.Depth_ + 1, C_Id = ?1 FROM FileStore, Recursiv_FileStore WHERE "
        "FileStore.C_PId = Recursiv_FileStore.Id_" +
        std::string(bDirsOnly ? " and FileStore.N_Type = 0" : "") +
        " and Recursiv_FileStore.Loop_ = 0 and Recursiv_FileStore.Depth_ < " +
        std::to_string(FILESTORE_MAX_TREE_DEPTH) +
        ")\n"
        "SELECT C_Id, Recursiv_FileStore.Depth_, Recursiv_FileStore.Loop_ FROM FileStore, Recursiv_FileStore  WHERE "
        "C_Id=Recursiv_FileStore.Id_;";
    std::vector<std::string> vecIds;
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strDirId), "sqlite3_bind_text(pStmt, 1, strDirId.c_str(), strDirId.size(), 0)");
    bool bCycle = false;
    bool bDeep = false;
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* pRow) {
        if (sqlite3_column_int(pRow, 2) != 0) {
            bCycle = true;
            return;
        }
        if (sqlite3_column_int(pRow, 1) >= FILESTORE_MAX_TREE_DEPTH) {
            bDeep = true;
        }
        const unsigned char* p = sqlite3_column_text(pRow, 0);
        CHECK_NOTNULL(p);
        vecIds.push_back(GetColumnText(pRow, 0));
    });
    if (bCycle) {
        LOG(ERROR) << "Parent cycle in store " << m_strStoreId << ": node " << strDirId
                   << " is its own ancestor, walk stopped there";
    }
    if (bDeep) {
        LOG(ERROR) << "Tree below node " << strDirId << " in store " << m_strStoreId << " deeper than "
                   << FILESTORE_MAX_TREE_DEPTH << " levels, walk stopped there";
    }
    if (pbCut != nullptr) {
        *pbCut = bCycle || bDeep;
    }
    return vecIds;
}

std::shared_ptr<std::vector<std::string>> CFileStore::ListSubtreeIds(const std::string& strDirId) {
    CPFileInfo dirInfo = GetFileInfo(strDirId);
    if (strDirId != ROOT_NODE_ID && !dirInfo.IsValid()) {
        throw Err(Err_Unknow, "Dir id " + strDirId + " not exist!", nullptr);
    }
    auto ptrIds = std::make_shared<std::vector<std::string>>();
    if (dirInfo.IsDir()) {
        *ptrIds = RunSubtreeQuery(strDirId, false);
    } else {
        ptrIds->push_back(strDirId);
    }
    return ptrIds;
}

bool CFileStore::IsDirInTree(const std::string& strId, const std::string& strDirId) {
    CPFileInfo dirInfo = GetFileInfo(strDirId);
    if (strDirId != ROOT_NODE_ID && !dirInfo.IsValid()) {
        throw Err(Err_Unknow, "Dir id " + strDirId + " not exist!", nullptr);
    }
    CPFileInfo fileInfo = GetFileInfo(strId);
    if (!fileInfo.IsValid()) {
        throw Err(Err_Unknow, "File id " + strId + " not exist!", nullptr);
    }
    std::vector<std::string> vecIds = RunSubtreeQuery(strDirId, true);
    return std::find(vecIds.begin(), vecIds.end(), strId) != vecIds.end();
}

bool CFileStore::GetSubtreeStat(const std::string& strId, FileStoreStat& stat) {
    std::string strSql =
        "SELECT COUNT(CASE WHEN N_Type&1=1 THEN 1 END), COUNT(CASE WHEN N_Type=0 THEN 1 END), SUM(N_Size) FROM "
        "FileStore where " +
        SubtreeCondition("?1");
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    return StepOneRowAndFinalize(pStmt, "sqlite3_step", [&](sqlite3_stmt* p) {
        stat.nFileCount = sqlite3_column_int(p, 0);
        int32_t nDirs = sqlite3_column_int(p, 1);
        stat.nDirCount = nDirs != 0 ? nDirs - 1 : 0;
        stat.llSize = sqlite3_column_int64(p, 2);
    });
}

void CFileStore::ListChangedSince(const CPFileInfo& fileInfo, uint32_t nTimeBound, std::vector<CPFileInfo>& vecOut) {
    if (!fileInfo.IsValid()) {
        return;
    }
    if (!fileInfo.IsDir() && static_cast<uint32_t>(fileInfo.nMTime) > nTimeBound) {
        vecOut.push_back(fileInfo);
        return;
    }
    std::string strSql = "SELECT * FROM FileStore WHERE " + SubtreeCondition("?1") + " and D_MTime>?2";
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    CheckDbResult(BindText(pStmt, 1, fileInfo.strID), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    CheckDbResult(BindUInt(pStmt, 2, nTimeBound), "sqlite3_bind_int64(pStmt, 2, nTimeBound)");
    ReadAllRows(pStmt, vecOut);
    CheckDbResult(sqlite3_finalize(pStmt), "sqlite3_finalize(pStmt)");
}

std::shared_ptr<CProDirInfo> CFileStore::LoadDirTree(const std::string& strId) {
    CPFileInfo nodeInfo = GetFileInfo(strId);
    nodeInfo.strID = strId;
    if (!nodeInfo.IsValid()) {
        return std::shared_ptr<CProDirInfo>();
    }
    bool bRoot = strId == ROOT_NODE_ID;
    std::string strSql =
        bRoot ? std::string("SELECT * FROM FileStore") : "SELECT * FROM FileStore WHERE " + SubtreeCondition("?1");
    sqlite3_stmt* pStmt = PrepareLogged(strSql);
    if (!bRoot) {
        CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strId.c_str(), strId.size(), 0)");
    }
    auto ptrTree = std::make_shared<CProDirInfo>();
    int32_t nOrder = 1;
    StepRowsAndFinalize(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        std::string strRowId = fileInfo.strID;
        ptrTree->GetChildMap().emplace(strRowId, std::move(fileInfo));
        ptrTree->GetOrderMap()[nOrder++] = strRowId;
    });

    DirRootInfo& rootInfo = ptrTree->GetRootInfo();
    rootInfo.strID = nodeInfo.strID;
    rootInfo.strParentID = nodeInfo.strParentID;
    rootInfo.strStoreId = nodeInfo.strStoreId;

    std::string strFolder;
    if (bRoot) {
        strFolder = "/";
    } else {
        GetFolderPath(strId, strFolder, ROOT_NODE_ID);
    }
    rootInfo.strLocalParentDir = strFolder;
    ptrTree->SetLocalRootPath(boost::filesystem::path(strFolder));

    std::string strNPath = GetNodePath(nodeInfo.strParentID);
    if (strNPath != "/") {
        std::string strParentPathId;
        if (QueryPathId(nodeInfo.strParentID, strParentPathId)) {
            strNPath += "/" + strParentPathId;
        } else {
            LOG(ERROR) << "Dir " << nodeInfo.strName << " parentid " << nodeInfo.strParentID << " get path id error!";
        }
    }
    rootInfo.strNPath = strNPath;
    rootInfo.strName = nodeInfo.strName;
    rootInfo.strCreatorId = nodeInfo.strCUserId;
    rootInfo.strEditorId = nodeInfo.strMUserId;

    ptrTree->RemoveOrphans();
    ptrTree->CountNodes();
    ptrTree->OnTreeChanged();
    return ptrTree;
}

sqlite3_stmt* CFileStore::PrepareAncestorQuery() {
    // Depth_ counts the steps up from the node: ordering by it gives the chain top first even
    // after a directory moved (node paths are not rewritten then), and it bounds a parent cycle.
    std::string strSql =
        "WITH RECURSIVE\n"
        "Recursiv_FileStore(Id_, Depth_) AS(\n"
        "VALUES(?1, 0)\n"
        "UNION ALL\n"
        "SELECT C_PId, Recursiv_FileStore.Depth_ + 1 FROM FileStore, Recursiv_FileStore WHERE C_Id = "
        "Recursiv_FileStore.Id_ and Recursiv_FileStore.Depth_ < " +
        std::to_string(FILESTORE_MAX_TREE_DEPTH) +
        ")\n"
        "SELECT * FROM FileStore, Recursiv_FileStore  WHERE C_Id=Recursiv_FileStore.Id_ order by "
        "Recursiv_FileStore.Depth_ desc;";
    return PrepareLogged(strSql);
}

std::vector<CFileStore::AncestorRow> CFileStore::RunAncestorQuery(sqlite3_stmt* pStmt, const std::string& strId) {
    std::vector<AncestorRow> vecRows;
    CheckDbResult(BindText(pStmt, 1, strId), "sqlite3_bind_text(pStmt, 1, strFileId.c_str(), strFileId.size(), 0)");
    StepRows(pStmt, [&](sqlite3_stmt* p) {
        AncestorRow row;
        ReadRow(p, row.info);
        row.nDepth = sqlite3_column_int(p, 24);
        vecRows.push_back(std::move(row));
    });
    CheckDbResult(sqlite3_reset(pStmt), "sqlite3_reset(pStmt)");
    sqlite3_clear_bindings(pStmt);
    // Rows come top first; a cycle repeats ids. Keep the chain from the node up to the first repeat.
    std::unordered_set<std::string> setSeen;
    size_t nKeep = 0;
    bool bCycle = false;
    for (auto it = vecRows.rbegin(); it != vecRows.rend(); ++it) {
        if (!setSeen.insert(it->info.strID).second) {
            bCycle = true;
            break;
        }
        ++nKeep;
    }
    if (bCycle || (!vecRows.empty() && vecRows.front().nDepth >= FILESTORE_MAX_TREE_DEPTH)) {
        LOG(ERROR) << "Parent chain of node " << strId << " in store " << m_strStoreId
                   << (bCycle ? " has a cycle" : " is deeper than the bound") << ", walk stopped after " << nKeep
                   << " nodes";
        vecRows.erase(vecRows.begin(), vecRows.end() - static_cast<std::ptrdiff_t>(nKeep));
    }
    return vecRows;
}

bool CFileStore::CollectAncestors(sqlite3_stmt* pStmt, const std::string& strId, std::vector<CPFileInfo>& vecOut,
                                  const std::string& strStopId) {
    std::vector<AncestorRow> vecRows = RunAncestorQuery(pStmt, strId);
    for (AncestorRow& row : vecRows) {
        bool bStop = row.info.strID == strStopId;
        if (row.info.strID != strId) {
            vecOut.push_back(std::move(row.info));
        }
        if (bStop) {
            break;
        }
    }
    return !vecRows.empty();
}

bool CFileStore::ListAncestors(const std::string& strId, std::vector<CPFileInfo>& vecOut,
                               const std::string& strStopId) {
    CPFileInfo fileInfo = GetFileInfo(strId);
    if (!fileInfo.IsValid()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    return CollectAncestors(m_pStmtAncestors, strId, vecOut, strStopId);
}

void CFileStore::ListAncestorIds(const std::string& strFileId, std::vector<std::string>& vecIds) {
    if (strFileId == ROOT_NODE_ID) {
        vecIds.push_back(ROOT_NODE_ID);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    for (const AncestorRow& row : RunAncestorQuery(m_pStmtAncestors, strFileId)) {
        if (!row.info.strID.empty()) {
            vecIds.push_back(row.info.strID);
        }
    }
}

bool CFileStore::GetFolderPath(const std::string& strId, std::string& strPath, const std::string& strStopId) {
    if (strId == ROOT_NODE_ID) {
        strPath = "/";
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    return AppendFolderPath(m_pStmtAncestors, strId, strPath, strStopId);
}

bool CFileStore::AppendFolderPath(sqlite3_stmt* pStmt, const std::string& strId, std::string& strPath,
                                  const std::string& strStopId) {
    bool bTaken = false;
    for (const AncestorRow& row : RunAncestorQuery(pStmt, strId)) {
        if (row.info.strID.empty() || row.info.strName.empty()) {
            continue;
        }
        strPath += row.info.strName + "\\";
        bTaken = true;
        if (row.info.strID == strStopId) {
            break;
        }
    }
    if (bTaken) {
        strPath = "\\" + strPath;
    }
    return bTaken;
}

bool CFileStore::GetFilePath(const std::string& strId, std::string& strPath) {
    std::string strFolder;
    if (!GetFolderPath(strId, strFolder, ROOT_NODE_ID)) {
        LOG(ERROR) << "File Id " << strId << " get path error!";
        return false;
    }
    // The folder path already ends with the node's own name and a "\": the file path is that
    // text without its last separator ("/" for the root).
    if (strFolder.size() > 1 && strFolder.back() == '\\') {
        strFolder.pop_back();
    }
    strPath += strFolder;
    return true;
}

bool CFileStore::IsPathTooLong(const std::string& strName, const std::string& strParentId) {
    std::string strPath;
    if (!GetFolderPath(strParentId, strPath, ROOT_NODE_ID)) {
        throw Err(Err_Unknow, strName + " get path error!", nullptr);
    }
    strPath += strName;
    return Utf8ToUtf16(strPath).size() > 260;
}

}  // namespace pbase
