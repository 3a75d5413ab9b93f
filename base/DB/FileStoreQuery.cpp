// Lookups and children, sync/share/attribute states, statistics, subtree and ancestor queries.
#include <algorithm>
#include <unordered_set>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/DB/FileStore.h"
#include "base/DB/PDirInfo.h"
#include "base/Vendor/md5.h"

namespace pbase {

namespace {

// ReadLimitedRows takes at most this many rows. Its callers ListByType and ListByTypeMaskSince cut
// longer results off there without telling the caller.
const size_t kListLimit = 1000;

// One text shared by FindFileInfo and PrepareSelectById, so the ad hoc lookup and the prepared one
// cannot drift apart.
const char* const kSelectByIdSql = "select * from FileStore where C_Id==?1";
// The ids come as one JSON array.
const char* const kSelectByIdsSql = "select * from FileStore where C_Id in (select value from json_each(?1))";
const char* const kIsExistSql = "select count(*) from FileStore where C_Id == ?1 limit 1";

// Names that may appear after "order by". SQL parameters can stand for values but not for column
// names, so OrderColumn has to put the name into the text, and it takes it from here.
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
    // The result is meant for a LIKE with escape '\'. For example "50%_a" becomes "50\%\_a", which
    // matches just those five characters.
    std::string strOut;
    strOut.reserve(strText.size());
    for (char c : strText) {
        // The backslash is escaped as well. Left alone it would act as the escape character for
        // whatever follows it in the pattern.
        if (c == '\\' || c == '%' || c == '_') {
            strOut += '\\';
        }
        strOut += c;
    }
    return strOut;
}

// Binds an unsigned 32-bit value without wrapping it negative.
bool BindUInt(CDbStatement& stmt, int nIndex, uint32_t nValue) {
    // 3000000000 bound as a 32-bit integer would become -1294967296, and a test such as D_MTime >
    // ?2 would then let nearly all rows through.
    return stmt.BindInt64(nIndex, static_cast<int64_t>(nValue));
}

}  // namespace

// Returns the table's own spelling from kColumns, not the caller's text, so the result can be
// joined into a statement. An unknown name does not fail the query, it just sorts by name.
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
    if (strId.empty() || !IsInit()) {
        return CPFileInfo(true);
    }
    // The root is answered with a made-up directory record and is not looked up, so it is found
    // even when the table has no row for it.
    if (strId == ROOT_NODE_ID) {
        CPFileInfo fileInfo(true);
        fileInfo.type = TYPE_DIR;
        fileInfo.strID = ROOT_NODE_ID;
        fileInfo.strPathId = "";
        return fileInfo;
    }
    return SelectFileInfo(strId);
}

CPFileInfo CFileStore::SelectFileInfo(const std::string& strId) {
    // A record that is not there comes back blank, without an id: a new one would cost a GUID
    // for every lookup of a node the store does not hold yet (each of a new folder's listing).
    CPFileInfo fileInfo;
    return FindFileInfo(strId, fileInfo) ? fileInfo : CPFileInfo();
}

// Fetches the whole set with one query. Ids the store does not hold get no entry in mapOut,
// duplicates in vecIds give one row, and an entry already in the map under a found id is replaced.
void CFileStore::FindFileInfos(const std::vector<std::string>& vecIds, std::map<std::string, CPFileInfo>& mapOut) {
    if (vecIds.empty() || !IsInit()) {
        return;
    }
    // With the replace handler a byte sequence that is not valid UTF-8 turns into the replacement
    // character. The default handler would throw and lose the lookup of all the other ids too.
    const std::string strIds = nlohmann::json(vecIds).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    CDbStatement stmt = Statement(kSelectByIdsSql);
    stmt.BindText(1, strIds);
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        std::string strId = fileInfo.strID;
        mapOut[strId] = std::move(fileInfo);
    });
}

// The return value tells whether a row was read. On false for an empty id, a closed store or a
// missing row, fileInfo keeps what the caller had in it.
bool CFileStore::FindFileInfo(const std::string& strId, CPFileInfo& fileInfo) {
    if (strId.empty() || !IsInit()) {
        return false;
    }
    bool bFound = false;
    CDbStatement stmt = Statement(kSelectByIdSql);
    stmt.BindText(1, strId);
    StepRows(stmt, [&](const CDbStatement& p) {
        ReadRow(p, fileInfo);
        bFound = true;
    });
    return bFound;
}

sqlite3_stmt* CFileStore::PrepareSelectById() {
    CDbStatement stmt(m_dbSql, kSelectByIdSql);
    // Release gives the raw handle to the caller, who has to finalize it. Without it the local
    // wrapper would take the statement down with it on return.
    return stmt.Release();
}

bool CFileStore::IsExist(const std::string& strId) {
    CDbStatement stmt = Statement(kIsExistSql);
    stmt.BindText(1, strId);
    // A count query yields a row even when nothing matches, so zero means missing. A query that
    // fails leaves the zero as well and also reads as "does not exist".
    int64_t llCount = 0;
    StepRows(stmt, [&](const CDbStatement& p) { llCount = p.ColumnInt64(0); });
    return llCount != 0;
}

sqlite3_stmt* CFileStore::PrepareIsExist() {
    CDbStatement stmt(m_dbSql, kIsExistSql);
    return stmt.Release();
}

bool CFileStore::IsExistPrepared(const std::string& strID) {
    // The member statement is shared between threads. Binding, stepping and resetting have to
    // happen as one unit, or one thread would read the answer to another thread's id.
    std::lock_guard<std::mutex> lock(m_mutexIsExist);
    m_stmtIsExist.BindText(1, strID);
    int64_t llCount = 0;
    StepOneRow(m_stmtIsExist, [&](const CDbStatement& p) { llCount = p.ColumnInt64(0); });
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // call depends on this.
    m_stmtIsExist.Reset();
    return llCount != 0;
}

// Runs a one-row query with one text parameter; the callback reads the row.
template <typename F>
bool CFileStore::QueryOneRow(CDbStatement& stmt, const std::string& strParam, F&& fnRead) {
    // The text goes to ?1. Queries with more parameters bind the others themselves and step the
    // statement directly.
    stmt.BindText(1, strParam);
    return StepOneRow(stmt, std::forward<F>(fnRead));
}

bool CFileStore::IsDirectory(const std::string& strId) {
    std::string strSql = "select N_Type from FileStore where C_Id== ?1";
    CDbStatement stmt = Statement(strSql);
    // The start value is no valid directory type, and the row flag is checked too, so an unknown
    // id is not taken for a directory although directories are stored as type 0. Unlike
    // GetFileInfo, this does not treat the root specially.
    int32_t nType = -1;
    bool bRow = QueryOneRow(stmt, strId, [&](const CDbStatement& p) { nType = p.ColumnInt(0); });
    return bRow && nType == TYPE_DIR;
}

// Looks just for rows that name strId as parent. A file, an unknown id or a failed query therefore
// also gives true; check the kind first where that matters.
bool CFileStore::IsEmptyDir(const std::string& strId) {
    std::string strSql = "select count(C_Id) from FileStore where C_PId = ?1 limit 1";
    CDbStatement stmt = Statement(strSql);
    int64_t llCount = 0;
    QueryOneRow(stmt, strId, [&](const CDbStatement& p) { llCount = p.ColumnInt64(0); });
    return llCount == 0;
}

// Counts direct children of both kinds, not the whole subtree. The result is 0 when the query
// gives no row.
int32_t CFileStore::CountChildren(const std::string& strId) {
    std::string strSql = "select count(*) from FileStore where C_PId = ?1 ";
    CDbStatement stmt = Statement(strSql);
    int32_t nCount = 0;
    QueryOneRow(stmt, strId, [&](const CDbStatement& p) { nCount = p.ColumnInt(0); });
    return nCount;
}

// An empty string means that there is no such node or that its creator column is empty; the two
// cannot be told apart here.
std::string CFileStore::GetCreatorId(const std::string& strId) {
    std::string strSql = "select C_CUserId from FileStore where FileStore.C_Id==?1";
    CDbStatement stmt = Statement(strSql);
    std::string strCreator;
    QueryOneRow(stmt, strId, [&](const CDbStatement& p) { strCreator = p.ColumnText(0); });
    return strCreator;
}

bool CFileStore::IsEmpty() { return IsTableEmpty("FileStore"); }

// This overload of file_size throws boost::filesystem::filesystem_error when the file cannot be
// read, so callers must be ready for an exception.
uint64_t CFileStore::GetMainDbFileSize() { return boost::filesystem::file_size(m_strDbAllPath); }

// For fixed query texts without parameters, since nothing is bound between preparing and reading.
void CFileStore::SelectAllRows(const std::string& strSql, std::vector<CPFileInfo>& vecOut) {
    CDbStatement stmt = Statement(strSql);
    ReadAllRows(stmt, vecOut);
    stmt.Finalize();
}

void CFileStore::GetChildren(std::vector<CPFileInfo>& vecOut, const std::string& strParentId,
                             const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound) {
    ListChildren(vecOut, strParentId, strOrderColumn, bAsc, nTimeBound);
}

// The time bound is exclusive: with a bound of 100 a child modified at 100 is left out and one at
// 101 is listed. Rows are appended behind whatever vecOut already holds.
void CFileStore::ListChildren(std::vector<CPFileInfo>& vecOut, const std::string& strID,
                              const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound) {
    // By the column alone, which the children's index of names gives without a sort of the rows;
    // then by kind here (directories first), keeping that order: as "order by N_Type, <column>".
    std::string strSql = "select * from FileStore where C_PId = ?1 and D_MTime > ?2 order by " +
                         OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strID);
    BindUInt(stmt, 2, nTimeBound);
    // Remembered as an index, not an iterator, because adding rows may move the vector's storage.
    // Just the rows added from here on are sorted.
    const size_t nFirst = vecOut.size();
    StepRows(stmt, [&](const CDbStatement& p) {
        vecOut.emplace_back();
        ReadRow(p, vecOut.back());
        // An invalid row is logged but stays in the list, whereas ListChildDirs and
        // ReadLimitedRows end the process on one.
        if (!vecOut.back().IsValid()) {
            LOG(ERROR) << "condition nodeInfo.IsValid() is FALSE";
        }
    });
    const auto itFirst = vecOut.begin() + static_cast<std::ptrdiff_t>(nFirst);
    // The sort must be stable to keep the column order within a kind. Rows read as a (file), b
    // (directory), c (file), d (directory) come out as b, d, a, c. The check beforehand spares the
    // sort when the kinds already stand in order.
    auto fnByKind = [](const CPFileInfo& a, const CPFileInfo& b) { return a.type < b.type; };
    if (!std::is_sorted(itFirst, vecOut.end(), fnByKind)) std::stable_sort(itFirst, vecOut.end(), fnByKind);
}

void CFileStore::ListChildDirs(std::vector<CPFileInfo>& vecOut, const std::string& strId) {
    std::string strSql = "select * from FileStore where C_PId == ?1 and N_Type == 0";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strId);
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        // CHECK aborts the process, in release builds too, so an invalid directory row in the
        // table is fatal here.
        CHECK(fileInfo.IsValid());
        vecOut.push_back(std::move(fileInfo));
    });
}

void CFileStore::ListChildDirIds(const std::string& strParentId, std::vector<std::string>& vecIds) {
    std::string strSql = "select C_Id from FileStore where C_PId = ?1 and N_Type = 0";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strParentId);
    StepRows(stmt, [&](const CDbStatement& p) {
        // A null id is dropped, because as text it could be mistaken for the id of a real node by
        // whoever walks the list.
        if (!p.ColumnIsNull(0)) {
            vecIds.push_back(p.ColumnText(0));
        }
    });
}

void CFileStore::ListByTypeMaskSince(std::vector<CPFileInfo>& vecOut, int32_t fileType, uint32_t nTimeBound) {
    // A row matches when it has all the bits of the mask. Mask 1 takes types 1 and 3 but not 0 or
    // 2, and mask 0 takes every type. There is no "order by", so which rows survive the row limit
    // is left to SQLite.
    std::string strSql = "select * from FileStore where (N_Type & ?1) == ?1 and D_MTime > ?2";
    CDbStatement stmt = Statement(strSql);
    stmt.BindInt(1, fileType);
    BindUInt(stmt, 2, nTimeBound);
    ReadLimitedRows(stmt, vecOut);
}

void CFileStore::ListByType(std::vector<CPFileInfo>& vecOut, int32_t nType, const std::string& strOrderColumn,
                            bool bAsc) {
    // The sorting happens before the limit in ReadLimitedRows cuts in, so the caller gets the
    // first rows in the wanted order and not an arbitrary selection.
    std::string strSql =
        "select * from FileStore where N_Type = ?1 order by " + OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    CDbStatement stmt = Statement(strSql);
    stmt.BindInt(1, nType);
    ReadLimitedRows(stmt, vecOut);
}

void CFileStore::ReadLimitedRows(CDbStatement& stmt, std::vector<CPFileInfo>& vecOut) {
    size_t nRows = 0;
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        CHECK(fileInfo.IsValid());
        vecOut.push_back(std::move(fileInfo));
        // The row is stored before it is counted: the 1000th row is still added, and the false
        // returned with it ends the reading.
        return ++nRows < kListLimit;
    });
}

// The statement passed in must take the name as ?1 and the parent id as ?2. GetChildByName brings
// its reusable statement and GetChildByNameAndKind a fresh one; cleaning up is left to them.
bool CFileStore::StepChildByName(CDbStatement& stmt, const std::string& strFileName, const std::string& strParentID,
                                 CPFileInfo& fileInfo) {
    stmt.BindText(1, strFileName);
    stmt.BindText(2, strParentID);
    return StepOneRow(stmt, [&](const CDbStatement& p) { ReadRow(p, fileInfo); });
}

bool CFileStore::GetChildByName(const std::string& strFileName, const std::string& strParentID, CPFileInfo& fileInfo) {
    if (strFileName.empty()) {
        return false;
    }
    // Held from the first binding until the statement is reset, since all threads use the same
    // member statement.
    std::lock_guard<std::mutex> lock(m_mutexChildByName);
    CDbStatement& stmt = m_stmtChildByName;
    bool bRow = StepChildByName(stmt, strFileName, strParentID, fileInfo);
    stmt.Reset();
    // Reset alone keeps the old name and parent bound; clearing them leaves nothing of this lookup
    // behind for the next one.
    stmt.ClearBindings();
    return bRow && fileInfo.IsValid();
}

bool CFileStore::GetChildByNameAndKind(bool bIsDir, const std::string& strFileName, const std::string& strParentID,
                                       CPFileInfo& fileInfo) {
    if (strFileName.empty()) {
        return false;
    }
    // The kind is part of the condition, so a file and a directory of the same name under one
    // parent can be told apart. If several nodes of the same kind share the name, an arbitrary one
    // of them is returned.
    std::string strSql = bIsDir ? "select *from FileStore where C_Name = ?1 and N_Type==0 and C_PId = ?2 limit 1"
                                : "select *from FileStore where C_Name = ?1 and N_Type != 0 and C_PId = ?2 limit 1";
    CDbStatement stmt = Statement(strSql);
    bool bRow = StepChildByName(stmt, strFileName, strParentID, fileInfo);
    stmt.Finalize();
    return bRow && fileInfo.IsValid();
}

// Goes down from the root with one lookup for each path element. For "/docs/a.txt" it finds "docs"
// under the root and then "a.txt" under the id of "docs". Both slash styles are accepted, and
// files as well as directories can be the last element.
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
            // A missing element gives a fresh record, not the last node found, so a partly
            // resolved path is not mistaken for a full one.
            return CPFileInfo(true);
        }
        // The id has to be copied out before the move on the next line, which may leave
        // found.strID empty.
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
    // The wildcards are added in the statement and the bound text is escaped, so the search is a
    // plain "contains". A search for "a_b" binds "a\_b" and does not find "axb".
    std::string strCondition = "(C_Name like '%'||?1||'%' escape '\\') and D_MTime > ?2";
    // Keeps just the direct children of this one parent id; matches deeper in the tree are left
    // out.
    if (bTopLevelOnly) {
        strCondition += " and FileStore.C_PId == '00000000000000010000000000000001'";
    }
    // The kind comes first in the sort, so directories precede files and the chosen column orders
    // the rows within each kind.
    strCondition += " order by N_Type, " + OrderColumn(strOrderColumn) + (bAsc ? " asc" : " desc");
    std::string strSql = "select *from FileStore where " + strCondition;
    std::string strPattern = EscapeLike(strFileName);
    CDbStatement stmt = Statement(strSql, "pStmtSearchForName");
    stmt.BindText(1, strPattern);
    BindUInt(stmt, 2, nTimeBound);
    ReadAllRows(stmt, vecOut);
}

void CFileStore::ListAll(std::vector<CPFileInfo>& vecOut) { SelectAllRows("select * from FileStore", vecOut); }

// The callback's result is handed to the row loop, which uses it as in ReadLimitedRows: false ends
// the walk. The read statement is still open while the callback runs, so the callback should be
// short.
void CFileStore::ForEachNode(std::function<bool(const CPFileInfo&, void*)> fnCallback, void* pValue) {
    std::string strSql = "select * from FileStore";
    CDbStatement stmt = Statement(strSql);
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        return fnCallback(fileInfo, pValue);
    });
}

// Serves the cached figures as long as the database write time is the one they were computed for.
// bForce skips that comparison and always counts again.
bool CFileStore::GetTotalStat(FileStoreStat& stat, bool bForce) {
    if (!IsInit()) {
        return false;
    }
    // Taken before the count. A write that lands between this line and the query then leaves a
    // newer write time, so the next call counts again. Taken afterwards, the new time could be
    // stored with old figures.
    int32_t nWriteTime = static_cast<int32_t>(GetDbWriteTime());
    std::lock_guard<std::mutex> lock(m_mutexStat);
    if (!bForce && nWriteTime == m_nStatWriteTime) {
        stat = m_stat;
        return true;
    }
    // In SQLite "&" binds tighter than "=", unlike in C, so N_Type&1=1 tests the lowest bit. SUM
    // over an empty table is NULL, which SQLite reads as 0 when asked for an integer.
    std::string strSql =
        "SELECT COUNT(CASE WHEN N_Type&1=1 THEN 1 END), COUNT(CASE WHEN N_Type=0 THEN 1 END), SUM(N_Size)FROM "
        "FileStore";
    CDbStatement stmt = Statement(strSql);
    // The cache and its write time change together and just when a row arrived, so a failed query
    // leaves the earlier figures usable.
    return StepOneRow(stmt, [&](const CDbStatement& p) {
        m_stat.nFileCount = p.ColumnInt(0);
        m_stat.nDirCount = p.ColumnInt(1);
        m_stat.llSize = p.ColumnInt64(2);
        m_nStatWriteTime = nWriteTime;
        stat = m_stat;
    });
}

int64_t CFileStore::GetObjectSizeSum() {
    // Nodes that share an object count once. Two nodes with object X of size 100 and one with
    // object Y of size 50 give 150, not 250.
    std::string strSql = "select sum(N_Size)from (select distinct C_FileObject,N_Size from FileStore)";
    CDbStatement stmt = Statement(strSql);
    int64_t llSum = 0;
    StepOneRow(stmt, [&](const CDbStatement& p) { llSum = p.ColumnInt64(0); });
    return llSum;
}

// ---- sync, share and attribute states ----

void CFileStore::ListWaitUploadNodes(std::vector<CPFileInfo>& vecOut) {
    SelectAllRows("select * from FileStore where N_SyncStatus==2", vecOut);
}

void CFileStore::ListUploadErrorNodes(std::vector<CPFileInfo>& vecOut) {
    // Rows in this state do not outlive ResetTransientSyncStatus, which turns 6 back into 2, so
    // they have to be listed before it runs.
    SelectAllRows("select * from FileStore where N_SyncStatus==6", vecOut);
}

void CFileStore::ListWaitDownloadFiles(std::vector<CPFileInfo>& vecOut) {
    // Empty files are left out. The type is compared as a whole here, not by its lowest bit as in
    // the statistics, so type 3 would not be listed.
    SelectAllRows("select * from FileStore where N_SyncStatus==4 and N_Type==1 and N_Size > 0", vecOut);
}

// The state setters: value ?1, optional change time ?2, id (or object id) as the last parameter.

#define FILESTORE_STATE_SETTER(Name, Sql, WithTime, IdName)               \
    bool CFileStore::Name(const std::string& IdName, int32_t nValue) {    \
        std::string strSql = Sql;                                         \
        ScopedStoreLock lock(this);                                       \
        return RunWriteStatement(strSql, false, [&](CDbStatement& stmt) { \
            stmt.BindInt(1, nValue);                                      \
            int nIdIndex = 2;                                             \
            if (WithTime) {                                               \
                stmt.BindInt(2, SCTimeEx::instance()->GetUTC());          \
                nIdIndex = 3;                                             \
            }                                                             \
            stmt.BindText(nIdIndex, IdName);                              \
        });                                                               \
    }

// The flag must agree with the text. True binds the current UTC time to ?2 and the id to ?3, false
// binds the id to ?2. The setters that pass true move D_ChTime, which GetStoreMaxTime and
// GetChildrenMaxTimes take into account; SetAttr leaves it alone. SetSyncStatusByObject changes
// all nodes that share the object, and AddShareStatus adds bits: 1 with 4 added becomes 5.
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
    // nStatus is written just when the node has a row, so the caller must look at the return
    // value. GetShareStatus and GetAttr work the same way.
    std::string strSql = "select N_SyncStatus from FileStore where FileStore.C_Id==?1";
    CDbStatement stmt = Statement(strSql);
    return QueryOneRow(stmt, strFileId, [&](const CDbStatement& p) { nStatus = p.ColumnInt(0); });
}

bool CFileStore::GetShareStatus(const std::string& strFileId, int32_t& nValue) {
    std::string strSql = "select N_ShareStatus from FileStore where FileStore.C_Id==?1";
    CDbStatement stmt = Statement(strSql);
    return QueryOneRow(stmt, strFileId, [&](const CDbStatement& p) { nValue = p.ColumnInt(0); });
}

bool CFileStore::GetAttr(const std::string& strFileId, int32_t& nAttr) {
    std::string strSql = "select N_Attr from FileStore where FileStore.C_Id==?1";
    CDbStatement stmt = Statement(strSql);
    return QueryOneRow(stmt, strFileId, [&](const CDbStatement& p) { nAttr = p.ColumnInt(0); });
}

bool CFileStore::ResetTransientSyncStatus() {
    // Writers that take no transaction of their own still wait for the store mutex: run while
    // another thread's transaction is open they would join it and vanish with its rollback.
    ScopedStoreLock lock(this);
    // Asked through the status index: the opening never reads the whole store.
    bool bOk = ExecLogged("update FileStore set N_SyncStatus = 4 where N_SyncStatus in (5, 7)");
    // The "&=" runs this update even if the first one failed. Neither update produces a state the
    // other one looks for, so their order does not matter. D_ChTime is not moved by either of
    // them.
    bOk &= ExecLogged("update FileStore set N_SyncStatus = 2 where N_SyncStatus in (3, 6)");
    return bOk;
}

bool CFileStore::SetFileObjects(
    const std::vector<std::pair<std::string, std::pair<std::string, int32_t>>>& vecObjects) {
    // An entry holds the node id first, then the object and its offset. The size condition keeps
    // objects away from empty nodes: an entry for one, like an entry for an unknown id, changes no
    // row.
    std::string strSql = "update FileStore set C_FileObject = ?1,C_FileObjectOffset = ?2 where C_Id = ?3 and N_Size!=0";
    CDbStatement stmt = Statement(strSql);
    // One prepared statement and one transaction serve the whole list, which is far cheaper in
    // SQLite than a commit for each node.
    return RunBatchInTransaction(stmt, vecObjects, false, [&](CDbStatement& p, const auto& entry) {
        p.BindText(1, entry.second.first);
        p.BindInt(2, entry.second.second);
        p.BindText(3, entry.first);
    });
}

bool CFileStore::SetThumbObject(const std::string& strFileId, const std::string& strThumbHex) {
    // The thumb is stored as binary, converted from the hex text. The converted value is a local
    // of the whole method, so it outlives the binding and the run of the statement.
    CMd5Blob thumb(strThumbHex);
    ScopedStoreLock lock(this);
    std::string strSql = "update FileStore set C_ThumbObject = ?1 where C_Id = ?2";
    return RunWriteStatement(strSql, false, [&](CDbStatement& stmt) {
        stmt.BindBlob(1, thumb.Get(), MD5_BLOB_LEN);
        stmt.BindText(2, strFileId);
    });
}

bool CFileStore::ClearThumbObject(const std::string& strFileId) {
    // Null, not an empty value, marks a missing thumb: hex() of null is an empty string, and
    // ListObjectHexes skips that.
    std::string strSql = "update FileStore set C_ThumbObject = null where C_Id = ?1";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](CDbStatement& stmt) { return stmt.BindText(1, strFileId); });
}

void CFileStore::ListObjectHexes(std::set<std::string>& setOut) {
    // "distinct" works on pairs, so one object with two different thumbs still comes back twice;
    // the set merges those. SQLite's hex() writes upper-case digits, so names compared with the
    // result must be upper case too.
    std::string strSql =
        "select distinct hex(C_FileObject), hex(C_ThumbObject) from FileStore where N_Size > 0 and N_Type!=0";
    CDbStatement stmt = Statement(strSql);
    StepRows(stmt, [&](const CDbStatement& p) {
        std::string strObject = p.ColumnText(0);
        // A node with a size but no object is reported and skipped, but its thumb is still
        // collected below.
        if (strObject.empty()) {
            LOG(ERROR) << "Object can't empty!";
        } else {
            setOut.insert(strObject);
        }
        std::string strThumb = p.ColumnText(1);
        if (!strThumb.empty()) {
            setOut.insert(strThumb);
        }
    });
}

void CFileStore::MapObjectHexToId(std::map<std::string, std::string>& mapOut) {
    std::string strSql = "select distinct hex(C_FileObject), C_Id from FileStore where N_Size > 0 and N_Type!=0";
    CDbStatement stmt = Statement(strSql);
    StepRows(stmt, [&](const CDbStatement& p) {
        std::string strObject = p.ColumnText(0);
        std::string strId = p.ColumnText(1);
        if (!strObject.empty() && !strId.empty()) {
            // emplace keeps the entry that is already there. When several nodes share an object,
            // the map holds the id of whichever row came first, and the query sets no order.
            mapOut.emplace(strObject, strId);
        }
    });
}

// Expects the time as ?1 and the id as ?2. The statements passed in are members reused between
// calls, so the caller must have exclusive use of them: the single updates take the store lock,
// and UpdateATimes runs inside its transaction.
bool CFileStore::BindTimeAndStep(CDbStatement& stmt, int32_t nTime, const std::string& strFileId) {
    stmt.BindInt(1, nTime);
    stmt.BindText(2, strFileId);
    bool bOk = stmt.Run();
    // Done after a failed run as well. The result was saved first, so the statement is ready for
    // the next binding whatever happened.
    stmt.Reset();
    return bOk;
}

bool CFileStore::UpdateATime(const std::string& strFileId, int32_t nMTime) {
    ScopedStoreLock lock(this);
    return BindTimeAndStep(m_stmtUpdateATime, nMTime, strFileId);
}

bool CFileStore::UpdateMTime(const std::string& strFileId, int32_t nMTime) {
    ScopedStoreLock lock(this);
    return BindTimeAndStep(m_stmtUpdateMTime, nMTime, strFileId);
}

// Puts the whole list into one transaction, so a long list costs one commit. An id without a row
// is no failure, since the update just matches nothing.
bool CFileStore::UpdateATimes(const std::vector<std::pair<std::string, int32_t>>& vecTimes) {
    return RunInTransaction([&]() {
        bool bOk = true;
        for (const auto& info : vecTimes) {
            // "&=" does not stop at the first failure: the remaining entries are still tried, and
            // the combined result goes back to RunInTransaction.
            bOk &= BindTimeAndStep(m_stmtUpdateATime, info.second, info.first);
        }
        return bOk;
    });
}

// A zero time means "leave this column alone", so a column cannot be set to 0 through this method.
// With an access time of 100, a modification time of 200 and the other two 0, the text becomes
// "D_ATime = ?1,D_MTime = ?2 where C_Id=?3".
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
        // The value goes in before the text is built, because the new size of the vector is the
        // parameter's number, and these numbers start at 1.
        vecValues.push_back(item.second);
        strItems += std::string(item.first) + " = ?" + std::to_string(vecValues.size());
    }
    // Without any column the statement would read "set  where", which is not valid SQL, so the
    // call ends here with false.
    if (vecValues.empty()) {
        LOG(ERROR) << "Input all file time parameter is 0, No update required!";
        return false;
    }
    std::string strSql = "update FileStore set " + strItems + " where C_Id=?" + std::to_string(vecValues.size() + 1);
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false, [&](CDbStatement& stmt) {
        bool bOk = true;
        int nIndex = 1;
        for (uint32_t nValue : vecValues) {
            bOk &= BindUInt(stmt, nIndex++, nValue);
        }
        // After the loop nIndex has passed the last time value and equals the number written for
        // C_Id in the text above.
        bOk &= stmt.BindText(nIndex, strFileId);
        return bOk;
    });
}

bool CFileStore::TouchRootChildrenATime() {
    // Reaches the direct children of this parent id and not their descendants. All of them get the
    // same time, as the clock is read once for the single statement.
    std::string strSql = "update FileStore set D_ATime = ?1 where C_PId='00000000000000010000000000000001'";
    ScopedStoreLock lock(this);
    return RunWriteStatement(strSql, false,
                             [&](CDbStatement& stmt) { return stmt.BindInt(1, SCTimeEx::instance()->GetUTC()); });
}

// ---- statistics ----

int32_t CFileStore::GetChildrenMaxTimes(const std::string& strId) {
    // The two maxima are independent and may come from different children. With 100 and 150 the
    // result is 150. For a node without children both are NULL and the result is 0.
    std::string strSql = "select max(D_MTime), max(D_ChTime) from FileStore where C_PId = ?1 ";
    CDbStatement stmt = Statement(strSql);
    int32_t nMax = 0;
    QueryOneRow(stmt, strId, [&](const CDbStatement& p) { nMax = std::max(p.ColumnInt(0), p.ColumnInt(1)); });
    return nMax;
}

int32_t CFileStore::GetStoreMaxTime() {
    // Covers the whole table, so it reflects a change of content as well as a change made by the
    // setters that move D_ChTime.
    std::string strSql = "select max(D_MTime), max(D_ChTime) from FileStore";
    CDbStatement stmt = Statement(strSql);
    int32_t nMax = 0;
    StepOneRow(stmt, [&](const CDbStatement& p) { nMax = std::max(p.ColumnInt(0), p.ColumnInt(1)); });
    return nMax;
}

bool CFileStore::GetSubtreeMaxMTime(const CPFileInfo& fileInfo, int32_t& nTime) {
    if (!fileInfo.IsValid()) {
        return false;
    }
    // A file is answered from the record passed in, without asking the store, so the result is as
    // fresh as that record.
    if (!fileInfo.IsDir()) {
        nTime = fileInfo.nMTime;
        return true;
    }
    // The condition takes the id expression several times, and one binding of ?1 serves them all.
    // A node with node path "/a" and path id "7" gives the prefix "/a/7/"; rows whose node path
    // starts with it match, and so does the node itself.
    std::string strSql = "SELECT MAX(D_MTime) FROM FileStore WHERE " + SubtreeCondition("?1");
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, fileInfo.strID);
    // MAX returns a row even when nothing matched. For a directory that is no longer in the table
    // nTime becomes 0 and the result is still true.
    bool bRow = stmt.NextRow();
    if (bRow) {
        nTime = stmt.ColumnInt(0);
    }
    stmt.Finalize();
    return bRow;
}

bool CFileStore::GetLastModification(int32_t& nUserId, int32_t& nTime) {
    // C_MUserId stands outside the aggregate on purpose: SQLite takes such a column from the row
    // that holds the maximum. Adding a second aggregate such as min() would make its source row
    // uncertain.
    std::string strSql = "select max(D_MTime),C_MUserId from FileStore";
    CDbStatement stmt = Statement(strSql);
    return StepOneRow(stmt, [&](const CDbStatement& p) {
        nTime = p.ColumnInt(0);
        nUserId = p.ColumnInt(1);
    });
}

int32_t CFileStore::CountSubtreeCreatedByOthers(const std::string& strDirId, uint32_t nTime,
                                                const std::string& strUserId) {
    // The condition comes wrapped in its own parentheses, so the "and" terms apply to all its
    // alternatives. Directories are not counted, and a node created exactly at nTime is not
    // either.
    std::string strSql = "SELECT COUNT(*) FROM FileStore WHERE " + SubtreeCondition("?1") +
                         " and D_CTime > ?2 and C_CUserId != ?3 and N_Type != 0";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strDirId);
    BindUInt(stmt, 2, nTime);
    stmt.BindText(3, strUserId);
    int32_t nCount = 0;
    if (stmt.NextRow()) {
        nCount = stmt.ColumnInt(0);
    }
    stmt.Finalize();
    return nCount;
}

void CFileStore::ListCreatedByOthers(std::vector<CPFileInfo>& vecOut, uint32_t nTime, uint32_t nUserId) {
    // C_CUserId is TEXT: the bound number is compared as its decimal text, as the column holds it.
    std::string strSql = "select * from FileStore where D_CTime > ?1 and C_CUserId != ?2 and N_Type != 0";
    CDbStatement stmt = Statement(strSql);
    BindUInt(stmt, 1, nTime);
    BindUInt(stmt, 2, nUserId);
    ReadAllRows(stmt, vecOut);
    stmt.Finalize();
}

int32_t CFileStore::CountCreatedSince(uint32_t nTime) {
    std::string strSql = "select count(*) from FileStore where D_CTime > ?1 and N_Type!=0";
    CDbStatement stmt = Statement(strSql);
    BindUInt(stmt, 1, nTime);
    int32_t nCount = 0;
    StepRows(stmt, [&](const CDbStatement& p) { nCount += p.ColumnInt(0); });
    return nCount;
}

void CFileStore::ListOldest(std::vector<CPFileInfo>& vecOut, uint32_t nCount) {
    // Sorts by the earlier of the two times: a node modified at 200 and changed at 150 ranks as
    // 150. The computed column follows the table's own columns, so their positions are the same as
    // in a plain "select *".
    std::string strSql =
        "select * , (case when D_MTime>D_ChTime then D_ChTime else D_MTime end) as Time from FileStore order by Time "
        "asc  limit ?1";
    CDbStatement stmt = Statement(strSql);
    BindUInt(stmt, 1, nCount);
    ReadAllRows(stmt, vecOut);
    stmt.Finalize();
}

// ---- subtree, ancestor and path queries ----

std::string CFileStore::SubtreeCondition(const std::string& strIdExpr) {
    // The child prefix is matched literally: '%', '_' and '\' in stored path ids are escaped.
    // A node without a path id has no prefix of its own (it would be "//", every node below the
    // root, when its node path is empty too): its descendants are found along parent links
    // instead (UNION ends a parent cycle).
    return "(C_NodePath like (select case when ifnull(C_PathId,'')='' then null else "
           "replace(replace(replace((case when C_NodePath='/' then C_NodePath else "
           "C_NodePath||'/' end) || C_PathId ||'/','\\','\\\\'),'%','\\%'),'_','\\_') end from FileStore where C_Id "
           "= " +
           strIdExpr + ") ||'%' escape '\\' or C_Id=" + strIdExpr +
           " or C_Id in (with recursive Linked_FileStore(Id_) as (select C_Id from FileStore where C_Id=" + strIdExpr +
           " and ifnull(C_PathId,'')='' union select FileStore.C_Id from FileStore, Linked_FileStore where "
           "FileStore.C_PId=Linked_FileStore.Id_) select Id_ from Linked_FileStore)) ";
}

// For statements where the id has to stand in the text itself. A quote inside the id is doubled,
// so a'b becomes 'a''b' and the literal does not end early.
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

// Follows parent links down from strDirId, so it does not depend on stored node paths as
// SubtreeCondition mostly does. The start id is in the result if it has a row, and bDirsOnly does
// not filter it. If B lies under A and A under B, the walk from A yields A, B and then A again
// marked as a loop; that last row is not listed.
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
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strDirId);
    bool bCycle = false;
    bool bDeep = false;
    StepRows(stmt, [&](const CDbStatement& row) {
        if (row.ColumnInt(2) != 0) {
            bCycle = true;
            return;
        }
        // A row at the bound is still listed, but its children are not looked for. The mark
        // therefore also appears for a tree that ends exactly at this depth.
        if (row.ColumnInt(1) >= FILESTORE_MAX_TREE_DEPTH) {
            bDeep = true;
        }
        CHECK(!row.ColumnIsNull(0));
        vecIds.push_back(row.ColumnText(0));
    });
    if (bCycle) {
        LOG(ERROR) << "Parent cycle in store " << m_strStoreId << ": node " << strDirId
                   << " is its own ancestor, walk stopped there";
    }
    if (bDeep) {
        LOG(ERROR) << "Tree below node " << strDirId << " in store " << m_strStoreId << " deeper than "
                   << FILESTORE_MAX_TREE_DEPTH << " levels, walk stopped there";
    }
    // Lets a caller see that the list may be incomplete before acting on it; those who do not care
    // pass null.
    if (pbCut != nullptr) {
        *pbCut = bCycle || bDeep;
    }
    return vecIds;
}

// Collects the ids below the directory and then asks whether one of them meets the pending
// condition. Depth 0 is the start entry, so the directory's own state is not considered at first
// hand. In a parent cycle the same id returns with a growing depth, which UNION does not merge, so
// the depth bound is what ends the walk.
bool CFileStore::HoldsUploadPending(const std::string& strDirId) {
    const std::string strSql =
        "WITH RECURSIVE Below_(Id_, Depth_) AS(VALUES(?1, 0) UNION SELECT C_Id, Below_.Depth_ + 1 FROM FileStore, "
        "Below_ WHERE FileStore.C_PId = Below_.Id_ and Below_.Depth_ < " +
        std::to_string(FILESTORE_MAX_TREE_DEPTH) + ") SELECT 1 FROM FileStore WHERE C_Id in (SELECT Id_ FROM Below_ "
        "WHERE Depth_ > 0) and " + kSqlUploadPending + " LIMIT 1;";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strDirId);
    bool bHolds = false;
    // The query returns at most one row and its value is irrelevant; that there is a row is the
    // answer.
    StepRows(stmt, [&](const CDbStatement&) { bHolds = true; });
    return bHolds;
}

// A directory gives its own id and those of all its descendants within the depth bound, a file
// just its own id. An unknown id throws, so an empty list is not used to report it.
std::shared_ptr<std::vector<std::string>> CFileStore::ListSubtreeIds(const std::string& strDirId) {
    CPFileInfo dirInfo = GetFileInfo(strDirId);
    // The root is exempt because its record is built by GetFileInfo and need not pass the test for
    // a stored node.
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
    // Asked for directories alone, which keeps the list short. A directory is found in its own
    // tree, while the id of a file lying below strDirId gives false.
    std::vector<std::string> vecIds = RunSubtreeQuery(strDirId, true);
    return std::find(vecIds.begin(), vecIds.end(), strId) != vecIds.end();
}

bool CFileStore::GetSubtreeStat(const std::string& strId, FileStoreStat& stat) {
    std::string strSql =
        "SELECT COUNT(CASE WHEN N_Type&1=1 THEN 1 END), COUNT(CASE WHEN N_Type=0 THEN 1 END), SUM(N_Size) FROM "
        "FileStore where " +
        SubtreeCondition("?1");
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, strId);
    return StepOneRow(stmt, [&](const CDbStatement& p) {
        stat.nFileCount = p.ColumnInt(0);
        int32_t nDirs = p.ColumnInt(1);
        // The condition matches the directory itself, so it is taken off: a directory with two
        // subdirectories counts 3 and reports 2. For a file the count is 0 and must not drop to
        // -1. GetTotalStat does not subtract anything.
        stat.nDirCount = nDirs != 0 ? nDirs - 1 : 0;
        stat.llSize = p.ColumnInt64(2);
    });
}

void CFileStore::ListChangedSince(const CPFileInfo& fileInfo, uint32_t nTimeBound, std::vector<CPFileInfo>& vecOut) {
    if (!fileInfo.IsValid()) {
        return;
    }
    // The stored time is signed but the bound is not. A time past the signed range, such as
    // 3000000000 held as -1294967296, compares correctly once it is cast.
    if (!fileInfo.IsDir() && static_cast<uint32_t>(fileInfo.nMTime) > nTimeBound) {
        vecOut.push_back(fileInfo);
        return;
    }
    // A file whose record is not newer than the bound also gets here. Its condition matches its
    // own row, so a newer time in the store is still noticed.
    std::string strSql = "SELECT * FROM FileStore WHERE " + SubtreeCondition("?1") + " and D_MTime>?2";
    CDbStatement stmt = Statement(strSql);
    stmt.BindText(1, fileInfo.strID);
    BindUInt(stmt, 2, nTimeBound);
    ReadAllRows(stmt, vecOut);
    stmt.Finalize();
}

// Builds a detached copy of the subtree: first the rows and their order, then the data of the root
// entry, then the clean-up of the finished tree. An invalid node gives a null pointer, which
// callers have to check.
std::shared_ptr<CProDirInfo> CFileStore::LoadDirTree(const std::string& strId) {
    CPFileInfo nodeInfo = GetFileInfo(strId);
    nodeInfo.strID = strId;
    if (!nodeInfo.IsValid()) {
        return std::shared_ptr<CProDirInfo>();
    }
    bool bRoot = strId == ROOT_NODE_ID;
    // For the root the whole table is the subtree, so no condition is used. That text has no ?1,
    // which is why the binding below is skipped.
    std::string strSql =
        bRoot ? std::string("SELECT * FROM FileStore") : "SELECT * FROM FileStore WHERE " + SubtreeCondition("?1");
    CDbStatement stmt = Statement(strSql);
    if (!bRoot) {
        stmt.BindText(1, strId);
    }
    auto ptrTree = std::make_shared<CProDirInfo>();
    int32_t nOrder = 1;
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        // Copied because the record is moved into the map before the id is needed for the order
        // map. The order numbers start at 1 and follow the sequence of the rows.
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
        // The result comes in the form "\docs\sub\", with the directory's own name as the last
        // part. If no path is found, strFolder stays empty.
        GetFolderPath(strId, strFolder, ROOT_NODE_ID);
    }
    rootInfo.strLocalParentDir = strFolder;
    ptrTree->SetLocalRootPath(boost::filesystem::path(strFolder));

    // The parent's own path id is added to the parent's node path: "/a" and "7" give "/a/7". A
    // parent path of "/" is kept as it is.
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

    // These run once both maps and the root record are filled. Orphans go before the count so that
    // they are not part of it, and the change notice comes last, on the finished tree.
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
    // The caller owns the returned handle. The queries below keep such a statement and reuse it,
    // as the recursive text is costly to prepare.
    return Statement(strSql).Release();
}

// Returns the chain from the topmost node down to strId itself, so strId is the last row. A parent
// id without a row of its own adds nothing. The caller must have exclusive use of the statement,
// which is left reset and unbound for the next call.
std::vector<CFileStore::AncestorRow> CFileStore::RunAncestorQuery(CDbStatement& stmt, const std::string& strId) {
    std::vector<AncestorRow> vecRows;
    stmt.BindText(1, strId);
    StepRows(stmt, [&](const CDbStatement& p) {
        AncestorRow row;
        ReadRow(p, row.info);
        // The table's 23 columns take positions 0 to 22, Id_ is 23 and Depth_ is 24. A new column
        // in FileStore shifts this number.
        row.nDepth = p.ColumnInt(24);
        vecRows.push_back(std::move(row));
    });
    stmt.Reset();
    stmt.ClearBindings();
    // Rows come top first; a cycle repeats ids. Keep the chain from the node up to the first repeat.
    std::unordered_set<std::string> setSeen;
    size_t nKeep = 0;
    bool bCycle = false;
    // Runs from the back, that is from the node upward. With A under B and B under A, the ids seen
    // are A, B, A: the second A ends the loop with nKeep at 2, and B, A remain.
    for (auto it = vecRows.rbegin(); it != vecRows.rend(); ++it) {
        if (!setSeen.insert(it->info.strID).second) {
            bCycle = true;
            break;
        }
        ++nKeep;
    }
    // The first row has the greatest depth, so it alone shows whether the bound was reached. In
    // that case nKeep covers all rows and the erase removes nothing; just a cycle shortens the
    // list.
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
    // Borrowed, so the wrapper must not finalize a statement that the owner goes on using.
    CDbStatement stmt = CDbStatement::Borrow(pStmt);
    std::vector<AncestorRow> vecRows = RunAncestorQuery(stmt, strId);
    for (AncestorRow& row : vecRows) {
        // Compared before the move below, which takes the id out of the row.
        bool bStop = row.info.strID == strStopId;
        if (row.info.strID != strId) {
            vecOut.push_back(std::move(row.info));
        }
        if (bStop) {
            break;
        }
    }
    // The node's own row counts, so a node without ancestors gives true and an unchanged vecOut.
    return !vecRows.empty();
}

bool CFileStore::ListAncestors(const std::string& strId, std::vector<CPFileInfo>& vecOut,
                               const std::string& strStopId) {
    CPFileInfo fileInfo = GetFileInfo(strId);
    if (!fileInfo.IsValid()) {
        return false;
    }
    // Taken after GetFileInfo, which uses another statement. The mutex covers m_stmtAncestors
    // alone and is shared with ListAncestorIds and GetFolderPath, so none of them may call another
    // while holding it.
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    return CollectAncestors(m_stmtAncestors.Get(), strId, vecOut, strStopId);
}

// Unlike ListAncestors, the node's own id is included, as the last entry after those of its
// ancestors. The root is answered without a query and is its own only entry.
void CFileStore::ListAncestorIds(const std::string& strFileId, std::vector<std::string>& vecIds) {
    if (strFileId == ROOT_NODE_ID) {
        vecIds.push_back(ROOT_NODE_ID);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    for (const AncestorRow& row : RunAncestorQuery(m_stmtAncestors, strFileId)) {
        if (!row.info.strID.empty()) {
            vecIds.push_back(row.info.strID);
        }
    }
}

// For the root strPath is replaced by "/", while for other nodes text is added to it, so callers
// should pass an empty string.
bool CFileStore::GetFolderPath(const std::string& strId, std::string& strPath, const std::string& strStopId) {
    if (strId == ROOT_NODE_ID) {
        strPath = "/";
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutexAncestors);
    return AppendFolderPath(m_stmtAncestors.Get(), strId, strPath, strStopId);
}

bool CFileStore::AppendFolderPath(sqlite3_stmt* pStmt, const std::string& strId, std::string& strPath,
                                  const std::string& strStopId) {
    CDbStatement stmt = CDbStatement::Borrow(pStmt);
    bool bTaken = false;
    for (const AncestorRow& row : RunAncestorQuery(stmt, strId)) {
        // Nodes without an id or a name add no part to the path. They are skipped before the stop
        // test, so such a node does not end the walk either.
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
        // The leading separator is added once, in front of the whole string. Names "docs" and
        // "a.txt" give "\docs\a.txt\", where the final separator lets a child's name be appended
        // directly.
        strPath = "\\" + strPath;
    }
    return bTaken;
}

bool CFileStore::GetFilePath(const std::string& strId, std::string& strPath) {
    // Built in a separate string, because GetFolderPath may replace its argument. The caller's
    // text is kept, the path is appended to it, and on failure it is not touched.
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

// Measures the path inside the store, not a local folder. The parent's path already ends in a
// separator, so the name follows directly: "\docs\" and "a.txt" make 11 units. A parent whose path
// cannot be built throws.
bool CFileStore::IsPathTooLong(const std::string& strName, const std::string& strParentId) {
    std::string strPath;
    if (!GetFolderPath(strParentId, strPath, ROOT_NODE_ID)) {
        throw Err(Err_Unknow, strName + " get path error!", nullptr);
    }
    strPath += strName;
    // Counted in UTF-16 units, the way Windows measures paths. A Chinese character takes three
    // bytes in UTF-8 but mostly one unit here, so counting bytes would reject paths that fit.
    // Exactly 260 units still pass.
    return Utf8ToUtf16(strPath).size() > 260;
}

}  // namespace pbase
