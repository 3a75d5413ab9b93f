// Node writes and node paths, rename and copy names, deletes, node-path recomputation.
#include <exception>
#include <unordered_set>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/Common/GLogEx.h"
#include "base/Common/LangCfg.h"
#include "base/DB/FileStore.h"
#include "base/DB/PDirInfo.h"

namespace pbase {

namespace {

// Plain texts, not std::string: a store's flush thread may still run while the exit handlers free
// the process's objects.
const char* const kGetNodePathSql = "select C_NodePath from FileStore where C_Id = ?1";
// Shared by the prepared member statement behind GetPathId and by the walk in GetNPath; both read
// column 0, so the selected column has to stay first.
const char* const kGetPathIdSql = "SELECT C_PathId FROM FileStore WHERE C_Id = ?1";
const char* const kDeleteByIdSql = "delete from FileStore where C_Id=?1";
const char* const kUpdateNodePathSql = "update FileStore set C_NodePath = ?1 WHERE C_Id = ?2";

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
    // The slot is taken as a reference to the store's own pointer member, so the assignment in the
    // body changes what InsertFileMeta sees, not a copy.
    BatchPrefixScope(std::unordered_map<std::string, std::string>*& pSlot,
                     std::unordered_map<std::string, std::string>* pCache)
        : m_pSlot(pSlot) {
        m_pSlot = pCache;
    }
    // Runs on each way out of the batch, early return or exception included. The cache is a local
    // of the caller, so a pointer left in the slot would dangle. The slot goes back to null, not
    // to an earlier value, so scopes must not be nested.
    ~BatchPrefixScope() { m_pSlot = nullptr; }

private:
    std::unordered_map<std::string, std::string>*& m_pSlot;
};
}  // namespace

namespace {

// Records come from server listings and the drive unchecked: an incomplete one is not stored. A
// file without content names no objects (said, not refused).
bool IsStorable(const CPFileInfo& fileInfo) {
    if (!fileInfo.IsValid()) {
        LOG(ERROR) << "condition fileInfo.IsValid() is FALSE";
        return false;
    }
    // An object name on an empty file only leaves a line in the log; the record still counts as
    // storable and is written with that name.
    if (fileInfo.llSize == 0) {
        if (!fileInfo.strFileObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strFileObject.empty() is FALSE";
        }
        if (!fileInfo.strThumbObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strThumbObject.empty() is FALSE";
        }
    }
    return true;
}

// A record's own node path as it is stored: ending in "/". Empty when the record has none.
std::string StoredNodePath(const std::string& strNPath) {
    // The empty test comes first because back() may not be called on an empty string. "/a/b"
    // becomes "/a/b/", while "/a/b/" and an empty path come back unchanged.
    return strNPath.empty() || strNPath.back() == '/' ? strNPath : strNPath + "/";
}

}  // namespace

// Tells whether writing the record would leave the stored row as it is. The record's path is
// compared in its stored form, so "/a" matches a stored "/a/". A column added to BindInsert must
// be compared here too, or a change in it alone would pass as no change.
bool CFileStore::WritesSameRow(const CPFileInfo& stored, const CPFileInfo& record) {
    // The columns BindInsert writes, in its order; a record without a node path of its own gets one
    // computed, which is not known here.
    return !record.strNPath.empty() && stored.strID == record.strID && stored.strParentID == record.strParentID &&
           stored.strPathId == record.strPathId && stored.strNPath == StoredNodePath(record.strNPath) &&
           stored.strName == record.strName && stored.type == record.type && stored.llSize == record.llSize &&
           stored.nSequenceId == record.nSequenceId && stored.strCUserId == record.strCUserId &&
           stored.strAUserId == record.strAUserId && stored.strMUserId == record.strMUserId &&
           stored.strChUserId == record.strChUserId && stored.nCTime == record.nCTime &&
           stored.nATime == record.nATime && stored.nMTime == record.nMTime && stored.nChTime == record.nChTime &&
           stored.strFileObject == record.strFileObject && stored.nFileObjectOffset == record.nFileObjectOffset &&
           stored.strThumbObject == record.strThumbObject && stored.nThumbObjectOffset == record.nThumbObjectOffset &&
           stored.syncStatus == record.syncStatus && stored.shareStatus == record.shareStatus &&
           stored.attr == record.attr;
}

// Builds the path that children of strParentId store, from the parent's own stored path and its
// path id. When the path id lookup finds no row the answer is false, and strNPath is left holding
// the parent's own path.
bool CFileStore::ChildPrefixOf(const std::string& strParentId, std::string& strNPath) {
    std::string strBase;
    if (strParentId == ROOT_NODE_ID) {
        strBase = "/";
    } else {
        strBase = QueryTextById(strParentId, m_stmtGetNPath.Get());
        // QueryTextById leaves the member statement on its row with strParentId bound by pointer;
        // the reset ends the read before the statement is used again.
        m_stmtGetNPath.Reset();
        if (!strBase.empty() && strBase.back() != '/') {
            strBase += "/";
        }
    }
    std::string strParentPathId;
    strNPath = strBase;
    if (!GetPathId(strParentId, strParentPathId)) {
        return false;
    }
    if (strNPath != "/") {
        strNPath += "/";
    }
    strNPath += strParentPathId + "/";
    return true;
}

// Returns a reference to one of three places: the record's own path, an entry of the batch cache,
// or strComputed. All three must outlive the insert's step, because the text is bound without a
// copy; that is why the caller owns strComputed.
const std::string& CFileStore::NodePathToStore(const CPFileInfo& fileInfo,
                                               std::unordered_map<std::string, std::string>* pPrefixes,
                                               std::string& strComputed) {
    if (!fileInfo.strNPath.empty()) {
        if (fileInfo.strNPath.back() == '/') return fileInfo.strNPath;
        strComputed = StoredNodePath(fileInfo.strNPath);
        return strComputed;
    }
    // The parent's child prefix of this batch, or one computed here.
    if (pPrefixes != nullptr) {
        // A cached prefix saves both parent lookups, so a folder with 1000 new files is looked up
        // once instead of 1000 times.
        auto it = pPrefixes->find(fileInfo.strParentID);
        if (it != pPrefixes->end()) return it->second;
    }
    if (!ChildPrefixOf(fileInfo.strParentID, strComputed)) {
        // A missing parent does not refuse the record: it is stored with what ChildPrefixOf left
        // in strComputed. That value is not cached, so a later sibling looks again and finds a
        // parent written in the meantime.
        LOG(ERROR) << fileInfo.strName << " parent node not exist!";
    } else if (pPrefixes != nullptr) {
        (*pPrefixes)[fileInfo.strParentID] = strComputed;
    }
    return strComputed;
}

// Parameter numbers must match the insert statement's column order. The &= form does not
// short-circuit, so all 23 parameters are bound anew even after one fails, and none keeps a text
// pointer from the previous record.
bool CFileStore::BindInsert(const CPFileInfo& fileInfo, const std::string& strNPath) {
    bool bOk = true;
    bOk &= m_stmtInsert.BindText(1, fileInfo.strID);
    bOk &= m_stmtInsert.BindText(2, fileInfo.strParentID);
    bOk &= m_stmtInsert.BindText(3, fileInfo.strPathId);
    bOk &= m_stmtInsert.BindText(4, strNPath);
    bOk &= m_stmtInsert.BindText(5, fileInfo.strName);
    bOk &= m_stmtInsert.BindInt(6, fileInfo.type);
    bOk &= m_stmtInsert.BindInt64(7, fileInfo.llSize);
    bOk &= m_stmtInsert.BindInt(8, fileInfo.nSequenceId);
    bOk &= m_stmtInsert.BindText(9, fileInfo.strCUserId);
    bOk &= m_stmtInsert.BindText(10, fileInfo.strAUserId);
    bOk &= m_stmtInsert.BindText(11, fileInfo.strMUserId);
    bOk &= m_stmtInsert.BindText(12, fileInfo.strChUserId);
    bOk &= m_stmtInsert.BindInt(13, fileInfo.nCTime);
    bOk &= m_stmtInsert.BindInt(14, fileInfo.nATime);
    bOk &= m_stmtInsert.BindInt(15, fileInfo.nMTime);
    bOk &= m_stmtInsert.BindInt(16, fileInfo.nChTime);
    bOk &= m_stmtInsert.BindText(17, fileInfo.strFileObject);
    bOk &= m_stmtInsert.BindInt(18, fileInfo.nFileObjectOffset);
    bOk &= m_stmtInsert.BindText(19, fileInfo.strThumbObject);
    bOk &= m_stmtInsert.BindInt(20, fileInfo.nThumbObjectOffset);
    bOk &= m_stmtInsert.BindInt(21, fileInfo.syncStatus);
    bOk &= m_stmtInsert.BindInt(22, fileInfo.shareStatus);
    bOk &= m_stmtInsert.BindInt(23, fileInfo.attr);
    return bOk;
}

// Common path of the single and batch inserts. It takes the store mutex if needed, refuses
// unusable records, settles the node path, then binds and steps the shared insert through
// RunTracked so that the page marks follow the row.
bool CFileStore::InsertFileMetaCached(const CPFileInfo& fileInfo,
                                      std::unordered_map<std::string, std::string>* pPrefixes) {
    // The member statements are shared: a caller that does not hold the store mutex waits for it.
    ScopedStoreLock lock(this);
    PBASE_LOG_INFO << "Insert file meta Id=" << fileInfo.strID << " , Name=" << fileInfo.strName
                   << " , strParentID=" << fileInfo.strParentID << " , strStoreId=" << fileInfo.strStoreId
                   << " , strFileObject=" << fileInfo.strFileObject << " , Size=" << fileInfo.llSize
                   << ", SyncStatus=" << fileInfo.syncStatus;
    if (!IsStorable(fileInfo)) return false;
    // A store whose database could not be prepared (held by another connection at its open)
    // records nothing: the change fails at its call.
    if (!m_stmtInsert.IsValid() || !m_stmtGetNPath.IsValid() || !m_stmtGetPathId.IsValid()) {
        // Stopping here also keeps GetPathId from being reached with an unprepared statement,
        // where its CHECK would end the process.
        LOG(ERROR) << "The store's database is not ready: " << fileInfo.strName << " is not recorded";
        return false;
    }
    std::string strComputed;
    const std::string& strNPath = NodePathToStore(fileInfo, pPrefixes, strComputed);
    // The statement is never stepped unless every bind of its call succeeded; the texts stay bound
    // without a copy until the next insert binds all 23 again.
    const bool bOk = BindInsert(fileInfo, strNPath) && RunTracked(m_stmtInsert);
    // The cache may change only after the step: strNPath can refer to an entry of it, and the
    // bound text points to the same memory.
    m_stmtInsert.Reset();
    if (pPrefixes != nullptr) {
        // A rewritten node may have a new path: its children's prefix is computed again.
        pPrefixes->erase(fileInfo.strID);
    }
    return bOk;
}

bool CFileStore::InsertFileMetaLocked(const CPFileInfo& fileInfo) {
    // Taken before the call so that InsertFileMeta finds the mutex held and reads m_pBatchPrefixes
    // under it. Inside a batch of this thread the lock does nothing, since the mutex is not
    // recursive and is already owned.
    ScopedStoreLock lock(this);
    return InsertFileMeta(fileInfo);
}

// Writes the list in one transaction, stopping at the first record that could have been stored but
// failed. An empty list succeeds without opening a transaction.
bool CFileStore::InsertFileMetaList(const std::vector<CPFileInfo>& vecFileInfo) {
    if (vecFileInfo.empty()) {
        return true;
    }
    std::unordered_map<std::string, std::string> mapPrefixes;
    return RunInTransaction([&]() {
        BatchPrefixScope scope(m_pBatchPrefixes, &mapPrefixes);
        // Directories go first so that a file listed before its folder still finds the folder's
        // row when its path is computed. Directories keep their list order among themselves, so a
        // new parent folder should come before its subfolders.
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
    // False is left for a valid record whose write failed, which ends the batch; an invalid record
    // counts as done.
    return bOk || !fileInfo.IsValid();
}

// Same batch scheme as InsertFileMetaList, but in one pass and in the order the child map gives.
// Entries with the same parent share its cached prefix until that parent itself is written again.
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
    // An empty id means that dirInfo keeps the parent it has. Otherwise the caller's own object is
    // changed, and stays changed even when the insert fails.
    if (!strParentId.empty()) {
        dirInfo.SetParentId(strParentId);
    }
    return InsertDirInfo(dirInfo);
}

// Answers with a trailing "/" even for rows stored without one, as GetNPath builds them: "/b/c" is
// returned as "/b/c/". A node that is not found gives an empty string. It prepares its own
// statement, so the shared m_stmtGetNPath is not disturbed.
std::string CFileStore::GetNodePath(const std::string& strId) {
    if (strId == ROOT_NODE_ID) {
        return "/";
    }
    CDbStatement stmt = Statement(kGetNodePathSql);
    std::string strNPath = QueryTextById(strId, stmt.Get());
    if (!strNPath.empty() && strNPath.back() != '/') {
        strNPath += "/";
    }
    return strNPath;
}

sqlite3_stmt* CFileStore::PrepareGetNodePath() {
    CDbStatement stmt(m_dbSql, kGetNodePathSql);
    return stmt.Release();
}

// Borrowing leaves the statement with its owner, and no reset is done here. strId is bound without
// a copy, so a caller that reuses the statement must reset it while the id still exists, as
// ChildPrefixOf does.
std::string CFileStore::QueryTextById(const std::string& strId, sqlite3_stmt* pStmt) {
    CHECK_NOTNULL(pStmt);
    CDbStatement stmt = CDbStatement::Borrow(pStmt);
    stmt.BindText(1, strId);
    std::string strText;
    StepOneRow(stmt, [&](const CDbStatement& p) { strText = p.ColumnText(0); });
    return strText;
}

bool CFileStore::GetPathId(const std::string& strId, std::string& strPathId) {
    CHECK(m_stmtGetPathId.IsValid());
    // The root is answered without a query: it counts as found, with an empty path id. For another
    // node without a row the result is false and strPathId keeps its old value.
    if (strId == ROOT_NODE_ID) {
        strPathId.clear();
        return true;
    }
    // The shared statement has a mutex of its own, held from bind to reset, because two threads
    // interleaving there would read each other's rows. On the insert path it is taken inside the
    // store mutex, so code holding it must not go on to wait for the store mutex.
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    m_stmtGetPathId.BindText(1, strId);
    bool bRow = StepOneRow(m_stmtGetPathId, [&](const CDbStatement& p) { strPathId = p.ColumnText(0); });
    m_stmtGetPathId.Reset();
    return bRow;
}

sqlite3_stmt* CFileStore::PrepareGetPathId() {
    CDbStatement stmt(m_dbSql, kGetPathIdSql);
    return stmt.Release();
}

// ---- rename, move and copy names ----

sqlite3_stmt* CFileStore::PrepareExistInDir() {
    std::string strSql = "select COUNT(*)from FileStore where C_PId == ?1 and C_Name == ?2 and C_Id != ?3 limit 1";
    return Statement(strSql).Release();
}

// Tests for a child of the folder with this name, leaving out the node strJumpFileID. A node
// checking its own current name passes its own id, or its own row would count as a clash.
bool CFileStore::ExistInDir(const std::string& strFileName, const std::string& strParentID,
                            const std::string& strJumpFileID) {
    std::lock_guard<std::mutex> lock(m_mutexExistInDir);
    m_stmtExistInDir.BindText(1, strParentID);
    m_stmtExistInDir.BindText(2, strFileName);
    m_stmtExistInDir.BindText(3, strJumpFileID);
    int64_t llCount = 0;
    StepOneRow(m_stmtExistInDir, [&](const CDbStatement& p) { llCount = p.ColumnInt64(0); });
    m_stmtExistInDir.Reset();
    return llCount != 0;
}

// Finds a free name by adding the language's copy word W, then a counter. For a file "a.txt" it
// tries "aW.txt", "aW(1).txt", "aW(2).txt" and so on. The result is only free as long as nobody
// else writes to the folder, so callers hold the store mutex until they have used it.
std::string CFileStore::MakeUniqueName(const std::string& strParentId, const std::string& strName, bool bIsDir) {
    std::string strBase = strName;
    std::string strExt;
    if (!bIsDir) {
        // Only the last dot splits off an extension: "a.tar.gz" gives "a.tar" and ".gz". A folder
        // name is not split, so "v1.2" gets the word at its end.
        size_t nDot = strName.rfind('.');
        if (nDot != std::string::npos) {
            strBase = strName.substr(0, nDot);
            strExt = strName.substr(nDot);
        }
    }
    std::string strWord = SCLangCfg::instance()->GetText("L_Copy");
    if (!strWord.empty()) {
        // An earlier copy's suffix is cut off so that suffixes do not pile up: copying "aW(1).txt"
        // starts again from "a" and tries "aW.txt" first, not "aW(1)W.txt".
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

// Changes the name, and on a clash picks another one instead of failing, so true does not mean
// that strNewFileName itself was stored. The update neither inserts nor deletes a row, so it runs
// without page-mark tracking.
bool CFileStore::Rename(const std::string& strId, const std::string& strNewFileName, const std::string& strUserId) {
    if (!IsValidFileName(strNewFileName)) {
        PBASE_LOG_INFO << "File name " << strNewFileName << " check failed!";
        return false;
    }
    // One hold of the store mutex for the read, the clash test and the update: released in
    // between, two renames could both find a name free and give two siblings the same name.
    ScopedStoreLock lock(this);
    CPFileInfo fileInfo = GetFileInfo(strId);
    if (!fileInfo.IsValid()) {
        PBASE_LOG_INFO << "File " << strId << " not exist!";
        return false;
    }
    std::string strChosen = strNewFileName;
    // A name that differs only in case, such as "a.txt" to "A.TXT", skips the clash test. That
    // test excludes no node, so renaming a node to the name it already has would otherwise clash
    // with its own row and gain a copy suffix.
    if (ToUpper(fileInfo.strName) != ToUpper(strNewFileName)) {
        if (ExistInDir(strNewFileName, fileInfo.strParentID, "")) {
            strChosen = MakeUniqueName(fileInfo.strParentID, strNewFileName, fileInfo.type == TYPE_DIR);
            PBASE_LOG_INFO << "Auto rename file from " << strNewFileName << " to " << strChosen;
        }
    }
    int32_t nNow = SCTimeEx::instance()->GetUTC();
    m_stmtRename.BindText(1, strChosen);
    m_stmtRename.BindInt(2, nNow);
    m_stmtRename.BindText(3, strUserId);
    m_stmtRename.BindInt(4, fileInfo.type);
    m_stmtRename.BindText(5, strId);
    bool bOk = m_stmtRename.Run();
    m_stmtRename.Reset();
    // strChosen is a local bound without a copy; clearing keeps the member statement from pointing
    // to it after the return.
    m_stmtRename.ClearBindings();
    return bOk;
}

// Nodes are handled one by one against the current rows. If two siblings both named "a" are
// listed, the first is renamed and the second then finds no clash and keeps its name. Ids without
// a valid record are skipped.
void CFileStore::ResolveNameClashes(const std::vector<std::string>& vecIds) {
    for (const std::string& strId : vecIds) {
        CPFileInfo fileInfo = GetFileInfo(strId);
        if (!fileInfo.IsValid()) {
            continue;
        }
        if (ExistInDir(fileInfo.strName, fileInfo.strParentID, fileInfo.strID)) {
            std::string strNew = MakeUniqueName(fileInfo.strParentID, fileInfo.strName, fileInfo.type == TYPE_DIR);
            // The user who last modified the node is passed on, so an automatic rename does not
            // put another user in that place.
            Rename(fileInfo.strID, strNew, fileInfo.strMUserId);
            PBASE_LOG_INFO << "Auto rename file from " << fileInfo.strName << " to " << strNew;
        }
    }
}

sqlite3_stmt* CFileStore::PrepareMoveNode() {
    // Only the parent link changes. C_NodePath of the node and of everything below it keeps the
    // old location until the paths are recomputed.
    std::string strSql = "update FileStore set C_PId=?1 where C_Id == ?2";
    return Statement(strSql).Release();
}

sqlite3_stmt* CFileStore::PrepareMoveChildren() {
    std::string strSql = "update FileStore set C_PId=?1 where C_PId == ?2";
    return Statement(strSql).Release();
}

sqlite3_stmt* CFileStore::PrepareSubtreeSelect(bool bFilesOnly) {
    std::string strSql = "SELECT C_Id,C_Name FROM FileStore WHERE " + SubtreeCondition("?1");
    if (bFilesOnly) {
        // SQLite binds & tighter than =, unlike C++, so this reads (N_Type&1)=1. Because it is
        // appended with "and", the text from SubtreeCondition has to hold together as one term.
        strSql += " and N_Type&1=1";
    }
    return Statement(strSql).Release();
}

// ---- deletes ----

bool CFileStore::DeleteList(const std::vector<std::string>& vecIds) {
    return RunInTransaction([&]() {
        // Listing a folder together with something inside it does no harm: once the subtree is
        // gone, the later delete matches no row and still succeeds. The first delete that really
        // fails ends the batch with false.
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
    bool bOk = m_stmtDel.BindText(1, strId);
    // The step is skipped after a failed bind, so the shared statement cannot run for an id it was
    // not given. True means the statement ran, not that a row was found.
    if (bOk) {
        bOk = RunTracked(m_stmtDel);
    }
    m_stmtDel.Reset();
    m_stmtDel.ClearBindings();
    return bOk;
}

bool CFileStore::DeleteWithSubtreeLocked(const std::string& strId) {
    ScopedStoreLock lock(this);
    return DeleteWithSubtree(strId);
}

bool CFileStore::DeleteAll() {
    PBASE_LOG_INFO << "CFileStore Delete all!";
    std::string strSql = "delete from FileStore";
    // Passing true sends the delete through StepTracked, so the pages that lose rows are marked as
    // locally modified. The statement has no parameters, hence the empty binder.
    return RunWriteStatement(strSql, true, [](CDbStatement&) {});
}

bool CFileStore::DeleteSyncedAndWaitDownload() {
    PBASE_LOG_INFO << "CFileStore Delete all syned and wait download status files!";
    std::string strSql = "delete from FileStore where N_SyncStatus=1 or N_SyncStatus=4";
    return RunWriteStatement(strSql, true, [](CDbStatement&) {});
}

// Deletes just the listed rows, not what lies below them. Unlike DeleteList it goes on after a
// failed id and reports the failure at the end, so outside a transaction the other rows are
// already gone when it answers false.
bool CFileStore::DeleteIds(const std::vector<std::string>& vecIds) {
    std::string strSql = "delete from FileStore where C_Id =?1 ";
    CDbStatement stmt = Statement(strSql);
    bool bOk = stmt.IsValid();
    for (const std::string& strId : vecIds) {
        bool bOne = stmt.BindText(1, strId);
        // Bindings survive a reset, so stepping after a failed bind could run with what the
        // previous id left behind.
        bOne = bOne && RunTracked(stmt);
        stmt.Reset();
        bOk &= bOne;
    }
    stmt.Finalize();
    return bOk;
}

bool CFileStore::DeleteIdsInTransaction(const std::vector<std::string>& vecIds) {
    // DeleteIds works through the whole list before it answers, so one failed id turns the result
    // of the whole transaction false.
    return RunInTransaction([&]() { return DeleteIds(vecIds); });
}

sqlite3_stmt* CFileStore::PrepareDeleteById() {
    CDbStatement stmt(m_dbSql, kDeleteByIdSql);
    return stmt.Release();
}

// Removes the single row and leaves its children in place. An id without a row still gives true,
// because a delete that matches nothing succeeds.
bool CFileStore::DeleteId(const std::string& strId) {
    CDbStatement stmt = Statement(kDeleteByIdSql);
    bool bOk = stmt.IsValid();
    bOk &= stmt.BindText(1, strId);
    bOk &= RunTracked(stmt);
    stmt.Finalize();
    return bOk;
}

bool CFileStore::DeleteIdList(const std::vector<std::string>& vecIds) {
    CDbStatement stmt = Statement(kDeleteByIdSql);
    return RunBatchInTransaction(stmt, vecIds, true,
                                 [&](CDbStatement& p, const std::string& strId) { return p.BindText(1, strId); });
}

// Removes the children of a folder that are neither in setKeep nor waiting for upload. With
// children A (kept), file B, folder C holding a pending upload and folder D without one, B and D
// are deleted and C is reported through pvecHeld. Rows below a deleted folder are not touched
// here.
bool CFileStore::DeleteChildrenKeepPending(const std::string& strParentId, const std::set<std::string>& setKeep,
                                           std::vector<std::string>* pvecHeld) {
    // The ids are chosen first and deleted by id: the kept set may be a large folder's whole
    // listing, more than a statement takes parameters. A child written meanwhile is not chosen.
    std::vector<std::string> vecGone;
    std::vector<std::string> vecFolders;
    {
        CDbStatement stmt = Statement(std::string("select C_Id, N_Type from FileStore where C_PId = ?1 and not ") +
                                      kSqlUploadPending);
        stmt.BindText(1, strParentId);
        StepRows(stmt, [&](const CDbStatement& p) {
            // Folders are set aside because their own row does not show whether something below
            // them still waits for its upload; HoldsUploadPending answers that once this query has
            // finished.
            if (p.ColumnIsNull(0) || setKeep.count(p.ColumnText(0)) != 0) return;
            (p.ColumnInt(1) == TYPE_DIR ? vecFolders : vecGone).push_back(p.ColumnText(0));
        });
    }
    for (std::string& strId : vecFolders) {
        if (!HoldsUploadPending(strId)) {
            vecGone.push_back(std::move(strId));
        } else if (pvecHeld != nullptr) {
            // The caller learns which folders outlived the listing that no longer names them; a
            // null pvecHeld means it does not need to know.
            pvecHeld->push_back(std::move(strId));
        }
    }
    if (vecGone.empty()) return true;
    // A row that went waiting for its upload since it was chosen stays.
    CDbStatement stmt =
        Statement(std::string("delete from FileStore where C_Id = ?1 and not ") + kSqlUploadPending);
    return RunBatchInTransaction(stmt, vecGone, true,
                                 [&](CDbStatement& p, const std::string& strId) { return p.BindText(1, strId); });
}

// Removes nodes that no parent chain connects to the root, found as the difference between all
// rows and the walk from the root. Only rows at least nAge old go, which spares nodes whose parent
// may not have been written yet.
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
    // The age test applies to each row of the subtree, not just its top. With a time of 1000 and
    // nAge 100 the bound is 900: a row created at 900 is deleted, while a child created at 901
    // stays even though its folder goes.
    std::string strSql = "delete from FileStore where " + SubtreeCondition("?1") + " and D_CTime <= ?2";
    CDbStatement stmt;
    bool bOk = RunInTransaction([&]() {
        if (!stmt.Prepare(m_dbSql, strSql)) {
            return false;
        }
        // The list was read before the deletes, so a node may already be gone with a feral
        // ancestor handled earlier. Its own delete then matches nothing and counts as success.
        for (const CPFileInfo& fileInfo : vecFeral) {
            bool bOne = stmt.BindText(1, fileInfo.strID);
            bOne = bOne && stmt.BindInt(2, nBound);
            bOne = bOne && RunTracked(stmt);
            stmt.Reset();
            PBASE_LOG_INFO << "Delete feral node id: " << fileInfo.strID << ", Name: " << fileInfo.strName << ", Size "
                           << fileInfo.llSize;
            if (!bOne) {
                return false;
            }
        }
        return true;
    });
    stmt.Finalize();
    return bOk;
}

// ---- node-path recomputation ----

sqlite3_stmt* CFileStore::PrepareUpdateNodePath() {
    CDbStatement stmt(m_dbSql, kUpdateNodePathSql);
    return stmt.Release();
}

// Computes a node's path by following the id the statement yields for each id until one has no
// row. From c over b to the root the chain is [b, root]; read backwards it gives "/", "/b" and
// finally "/b/c", without a trailing slash. The statement must take an id as ?1 and yield the next
// one in column 0.
std::string CFileStore::GetNPath(const std::string& strId, sqlite3_stmt* pStmtParentId) {
    CHECK_NOTNULL(pStmtParentId);
    // Logs and throws, so it never returns and the checks below need no return of their own.
    auto fail = [&](const char* szWhat) {
        std::string strMsg = GetFileInfo(strId).strName + szWhat;
        LOG(ERROR) << strMsg;
        throw Err(Err_File_NPath, strMsg, nullptr);
    };
    std::string strCurrent = strId;
    std::vector<std::string> vecChain;
    CDbStatement stmt = CDbStatement::Borrow(pStmtParentId, "pStmtParentId");
    for (;;) {
        // Bound as a copy because the borrowed statement outlives strCurrent and keeps its binding
        // after this method has returned or thrown.
        stmt.BindTextCopy(1, strCurrent);
        if (!stmt.NextRow()) {
            stmt.Reset();
            break;
        }
        std::string strNext = stmt.ColumnText(0);
        // Reset before the checks, so that a throw does not leave the caller's statement in the
        // middle of a read.
        stmt.Reset();
        if (strNext.empty()) {
            fail(" NPath error, Parent is empty!");
        }
        // A cycle never runs out of rows, so the length ends it. The test comes before the push: a
        // chain may reach 101 ids, and the next one fails.
        if (vecChain.size() > 100) {
            fail(" NPath error, Too long NPath, Is loop path?");
        }
        strCurrent = strNext;
        vecChain.push_back(strCurrent);
    }
    // The walk also stops at an id whose row is missing. Ending anywhere but at the root means a
    // broken chain, and a path built from it would look complete.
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

// Recomputes and stores the path of one node. GetNPath runs before anything is bound, so a node
// whose chain is broken keeps its old path, and the logged exception does not stop the caller's
// loop over the other nodes.
void CFileStore::RecomputeNodePath(const std::string& strId, sqlite3_stmt* pStmtUpdate,
                                   sqlite3_stmt* pStmtParentPathId) {
    CHECK_NOTNULL(pStmtUpdate);
    CHECK_NOTNULL(pStmtParentPathId);
    ScopedStoreLock lock(this);
    try {
        std::string strNPath = GetNPath(strId, pStmtParentPathId);
        CDbStatement stmt = CDbStatement::Borrow(pStmtUpdate, "pStmtUpdate");
        // Both texts are copied because the borrowed statement stays bound after strNPath and the
        // caller's id are gone.
        stmt.BindTextCopy(1, strNPath);
        stmt.BindTextCopy(2, strId);
        stmt.Run();
        stmt.Reset();
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

// The two statements come in the opposite order to RecomputeNodePath. Both are plain sqlite3_stmt
// pointers, so the compiler does not notice a swap.
void CFileStore::RecomputeSubtreeNodePaths(const std::string& strDirId, sqlite3_stmt* pStmtParentPathId,
                                           sqlite3_stmt* pStmtUpdate) {
    try {
        // The ids are collected in full before the first update, so no row is changed while the
        // list is still being read.
        std::shared_ptr<std::vector<std::string>> ptrIds = ListSubtreeIds(strDirId);
        for (const std::string& strId : *ptrIds) {
            RecomputeNodePath(strId, pStmtUpdate, pStmtParentPathId);
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
}

void CFileStore::RecomputeNodePathsUnder(const std::string& strDirId) {
    // One hold covers the whole run, so no other writer under the store mutex can move nodes
    // between two paths. The lock inside RecomputeNodePath then finds the mutex held and does
    // nothing.
    ScopedStoreLock lock(this);
    RecomputeNodePathsOf({strDirId});
}

void CFileStore::RecomputeAllNodePaths() {
    ScopedStoreLock lock(this);
    std::vector<CPFileInfo> vecDirs;
    // The root's child folders are the starting points, and each brings in its own subtree.
    ListChildDirs(vecDirs, ROOT_NODE_ID);
    std::vector<std::string> vecDirIds;
    for (const CPFileInfo& dirInfo : vecDirs) {
        vecDirIds.push_back(dirInfo.strID);
    }
    RecomputeNodePathsOf(vecDirIds);
}

// Both callers hold the store mutex. The two statements are prepared once and lent to every node
// of every folder; if either cannot be prepared, no path is changed.
void CFileStore::RecomputeNodePathsOf(const std::vector<std::string>& vecDirIds) {
    CDbStatement stmtParentPathId = Statement(kGetPathIdSql, "pStmtParentPathId");
    CDbStatement stmtUpdate = Statement(kUpdateNodePathSql, "pStmtUpdate");
    if (stmtParentPathId && stmtUpdate) {
        for (const std::string& strDirId : vecDirIds) {
            RecomputeSubtreeNodePaths(strDirId, stmtParentPathId.Get(), stmtUpdate.Get());
        }
    }
}

void CFileStore::WalkAllNodes() {
    // The callback keeps nothing and answers true for every node, so the walk itself is all that
    // happens.
    ForEachNode([](const CPFileInfo&, void*) { return true; }, nullptr);
}

}  // namespace pbase
