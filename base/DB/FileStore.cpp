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

// Column order is a contract here: m_stmtInsert supplies its 23 values by position, and ReadRow
// reads "select *" results by index 0 to 22. A store file that already has the table keeps the
// columns it was created with, because "if not exists" then does nothing. The NOCASE collation on
// C_Name makes comparisons ignore case, for ASCII letters only.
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
// Additive indexes that keep an opening's cost from growing with the store: the rows an upload
// left in a passing state are found, and the highest sequence number read, without a scan.
const char kCreateStatusIndexSql[] = "create index if not exists index_FileStore_Status on FileStore(N_SyncStatus)";
const char kCreateSequenceIndexSql[] =
    "create index if not exists index_FileStore_Sequence on FileStore(N_SequenceId)";

// "synchronous = OFF" can lose or corrupt the only record of pending uploads on a power cut;
// NORMAL is durable enough under WAL and costs little.
const char kSynchronousSql[] = "PRAGMA synchronous = NORMAL;";
// 250000 pages (about 1 GiB) per store and per in-memory twin is far more than a tree of
// metadata rows needs; 32 MiB keeps a 100k-node store hot.
const char kCacheSizeSql[] = "PRAGMA cache_size = -32768;";

// Object ids are stored as text; a binary digest (the thumbnail setter writes one) reads back
// as its upper-case hexadecimal text, the form every other object id has.
std::string ReadObjectColumn(sqlite3_stmt* stmt, int nCol) {
    // The type is asked before any text access, because SQLite leaves sqlite3_column_type
    // undefined once a value has been converted.
    if (stmt != nullptr && sqlite3_column_type(stmt, nCol) == SQLITE_BLOB) {
        const void* pData = sqlite3_column_blob(stmt, nCol);
        int nBytes = sqlite3_column_bytes(stmt, nCol);
        // SQLite returns a null pointer for a zero-length blob, which becomes an empty id.
        // Otherwise two bytes 0x0A 0xFF read back as "0AFF".
        return pData == nullptr ? std::string() : HexEncode(pData, static_cast<size_t>(nBytes));
    }
    return CDbBase::GetColumnText(stmt, nCol);
}

}  // namespace

boost::filesystem::path CFileStore::m_dbPath;
// The registry owns the stores, so pointers handed out by GetFileStore are borrowed. The map is
// touched only under m_mutexStores.
std::map<std::string, std::unique_ptr<CFileStore>> CFileStore::m_mapStores;
std::mutex CFileStore::m_mutexStores;

CFileStore::CFileStore() : m_nStatWriteTime(0), m_pBatchPrefixes(nullptr) {
    // Lookups run on every file-system call: each query is prepared once per store.
    KeepStatements();
}

// Statements are finalized before the connection closes, since SQLite cannot fully close a
// connection that still has prepared ones. A new statement member has to join this list: its own
// destructor would run only after this body, when the connection is already closed.
CFileStore::~CFileStore() {
    LockStore();
    for (CDbStatement* pStmt : {&m_stmtInsert, &m_stmtDel, &m_stmtRename, &m_stmtExistInDir, &m_stmtIsExist,
                                &m_stmtUpdateATime, &m_stmtUpdateMTime, &m_stmtGetNPath, &m_stmtGetPathId,
                                &m_stmtGetSequenceIdForRowId, &m_stmtChildByName, &m_stmtAncestors}) {
        pStmt->Finalize();
    }
    if (m_dbSql != nullptr) {
        // A statement the caller never finalized keeps the connection alive: it must not call back here.
        sqlite3_preupdate_hook(m_dbSql, nullptr, nullptr);
        CloseConnection();
    }
    UnlockStore();
}

// ---- folder and registry ----

void CFileStore::SetDbPath(const boost::filesystem::path& path) { m_dbPath = path; }

// A missing folder ends the process through CHECK here, whereas Init reports the same condition
// with an exception.
boost::filesystem::path CFileStore::GetDbPath() {
    CHECK(boost::filesystem::exists(m_dbPath));
    return m_dbPath;
}

bool CFileStore::IsValidStoreId(const std::string& strStoreId) {
    // std::all_of is true for an empty range, so the empty id needs its own refusal.
    if (strStoreId.empty()) {
        return false;
    }
    // Explicit ranges keep the result independent of the locale and shut out dots and separators:
    // "12ab" passes, "../x" does not.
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

// The registry mutex is held through the whole opening, so two threads asking for the same id get
// one object, and other lookups wait meanwhile. The returned pointer stays valid until
// RemoveFileStore, CloseAll or DeleteStoreFiles drops the store.
CFileStore* CFileStore::GetFileStore(const std::string& strStoreId) {
    std::lock_guard<std::mutex> lock(m_mutexStores);
    CFileStore* pFileStore = nullptr;
    auto it = m_mapStores.find(strStoreId);
    if (it == m_mapStores.end()) {
        std::unique_ptr<CFileStore> ptrStore(new CFileStore());
        // Init comes before the map insertion: if it throws, ptrStore frees the half-made store,
        // the map stays unchanged and a later call tries afresh.
        ptrStore->Init(strStoreId);
        pFileStore = ptrStore.get();
        m_mapStores.emplace(strStoreId, std::move(ptrStore));
    } else {
        pFileStore = it->second.get();
    }
    CHECK(pFileStore->IsInit());
    return pFileStore;
}

// Erasing destroys the store and closes its database, so no caller may still hold the pointer. The
// destructor takes the store's lock while the registry mutex is held; the lock order is registry
// first, then store.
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
    // The connection has to be closed before the files go, because Windows refuses to remove a
    // file that is open without delete sharing.
    RemoveFileStore(strStoreId);
    std::string strBase = (m_dbPath / (strStoreId + ".db")).generic_string();
    boost::system::error_code ec;
    boost::filesystem::remove(strBase, ec);
    // SQLite keeps its write-ahead log and shared-memory index beside the database under these
    // names. A log left behind would be found by a new database of the same name.
    boost::filesystem::remove(strBase + "-wal", ec);
    boost::filesystem::remove(strBase + "-shm", ec);
}

bool CFileStore::IsStoreDbExist(const std::string& strStoreId) {
    CheckStoreIdOrThrow(strStoreId);
    boost::system::error_code ec;
    return boost::filesystem::exists(m_dbPath / (strStoreId + ".db"), ec);
}

bool CFileStore::IsStoreDatabase(const std::string& strPath, const std::string& strStoreId) {
    // The table decides first, whatever the file is called. Without it only digit names can pass:
    // an empty file with id "123" is accepted, with id "12a" it is not.
    const TableLook look = LookForTable(strPath, "FileStore");
    if (look == TableLook::kHeld) return true;
    boost::system::error_code ec;
    // On an error file_size returns the largest value, not 0, so a missing file does not count as
    // empty.
    const bool bUnread = look == TableLook::kUnread || boost::filesystem::file_size(strPath, ec) == 0;
    return bUnread && !strStoreId.empty() &&
           std::all_of(strStoreId.begin(), strStoreId.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- opening ----

void CFileStore::Init(const std::string& strStoreId) {
    boost::system::error_code ec;
    if (!boost::filesystem::exists(m_dbPath, ec)) {
        throw Err(Err_Unknow, m_dbPath.string() + "not exist!", nullptr);
    }
    CheckStoreIdOrThrow(strStoreId);
    // An open store keeps the id and connection it has; a repeated call changes nothing.
    if (m_dbSql != nullptr) {
        return;
    }
    // The id is set before Open because ReadRow stops the process when it is empty.
    m_strStoreId = strStoreId;
    m_strDbAllPath = (m_dbPath / (strStoreId + ".db")).generic_string();
    Open(boost::filesystem::path(m_strDbAllPath));
    if (m_dbSql == nullptr) {
        // The path is copied for the message, since both members are cleared to leave the object
        // as it was before the attempt.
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
    ExecLogged(kCreateTableSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    ExecLogged(kCreateIndexSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    ExecLogged(kCreateNameIndexSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    ExecLogged(kCreateStatusIndexSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    ExecLogged(kCreateSequenceIndexSql, "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

// SQLite compiles a statement against the existing schema, so the FileStore table must be there
// before this runs.
void CFileStore::InitStatements() {
    // "insert or replace" removes a row with the same C_Id and writes a new one. A parameter left
    // unbound therefore stores NULL instead of keeping the old value.
    m_stmtInsert = Statement(
        "insert or replace into FileStore values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)",
        "m_pStmtInsert");
    m_stmtIsExist = CDbStatement::Adopt(PrepareIsExist(), "m_pStmtIsExist");
    m_stmtDel = Statement("DELETE FROM FileStore WHERE " + SubtreeCondition("?1"), "m_pStmtDel");
    m_stmtRename = Statement("update FileStore set C_Name = ?1,D_MTime = ?2,C_MUserId = ?3,N_Type = ?4 where C_Id = ?5",
                             "m_pStmtRename");
    m_stmtExistInDir = CDbStatement::Adopt(PrepareExistInDir(), "m_pStmtExistInDir");
    m_stmtUpdateATime = Statement("update FileStore set D_ATime = ?1 where C_Id = ?2", "m_pStmtUpdateATime");
    m_stmtUpdateMTime = Statement("update FileStore set D_MTime = ?1 where C_Id = ?2", "m_pStmtUpdateMTime");
    m_stmtGetNPath = CDbStatement::Adopt(PrepareGetNodePath(), "m_pStmtGetNPath");
    m_stmtGetPathId = CDbStatement::Adopt(PrepareGetPathId(), "m_pStmtGetPathId");
    // Equality on C_PId and C_Name fits index_FileStore_PIdName. Through NOCASE "A.TXT" finds
    // "a.txt"; if several children match, which one comes back is not defined.
    m_stmtChildByName =
        Statement("select *from FileStore where C_Name = ?1 and C_PId = ?2 limit 1", "m_pStmtChildByName");
    m_stmtAncestors = CDbStatement::Adopt(PrepareAncestorQuery(), "m_pStmtAncestors");
}

// ---- transactions ----

bool CFileStore::Begin() {
    LockStore();
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    bool bOk = ExecLogged("BEGIN;", "sqlite3_exec(m_dbSql, \"BEGIN;\", 0, 0, 0)");
    if (bOk) {
        SuspendMarkTriggers();
    }
    return bOk;
}

// Unlocks on success and on failure alike, so a false answer must not be followed by Rollback,
// which would unlock a second time.
bool CFileStore::Commit() {
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
    }
    // A transaction never commits rows without their marks.
    bool bOk = ResumeMarkTriggers() && ExecLogged("COMMIT;", "sqlite3_exec(m_dbSql, \"COMMIT;\", 0, 0, 0)");
    // Also reached when ResumeMarkTriggers failed: the && then skipped COMMIT, the transaction is
    // still open, sqlite3_get_autocommit gives 0 and the rollback below ends it.
    if (!bOk && m_dbSql != nullptr) {
        // A COMMIT that failed may leave the transaction open: end it, so nothing of it lands later.
        if (sqlite3_get_autocommit(m_dbSql) == 0) {
            ExecLogged("ROLLBACK;", "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
        }
        ReloadModifyFlags();
    }
    UnlockStore();
    return bOk;
}

// Also the way out after a failed Begin: with no transaction open, no ROLLBACK is sent and only
// the lock and the in-memory state are put in order.
bool CFileStore::Rollback() {
    AbandonTxnMarks();
    bool bOk = true;
    if (m_dbSql == nullptr) {
        LOG(ERROR) << "condition m_dbSql != 0 is FALSE";
        bOk = ExecLogged("ROLLBACK;", "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
    } else {
        // SQLite may already have rolled back on its own (after a full disk, for example).
        if (sqlite3_get_autocommit(m_dbSql) == 0) {
            bOk = ExecLogged("ROLLBACK;", "sqlite3_exec(m_dbSql, \"ROLLBACK;\", 0, 0, 0)");
        }
        ReloadModifyFlags();
    }
    UnlockStore();
    return bOk;
}

void CFileStore::Lock() { LockStore(); }

void CFileStore::Unlock() { UnlockStore(); }

// The body runs only if BEGIN succeeded. If it throws, the guard's destructor rolls back and
// unlocks while the exception passes on.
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
    // Finish stands first so that it runs whatever bOk is; it rolls back when the guard was marked
    // failed.
    return guard.Finish() && bOk;
}

// The store pointer is borrowed and must outlive the guard. The store's lock is held from here
// until Finish, even when IsBegun is false.
FileStoreTransGuard::FileStoreTransGuard(CFileStore* pFileStore)
    : m_pFileStore(pFileStore),
      m_nUncaught(std::uncaught_exceptions()),
      m_bBegun(false),
      m_bFailed(false),
      m_bDone(false) {
    CHECK_NOTNULL(m_pFileStore);
    m_bBegun = m_pFileStore->Begin();
}

// A COMMIT failure is lost here, as a destructor returns nothing; callers that need the result
// call Finish themselves.
FileStoreTransGuard::~FileStoreTransGuard() {
    if (m_bDone) {
        return;
    }
    // Comparing counts lets a guard work inside cleanup code that runs during another exception:
    // made at count 1 and destroyed at 1 it commits, destroyed at 2 it rolls back.
    if (std::uncaught_exceptions() > m_nUncaught) {
        m_bFailed = true;
    }
    Finish();
}

// Only the call that ends the transaction can return true; a later one returns false even after a
// successful commit.
bool FileStoreTransGuard::Finish() {
    if (m_bDone) {
        return false;
    }
    // Set before the transaction is ended, so the destructor cannot end it, and unlock, a second
    // time.
    m_bDone = true;
    // A failed BEGIN goes through Rollback too, because Begin left the store locked.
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

// Under WAL a commit reaches the "-wal" file first and the main file only at a checkpoint, so the
// newest of the three times counts: 100, 130 and 120 give 130. With none of the files present the
// result is 0.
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

void CFileStore::ReleaseCacheMemory() {
    if (m_dbSql != nullptr) sqlite3_db_release_memory(m_dbSql);
}

// The statement must stand on a row whose first 23 columns follow the table's order. Later columns
// are ignored, so ancestor rows with their extra Id_ and depth can be read here too. SQLite gives
// 0 for a NULL integer.
void CFileStore::ReadRow(sqlite3_stmt* stmt, CPFileInfo& fileInfo) {
    CHECK(!m_strStoreId.empty());
    if (stmt == nullptr) {
        LOG(ERROR) << "'pStmt' Must be non NULL";
    }
    fileInfo.strStoreId = m_strStoreId;
    fileInfo.strID = GetColumnText(stmt, 0);
    fileInfo.strParentID = GetColumnText(stmt, 1);
    fileInfo.strPathId = GetColumnText(stmt, 2);
    fileInfo.strNPath = GetColumnText(stmt, 3);
    fileInfo.strName = GetColumnText(stmt, 4);
    fileInfo.type = sqlite3_column_int(stmt, 5);
    // Sizes need the 64-bit read: sqlite3_column_int keeps the low 32 bits, turning 5000000000
    // into 705032704.
    fileInfo.llSize = sqlite3_column_int64(stmt, 6);
    fileInfo.nSequenceId = sqlite3_column_int(stmt, 7);
    fileInfo.strCUserId = GetColumnText(stmt, 8);
    fileInfo.strAUserId = GetColumnText(stmt, 9);
    fileInfo.strMUserId = GetColumnText(stmt, 10);
    fileInfo.strChUserId = GetColumnText(stmt, 11);
    fileInfo.nCTime = sqlite3_column_int(stmt, 12);
    fileInfo.nATime = sqlite3_column_int(stmt, 13);
    fileInfo.nMTime = sqlite3_column_int(stmt, 14);
    fileInfo.nChTime = sqlite3_column_int(stmt, 15);
    fileInfo.strFileObject = ReadObjectColumn(stmt, 16);
    fileInfo.nFileObjectOffset = sqlite3_column_int(stmt, 17);
    fileInfo.strThumbObject = ReadObjectColumn(stmt, 18);
    fileInfo.nThumbObjectOffset = sqlite3_column_int(stmt, 19);
    fileInfo.syncStatus = sqlite3_column_int(stmt, 20);
    fileInfo.shareStatus = sqlite3_column_int(stmt, 21);
    fileInfo.attr = sqlite3_column_int(stmt, 22);
    // A node of size 0 is expected to have no content or thumbnail object. A mismatch is only
    // logged, and the record is delivered as stored.
    if (fileInfo.llSize == 0) {
        if (!fileInfo.strFileObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strFileObject.empty() is FALSE";
        }
        if (!fileInfo.strThumbObject.empty()) {
            LOG(ERROR) << "condition fileInfo.strThumbObject.empty() is FALSE";
        }
    }
}

// Parameters must be bound beforehand. Rows are appended to what vecOut already holds, and each
// gets a fresh record, so no field carries over from the row before.
void CFileStore::ReadAllRows(CDbStatement& stmt, std::vector<CPFileInfo>& vecOut) {
    StepRows(stmt, [&](const CDbStatement& p) {
        CPFileInfo fileInfo;
        ReadRow(p, fileInfo);
        vecOut.push_back(std::move(fileInfo));
    });
}

}  // namespace pbase
