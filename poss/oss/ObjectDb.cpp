/*
 * Records in the SQLite table T_Object which blocks make up an object, one row per block, and
 * reads objects back as bytes. A write goes through InsertObjects, which replaces an object's rows
 * in one transaction and touches its blocks in the block store. A read goes through CReadObject,
 * which loads the block list once and then fetches block after block from CMetaStorager. Rows
 * saved from a damaged database wait in m_listSalvaged until RestoreSalvaged, which needs the
 * block store running. The prepared statements are shared state: they are used under a mutex or
 * inside a transaction. Cleanup runs on a thread of its own and must end before the object is
 * destroyed.
 */
#include "poss/oss/ObjectDb.h"

#include <cerrno>
#include <set>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/DB/DbSalvage.h"

namespace SFileSystem {

namespace {

using pbase::CDbStatement;

// cache_size of object.db's connection (negative: KiB) in place of 512 Ki pages.
const char kObjectCacheSql[] = "PRAGMA cache_size = -32768;";
// As the block index it names: in WAL mode NORMAL keeps a commit safe against a crash of the
// process, without a sync of the log at each file's release.
const char kObjectSyncSql[] = "PRAGMA synchronous = NORMAL;";
// Blocks untouched this long are freed by the cleanup.
const int32_t kCleanupAge = 608399;

BlockMap ToBlockMap(const std::map<int32_t, BlockInfo>& mapBlk) {
    BlockMap map;
    for (const auto& ele : mapBlk) map[ele.first] = std::make_pair(ele.second.strBlk, ele.second.nBlkSize);
    return map;
}

}  // namespace

// ---------------------------------------------------------------- records

ObjectInfo::ObjectInfo(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
                       const BlockMap& mapBlk_)
    : strObject(strObject_),
      strObjectHash(strObjectHash_),
      llObjectSize(llObjectSize_),
      strBlkListHash(pbase::MakeClusterId(mapBlk_)),
      mapBlk(mapBlk_) {
    // A record that fails the check is still built. InsertObjects asks CheckValid again and
    // refuses it there, so nothing invalid reaches the table that way.
    SoftCheck(CheckValid(), "CheckValid()");
}

ObjectInfo::ObjectInfo(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
                       const std::map<int32_t, BlockInfo>& mapBlk_)
    : ObjectInfo(strObject_, strObjectHash_, llObjectSize_, ToBlockMap(mapBlk_)) {}

bool ObjectInfo::CheckValid() const {
    return !strObject.empty() && !strObjectHash.empty() && llObjectSize != 0 &&
           strBlkListHash == pbase::MakeClusterId(mapBlk);
}

// The CHECKs end the process on a bad value, so callers have to filter first, as InsertObjects
// does. The time set here is not the one stored: InsertObjects binds the time of the insert
// itself.
ObjectBlockRow::ObjectBlockRow(const std::string& strObject_, const std::string& strObjectHash_, int64_t llObjectSize_,
                               const std::string& strBlkListHash_, const std::string& strBlk_, int32_t nBlkIndex_,
                               int32_t nBlkSize_)
    : strObject(strObject_),
      strObjectHash(strObjectHash_),
      llObjectSize(llObjectSize_),
      nObjectCTime(pbase::SCTimeEx::instance()->GetUTC()),
      strBlkListHash(strBlkListHash_),
      strBlk(strBlk_),
      nBlkIndex(nBlkIndex_),
      nBlkSize(nBlkSize_) {
    CHECK(!strObject_.empty());
    CHECK(!strObjectHash_.empty());
    CHECK(!strBlkListHash_.empty());
    CHECK(llObjectSize_ != 0);
    CHECK(!strBlk_.empty());
    CHECK(nBlkSize_ <= static_cast<int32_t>(META_DEFAULT_SIZE));
}

// ---------------------------------------------------------------- database

CObjectDb::CObjectDb() {
    // Object lookups run on every read: each query is prepared once.
    KeepStatements();
}

// The cleanup task works on this object, so it is waited for first. The statements are finalized
// before the base class part goes.
CObjectDb::~CObjectDb() {
    WaitCleanup();
    FinalizeStatements();
}

void CObjectDb::FinalizeStatements() {
    for (CDbStatement* pStmt : {&m_stmtInsert, &m_stmtExistBlk, &m_stmtUpdateCTimeToNow,
                                &m_stmtIsExistObjectAndComplete, &m_stmtIsExistObject, &m_stmtDelObject}) {
        pStmt->Finalize();
    }
}

void CObjectDb::Open(const std::string& strDbPath) {
    std::string strPath = strDbPath;
    // A separator is added where one is missing: "data" gives "data/object.db". An empty path
    // stays empty and means the working directory.
    if (!strPath.empty() && strPath.back() != '/' && strPath.back() != '\\') strPath += "/";
    strPath += "object.db";
    pbase::CDbBase::Open(strPath);
    Exec(kObjectCacheSql);
    Exec(kObjectSyncSql);
    if (!IsUsable()) LOG(ERROR) << "The object database cannot be used in " << strDbPath;
}

void CObjectDb::TakeOverDamaged(const std::string& strAside) {
    // Opened as it was, every insert would fail and every written file would wait for its upload
    // for ever: what it still holds is taken over once the block store is up.
    std::list<ObjectBlockRow> listRows;
    {
        pbase::CDbSalvage salvage(strAside);
        // ReadRow takes columns by position, so the salvaged table must have the column order of
        // CreateTables. The statement is borrowed and stays the salvager's own.
        salvage.ReadTable("T_Object", [&](sqlite3_stmt* pRow, int64_t /*llRowid*/) {
            ObjectBlockRow row;
            ReadRow(CDbStatement::Borrow(pRow), row);
            listRows.push_back(row);
        });
    }
    LOG(WARNING) << listRows.size() << " rows of the damaged " << strAside << " wait for their blocks";
    m_listSalvaged = std::move(listRows);
}

bool CObjectDb::IsUsable() {
    if (!IsOpen() || !m_stmtInsert.IsValid() || !m_stmtIsExistObject.IsValid() || !m_stmtDelObject.IsValid()) {
        return false;
    }
    // Its pages were judged by the opening (in full where damage may be).
    return true;
}

size_t CObjectDb::RestoreSalvaged() {
    if (m_listSalvaged.empty()) return 0;
    // Rows of one object by index; a freed cell can hold an older copy of a row, which for a
    // content-named object is the same row.
    std::map<std::string, std::map<int32_t, std::set<std::pair<std::string, int32_t>>>> mapRows;
    std::map<std::string, std::set<int64_t>> mapSizes;
    for (const ObjectBlockRow& row : m_listSalvaged) {
        // The set folds identical copies of a row into one and exposes conflicts. Index 0 found
        // twice as block A of 4096 bytes is one entry; found as A and as B it is two, and the
        // object is left out.
        mapRows[row.strObject][row.nBlkIndex].emplace(row.strBlk, row.nBlkSize);
        mapSizes[row.strObject].insert(row.llObjectSize);
    }
    m_listSalvaged.clear();
    CMetaStorager* pStore = SCMetaStorager::instance();
    std::map<std::string, ObjectInfo> mapObjects;
    size_t nLeft = 0;
    for (const auto& ele : mapRows) {
        // Taken only when the rows make the object named, every block of it is stored and the
        // sizes agree: what is recorded can be read whole from the local disk.
        BlockMap mapBlk;
        int64_t llSum = 0;
        bool bWhole = mapSizes[ele.first].size() == 1;
        int32_t nExpect = 0;
        for (const auto& index : ele.second) {
            // The map is sorted, so the indexes must read 0, 1, 2 and so on. With 0, 1, 3 the
            // third step expects 2, and the object is given up.
            if (index.first != nExpect++ || index.second.size() != 1) {
                bWhole = false;
                break;
            }
            const auto& blk = *index.second.begin();
            if (blk.second <= 0 || blk.second > static_cast<int32_t>(META_DEFAULT_SIZE)) {
                bWhole = false;
                break;
            }
            mapBlk[index.first] = blk;
            llSum += blk.second;
        }
        // The id worked out from the block list has to equal the object's name, so a wrong or
        // missing block shows even where the sizes add up.
        bWhole = bWhole && llSum == *mapSizes[ele.first].begin() && pbase::MakeClusterId(mapBlk) == ele.first;
        // The block store is asked last, and just for objects that passed the cheaper tests; the
        // loop ends at the first block not stored.
        for (const auto& blk : mapBlk) {
            if (!bWhole) break;
            bWhole = pStore->IsExistMeta(blk.second.first);
        }
        if (!bWhole) {
            ++nLeft;
            continue;
        }
        mapObjects[ele.first] = ObjectInfo(ele.first, ele.first, llSum, mapBlk);
    }
    InsertObjects(mapObjects);
    LOG(WARNING) << "Objects of the damaged object.db taken over: " << mapObjects.size() << ", left out: " << nLeft;
    return mapObjects.size();
}

// Finds the blocks of an object whose rows are lost by trying lists of stored blocks until one
// yields the object's name as its id. A single block is tried first, then, for sizes above one
// block, ordered lists. On success the object is recorded again through InsertObjects.
bool CObjectDb::RebuildObject(const std::string& strObject, int64_t llSize) {
    if (strObject.empty()) return false;
    const std::vector<std::pair<std::string, int32_t>> vecMetas = SCMetaStorager::instance()->ListCompleteMetas();
    BlockMap mapFound;
    // One block: a file's own, or a merged block holding it among others.
    for (const auto& meta : vecMetas) {
        BlockMap mapOne{{0, meta}};
        if (pbase::MakeClusterId(mapOne) == strObject) {
            mapFound = mapOne;
            break;
        }
    }
    const int64_t llBlock = static_cast<int64_t>(META_DEFAULT_SIZE);
    if (mapFound.empty() && llSize > llBlock) {
        // The blocks of a file written in order: full ones, then the rest. Every order of the
        // stored candidates is tried while they are few enough.
        const int32_t nBlocks = static_cast<int32_t>((llSize + llBlock - 1) / llBlock);
        // With a block size of 100 for illustration, 250 bytes make (250 + 99) / 100 = 3 blocks
        // and a last one of 50. An exact 200 makes 2 blocks, and the last is a full 100, not 0.
        const int32_t nLast = static_cast<int32_t>(llSize - (nBlocks - 1) * llBlock);
        std::vector<std::string> vecFull, vecLast;
        for (const auto& meta : vecMetas) {
            // Two separate tests, because a block belongs in both lists when the last block is
            // itself full.
            if (meta.second == static_cast<int32_t>(llBlock)) vecFull.push_back(meta.first);
            if (meta.second == nLast) vecLast.push_back(meta.first);
        }
        // Counted as a double so that a large product cannot overflow. Three blocks with 10 full
        // and 4 last candidates give 4 * 10 * 10 = 400 tries.
        double dTries = static_cast<double>(vecLast.size());
        for (int32_t i = 1; i < nBlocks; ++i) dTries *= static_cast<double>(vecFull.size());
        // At most 4,194,304 (2^22) orderings: each costs one hash of the tried block list, so the
        // search holds the upload worker that found the object missing for seconds, not minutes
        // (a file of n blocks among m stored full ones has m^(n-1) orderings for each candidate
        // last block, past any wait after a few blocks). Beyond it the object counts as lost: its
        // record is committed alone.
        const double kTriesMax = 4.0 * 1024 * 1024;
        if (dTries > kTriesMax) {
            LOG(WARNING) << "Object " << strObject << " of " << nBlocks << " blocks not searched among "
                         << vecFull.size() << " stored full blocks";
        } else if (dTries > 0) {
            std::vector<size_t> vecPick(static_cast<size_t>(nBlocks), 0);
            for (bool bMore = true; bMore && mapFound.empty();) {
                BlockMap mapTry;
                for (int32_t i = 0; i + 1 < nBlocks; ++i)
                    mapTry[i] = {vecFull[vecPick[i]], static_cast<int32_t>(llBlock)};
                mapTry[nBlocks - 1] = {vecLast[vecPick[nBlocks - 1]], nLast};
                if (pbase::MakeClusterId(mapTry) == strObject) mapFound = mapTry;
                // The next combination, the last position counting fastest.
                bMore = false;
                // Counts like an odometer, from the last position to the first. Two blocks with
                // two candidates each go 0,0 then 0,1 then 1,0 then 1,1; after that all positions
                // wrap to zero, bMore stays false and the search ends.
                for (int32_t i = nBlocks - 1; i >= 0; --i) {
                    const size_t nCount = i + 1 == nBlocks ? vecLast.size() : vecFull.size();
                    if (++vecPick[i] < nCount) {
                        bMore = true;
                        break;
                    }
                    vecPick[i] = 0;
                }
            }
        }
    }
    if (mapFound.empty()) return false;
    int64_t llTotal = 0;
    // The size is summed from the blocks found and not taken from llSize, since the single-block
    // match is made whatever its size.
    for (const auto& blk : mapFound) llTotal += blk.second.second;
    InsertObjects(std::map<std::string, ObjectInfo>{{strObject, ObjectInfo(strObject, strObject, llTotal, mapFound)}});
    LOG(WARNING) << "Object " << strObject << " of " << mapFound.size() << " blocks found again in the block store";
    return true;
}

void CObjectDb::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    // The column order is fixed by its users: the insert binds ?1 to ?8 by position, and ReadRow
    // reads columns 0 to 7 the same way. The table has no unique key.
    ExecLogged(
        "create table if not exists T_Object(C_ObjectName TEXT, C_ObjectHash TEXT, N_ObjecSize INTEGER, "
        "N_ObjecCTime INTEGER, C_BlkListHash TEXT, C_BlkHash TEXT, N_BlkOffsetIndex INTEGER, "
        "N_BlkSize INTEGER)",
        "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
    ExecLogged(
        "create index if not exists Index_T_Object on T_Object(C_ObjectName, C_ObjectHash, C_BlkHash, "
        "N_ObjecCTime)",
        "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

void CObjectDb::InitStatements() {
    FinalizeStatements();
    m_stmtInsert =
        Statement("insert or replace into T_Object values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);", "m_pStmtInsert");
    m_stmtExistBlk = Statement("select count(*) from T_Object where C_BlkHash==?1 limit 1", "m_pStmtExistBlk");
    m_stmtUpdateCTimeToNow =
        Statement("update T_Object set N_ObjecCTime = ?1 where C_ObjectName==?2", "m_pUpdateCTimeToNow");
    // For a name without rows the sum is NULL, so the comparison is NULL and StepNonZero reads it
    // as zero: an unknown object is not complete. Rows of 100, 100 and 50 bytes complete a size of
    // 250.
    m_stmtIsExistObjectAndComplete = Statement(
        "select sum(N_BlkSize)==N_ObjecSize from T_Object where C_ObjectName==?1", "m_pStmtIsExistObjectAndComplete");
    m_stmtIsExistObject =
        Statement("select count(*) from T_Object where C_ObjectName==?1 limit 1", "m_pStmtIsExistObject");
    m_stmtDelObject = Statement("delete from T_Object where C_ObjectName =?1", "m_pStmtDelObject");
}

namespace {
// One step of a counting statement bound with one text: whether it yields a non-zero first column.
bool StepNonZero(CDbStatement& stmt, const std::string& strParam) {
    // Bind, step and reset belong together on one statement, so callers that share a prepared
    // statement must keep other threads out. The value is read before Reset, which also ends the
    // read that the step began.
    stmt.BindText(1, strParam);
    bool bRet = stmt.NextRow() && stmt.ColumnInt64(0) != 0;
    stmt.Reset();
    return bRet;
}
}  // namespace

// Takes no lock itself, unlike IsExistObjectAndComplete; InsertObjects calls it after Begin,
// inside its own transaction.
bool CObjectDb::IsExistObjectCached(const std::string& strObject) {
    return StepNonZero(m_stmtIsExistObject, strObject);
}

void CObjectDb::DeleteObject(const std::string& strObject) {
    CHECK(m_stmtDelObject.IsValid());
    m_stmtDelObject.BindText(1, strObject);
    m_stmtDelObject.Run();
    m_stmtDelObject.Reset();
}

bool CObjectDb::InsertObjects(const std::list<ObjectInfo>& listObjects) {
    std::map<std::string, ObjectInfo> mapObjects;
    for (const auto& info : listObjects) mapObjects[info.strObject] = info;
    return InsertObjects(mapObjects);
}

// Replaces the rows of the given objects in one transaction. Success is judged by this thread's
// count of database failures, taken before Begin and compared both before and after Commit. An
// object refused as invalid is logged and left out, but does not by itself make the result false.
bool CObjectDb::InsertObjects(const std::map<std::string, ObjectInfo>& mapObjects) {
    if (mapObjects.empty()) return true;
    const uint64_t nFailures = pbase::DbFailuresOnThisThread();
    Begin();
    std::list<ObjectBlockRow> listRows;
    std::list<std::string> listBlks;
    for (const auto& ele : mapObjects) {
        const ObjectInfo& info = ele.second;
        bool bValid = info.CheckValid();
        // A block without a name or larger than a block can be would end the process
        // when its row is built: such an object is refused like an invalid one.
        for (const auto& blk : info.mapBlk) {
            if (blk.second.first.empty() || blk.second.second > static_cast<int32_t>(META_DEFAULT_SIZE)) bValid = false;
        }
        if (!bValid) {
            LOG(ERROR) << "Object " << info.strObject << " check error!";
            continue;
        }
        // Old rows must go first. Without a unique key on T_Object, "insert or replace" replaces
        // nothing, and a second set of rows would double the size sums.
        if (IsExistObjectCached(info.strObject)) DeleteObject(info.strObject);
        for (const auto& blk : info.mapBlk) {
            listRows.emplace_back(info.strObject, info.strObjectHash, info.llObjectSize, info.strBlkListHash,
                                  blk.second.first, blk.first, blk.second.second);
            listBlks.push_back(blk.second.first);
        }
    }
    // The block index's own failures are not this database's.
    const uint64_t nBeforeTouch = pbase::DbFailuresOnThisThread();
    SCMetaStorager::instance()->TouchMetas(listBlks);
    // Failures during the touch are added to the expected count. Starting from 5, a touch that
    // fails twice makes 7 the expected value; one failed insert gives 8, and the transaction is
    // given up.
    const uint64_t nFailuresNow = nFailures + (pbase::DbFailuresOnThisThread() - nBeforeTouch);
    CDbStatement& stmt = m_stmtInsert;
    for (const auto& ele : listRows) {
        stmt.BindText(1, ele.strObject);
        stmt.BindText(2, ele.strObjectHash);
        stmt.BindInt64(3, ele.llObjectSize);
        stmt.BindInt(4, pbase::SCTimeEx::instance()->GetUTC());
        stmt.BindText(5, ele.strBlkListHash);
        stmt.BindText(6, ele.strBlk);
        stmt.BindInt(7, ele.nBlkIndex);
        SoftCheck(ele.nBlkSize <= static_cast<int32_t>(META_DEFAULT_SIZE), "ele.nBlkSize <= META_DEFAULT_SIZE");
        stmt.BindInt(8, ele.nBlkSize);
        stmt.Run();
        stmt.Reset();
    }
    bool bKept = pbase::DbFailuresOnThisThread() == nFailuresNow;
    if (bKept) {
        Commit();
        bKept = pbase::DbFailuresOnThisThread() == nFailuresNow;
    } else {
        // Nothing of a failed insert lands later with another one's commit.
        if (m_dbSql != nullptr && sqlite3_get_autocommit(m_dbSql) == 0) Exec("ROLLBACK");
        // This branch does not go through Commit, so the transaction lock held since Begin is
        // released by hand; left locked, it would stop the next writer.
        m_mutexTrans.unlock();
    }
    if (!bKept) {
        // Held by another program or read-only: the rows never landed, and whoever relies on them hears so.
        pbase::NoteDbTrouble(GetDbPath() + " write", "The object database " + GetDbPath() +
                                                         " cannot be written: files cannot be saved until it can");
    } else {
        pbase::EndDbTrouble(GetDbPath() + " write");
    }
    return bKept;
}

// Adds the blocks with an index from nIndexBegin to nIndexEnd, both included, to mapBlk; a
// negative end means no upper limit. From 2 to 4 gives 2, 3 and 4. The map is not cleared, and an
// index already in it keeps its value. False means no row was found or the query failed.
bool CObjectDb::QueryObjectBlocks(const std::string& strObject, BlockMap& mapBlk, int32_t nIndexBegin,
                                  int32_t nIndexEnd) {
    SoftCheck(!strObject.empty(), "!strObject.empty()");
    std::string strSql =
        "select C_BlkHash,N_BlkOffsetIndex,N_BlkSize from T_Object where C_ObjectName==?1 and N_BlkOffsetIndex>=" +
        std::to_string(nIndexBegin);
    if (nIndexEnd >= 0) strSql += " and N_BlkOffsetIndex <=" + std::to_string(nIndexEnd);
    CDbStatement stmt = Statement(strSql);
    if (!stmt) return false;
    stmt.BindText(1, strObject);
    bool bAny = false;
    while (stmt.NextRow()) {
        bAny = true;
        std::string strBlk = stmt.ColumnText(0);
        int32_t nIndex = stmt.ColumnInt(1);
        int32_t nSize = stmt.ColumnInt(2);
        if (!SoftCheck(mapBlk.find(nIndex) == mapBlk.end(), "mapBlk.find(nIndex) == mapBlk.end()")) continue;
        mapBlk[nIndex] = std::make_pair(strBlk, nSize);
    }
    return bAny;
}

bool CObjectDb::Get(const std::string& strObject, std::map<int32_t, BlockInfo>& mapBlk) {
    BlockMap map;
    if (!QueryObjectBlocks(strObject, map, 0, -1)) return false;
    for (const auto& ele : map) mapBlk[ele.first] = BlockInfo(ele.first, ele.second.second, ele.second.first);
    return true;
}

// Any row will do, since InsertObjects writes the full object size into all rows of an object. On
// false, llSize is left as it was.
bool CObjectDb::GetObjectSize(const std::string& strObject, int64_t& llSize) {
    SoftCheck(!strObject.empty(), "!strObject.empty()");
    CDbStatement stmt = Statement("select N_ObjecSize from T_Object where C_ObjectName==?1 limit 1");
    if (!stmt) return false;
    stmt.BindText(1, strObject);
    if (!stmt.NextRow()) return false;
    llSize = stmt.ColumnInt64(0);
    return true;
}

// Prepares a statement of its own for the call, so it needs none of the mutexes that guard the
// shared ones. False can also mean that the statement could not be prepared.
bool CObjectDb::QueryBool(const std::string& strSql, const std::string& strObject) {
    CDbStatement stmt = Statement(strSql);
    return stmt && StepNonZero(stmt, strObject);
}

bool CObjectDb::IsExistObject(const std::string& strObject) {
    return QueryBool("select count(*) from T_Object where C_ObjectName==?1 limit 1", strObject);
}

bool CObjectDb::IsObjectComplete(const std::string& strObject) {
    return QueryBool("select sum(N_BlkSize)==N_ObjecSize from T_Object where C_ObjectName==?1", strObject);
}

bool CObjectDb::IsExistObjectAndComplete(const std::string& strObject) {
    std::lock_guard<std::mutex> lock(m_mutexStmt);
    return StepNonZero(m_stmtIsExistObjectAndComplete, strObject);
}

bool CObjectDb::IsExistBlock(const std::string& strBlk) {
    std::lock_guard<std::mutex> lock(m_mutexExistBlk);
    return StepNonZero(m_stmtExistBlk, strBlk);
}

// Sums the block sizes from nIndexBegin to the end: for blocks of 100, 100 and 50, starting at 1,
// the result is 150. Without matching rows it is 0.
int64_t CObjectDb::GetObjectSizeFrom(const std::string& strObject, int32_t nIndexBegin) {
    SoftCheck(!strObject.empty(), "!strObject.empty()");
    SoftCheck(nIndexBegin >= 0, "nIndexBegin >=0");
    int64_t llSize = 0;
    {
        CDbStatement stmt =
            Statement("select sum(N_BlkSize) from T_Object where C_ObjectName==?1 and N_BlkOffsetIndex>=" +
                      std::to_string(nIndexBegin));
        if (stmt) {
            stmt.BindText(1, strObject);
            if (stmt.NextRow()) llSize = stmt.ColumnInt64(0);
        }
    }
    SoftCheck(llSize > 0, "llSize > 0");
    return llSize;
}

void CObjectDb::EnumObjects(const std::function<bool(const std::string&)>& fn) {
    CDbStatement stmt = Statement("select distinct  C_ObjectName from T_Object");
    while (stmt && stmt.NextRow()) {
        if (!fn(stmt.ColumnText(0))) break;
    }
}

void CObjectDb::EnumBlocks(const std::function<bool(const std::string&)>& fn) {
    CDbStatement stmt = Statement("select distinct  C_BlkHash from T_Object");
    while (stmt && stmt.NextRow()) {
        if (!fn(stmt.ColumnText(0))) break;
    }
}

// llBlockCount counts rows, not distinct blocks: two objects sharing one block count 2, while
// EnumBlocks names it once. FreeOldMetas uses it as a divisor for progress.
ObjectStat CObjectDb::GetStat() {
    ObjectStat stat;
    CDbStatement stmt = Statement("select count(distinct C_ObjectName),count(C_BlkHash),sum(N_BlkSize) from T_Object");
    if (stmt && stmt.NextRow()) {
        stat.llObjectCount = stmt.ColumnInt64(0);
        stat.llBlockCount = stmt.ColumnInt64(1);
        stat.llTotalSize = stmt.ColumnInt64(2);
    }
    return stat;
}

void CObjectDb::DeleteObjects(const std::list<std::string>& listObjects) {
    Begin();
    for (const auto& strObject : listObjects) DeleteObject(strObject);
    Commit();
}

// Deletes rows strictly older than nCTime: with 1000, a row of 999 goes and one of 1000 stays. An
// object touched since the caller made its list therefore survives.
void CObjectDb::DeleteObjectsBefore(const std::list<std::string>& listObjects, int32_t nCTime) {
    SoftCheck(nCTime != 0, "nCTime != 0");
    CDbStatement stmt =
        Statement("delete from T_Object where C_ObjectName =?1 and N_ObjecCTime<" + std::to_string(nCTime));
    Begin();
    for (const auto& strObject : listObjects) {
        if (!stmt) break;
        stmt.BindText(1, strObject);
        stmt.Run();
        stmt.Reset();
    }
    Commit();
}

void CObjectDb::TouchObject(const std::string& strObject) {
    CHECK(m_stmtUpdateCTimeToNow.IsValid());
    std::lock_guard<std::mutex> lock(m_mutexStmt);
    m_stmtUpdateCTimeToNow.BindInt(1, pbase::SCTimeEx::instance()->GetUTC());
    m_stmtUpdateCTimeToNow.BindText(2, strObject);
    m_stmtUpdateCTimeToNow.Run();
    m_stmtUpdateCTimeToNow.Reset();
}

int CObjectDb::SampleObjects(int nCount, std::map<uint32_t, std::string>& mapObjects) {
    for (int i = 0; i < nCount; ++i) {
        int64_t llLast = 0;
        {
            CDbStatement stmt = Statement("select last_insert_rowid() from T_Object");
            if (stmt && stmt.NextRow()) llLast = stmt.ColumnInt64(0);
        }
        // Zero is what SQLite reports before this connection has inserted a row. It is skipped
        // because the modulo below would divide by it.
        if (llLast == 0) continue;
        // With 10 as the last row id, the draw is 0 to 9, and "rowid >" turns that into the rows
        // from 1 to 10.
        uint32_t nDraw = static_cast<uint32_t>(pbase::RandomUInt() % static_cast<uint64_t>(llLast));
        CDbStatement stmt =
            Statement("select C_ObjectName from T_Object where rowid >" + std::to_string(nDraw) + " limit 1");
        if (stmt && stmt.NextRow()) mapObjects[nDraw] = stmt.ColumnText(0);
    }
    return nCount;
}

// Reads the row the statement stands on; stepping it is left to the caller.
void CObjectDb::ReadRow(const CDbStatement& stmt, ObjectBlockRow& row) {
    CHECK(stmt.IsValid());
    row.strObject = stmt.ColumnText(0);
    row.strObjectHash = stmt.ColumnText(1);
    row.llObjectSize = stmt.ColumnInt64(2);
    row.nObjectCTime = stmt.ColumnInt(3);
    row.strBlkListHash = stmt.ColumnText(4);
    row.strBlk = stmt.ColumnText(5);
    row.nBlkIndex = stmt.ColumnInt(6);
    row.nBlkSize = stmt.ColumnInt(7);
}

std::shared_ptr<CReadObject> CObjectDb::GetReadObjectObj(const std::string& strObject, int32_t nIndexBegin) {
    if (strObject.empty())
        throw pbase::Err(pbase::Err_Unknow, "GetReadObjectObj obj can't is empty!", nlohmann::json());
    auto ptr = std::make_shared<CReadObject>();
    ptr->Init(strObject, nIndexBegin);
    return ptr;
}

// The exchange lets one caller in, and others return at once while a run is active. The task
// catches interruption and standard exceptions, so that these do not leave the flag set and shut
// out later cleanups.
void CObjectDb::StartCleanup() {
    if (m_bCleanupRunning.exchange(true)) return;
    // The task clears the flag shortly before it ends, so the earlier future may not be ready yet;
    // it is waited for before being replaced.
    if (m_futureCleanup.valid()) m_futureCleanup.wait();
    m_futureCleanup = std::async(std::launch::async, [this] {
        try {
            Cleanup();
        } catch (const boost::thread_interrupted&) {
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
        m_bCleanupRunning = false;
    });
}

void CObjectDb::WaitCleanup() {
    if (m_futureCleanup.valid()) m_futureCleanup.wait();
}

// Frees first and compacts second, because the free share decides which buckets Reorder takes,
// here from 5 percent on. With the clock at 1700000000, the time handed to FreeOldMetas is
// 1699391601.
void CObjectDb::Cleanup() {
    uint32_t nTime = static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC() - kCleanupAge);
    auto fnProgress = [](int) { boost::this_thread::interruption_point(); };
    CMetaStorager* pStore = SCMetaStorager::instance();
    pStore->FreeOldMetas(fnProgress, nTime);
    int64_t llFreed = 0;
    pStore->Reorder(fnProgress, 5, llFreed);
}

// ---------------------------------------------------------------- reader

CReadObject::CReadObject() : m_ptrBuff(new char[META_DEFAULT_SIZE]) {}

// Loads the block list from nIndexBegin on. If there are no such rows, the map stays empty and the
// first ReadNextBlock returns 0, so an unknown object reads as an empty one.
void CReadObject::Init(const std::string& strObject, int32_t nIndexBegin) {
    SoftCheck(!strObject.empty(), "!strObject.empty()");
    m_nIndex = nIndexBegin;
    if (!SCObjectDb::instance()->QueryObjectBlocks(strObject, m_mapBlk, nIndexBegin, -1)) return;
    SoftCheck(!m_mapBlk.empty(), "!m_mapBlk.empty()");
    std::list<std::string> listBlks;
    for (const auto& ele : m_mapBlk) {
        SoftCheck(!ele.second.first.empty(), "!ele.second.first.empty()");
        listBlks.push_back(ele.second.first);
    }
    SCMetaStorager::instance()->TouchMetas(listBlks);
    m_strObject = strObject;
}

// Returns the size of the next block and points ppBuff at the reader's single buffer, which the
// following call overwrites. 0 stands for the end as well as for a missing, unreadable or wrongly
// sized block, so callers must compare the total with the expected size. The index moves on after
// a success alone.
int32_t CReadObject::ReadNextBlock(char** ppBuff) {
    if (m_mapBlk.empty()) return 0;
    // Compared as unsigned, a negative index becomes a huge one, -1 for example 4294967295, and
    // ends the read.
    if (static_cast<uint32_t>(m_nIndex) > static_cast<uint32_t>(m_mapBlk.rbegin()->first)) return 0;
    auto it = m_mapBlk.find(m_nIndex);
    if (it == m_mapBlk.end()) return 0;
    int nSize = static_cast<int>(META_DEFAULT_SIZE);
    if (!SCMetaStorager::instance()->Get(it->second.first, m_ptrBuff.get(), nSize, 0)) return 0;
    // A block shorter than recorded would leave a hole in what is read out.
    if (nSize != it->second.second) {
        LOG(ERROR) << "Block " << it->second.first << " of " << m_strObject << " read " << nSize << " bytes, "
                   << it->second.second << " expected";
        return 0;
    }
    *ppBuff = m_ptrBuff.get();
    ++m_nIndex;
    return nSize;
}

// Returns the bytes written by this call and also adds them to llTotal, which is not reset. A
// block written in part ends the copy and is not counted.
int64_t CReadObject::ReadToFile(const std::string& strPath, int64_t& llTotal) {
    pbase::HANDLE hFile = nullptr;
    if (!pbase::fopen_s(&hFile, strPath, "wb")) return 0;
    // "wb" keeps old contents: a longer earlier file must not leave its tail behind.
    pbase::ftruncate(hFile, 0);
    int64_t llWritten = 0;
    for (;;) {
        char* pBuff = nullptr;
        int32_t nSize = ReadNextBlock(&pBuff);
        if (nSize <= 0) break;
        if (pbase::fwrite(pBuff, static_cast<uint32_t>(nSize), hFile) != static_cast<uint32_t>(nSize)) break;
        llWritten += nSize;
        llTotal += nSize;
    }
    pbase::fclose(hFile);
    return llWritten;
}

// Returns the bytes of fully sent blocks. Normal end and failed block read look the same here,
// while a socket error is thrown.
int64_t CReadObject::ReadToSocket(int nSocket) {
    int64_t llWritten = 0;
    for (;;) {
        char* pBuff = nullptr;
        int32_t nSize = ReadNextBlock(&pBuff);
        if (nSize <= 0) return llWritten;
        int32_t nSent = 0;
        while (nSent < nSize) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
            // default ends the process. send may take part of the bytes, hence the loop.
            ssize_t n = ::send(nSocket, pBuff + nSent, static_cast<size_t>(nSize - nSent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw boost::system::system_error(errno, boost::system::system_category(), "send");
            if (n == 0) break;
            nSent += static_cast<int32_t>(n);
        }
        if (nSent < nSize) {
            SoftCheck(false, "false");
            return llWritten;
        }
        llWritten += nSize;
    }
}

}  // namespace SFileSystem
