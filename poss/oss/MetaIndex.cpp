// The block index MetaIndex.db: one row per block, written in batches.
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "poss/oss/MetaStorager.h"

namespace SFileSystem {

namespace {

// SQLite's cache_size of the connection (negative: KiB). The default pages of the
// base would allow gigabytes; the index is small and its lookups are keyed.
const char kIndexCacheSql[] = "PRAGMA cache_size = -65536;";
// Bucket data is never synced to the disk, so syncing the index at every commit buys
// nothing: in WAL mode NORMAL keeps commits safe against a crash of the process.
const char kIndexSyncSql[] = "PRAGMA synchronous = NORMAL;";
// A checkpoint syncs the log and the database: run on the put path every 1000 pages
// it costs each put more than its own commit. The store's background sync runs one
// every few seconds; this bound only keeps the log from growing without one.
const char kIndexCheckpointSql[] = "PRAGMA wal_autocheckpoint = 16384;";
// The store is the index's only user: its connection keeps the file's locks from its first
// transaction on, so that a put's commit does not take and give them back each time (a third
// of the put of a 1 MiB block), and no other program writes beside it.
const char kIndexLockingSql[] = "PRAGMA locking_mode = EXCLUSIVE;";

using pbase::CDbStatement;

// The key column holds the raw digest bytes, so every lookup has to bind a blob. SQLite never
// treats a blob as equal to a text value, and binding the hex form would simply find no row.
bool BindMd5(CDbStatement& stmt, int nIndex, const pbase::CMd5Blob& md5) {
    return stmt.BindBlob(nIndex, md5.Get(), MD5_BLOB_LEN);
}

// ToString returns a temporary that is gone once this statement ends, hence the bind that copies.
// InsertBatch does without the copy by keeping its string in a local until the statement has been
// reset.
bool BindBucketId(CDbStatement& stmt, int nIndex, const BucketId& id) {
    return stmt.BindTextCopy(nIndex, id.ToString());
}

}  // namespace

using MetaIndex_ = CMetaStorager::MetaIndex_;

CMetaStorager::CMetaIndex::CMetaIndex() : pbase::CDbBase(), pbase::CAsynDb<MetaIndex_>(6000) {
    // Block lookups run on every read: each query is prepared once.
    KeepStatements();
}

// The order matters: queued rows are flushed while the insert statement still exists, then the
// writer is stopped, and only then are the statements released. With the statements gone first,
// InsertBatch would find its insert invalid and fail each row still queued.
CMetaStorager::CMetaIndex::~CMetaIndex() {
    Flush();
    Stop();
    FinalizeStatements();
}

// Each group of statements is released under the mutex its users hold, so a statement is not
// destroyed while another thread is stepping it. The three locks are taken one after another and
// never together, which keeps this method out of any lock order. Afterwards GetIndex answers false
// for a block that is not cached until CreateTables prepares the statements again.
void CMetaStorager::CMetaIndex::FinalizeStatements() {
    {
        std::lock_guard<std::mutex> lock(m_mutexInsert);
        m_stmtInsert.Finalize();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexTrans);
        m_stmtBegin.Finalize();
        m_stmtCommit.Finalize();
    }
    std::lock_guard<std::mutex> lock(m_mutexLookup);
    m_stmtGet.Finalize();
}

// The statements go before the connection because SQLite does not fully close a connection that
// still has unfinalized ones. The cache goes too: its remembered rows and misses describe the file
// being closed and would be wrong for the next one.
void CMetaStorager::CMetaIndex::CloseDb() {
    FinalizeStatements();
    InvalidateAll();
    CloseConnection();
}

// "data" and "data/" both give "data/MetaIndex.db", and an empty folder gives "/MetaIndex.db".
// InitStore uses the same function to see whether the index exists before opening it, so the two
// have to agree on the path.
std::string CMetaStorager::CMetaIndex::FilePath(const std::string& strDbPath) {
    return strDbPath.empty()                                       ? std::string("/MetaIndex.db")
           : (strDbPath.back() == '/' || strDbPath.back() == '\\') ? strDbPath + "MetaIndex.db"
                                                                   : strDbPath + "/MetaIndex.db";
}

// Opens or reopens the index and returns whether it can really be used. Reopening flushes the
// queue into the old file first, and both prepared statements must exist by the time the result is
// worked out.
bool CMetaStorager::CMetaIndex::Init(CMetaStorager* pMetaStorager, const std::string& strDbPath) {
    SoftCheck(!strDbPath.empty(), "!strDbPath.empty()");
    m_pMetaStorager = pMetaStorager;
    if (m_dbSql) {
        // Opened again on another folder (index rebuild): what is queued goes to the old one.
        Flush();
        Lock();
        CloseDb();
        Unlock();
    }
    Open(FilePath(strDbPath));
    // These four settings belong to the connection and are not stored in the database file, so
    // they have to be given again after each Open.
    Exec(kIndexCacheSql);
    Exec(kIndexSyncSql);
    Exec(kIndexCheckpointSql);
    Exec(kIndexLockingSql);
    Start();
    // A file that is not a database opens without complaint and fails every statement later.
    bool bUsable = IsOpen() && m_stmtInsert.IsValid() && m_stmtGet.IsValid();
    if (bUsable) {
        // A count yields exactly one row even for an empty table, so a missing row here means that
        // the query failed and not that the index is empty. The rowid condition keeps the probe
        // from scanning a large table.
        CDbStatement probe = Statement("select count(*) from MetaIndex where rowid = 1");
        bUsable = probe.NextRow();
    }
    return bUsable;
}

// Creates the schema and prepares the statements that are kept. The tables come first, since
// SQLite refuses to prepare a statement on a missing table. The column order is a contract: the
// insert names no columns, and ReadRow addresses the columns of "select *" by number.
void CMetaStorager::CMetaIndex::CreateTables() {
    ExecLogged(
        "create table if not exists MetaIndex(Meta BLOB PRIMARY KEY, bucketId TEXT, Falg INTEGER, "
        "Offset INTEGER, Size INTEGER, CTime INTEGER, Mask INTEGER)");
    // The flag and the bucket id stand in this index beside the key, so a query such as the one in
    // FindLackMetas can be answered from it without visiting the table row.
    ExecLogged("create index if not exists Index_MetaIndex on MetaIndex(Meta, bucketId, Falg, Offset, Size, CTime)");
    FinalizeStatements();
    {
        std::lock_guard<std::mutex> lock(m_mutexInsert);
        m_stmtInsert =
            Statement("insert or replace into MetaIndex values(?1, ?2, ?3, ?4, ?5, ?6, ?7);", "m_pStmtInsert");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexTrans);
        m_stmtBegin = Statement("BEGIN;", "m_pStmtBegin");
        m_stmtCommit = Statement("COMMIT;", "m_pStmtCommit");
    }
    std::lock_guard<std::mutex> lock(m_mutexLookup);
    m_stmtGet = Statement("select * from MetaIndex where Meta==?1", "m_pStmtGet");
}

// Turns the current row of a "select *" into an index entry; the statement must be standing on a
// row. Column 5, the row's time, is not loaded, so nothing built from the result may depend on it.
// A key of the wrong length becomes an empty digest instead of being copied in part.
void CMetaStorager::CMetaIndex::ReadRow(const CDbStatement& stmt, MetaIndex_& index) {
    CHECK(stmt.IsValid());
    const void* pBlob = stmt.ColumnBlob(0);
    if (pBlob && stmt.ColumnBytes(0) == MD5_BLOB_LEN) {
        index.md5.Set(pBlob, MD5_BLOB_LEN);
    } else {
        index.md5 = pbase::CMd5Blob();
    }
    index.bucketId.Set(stmt.ColumnText(1));
    index.falg = MetaFalg(stmt.ColumnInt(2));
    index.llOffset = stmt.ColumnInt64(3);
    index.nSize = stmt.ColumnInt(4);
    index.llMask = stmt.ColumnInt64(6);
}

// The row is only queued here. GetIndex looks at the table and does not see it until Write has
// run, so callers that need it at once go through Flush or FlushQueued, or ask FindQueued.
void CMetaStorager::CMetaIndex::AsynInsert(const MetaHead_& head, const BucketId& id) {
    Add(MetaIndex_(head, id));
    PBASE_LOG_INFO << "Asyn insert meta index " << head.md5.ToHex();
}

// A null pOk means that the whole batch failed; otherwise just the rows whose flag is false are
// noted. The entry holds digest, bucket and offset, so it identifies one attempt to store the
// block: a second put of the same block at another offset is not blamed for the first.
void CMetaStorager::CMetaIndex::NoteFailures(const std::vector<MetaIndex_>& vecIndex, const std::vector<bool>* pOk) {
    std::lock_guard<std::mutex> lock(m_mutexFailed);
    // Failures nobody asks about (rows of the background writer) must not pile up.
    if (m_setFailed.size() > 10000) m_setFailed.clear();
    for (size_t i = 0; i < vecIndex.size(); ++i) {
        if (pOk && (*pOk)[i]) continue;
        const auto& index = vecIndex[i];
        m_setFailed.emplace(index.md5.ToHex(), index.bucketId.ToString(), index.llOffset);
    }
}

// Asking also removes the entry, so a failure is reported once. The question makes sense only
// after the row has been flushed, which is the order PutMeta keeps: queue, flush, ask.
bool CMetaStorager::CMetaIndex::TakeInsertFailure(const MetaIndex_& index) {
    std::lock_guard<std::mutex> lock(m_mutexFailed);
    return m_setFailed.erase(std::make_tuple(index.md5.ToHex(), index.bucketId.ToString(), index.llOffset)) > 0;
}

size_t CMetaStorager::CMetaIndex::TouchPending() {
    std::lock_guard<std::mutex> lock(m_mutexTouch);
    return m_setTouchMetas.size();
}

// Writes one batch as one transaction. The transaction mutex is held from BEGIN to COMMIT because
// SQLite does not nest transactions, and a second BEGIN on the shared connection would fail. There
// is no return value: each way out leaves its outcome in the failure set, where TakeInsertFailure
// finds it.
void CMetaStorager::CMetaIndex::Write(std::vector<MetaIndex_>& vecIndex) {
    if (vecIndex.empty()) return;
    std::lock_guard<std::mutex> lockTrans(m_mutexTrans);
    if (!RunPrepared(m_stmtBegin, "BEGIN;", "sqlite3_exec(m_dbSql, \"BEGIN;\", 0, 0, 0)")) {
        NoteFailures(vecIndex, nullptr);
        return;
    }
    std::vector<bool> vecOk = InsertBatch(vecIndex);
    {
        std::lock_guard<std::mutex> lockTouch(m_mutexTouch);
        // Pending touches ride along with a batch once more than 1000 have gathered, which spares
        // them a commit of their own. With exactly 1000 they still wait; SetFree applies whatever
        // is left before it judges ages.
        if (m_setTouchMetas.size() > 1000) {
            TouchCTime(m_setTouchMetas);
            m_setTouchMetas.clear();
        }
    }
    if (!RunPrepared(m_stmtCommit, "COMMIT;", "sqlite3_exec(m_dbSql, \"COMMIT;\", 0, 0, 0)")) {
        // Nothing of the batch is in the index: its puts fail.
        Exec("ROLLBACK;");
        // Statements of other threads that ran on the connection inside this
        // transaction are undone as well: no cached row can be trusted.
        InvalidateAll();
        NoteFailures(vecIndex, nullptr);
        return;
    }
    NoteFailures(vecIndex, &vecOk);
    PBASE_LOG_INFO << "meta index fineshed, and commit transaction";
}

// Runs the prepared statement, or the plain text when none is prepared. The result is taken before
// the reset, and the reset happens after a failure too, because the statement has to be rewound
// before it can run again.
bool CMetaStorager::CMetaIndex::RunPrepared(CDbStatement& stmt, const char* szSql, const char* szCallText) {
    if (!stmt) {
        return ExecLogged(szSql, szCallText);
    }
    bool bOk = stmt.Run(szCallText);
    stmt.Reset(szCallText);
    return bOk;
}

// Inserts the rows one by one and returns a flag for each, in the order given. Write calls it
// inside its transaction. PutPiece calls it directly, and then each insert commits by itself
// unless another thread has a transaction open on the connection.
std::vector<bool> CMetaStorager::CMetaIndex::InsertBatch(std::vector<MetaIndex_>& vecIndex) {
    std::vector<bool> vecOk(vecIndex.size(), false);
    std::vector<MetaIndex_> vecInserted;
    {
        std::lock_guard<std::mutex> lock(m_mutexInsert);
        int32_t nNow = pbase::SCTimeEx::instance()->GetUTC();
        for (size_t i = 0; i < vecIndex.size(); ++i) {
            const MetaIndex_& metaInfo = vecIndex[i];
            SoftCheck(metaInfo.llOffset % BUCKET_CLUSTER == 0, "metaInfo.llOffset%BUCKET_CLUSTER == 0");
            std::string strFileId = metaInfo.bucketId.ToString();
            MetaFalg metaFalg = metaInfo.falg;
            // A block is queued after its bytes are in the bucket, so a status of being written
            // ends here and the row is stored as complete. A block made of pieces keeps its
            // status.
            if (metaFalg.GetStatus() == STATUS_WRITING) metaFalg.SetStatus(STATUS_COMPLETE);
            CDbStatement& stmt = m_stmtInsert;
            BindMd5(stmt, 1, metaInfo.md5);
            stmt.BindText(2, strFileId);
            stmt.BindInt(3, metaFalg.GetInt());
            stmt.BindInt64(4, metaInfo.llOffset);
            stmt.BindInt(5, metaInfo.nSize);
            stmt.BindInt(6, nNow);
            stmt.BindInt64(7, metaInfo.llMask);
            bool bOk = stmt.IsValid() && stmt.Run();
            stmt.Reset();
            // This has to follow the insert. Done earlier, a lookup running in between could put
            // the old row, or a remembered miss, back into the cache. It takes the lookup mutex
            // while the insert mutex is held, so the reverse order must not appear elsewhere.
            Invalidate(metaInfo.md5);
            PBASE_LOG_INFO << "insert meta index " << metaInfo.md5.ToHex();
            vecOk[i] = bOk;
            if (bOk) vecInserted.push_back(metaInfo);
        }
    }
    // A block without a row stays marked as being written in its bucket file.
    if (m_pMetaStorager) m_pMetaStorager->CommitMetaFalgs(vecInserted);
    return vecOk;
}

namespace {
// When the cache reaches this many entries it is emptied as a whole, so no record of use has to be
// kept.
const size_t kLookupCacheMax = 65536;
// The raw digest may contain zero bytes, so the length is passed explicitly; a string built up to
// the first zero would make different blocks share a key.
std::string CacheKey(const pbase::CMd5Blob& md5) {
    return std::string(reinterpret_cast<const char*>(md5.Get()), MD5_BLOB_LEN);
}
}  // namespace

void CMetaStorager::CMetaIndex::Invalidate(const pbase::CMd5Blob& md5) {
    std::lock_guard<std::mutex> lock(m_mutexLookup);
    m_mapLookupCache.erase(CacheKey(md5));
}

void CMetaStorager::CMetaIndex::InvalidateAll() {
    std::lock_guard<std::mutex> lock(m_mutexLookup);
    m_mapLookupCache.clear();
}

// Looks in the cache, then in the table. Misses are remembered as well as hits, so each change to
// a row must invalidate its digest. The mutex is held from the query until its result is cached: a
// writer that invalidates afterwards is sure to remove a row read before its change. The caller's
// index stays untouched when the answer is false.
bool CMetaStorager::CMetaIndex::GetIndex(const pbase::CMd5Blob& md5, MetaIndex_& index) {
    std::string strKey = CacheKey(md5);
    std::lock_guard<std::mutex> lock(m_mutexLookup);
    auto it = m_mapLookupCache.find(strKey);
    if (it != m_mapLookupCache.end()) {
        if (it->second.first) index = it->second.second;
        return it->second.first;
    }
    if (!m_stmtGet) return false;
    BindMd5(m_stmtGet, 1, md5);
    int rc = m_stmtGet.Step();
    bool bStepOk = !m_stmtGet.Failed();
    MetaIndex_ row;
    // The row is copied out before the reset below, which ends the life of the column values.
    if (rc == SQLITE_ROW) ReadRow(m_stmtGet, row);
    m_stmtGet.Reset();
    // A step that failed says nothing about the block, so it is not cached; otherwise a passing
    // error would turn into a lasting miss.
    if (bStepOk) {
        if (m_mapLookupCache.size() >= kLookupCacheMax) m_mapLookupCache.clear();
        m_mapLookupCache.emplace(strKey, std::make_pair(rc == SQLITE_ROW, row));
    }
    if (rc == SQLITE_ROW) index = row;
    return rc == SQLITE_ROW;
}

bool CMetaStorager::CMetaIndex::FindQueued(const pbase::CMd5Blob& md5, MetaIndex_& index) {
    MetaIndex_ key;
    key.md5 = md5;
    return Find(key, index);
}

// The queue is asked before the table because rows move in that direction: looking at the table
// first could miss a row that is written between the two looks. A queued block that is still
// marked as being written counts, since its bytes were stored before it was queued.
bool CMetaStorager::CMetaIndex::IsExistComplete(const pbase::CMd5Blob& md5) {
    MetaIndex_ queued;
    if (FindQueued(md5, queued)) {
        int nStatus = queued.falg.GetStatus();
        if (nStatus == STATUS_WRITING || nStatus == STATUS_COMPLETE) return true;
    }
    MetaIndex_ row;
    return GetIndex(md5, row) && row.falg.GetStatus() == STATUS_COMPLETE &&
           (!m_pMetaStorager || m_pMetaStorager->HasBucket(row.bucketId));
}

void CMetaStorager::CMetaIndex::FlushQueued(const std::list<std::string>& listMd5) {
    if (listMd5.empty()) return;
    std::set<MetaIndex_> setKeys;
    for (const auto& strMd5 : listMd5) {
        MetaIndex_ key;
        key.md5 = pbase::CMd5Blob(strMd5);
        setKeys.insert(key);
    }
    FlushMatching(setKeys);
}

// Records a piece and, once it was the last one, changes the status to 2 while keeping the upper
// four bits. The right-hand side sees the old Mask, so the new bit is added again in the
// comparison. For a Size of 1200000 there are 3 pieces and the full mask is 7: with Mask 3 and the
// new bit 4 the block becomes whole. A true result says that the statement ran, so the caller must
// have made the row first.
bool CMetaStorager::CMetaIndex::AddPieceMask(const pbase::CMd5Blob& md5, int64_t llMask) {
    // Bit and time in one statement: the row's time tells the start-up check after a crash that
    // the block's bytes changed since the last sync, so the two never land apart.
    CDbStatement stmt = Statement(
        "update  MetaIndex set Mask =Mask|?1, CTime=?3, Falg=(case when ~(~0<<((Size/524288)+(case when "
        "Size%524288 == 0 then 0 else 1 end)))==Mask|?1 then (Falg&240)|2 else Falg end) where Meta==?2");
    if (!stmt) return false;
    stmt.BindInt64(1, llMask);
    BindMd5(stmt, 2, md5);
    stmt.BindInt(3, pbase::SCTimeEx::instance()->GetUTC());
    bool bOk = stmt.Run();
    Invalidate(md5);
    return bOk;
}

void CMetaStorager::CMetaIndex::DeleteIndex(const pbase::CMd5Blob& md5) {
    CDbStatement stmt = Statement("delete from MetaIndex where Meta==?1");
    if (!stmt) return;
    BindMd5(stmt, 1, md5);
    stmt.Run();
    Invalidate(md5);
}

// The row goes only if it still names the given place. A row that was pointed at another bucket or
// offset in the meantime describes good bytes and survives.
void CMetaStorager::CMetaIndex::DeleteIndexAt(const MetaIndex_& index) {
    CDbStatement stmt = Statement("delete from MetaIndex where Meta==?1 and bucketId==?2 and Offset==?3");
    if (!stmt) return;
    BindMd5(stmt, 1, index.md5);
    BindBucketId(stmt, 2, index.bucketId);
    stmt.BindInt64(3, index.llOffset);
    stmt.Run();
    Invalidate(index.md5);
}

// Sorts the asked blocks into lacking ones and ones to touch. No row, a bucket that is not open,
// or pieces only means lacking; a freed block is lacking unless it can be revived. Queued blocks
// need neither list. The touched ones get a new time later, which is what keeps SetFree from
// freeing a block the caller was just told is there.
void CMetaStorager::CMetaIndex::FindLackMetas(const std::list<std::string>& listMetas,
                                              std::list<std::string>& listLack) {
    std::list<std::string> listTouch;
    {
        CDbStatement stmt = Statement("select Falg, bucketId from MetaIndex where Meta==?1 limit 1");
        for (const auto& strMeta : listMetas) {
            pbase::CMd5Blob md5(strMeta);
            MetaIndex_ queued;
            if (FindQueued(md5, queued)) continue;
            int nFalg = 0;
            if (stmt) {
                BindMd5(stmt, 1, md5);
                if (stmt.NextRow()) {
                    nFalg = stmt.ColumnInt(0);
                    BucketId id;
                    id.Set(stmt.ColumnText(1));
                    // A row of a bucket that is not open names bytes nobody can read.
                    if (m_pMetaStorager && !m_pMetaStorager->HasBucket(id)) nFalg = META_INVALID;
                }
                // The select is reset before ReviveFreed may run, which opens a transaction of its
                // own on the same connection.
                stmt.Reset();
            }
            int nStatus = nFalg & 15;
            if (nStatus == META_INVALID || nStatus == STATUS_PIECE) {
                listLack.push_back(strMeta);
            } else if (nStatus == STATUS_FREE) {
                if (ReviveFreed(md5))
                    listTouch.push_back(strMeta);
                else
                    listLack.push_back(strMeta);
            } else {
                listTouch.push_back(strMeta);
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_mutexTouch);
    m_setTouchMetas.insert(listTouch.begin(), listTouch.end());
}

// Tries to bring a freed block back without storing it again, by checking that its bytes still
// match the digest. It does not wait for the reorder mutex: while another holder has it, the
// answer is false and the block counts as lacking. The row is removed in one transaction and
// written again as complete by Write, whose outcome decides the result.
bool CMetaStorager::CMetaIndex::ReviveFreed(const pbase::CMd5Blob& md5) {
    MetaIndex_ queued;
    if (FindQueued(md5, queued)) return true;
    if (!m_pMetaStorager) return false;
    std::unique_lock<std::mutex> lockReorder(m_pMetaStorager->GetReorderMutex(), std::try_to_lock);
    if (!lockReorder.owns_lock()) return false;

    bool bRet = false;
    bool bMarked = false;
    MetaIndex_ index;
    Begin();
    try {
        if (GetIndex(md5, index)) {
            if (index.falg.GetStatus() == STATUS_FREE) {
                std::unique_ptr<char[]> ptr(new char[META_DEFAULT_SIZE]);
                CHECK_NOTNULL(ptr.get());
                uint32_t nSize = META_DEFAULT_SIZE;
                // The digest names the uncompressed content, so the block is read with
                // decompression allowed. nSize goes in as the room of the buffer and comes back as
                // the number of bytes to hash.
                if (m_pMetaStorager->ReadMeta(index, ptr.get(), nSize, true, 0) &&
                    pbase::GetBufferMd5(ptr.get(), nSize) == md5.ToHex()) {
                    DeleteIndex(md5);
                    index.falg.SetStatus(STATUS_COMPLETE);
                    bMarked = true;
                }
            } else if (index.falg.GetStatus() == STATUS_COMPLETE) {
                bRet = true;
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    Commit();  // the transaction ends on every path
    if (bMarked) {
        try {
            // Write begins a transaction itself and therefore has to come after the Commit above.
            std::vector<MetaIndex_> vecRow{index};
            Write(vecRow);
            bRet = !TakeInsertFailure(index);
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    }
    return bRet;
}

// Both callers hold the touch mutex and have a transaction open, so a large set costs one commit.
// The lookup cache needs no invalidation here, because ReadRow does not load the time.
void CMetaStorager::CMetaIndex::TouchCTime(const std::set<std::string>& setMetas) {
    CDbStatement stmt = Statement(
        "update  MetaIndex set CTime=" + std::to_string(pbase::SCTimeEx::instance()->GetUTC()) + " where Meta==?1");
    if (!stmt) return;
    for (const auto& strMeta : setMetas) {
        BindMd5(stmt, 1, pbase::CMd5Blob(strMeta));
        stmt.Run();
        stmt.Reset();
    }
}

void CMetaStorager::CMetaIndex::ListBucketIds(std::list<BucketId>& listIds) {
    CDbStatement stmt = Statement("select distinct bucketId from MetaIndex");
    while (stmt && stmt.NextRow()) {
        BucketId id;
        id.Set(stmt.ColumnText(0));
        listIds.push_back(id);
    }
}

// Adds to the list without clearing it, while the total starts from zero. In SQLite & binds
// tighter than ==, unlike in C, so the condition tests the lower four bits for status 2. After a
// false result the list may hold a part of the rows.
bool CMetaStorager::CMetaIndex::ListBucketMetas(const BucketId& id, std::list<MetaIndex_>& listIndex,
                                                uint64_t& llTotal) {
    llTotal = 0;
    CDbStatement stmt = Statement("select * from MetaIndex where bucketId=?1 and Falg&15==2");
    if (!stmt) return false;
    BindBucketId(stmt, 1, id);
    while (stmt.NextRow()) {
        MetaIndex_ index;
        ReadRow(stmt, index);
        llTotal += static_cast<uint64_t>(index.nSize);
        listIndex.push_back(index);
    }
    return !stmt.Failed();
}

// A sum over no rows is still one row, holding NULL, which reads as 0. A bucket without such rows
// therefore gives 0 and true, and false is left for a failed query.
bool CMetaStorager::CMetaIndex::GetBucketUsed(const BucketId& id, int64_t& llUsed) {
    llUsed = 0;
    CDbStatement stmt = Statement("select sum(Size) from MetaIndex where bucketId=?1 and Falg&15==2");
    if (!stmt) return false;
    BindBucketId(stmt, 1, id);
    if (!stmt.NextRow()) return false;
    llUsed = stmt.ColumnInt64(0);
    return true;
}

// A file of 1000 bytes with 250 in use gives 75. Only block data counts as used, so heads and the
// padding between blocks show up as free space.
int CMetaStorager::CMetaIndex::GetFreePervent(const BucketId& id) {
    int64_t llUsed = 0;
    if (!GetBucketUsed(id, llUsed)) {
        LOG(ERROR) << "GetAllUsed error in CMetaStorager::CMetaIndex::GetFreePervent";
        return 0;
    }
    int64_t llSize = m_pMetaStorager ? m_pMetaStorager->GetBucketFileSize(id) : -1;
    // A file whose size cannot be read is never chosen for compaction.
    if (llSize < 0) return 0;
    if (llSize == 0) return 100;
    return static_cast<int>(static_cast<double>(llSize - llUsed) / static_cast<double>(llSize) * 100);
}

// Rows of any status are listed. False covers both a failed statement and a bucket without rows.
bool CMetaStorager::CMetaIndex::ListBucketAll(const BucketId& id, std::list<MetaIndex_>& listIndex) {
    CDbStatement stmt = Statement("select * from MetaIndex where bucketId=?1");
    if (!stmt) return false;
    BindBucketId(stmt, 1, id);
    bool bAny = false;
    while (stmt.NextRow()) {
        MetaIndex_ index;
        ReadRow(stmt, index);
        listIndex.push_back(index);
        bAny = true;
    }
    return bAny;
}

// The bound is inclusive: a row written in the same second as the last sync began may have missed
// that sync and has to be part of the check.
bool CMetaStorager::CMetaIndex::ListSince(int64_t llTime, std::list<MetaIndex_>& listIndex) {
    CDbStatement stmt = Statement("select * from MetaIndex where CTime >= ?1");
    if (!stmt) return false;
    stmt.BindInt64(1, llTime);
    while (stmt.NextRow()) {
        MetaIndex_ index;
        ReadRow(stmt, index);
        listIndex.push_back(index);
    }
    return !stmt.Failed();
}

bool CMetaStorager::CMetaIndex::ListAll(std::list<MetaIndex_>& listIndex) {
    CDbStatement stmt = Statement("select * from MetaIndex");
    if (!stmt) return false;
    while (stmt.NextRow()) {
        MetaIndex_ index;
        ReadRow(stmt, index);
        listIndex.push_back(index);
    }
    return !stmt.Failed();
}

// Moves the log's pages into the database file. The passive mode takes what it can get without
// waiting, which suits the background thread; the full mode is repeated while the database is
// busy. True is returned only when the last pass reported success.
bool CMetaStorager::CMetaIndex::Checkpoint(bool bWait) {
    if (!m_dbSql) return false;
    int nMode = bWait ? SQLITE_CHECKPOINT_FULL : SQLITE_CHECKPOINT_PASSIVE;
    int rc = sqlite3_wal_checkpoint_v2(m_dbSql, nullptr, nMode, nullptr, nullptr);
    // A pass that meets a transaction on the connection is simply left to the next one.
    if (!bWait && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)) return false;
    // A waiting pass outlasts the readers' short statements on this connection (about 5 s at most).
    for (int nTry = 0; bWait && (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && nTry < 500; ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = sqlite3_wal_checkpoint_v2(m_dbSql, nullptr, nMode, nullptr, nullptr);
    }
    return pbase::CheckDbResult(rc, "sqlite3_wal_checkpoint_v2(m_dbSql, NULL, nMode, NULL, NULL)") && rc == SQLITE_OK;
}

// The digests of the deleted rows are not known here, so the whole cache is dropped.
void CMetaStorager::CMetaIndex::DeleteBucket(const BucketId& id) {
    CDbStatement stmt = Statement("delete from MetaIndex where bucketId==?1");
    if (!stmt) return;
    BindBucketId(stmt, 1, id);
    stmt.Run();
    InvalidateAll();
}

std::pair<int64_t, int64_t> CMetaStorager::CMetaIndex::GetAllUsed() {
    CDbStatement stmt = Statement("select count(Meta),sum(Size) from MetaIndex");
    if (!stmt || !stmt.NextRow()) return {0, 0};
    return {stmt.ColumnInt64(0), stmt.ColumnInt64(1)};
}

// Frees the listed blocks that have not been used since nTime, keeping the upper four bits of
// their flag. The pending touches are applied first, in the same transaction: with nTime at 1000
// and the present at 5000, a block touched by FindLackMetas gets the time 5000 and is passed over.
void CMetaStorager::CMetaIndex::SetFree(const std::list<pbase::CMd5Blob>& listMd5, int32_t nTime) {
    std::string strSql =
        "update  MetaIndex set Falg=((Falg&240)|?1) where Meta==?2 and CTime <= " + std::to_string(nTime);
    CDbStatement stmt = Statement(strSql);
    Begin();
    {
        std::lock_guard<std::mutex> lock(m_mutexTouch);
        TouchCTime(m_setTouchMetas);
        m_setTouchMetas.clear();
    }
    if (stmt) {
        for (const auto& md5 : listMd5) {
            stmt.BindInt(1, STATUS_FREE);
            BindMd5(stmt, 2, md5);
            stmt.Run();
            stmt.Reset();
            Invalidate(md5);
        }
    }
    Commit();
}

}  // namespace SFileSystem
