#pragma once
// The metadata database of one store: "<db folder>/<storeId>.db" with the store's whole node
// tree (table FileStore), each node's sync, share and attribute state, tree queries and
// transactions.
//
// Writers report failure: a write that did not reach the database (a failed step, a failed
// COMMIT) answers false, and a failed transaction is rolled back, so a caller that moves
// nodes from another store keeps its own copy until the write answered true.
// Every value goes into SQL as a bound parameter; order columns come from a fixed list.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "base/DB/FileStoreSyncEx.h"
#include "base/DB/PFileInfo.h"

namespace pbase {

class CProDirInfo;

// Deepest tree the recursive queries follow; a parent cycle stops there with an ERROR line.
constexpr int FILESTORE_MAX_TREE_DEPTH = 1024;

struct FileStoreStat {
    int32_t nFileCount = 0;
    int32_t nDirCount = 0;
    int64_t llSize = 0;
};

class CFileStore : public CFileStoreSyncEx {
public:
    CFileStore();
    ~CFileStore() override;

    // ---- folder, registry, opening ----
    static void SetDbPath(const boost::filesystem::path& path);
    static boost::filesystem::path GetDbPath();
    // Store ids become file names: only ASCII letters and digits are accepted.
    static bool IsValidStoreId(const std::string& strStoreId);
    static CFileStore* GetFileStore(const std::string& strStoreId);
    static void RemoveFileStore(const std::string& strStoreId);
    static void CloseAll();
    static void DeleteStoreFiles(const std::string& strStoreId);
    static bool IsStoreDbExist(const std::string& strStoreId);
    // Whether the file is a store's database: it holds the node table, or it is named as one
    // (the id is digits) and cannot be read or is empty (its opening judges it, and starts it anew
    // with what it holds when SQLite finds it damaged). Never asked while the store opens it.
    static bool IsStoreDatabase(const std::string& strPath, const std::string& strStoreId);

    // What the opening of a damaged store database could not keep.
    struct DamageReport {
        std::string strStoreId;
        // The files waiting for their upload whose records could not be read back (by name).
        std::vector<std::string> vecLost;
        // Parts of the database could not be read at all: they may have held more such files.
        bool bMoreLost = false;
        size_t nKept = 0;
    };
    // The reports of the damaged databases opened since the last call.
    static std::vector<DamageReport> TakeDamageReports();

    // Throws pbase::Err for a missing folder, an empty or malformed id, or a database that
    // cannot be opened.
    void Init(const std::string& strStoreId);
    bool IsInit() const;
    const std::string& GetStoreId() const override;
    bool Begin() override;
    bool Commit() override;
    bool Rollback();
    void Lock();
    void Unlock();
    std::string GetDbFilePath();
    uint32_t GetStoreWriteTime();
    // Gives back the memory of the connection's cache that no statement uses now (after a large
    // folder's rows went through it).
    void ReleaseCacheMemory();
    void ReadRow(sqlite3_stmt* pStmt, CPFileInfo& fileInfo);
    void ReadRow(const CDbStatement& stmt, CPFileInfo& fileInfo) { ReadRow(stmt.Get(), fileInfo); }
    void InitStatements() override;
    void CreateTables() override;

    // ---- node writes and node paths ----
    bool InsertFileMeta(const CPFileInfo& fileInfo) override;
    bool InsertFileMetaLocked(const CPFileInfo& fileInfo);
    // Whether the row stored for a node (as ReadRow reads it) is what InsertFileMeta would write
    // for the record: a write that would change nothing. False for a record without a node path
    // of its own (the one it would get is not known here).
    static bool WritesSameRow(const CPFileInfo& stored, const CPFileInfo& record);
    bool InsertFileMetaList(const std::vector<CPFileInfo>& vecFileInfo);
    bool InsertDirInfo(CProDirInfo& dirInfo);
    bool InsertDirInfoUnderParent(CProDirInfo& dirInfo, const std::string& strParentId);
    std::string GetNodePath(const std::string& strId);
    sqlite3_stmt* PrepareGetNodePath();
    std::string QueryTextById(const std::string& strId, sqlite3_stmt* pStmt);
    bool GetPathId(const std::string& strId, std::string& strPathId);
    sqlite3_stmt* PrepareGetPathId();

    // ---- rename, move and copy names ----
    sqlite3_stmt* PrepareExistInDir();
    bool ExistInDir(const std::string& strFileName, const std::string& strParentID, const std::string& strJumpFileID);
    std::string MakeUniqueName(const std::string& strParentId, const std::string& strName, bool bIsDir);
    std::string MakeUniqueNameLocked(const std::string& strParentId, const std::string& strName, bool bIsDir);
    bool Rename(const std::string& strId, const std::string& strNewFileName, const std::string& strUserId);
    void ResolveNameClashes(const std::vector<std::string>& vecIds);
    sqlite3_stmt* PrepareMoveNode();
    sqlite3_stmt* PrepareMoveChildren();
    sqlite3_stmt* PrepareSubtreeSelect(bool bFilesOnly);

    // ---- lookups and children ----
    CPFileInfo GetFileInfo(const std::string& strId);
    CPFileInfo SelectFileInfo(const std::string& strId);
    // The row of the id, if there is one (the root has none).
    bool FindFileInfo(const std::string& strId, CPFileInfo& fileInfo);
    // The rows of the ids, by id, in one statement (ids without a row, the root's too, are left out).
    void FindFileInfos(const std::vector<std::string>& vecIds, std::map<std::string, CPFileInfo>& mapOut);
    sqlite3_stmt* PrepareSelectById();
    bool IsExist(const std::string& strId);
    sqlite3_stmt* PrepareIsExist();
    bool IsExistPrepared(const std::string& strID);
    bool IsDirectory(const std::string& strId);
    bool IsEmptyDir(const std::string& strId);
    int32_t CountChildren(const std::string& strId);
    std::string GetCreatorId(const std::string& strId);
    bool IsEmpty();
    uint64_t GetMainDbFileSize();
    virtual void GetChildren(std::vector<CPFileInfo>& vecOut, const std::string& strParentId,
                             const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound);
    virtual void ListChildren(std::vector<CPFileInfo>& vecOut, const std::string& strID,
                              const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound);
    virtual void ListChildDirs(std::vector<CPFileInfo>& vecOut, const std::string& strId);
    void ListChildDirIds(const std::string& strParentId, std::vector<std::string>& vecIds);
    void ListByTypeMaskSince(std::vector<CPFileInfo>& vecOut, int32_t fileType, uint32_t nTimeBound);
    void ListByType(std::vector<CPFileInfo>& vecOut, int32_t nType, const std::string& strOrderColumn, bool bAsc);
    bool GetChildByName(const std::string& strFileName, const std::string& strParentID, CPFileInfo& fileInfo);
    bool GetChildByNameAndKind(bool bIsDir, const std::string& strFileName, const std::string& strParentID,
                               CPFileInfo& fileInfo);
    CPFileInfo ResolvePath(const std::string& strPath);
    // Rows whose name contains the text literally ('%' and '_' are not wildcards).
    void SearchByName(const std::string& strFileName, std::vector<CPFileInfo>& vecOut,
                      const std::string& strOrderColumn, bool bAsc, uint32_t nTimeBound, bool bTopLevelOnly);
    void ListAll(std::vector<CPFileInfo>& vecOut);
    void ForEachNode(std::function<bool(const CPFileInfo&, void*)> fnCallback, void* pValue);
    bool GetTotalStat(FileStoreStat& stat, bool bForce);
    int64_t GetObjectSizeSum();
    // The column name for an ORDER BY: one of the FileStore columns, else "C_Name" (logged).
    static std::string OrderColumn(const std::string& strColumn);

    // ---- sync, share and attribute states ----
    void ListWaitUploadNodes(std::vector<CPFileInfo>& vecOut);
    void ListUploadErrorNodes(std::vector<CPFileInfo>& vecOut);
    void ListWaitDownloadFiles(std::vector<CPFileInfo>& vecOut);
    bool SetSyncStatus(const std::string& strFileId, int32_t nStatus);
    bool SetSyncStatusByObject(const std::string& strBlkCluster, int32_t nStatus);
    bool GetSyncStatus(const std::string& strFileId, int32_t& nStatus);
    bool AddShareStatus(const std::string& strFileId, int32_t nBits);
    bool SetShareStatus(const std::string& strFileId, int32_t nValue);
    bool GetShareStatus(const std::string& strFileId, int32_t& nValue);
    bool GetAttr(const std::string& strFileId, int32_t& nAttr);
    bool SetAttr(const std::string& strFileId, int32_t nAttr);
    bool ResetTransientSyncStatus();
    bool SetFileObjects(const std::vector<std::pair<std::string, std::pair<std::string, int32_t>>>& vecObjects);
    bool SetThumbObject(const std::string& strFileId, const std::string& strThumbHex);
    bool ClearThumbObject(const std::string& strFileId);
    void ListObjectHexes(std::set<std::string>& setOut);
    void MapObjectHexToId(std::map<std::string, std::string>& mapOut);
    bool UpdateATime(const std::string& strFileId, int32_t nMTime);
    bool UpdateMTime(const std::string& strFileId, int32_t nMTime);
    bool UpdateATimes(const std::vector<std::pair<std::string, int32_t>>& vecTimes);
    bool UpdateFileTimes(const std::string& strFileId, uint32_t nCTime, uint32_t nATime, uint32_t nMTime,
                         uint32_t nChTime);
    bool TouchRootChildrenATime();

    // ---- statistics ----
    int32_t GetChildrenMaxTimes(const std::string& strId);
    int32_t GetStoreMaxTime();
    bool GetSubtreeMaxMTime(const CPFileInfo& fileInfo, int32_t& nTime);
    bool GetLastModification(int32_t& nUserId, int32_t& nTime);
    int32_t CountSubtreeCreatedByOthers(const std::string& strDirId, uint32_t nTime, const std::string& strUserId);
    void ListCreatedByOthers(std::vector<CPFileInfo>& vecOut, uint32_t nTime, uint32_t nUserId);
    int32_t CountCreatedSince(uint32_t nTime);
    void ListOldest(std::vector<CPFileInfo>& vecOut, uint32_t nCount);

    // ---- deletes ----
    bool DeleteList(const std::vector<std::string>& vecIds) override;
    bool DeleteWithSubtree(const std::string& strId);
    bool DeleteWithSubtreeLocked(const std::string& strId);
    bool DeleteAll();
    bool DeleteSyncedAndWaitDownload();
    bool DeleteIds(const std::vector<std::string>& vecIds);
    bool DeleteIdsInTransaction(const std::vector<std::string>& vecIds);
    sqlite3_stmt* PrepareDeleteById();
    bool DeleteId(const std::string& strId);
    bool DeleteIdList(const std::vector<std::string>& vecIds);
    // Children not waiting for or in upload (not IsUploadPending), except the ids kept, and except
    // folders that hold such a row at any depth (their ids go into pvecHeld): deleted, a folder would
    // hide what was written into it.
    bool DeleteChildrenKeepPending(const std::string& strParentId, const std::set<std::string>& setKeep = {},
                                   std::vector<std::string>* pvecHeld = nullptr);
    // Whether a row below the folder, at any depth, waits for, is in or was refused its upload.
    bool HoldsUploadPending(const std::string& strDirId);
    bool DeleteFeralNodes(int32_t nAge);

    // ---- subtree, ancestor and path queries ----
    static std::string SubtreeCondition(const std::string& strIdExpr);
    // The id is written into the text as an SQL string literal (quotes doubled).
    static std::string SubtreeConditionForId(const std::string& strId);
    std::shared_ptr<std::vector<std::string>> ListSubtreeIds(const std::string& strDirId);
    bool IsDirInTree(const std::string& strId, const std::string& strDirId);
    bool GetSubtreeStat(const std::string& strId, FileStoreStat& stat);
    void ListChangedSince(const CPFileInfo& fileInfo, uint32_t nTimeBound, std::vector<CPFileInfo>& vecOut);
    std::shared_ptr<CProDirInfo> LoadDirTree(const std::string& strId);
    // The ancestor statement yields the rows of a node and its ancestors, top first, each
    // followed by Id_ and its depth below the node.
    sqlite3_stmt* PrepareAncestorQuery();
    bool ListAncestors(const std::string& strId, std::vector<CPFileInfo>& vecOut, const std::string& strStopId);
    bool CollectAncestors(sqlite3_stmt* pStmt, const std::string& strId, std::vector<CPFileInfo>& vecOut,
                          const std::string& strStopId);
    void ListAncestorIds(const std::string& strFileId, std::vector<std::string>& vecIds);
    bool GetFolderPath(const std::string& strId, std::string& strPath, const std::string& strStopId);
    bool AppendFolderPath(sqlite3_stmt* pStmt, const std::string& strId, std::string& strPath,
                          const std::string& strStopId);
    bool GetFilePath(const std::string& strId, std::string& strPath);
    bool IsPathTooLong(const std::string& strName, const std::string& strParentId);

    // ---- node-path recomputation ----
    sqlite3_stmt* PrepareUpdateNodePath();
    std::string GetNPath(const std::string& strId, sqlite3_stmt* pStmtParentId);
    void RecomputeNodePath(const std::string& strId, sqlite3_stmt* pStmtUpdate, sqlite3_stmt* pStmtParentPathId);
    void RecomputeSubtreeNodePaths(const std::string& strDirId, sqlite3_stmt* pStmtParentPathId,
                                   sqlite3_stmt* pStmtUpdate);
    void RecomputeNodePathsUnder(const std::string& strDirId);
    void RecomputeAllNodePaths();
    void WalkAllNodes();

protected:
    // Runs a prepared "select *" statement to its end, appending every row.
    void ReadAllRows(CDbStatement& stmt, std::vector<CPFileInfo>& vecOut);
    // Prepares strSql, appends every row it yields and finalizes it.
    void SelectAllRows(const std::string& strSql, std::vector<CPFileInfo>& vecOut);
    // Appends the rows of a prepared "select *" statement up to the listing limit; finalizes it.
    void ReadLimitedRows(CDbStatement& stmt, std::vector<CPFileInfo>& vecOut);
    // Binds name ?1 and parent ?2 of a child-by-name statement and reads its row, if any.
    bool StepChildByName(CDbStatement& stmt, const std::string& strFileName, const std::string& strParentID,
                         CPFileInfo& fileInfo);
    // Recomputes the node paths of the subtrees of the given directories with one pair of statements.
    void RecomputeNodePathsOf(const std::vector<std::string>& vecDirIds);
    // Runs a prepared statement once per item inside one transaction (fnBind binds an item); an
    // empty statement or a failed bind or step rolls the whole batch back.
    template <typename Items, typename F>
    bool RunBatchInTransaction(CDbStatement& stmt, const Items& items, bool bTracked, F&& fnBind) {
        return RunInTransaction([&]() {
            if (!stmt) {
                return false;
            }
            for (const auto& item : items) {
                fnBind(stmt, item);
                bool bOne = bTracked ? RunTracked(stmt) : stmt.Run();
                stmt.Reset();
                if (!bOne) {
                    return false;
                }
            }
            return true;
        });
    }
    // Binds time ?1 and id ?2 of a member time-update statement, steps and resets it. True when
    // binds and step succeeded.
    bool BindTimeAndStep(CDbStatement& stmt, int32_t nTime, const std::string& strFileId);
    // Binds strParam as ?1 of a one-row query, runs it (fnRead reads the row) and finalizes it.
    template <typename F>
    bool QueryOneRow(CDbStatement& stmt, const std::string& strParam, F&& fnRead);
    // One row of an ancestor query: record and depth.
    struct AncestorRow {
        CPFileInfo info;
        int nDepth = 0;
    };
    // Runs the ancestor statement for an id: rows top first, a cycle cut at its first repeat.
    std::vector<AncestorRow> RunAncestorQuery(CDbStatement& stmt, const std::string& strId);
    // Ids of the node and its descendants along parent links (directories only when asked).
    // A parent cycle or a tree deeper than the bound is logged and sets *pbCut.
    std::vector<std::string> RunSubtreeQuery(const std::string& strDirId, bool bDirsOnly, bool* pbCut = nullptr);
    // A batch writer's body inside one transaction: false (rolled back) when it or COMMIT failed.
    bool RunInTransaction(const std::function<bool()>& fnBody);
    // The insert of one node; a batch passes a cache of its parents' child prefixes.
    bool InsertFileMetaCached(const CPFileInfo& fileInfo, std::unordered_map<std::string, std::string>* pPrefixes);
    // The node path a child of the parent is stored with; false (the parent's own path in strNPath)
    // when the parent has no path id.
    bool ChildPrefixOf(const std::string& strParentId, std::string& strNPath);
    // The node path the insert binds: the record's own, the batch's prefix of its parent, or one
    // computed into strComputed.
    const std::string& NodePathToStore(const CPFileInfo& fileInfo,
                                       std::unordered_map<std::string, std::string>* pPrefixes,
                                       std::string& strComputed);
    // The insert's 23 values; false when one could not be bound.
    bool BindInsert(const CPFileInfo& fileInfo, const std::string& strNPath);
    // One record of a batch: a record that fails the validity test is skipped, not a failure.
    bool InsertBatchMember(const CPFileInfo& fileInfo);

    std::string m_strStoreId;
    std::string m_strDbAllPath;
    CDbStatement m_stmtInsert;
    CDbStatement m_stmtDel;
    CDbStatement m_stmtRename;
    CDbStatement m_stmtExistInDir;
    CDbStatement m_stmtIsExist;
    CDbStatement m_stmtUpdateATime;
    CDbStatement m_stmtUpdateMTime;
    CDbStatement m_stmtGetNPath;
    CDbStatement m_stmtGetPathId;
    int32_t m_nStatWriteTime;
    FileStoreStat m_stat;
    // Child prefixes of the batch this store's mutex owner is writing (null outside a batch).
    std::unordered_map<std::string, std::string>* m_pBatchPrefixes;
    // The child-by-name lookup is the drive's most frequent query: prepared once, used under its mutex.
    CDbStatement m_stmtChildByName;
    std::mutex m_mutexChildByName;
    // The ancestor query builds every drive path: prepared once, used under its mutex.
    CDbStatement m_stmtAncestors;
    std::mutex m_mutexAncestors;
    // Member statements that readers use without the store mutex: one caller at a time each.
    std::mutex m_mutexExistInDir;
    std::mutex m_mutexPathId;
    std::mutex m_mutexIsExist;
    std::mutex m_mutexStat;

    static boost::filesystem::path m_dbPath;
    static std::map<std::string, std::unique_ptr<CFileStore>> m_mapStores;
    static std::mutex m_mutexStores;

private:
    // A database SQLite finds damaged is started anew by Open with the records it still yields,
    // those waiting for their upload first; the rest comes again with the server's listings. A
    // report tells what could not be kept.
    void TakeOverDamaged(const std::string& strAside) override;
    // A store that cannot keep what it is given is not opened: its changes fail until it can.
    bool OpensOnlyWritable() const override { return true; }
    // The valid records the damaged file still yields; fills the report's losses.
    std::vector<CPFileInfo> SalvageRecords(const std::string& strPath, DamageReport& report);
};

// Holds a store's transaction for a scope: begins on construction; on destruction commits,
// or rolls back when an exception is passing through or a write was marked failed.
class FileStoreTransGuard {
public:
    explicit FileStoreTransGuard(CFileStore* pFileStore);
    ~FileStoreTransGuard();
    FileStoreTransGuard(const FileStoreTransGuard&) = delete;
    FileStoreTransGuard& operator=(const FileStoreTransGuard&) = delete;

    // Whether BEGIN succeeded.
    bool IsBegun() const { return m_bBegun; }
    void SetFailed() { m_bFailed = true; }
    // Ends the transaction now: commits unless marked failed; true when committed.
    bool Finish();

private:
    CFileStore* m_pFileStore;
    int m_nUncaught;
    bool m_bBegun;
    bool m_bFailed;
    bool m_bDone;
};

}  // namespace pbase
