// The store database: opening, schema, member statements, registry, transactions, row reader.
#include "base/DB/FileStore.h"

#include <algorithm>
#include <exception>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"

namespace pbase {

namespace {

const char kCreateTableSql[] =
    "create table if not exists FileStore(C_Id TEXT PRIMARY KEY, C_PId TEXT, C_PathId TEXT, C_NodePath TEXT, "
    "C_Name TEXT COLLATE NOCASE, N_Type INTEGER, N_Size INTEGER, N_SequenceId INTEGER, C_CUserId TEXT, "
    "C_AUserId TEXT, C_MUserId TEXT, C_ChUserId TEXT, D_CTime INTEGER, D_ATime INTEGER, D_MTime INTEGER, "
    "D_ChTime INTEGER, C_FileObject BLOB, C_FileObjectOffset INTEGER, C_ThumbObject BLOB, "
    "C_ThumbObjectOffset INTEGER, N_SyncStatus INTEGER, N_ShareStatus INTEGER, N_Attr INTEGER ) ";
const char kCreateIndexSql[] =
    "create index if not exists index_FileStore on FileStore(C_PId, C_PathId, C_NodePath, C_Name, N_Type, N_Size, "
    "N_SequenceId, D_MTime, D_ChTime, N_SyncStatus)";
// Additive index: the one above cannot seek on C_Name (C_PathId and C_NodePath stand between),
// so a child lookup by name would scan the whole directory.
const char kCreateNameIndexSql[] = "create index if not exists index_FileStore_PIdName on FileStore(C_PId, C_Name)";

// "synchronous = OFF" can lose or corrupt the only record of pending uploads on a power cut;
// NORMAL is durable enough under WAL and costs little.
const char kSynchronousSql[] = "PRAGMA synchronous = NORMAL;";
// 250000 pages (about 1 GiB) per store and per in-memory twin is far more than a tree of
// metadata rows needs; 32 MiB keeps a 100k-node store hot.
const char kCacheSizeSql[] = "PRAGMA cache_size = -32768;";

// Object ids are stored as text; a binary digest (the thumbnail setter writes one) reads back
// as its upper-case hexadecimal text, the form every other object id has.
std::string ReadObjectColumn(sqlite3_stmt* pStmt, int nCol) {
    if (pStmt != nullptr && sqlite3_column_type(pStmt, nCol) == SQLITE_BLOB) {
        const void* pData = sqlite3_column_blob(pStmt, nCol);
        int nBytes = sqlite3_column_bytes(pStmt, nCol);
        return pData == nullptr ? std::string() : HexEncode(pData, static_cast<size_t>(nBytes));
    }
    return CDbBase::GetColumnText(pStmt, nCol);
}

}  // namespace

boost::filesystem::path CFileStore::m_dbPath;
std::map<std::string, std::unique_ptr<CFileStore>> CFileStore::m_mapStores;
std::mutex CFileStore::m_mutexStores;

CFileStore::CFileStore()
    : m_pStmtInsert(nullptr),
      m_pStmtDel(nullptr),
      m_pStmtRename(nullptr),
      m_pStmtExistInDir(nullptr),
      m_pStmtIsExist(nullptr),
      m_pStmtUpdateATime(nullptr),
      m_pStmtUpdateMTime(nullptr),
      m_pStmtGetNPath(nullptr),
      m_pStmtGetPathId(nullptr),
      m_nStatWriteTime(0),
      m_pBatchPrefixes(nullptr),
      m_pStmtChildByName(nullptr),
      m_pStmtAncestors(nullptr) {}

CFileStore::~CFileStore() {
    LockStore();
    struct Member {
        sqlite3_stmt** ppStmt;
        const char* szCallText;
    };
    const Member members[] = {
        {&m_pStmtInsert, "sqlite3_finalize(m_pStmtInsert)"},
        {&m_pStmtDel, "sqlite3_finalize(m_pStmtDel)"},
        {&m_pStmtRename, "sqlite3_finalize(m_pStmtRename)"},
        {&m_pStmtExistInDir, "sqlite3_finalize(m_pStmtExistInDir)"},
        {&m_pStmtIsExist, "sqlite3_finalize(m_pStmtIsExist)"},
        {&m_pStmtUpdateATime, "sqlite3_finalize(m_pStmtUpdateATime)"},
        {&m_pStmtUpdateMTime, "sqlite3_finalize(m_pStmtUpdateMTime)"},
        {&m_pStmtGetNPath, "sqlite3_finalize(m_pStmtGetNPath)"},
        {&m_pStmtGetPathId, "sqlite3_finalize(m_pStmtGetPathId)"},
        {&m_pStmtGetSequenceIdForRowId, "sqlite3_finalize(m_pStmtGetSequenceIdForRowId)"},
        {&m_pStmtChildByName, "sqlite3_finalize(m_pStmtChildByName)"},
        {&m_pStmtAncestors, "sqlite3_finalize(m_pStmtAncestors)"},
    };
    for (const Member& member : members) {
        if (*member.ppStmt != nullptr) {
            CheckDbResult(sqlite3_finalize(*member.ppStmt), member.szCallText);
            *member.ppStmt = nullptr;
        }
    }
    if (m_dbSql != nullptr) {
        // A statement the caller never finalized keeps the connection alive: it must not call back here.
        sqlite3_preupdate_hook(m_dbSql, nullptr, nullptr);
        CheckDbResult(sqlite3_close_v2(m_dbSql), "sqlite3_close_v2(m_dbSql)");
        m_dbSql = nullptr;
    }
    UnlockStore();
}

// ---- folder and registry ----

void CFileStore::SetDbPath(const boost::filesystem::path& path) { m_dbPath = path; }

boost::filesystem::path CFileStore::GetDbPath() {
    CHECK(boost::filesystem::exists(m_dbPath));
    return m_dbPath;
}

bool CFileStore::IsValidStoreId(const std::string& strStoreId) {
    if (strStoreId.empty()) {
        return false;
    }
    return std::all_of(strStoreId.begin(), strStoreId.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

namespace {
void CheckStoreIdOrThrow(const std::string& strStoreId) {
    if (strStoreId.empty()) {
        throw Err(Err_Unknow, "Store id can't empty!", nullptr);
    }
    if (!CFileStore::IsValidStoreId(strStoreId)) {
        throw Err(Err_Unknow, "Store id " + strStoreId + " is invalid!", nullptr);
    }
}
}  // namespace

CFileStore* CFileStore::GetFileStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(m_mutexStores);
    CFileStore* pFileStore = nullptr;
    auto it = m_mapStores.find(strStoreId);
    if (it == m_mapStores.end()) {
        std::unique_ptr<CFileStore> ptrStore(new CFileStore());
        ptrStore->Init(strStoreId);
        pFileStore = ptrStore.get();
        m_mapStores.emplace(strStoreId, std::move(ptrStore));
    } else {
        pFileStore = it->second.get();
    }
    CHECK(pFileStore->IsInit());
    return pFileStore;
}

void CFileStore::RemoveFileStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(m_mutexStores);
    m_mapStores.erase(strStoreId);
}

void CFileStore::CloseAll() {
    std::lock_guard<std::mutex> lock(m_mutexStores);
    m_mapStores.clear();
}

void CFileStore::DeleteStoreFiles(const std::string& strStoreId) {
    // The id names files to remove: never let it point elsewhere.
    CheckStoreIdOrThrow(strStoreId);
    RemoveFileStore(strStoreId);
    std::string strBase = (m_dbPath / (strStoreId + ".db")).generic_string();
    boost::system::error_code ec;
    boost::filesystem::remove(strBase, ec);
    boost::filesystem::remove(strBase + "-wal", ec);
    boost::filesystem::remove(strBase + "-shm", ec);
}

bool CFileStore::IsStoreDbExist(const std::string& strStoreId) {
    CheckStoreIdOrThrow(strStoreId);
    boost::system::error_code ec;
    return boost::filesystem::exists(m_dbPath / (strStoreId + ".db"), ec);
}

// ---- opening ----

void CFileStore::Init(const std::string& strStoreId) {
    boost::system::error_code ec;
    if (!boost::filesystem::exists(m_dbPath, ec)) {
        throw Err(Err_Unknow, m_dbPath.string() + "not exist!", nullptr);
    }
    CheckStoreIdOrThrow(strStoreId);
    if (m_dbSql != nullptr) {
        return;
    }
    m_strStoreId = strStoreId;
    m_strDbAllPath = (m_dbPath / (strStoreId + ".db")).generic_string();
    Open(boost::filesystem::path(m_strDbAllPath));
    if (m_dbSql == nullptr) {
        std::string strPath = m_strDbAllPath;
        m_strStoreId.clear();
        m_strDbAllPath.clear();
        throw Err(Err_Unknow, "Open store database " + strPath + " failed!", nullptr);
    }
    ResetTransientSyncStatus();
    InitSync(m_dbSql);
}

bool CFileStore::IsInit() const { return m_dbSql != nullptr; }

const std::string& CFileStore::GetStoreId() const { return m_strStoreId; }

void CFileStore::CreateTables() {
    Exec(kSynchronousSql);
    Exec(kCacheSizeSql);
    CheckDbResult(Exec(kCreateTableSql), "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    CheckDbResult(Exec(kCreateIndexSql), "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    CheckDbResult(Exec(kCreateNameIndexSql), "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

void CFileStore::InitStatements() {
    std::string strSql =
        "insert or replace into FileStore values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";
    CheckDbResult(Prepare(strSql, &m_pStmtInsert),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtInsert, NULL)");
    m_pStmtIsExist = PrepareIsExist();
    strSql = "DELETE FROM FileStore WHERE " + SubtreeCondition("?1");
    CheckDbResult(Prepare(strSql, &m_pStmtDel),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtDel, NULL)");
    strSql = "update FileStore set C_Name = ?1,D_MTime = ?2,C_MUserId = ?3,N_Type = ?4 where C_Id = ?5";
    CheckDbResult(Prepare(strSql, &m_pStmtRename),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtRename, NULL)");
    m_pStmtExistInDir = PrepareExistInDir();
    strSql = "update FileStore set D_ATime = ?1 where C_Id = ?2";
    CheckDbResult(Prepare(strSql, &m_pStmtUpdateATime),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtUpdateATime, NULL)");
    strSql = "update FileStore set D_MTime = ?1 where C_Id = ?2";
    CheckDbResult(Prepare(strSql, &m_pStmtUpdateMTime),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtUpdateMTime, NULL)");
    m_pStmtGetNPath = PrepareGetNodePath();
    m_pStmtGetPathId = PrepareGetPathId();
    strSql = "select *from FileStore where C_Name = ?1 and C_PId = ?2 limit 1";
    CheckDbResult(Prepare(strSql, &m_pStmtChildByName),
                  "sqlite3_prepare_v2(m_dbSql, strSql.c_str(), strSql.size(), &m_pStmtChildByName, NULL)");
    m_pStmtAncestors = PrepareAncestorQuery();
}

// ---- transactions ----

bool CFileStore::Begin() {
    LockStore();
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    return CheckDbResult(Exec("BEGIN;"), "sqlite3_exec(m_dbSql, \"BEGIN;\", 0, 0, 0)");
}

bool CFileStore::Commit() {
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    // Marks of rows written through other paths join this transaction.
    if (m_dbSql != nullptr) {
        FlushPendingPageMarks();
    }
    bool bOk = CheckDbResult(Exec("COMMIT;"), "sqlite3_exec(m_dbSql, \"COMMIT;\", 0, 0, 0)");
    if (!bOk && m_dbSql != nullptr) {
        // A COMMIT that failed may leave the transaction open: end it, so nothing of it lands later.
        if (sqlite3_get_autocommit(m_dbSql) == 0) {
            CheckDbResult(Exec("ROLLBACK;"), "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
        }
        ReloadModifyFlags();
    }
    UnlockStore();
    return bOk;
}

bool CFileStore::Rollback() {
    bool bOk = true;
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
        bOk = CheckDbResult(Exec("ROLLBACK;"), "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
    } else {
        // SQLite may already have rolled back on its own (after a full disk, for example).
        if (sqlite3_get_autocommit(m_dbSql) == 0) {
            bOk = CheckDbResult(Exec("ROLLBACK;"), "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
        }
        ReloadModifyFlags();
    }
    UnlockStore();
    return bOk;
}

void CFileStore::Lock() { LockStore(); }

void CFileStore::Unlock() { UnlockStore(); }

bool CFileStore::RunInTransaction(const std::function<bool()>& fnBody) {
    FileStoreTransGuard guard(this);
    if (!guard.IsBegun()) {
        guard.SetFailed();
        return false;
    }
    bool bOk = fnBody();
    if (!bOk) {
        guard.SetFailed();
    }
    return guard.Finish() && bOk;
}

bool CFileStore::StepLockedWrite(sqlite3_stmt* pStmt, const char* szCallText, bool bTracked) {
    bool bLocked = false;
    if (!StoreLockedByThisThread()) {
        LockStore();
        bLocked = true;
    }
    int rc = bTracked ? StepTracked(pStmt) : sqlite3_step(pStmt);
    if (bLocked) {
        UnlockStore();
    }
    return CheckDbResult(rc, szCallText);
}

FileStoreTransGuard::FileStoreTransGuard(CFileStore* pFileStore)
    : m_pFileStore(pFileStore),
      m_nUncaught(std::uncaught_exceptions()),
      m_bBegun(false),
      m_bFailed(false),
      m_bDone(false) {
    CHECK_NOTNULL(m_pFileStore);
    m_bBegun = m_pFileStore->Begin();
}

FileStoreTransGuard::~FileStoreTransGuard() {
    if (m_bDone) {
        return;
    }
    if (std::uncaught_exceptions() > m_nUncaught) {
        m_bFailed = true;
    }
    Finish();
}

bool FileStoreTransGuard::Finish() {
    if (m_bDone) {
        return false;
    }
    m_bDone = true;
    if (m_bFailed || !m_bBegun) {
        m_pFileStore->Rollback();
        return false;
    }
    return m_pFileStore->Commit();
}

// ---- files ----

std::string CFileStore::GetDbFilePath() {
    boost::system::error_code ec;
    if (!boost::filesystem::exists(m_strDbAllPath, ec)) {
        LOG(ERROR) << "condition boost::filesystem::exists(m_strDbAllPath) is FALSE";
    }
    return m_strDbAllPath;
}

uint32_t CFileStore::GetStoreWriteTime() {
    std::string strPath = GetDbFilePath();
    uint32_t nLatest = 0;
    for (const std::string& strFile : {strPath, strPath + "-shm", strPath + "-wal"}) {
        boost::system::error_code ec;
        if (!strFile.empty() && boost::filesystem::exists(strFile, ec)) {
            nLatest = std::max(nLatest, GetFileWriteTime(strFile));
        }
    }
    return nLatest;
}

// ---- row reader ----

void CFileStore::ReadRow(sqlite3_stmt* pStmt, CPFileInfo& fileInfo) {
    CHECK(!m_strStoreId.empty());
    if (pStmt == nullptr) {
        LOG(ERROR) << "'pStmt' Must be non NULL";
    }
    fileInfo.strStoreId = m_strStoreId;
    fileInfo.strID = GetColumnText(pStmt, 0);
    fileInfo.strParentID = GetColumnText(pStmt, 1);
    fileInfo.strPathId = GetColumnText(pStmt, 2);
    fileInfo.strNPath = GetColumnText(pStmt, 3);
    fileInfo.strName = GetColumnText(pStmt, 4);
    fileInfo.type = sqlite3_column_int(pStmt, 5);
    fileInfo.llSize = sqlite3_column_int64(pStmt, 6);
    fileInfo.nSequenceId = sqlite3_column_int(pStmt, 7);
    fileInfo.strCUserId = GetColumnText(pStmt, 8);
    fileInfo.strAUserId = GetColumnText(pStmt, 9);
    fileInfo.strMUserId = GetColumnText(pStmt, 10);
    fileInfo.strChUserId = GetColumnText(pStmt, 11);
    fileInfo.nCTime = sqlite3_column_int(pStmt, 12);
    fileInfo.nATime = sqlite3_column_int(pStmt, 13);
    fileInfo.nMTime = sqlite3_column_int(pStmt, 14);
    fileInfo.nChTime = sqlite3_column_int(pStmt, 15);
    fileInfo.strFileObject = ReadObjectColumn(pStmt, 16);
    fileInfo.nFileObjectOffset = sqlite3_column_int(pStmt, 17);
    fileInfo.strThumbObject = ReadObjectColumn(pStmt, 18);
    fileInfo.nThumbObjectOffset = sqlite3_column_int(pStmt, 19);
    fileInfo.syncStatus = sqlite3_column_int(pStmt, 20);
    fileInfo.shareStatus = sqlite3_column_int(pStmt, 21);
    fileInfo.attr = sqlite3_column_int(pStmt, 22);
    if (fileInfo.llSize == 0) {
        if (!fileInfo.strFileObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strFileObject.empty() is FALSE";
        }
        if (!fileInfo.strThumbObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strThumbObject.empty() is FALSE";
        }
    }
}

void CFileStore::ReadAllRows(sqlite3_stmt* pStmt, std::vector<CPFileInfo>& vecOut) {
    StepRows(pStmt, [&](sqlite3_stmt* p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        vecOut.push_back(std::move(fileInfo));
    });
}

}  // namespace pbase
