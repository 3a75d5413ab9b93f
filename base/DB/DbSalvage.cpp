#include "base/DB/DbSalvage.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "platform/PrivateFiles.h"

namespace pbase {

namespace {

// A statement of the salvage: its failures are what is looked for, and are not logged one by one.
class Query {
public:
    Query(sqlite3* pDb, const std::string& strSql) {
        if (pDb != nullptr) sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &m_pStmt, nullptr);
    }
    ~Query() { sqlite3_finalize(m_pStmt); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    sqlite3_stmt* Get() const { return m_pStmt; }
    // Binds the rowid bounds and rewinds.
    void Bind(int64_t llLow, int64_t llHigh) {
        sqlite3_reset(m_pStmt);
        sqlite3_bind_int64(m_pStmt, 1, llLow);
        sqlite3_bind_int64(m_pStmt, 2, llHigh);
    }

private:
    sqlite3_stmt* m_pStmt = nullptr;
};

// The rows of one table, read around the stretches that fail.
class TableWalk {
public:
    TableWalk(sqlite3* pDb, const std::string& strTable, const std::function<void(sqlite3_stmt*, int64_t)>& fnRow)
        : m_up(pDb, "select *, rowid from \"" + strTable + "\" where rowid >= ?1 and rowid < ?2 order by rowid"),
          m_down(pDb, "select *, rowid from \"" + strTable + "\" where rowid > ?1 and rowid < ?2 order by rowid desc"),
          m_fnRow(fnRow) {}

    bool Run() {
        if (m_up.Get() == nullptr || m_down.Get() == nullptr) return false;
        const int64_t llMin = std::numeric_limits<int64_t>::min();
        const int64_t llMax = std::numeric_limits<int64_t>::max();
        Forward(llMin, llMax);
        // Below each place the walk went on from lie rows it stepped over.
        while (!m_vecBelow.empty()) {
            const std::pair<int64_t, int64_t> range = m_vecBelow.back();
            m_vecBelow.pop_back();
            const std::optional<int64_t> stop = Backward(range.first, range.second);
            if (!stop) continue;
            const std::optional<int64_t> from = Readable(range.first, *stop);
            if (!from) continue;
            Forward(*from, *stop);
            m_vecBelow.emplace_back(range.first, *from);
        }
        return m_bWhole;
    }

private:
    // Rows of [llLow, llHigh) upwards; past a failure from the next place that reads.
    void Forward(int64_t llLow, int64_t llHigh) {
        for (;;) {
            const std::optional<int64_t> failed = Up(llLow, llHigh);
            if (!failed) return;
            m_bWhole = false;
            // The row the read stopped before may still be reached on another path.
            const int64_t llBelow = *failed == std::numeric_limits<int64_t>::min() ? *failed : *failed - 1;
            const std::optional<int64_t> from = Readable(llBelow, llHigh);
            if (!from) return;
            m_vecBelow.emplace_back(llBelow, *from);
            llLow = *from;
        }
    }

    // Reads upwards from llLow; the rowid where reading failed, or nothing once the end came.
    std::optional<int64_t> Up(int64_t llLow, int64_t llHigh) {
        m_up.Bind(llLow, llHigh);
        int64_t llNext = llLow;
        int rc;
        while ((rc = sqlite3_step(m_up.Get())) == SQLITE_ROW) {
            const int64_t llRowid = Take(m_up.Get());
            if (llRowid == std::numeric_limits<int64_t>::max()) return std::nullopt;
            llNext = llRowid + 1;
        }
        return rc == SQLITE_DONE ? std::nullopt : std::optional<int64_t>(llNext);
    }

    // Reads (llLow, llHigh) downwards; the bound below the last row read when reading failed.
    std::optional<int64_t> Backward(int64_t llLow, int64_t llHigh) {
        m_down.Bind(llLow, llHigh);
        int64_t llStop = llHigh;
        int rc;
        while ((rc = sqlite3_step(m_down.Get())) == SQLITE_ROW) llStop = Take(m_down.Get());
        if (rc == SQLITE_DONE) return std::nullopt;
        m_bWhole = false;
        return llStop;
    }

    // The first of llBelow + 1, + 2, + 4 ... below llHigh from which a read goes.
    std::optional<int64_t> Readable(int64_t llBelow, int64_t llHigh) {
        const uint64_t nSpan = static_cast<uint64_t>(llHigh) - static_cast<uint64_t>(llBelow);
        for (uint64_t nGap = 1; nGap < nSpan && nGap != 0; nGap *= 2) {
            const int64_t llProbe = static_cast<int64_t>(static_cast<uint64_t>(llBelow) + nGap);
            m_up.Bind(llProbe, llHigh);
            const int rc = sqlite3_step(m_up.Get());
            sqlite3_reset(m_up.Get());
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) return llProbe;
        }
        return std::nullopt;
    }

    // The walk's queries put the rowid after the table's columns, however many the table has.
    int64_t Take(sqlite3_stmt* pRow) {
        const int64_t llRowid = sqlite3_column_int64(pRow, sqlite3_column_count(pRow) - 1);
        if (m_setSeen.insert(llRowid).second) m_fnRow(pRow, llRowid);
        return llRowid;
    }

    Query m_up;
    Query m_down;
    const std::function<void(sqlite3_stmt*, int64_t)>& m_fnRow;
    std::set<int64_t> m_setSeen;
    // Stretches (the rowid below the failure, the one the walk went on from) whose readable rows
    // between the two are still to read.
    std::vector<std::pair<int64_t, int64_t>> m_vecBelow;
    bool m_bWhole = true;
};

}  // namespace

namespace {

bool IsDamageCode(int rc) {
    const int nPrimary = rc & 0xFF;
    return nPrimary == SQLITE_CORRUPT || nPrimary == SQLITE_NOTADB;
}

DbCheck Verdict(int rc, sqlite3* pDb) {
    DbCheck check;
    check.health = IsDamageCode(rc) ? DbHealth::kDamaged : DbHealth::kUnsure;
    check.strWhy = pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc);
    return check;
}

// The quick check's findings on an open connection.
DbCheck QuickCheck(sqlite3* pDb) {
    Query check(pDb, "PRAGMA quick_check(1)");
    if (check.Get() == nullptr) return Verdict(sqlite3_errcode(pDb), pDb);
    const int rc = sqlite3_step(check.Get());
    if (rc != SQLITE_ROW) return Verdict(rc, pDb);
    const unsigned char* pText = sqlite3_column_text(check.Get(), 0);
    std::string strText = pText != nullptr ? reinterpret_cast<const char*>(pText) : "";
    std::replace(strText.begin(), strText.end(), '\n', ' ');
    DbCheck verdict;
    if (strText != "ok") {
        // The check itself ran: what it reports is the pages' own disorder.
        verdict.health = DbHealth::kDamaged;
        verdict.strWhy = strText;
    }
    return verdict;
}

// The header and the schema only: what every use of the file reads first.
DbCheck SchemaCheck(sqlite3* pDb) {
    Query schema(pDb, "select count(*) from sqlite_master");
    if (schema.Get() == nullptr) return Verdict(sqlite3_errcode(pDb), pDb);
    const int rc = sqlite3_step(schema.Get());
    return rc == SQLITE_ROW ? DbCheck() : Verdict(rc, pDb);
}

uintmax_t SizeOf(const std::string& strPath) {
    boost::system::error_code ec;
    const uintmax_t nSize = boost::filesystem::file_size(strPath, ec);
    return ec ? 0 : nSize;
}

std::atomic<uint64_t> g_nFullChecks{0};

bool Exists(const std::string& strPath) {
    boost::system::error_code ec;
    return boost::filesystem::symlink_status(strPath, ec).type() != boost::filesystem::file_not_found && !ec;
}

}  // namespace

sqlite3* OpenOwnConnection(const std::string& strPath, int nFlags, int* pRc) {
    sqlite3* pDb = nullptr;
    const int rc = sqlite3_open_v2(strPath.c_str(), &pDb, nFlags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (pRc != nullptr) *pRc = rc;
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(pDb);
        return nullptr;
    }
    sqlite3_db_config(pDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(pDb, kDbBusyMs);
    return pDb;
}

DbCheck CheckDatabase(const std::string& strPath) {
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::symlink_status(strPath, ec);
    if (status.type() == boost::filesystem::file_not_found) return DbCheck();
    if (ec || !boost::filesystem::is_regular_file(status)) {
        return DbCheck{DbHealth::kUnsure, ec ? ec.message() : "not a regular file"};
    }
    const uintmax_t nSize = boost::filesystem::file_size(strPath, ec);
    if (ec) return DbCheck{DbHealth::kUnsure, ec.message()};
    // SQLite takes an empty file for a new database (and drops its log).
    if (nSize == 0 && SizeOf(strPath + "-wal") == 0) return DbCheck{DbHealth::kDamaged, "the file is empty"};
    const bool bMarked = Exists(DamageMarkOf(strPath));
    // A clean close removes the log (a clean stop empties it where another connection kept it):
    // one left holding pages tells of a kill or a crash.
    const bool bFull = bMarked || (SizeOf(strPath + "-wal") > 0 && nSize <= kFullCheckMaxBytes);
    int rc = SQLITE_OK;
    sqlite3* pDb = OpenOwnConnection(strPath, SQLITE_OPEN_READWRITE, &rc);
    DbCheck check;
    if (pDb == nullptr) {
        check = Verdict(rc, nullptr);
    } else if (sqlite3_db_readonly(pDb, "main") != 0) {
        check = DbCheck{DbHealth::kUnsure, "it can be opened read-only only"};
    } else {
        if (bFull) {
            ++g_nFullChecks;
            LOG(INFO) << strPath << " is read in full: "
                      << (bMarked ? "SQLite reported damage in it" : "its last run left it open");
        }
        check = bFull ? QuickCheck(pDb) : SchemaCheck(pDb);
    }
    sqlite3_close_v2(pDb);
    check.bFull = bFull;
    if (bMarked && bFull && check.health == DbHealth::kSound) {
        boost::filesystem::remove(DamageMarkOf(strPath), ec);
    }
    return check;
}

uint64_t FullChecksSoFar() { return g_nFullChecks.load(); }

std::string DamageMarkOf(const std::string& strPath) { return strPath + ".suspect"; }

void NoteDbDamage(sqlite3* pDb, int rc) {
    if (pDb == nullptr || !IsDamageCode(rc)) return;
    const char* szFile = sqlite3_db_filename(pDb, "main");
    if (szFile == nullptr || *szFile == '\0') return;
    const std::string strMark = DamageMarkOf(szFile);
    if (Exists(strMark)) return;
    if (platform::CreatePrivateFile(strMark)) {
        LOG(ERROR) << szFile << ": SQLite reports damage (" << sqlite3_errstr(rc)
                   << "), it is checked in full at its next opening";
    }
}

bool SetLinksAside(const std::string& strPath, bool* pLeft) {
    bool bAny = false;
    for (const char* szSuffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string strFile = strPath + szSuffix;
        boost::system::error_code ec;
        if (!boost::filesystem::is_symlink(boost::filesystem::symlink_status(strFile, ec))) continue;
        bAny = true;
        const std::string strTarget = boost::filesystem::read_symlink(strFile, ec).string();
        const std::string strAside = strFile + ".link";
        boost::filesystem::rename(strFile, strAside, ec);
        if (ec) {
            LOG(ERROR) << strFile << " is a link to " << strTarget << ": it is not followed, and it could not be set "
                       << "aside (" << ec.message() << "): the database is not opened";
            if (pLeft != nullptr) *pLeft = true;
            continue;
        }
        NoteDbTrouble(strFile + " link",
                      strFile + " was a link to " + strTarget + ": it is not followed; the link is set aside as " +
                          strAside + " and the database is made anew");
    }
    return bAny;
}

namespace {

struct Troubles {
    std::mutex mutex;
    std::set<std::string> setTold;
    std::vector<std::string> vecPending;
};

// Never freed: a trouble may be noted while the process ends.
Troubles& TroubleList() {
    static Troubles* s_pTroubles = new Troubles();
    return *s_pTroubles;
}

}  // namespace

void NoteDbTrouble(const std::string& strKey, const std::string& strMessage) {
    Troubles& troubles = TroubleList();
    std::lock_guard<std::mutex> lock(troubles.mutex);
    if (!troubles.setTold.insert(strKey).second) return;
    LOG(ERROR) << strMessage;
    troubles.vecPending.push_back(strMessage);
}

void EndDbTrouble(const std::string& strKey) {
    Troubles& troubles = TroubleList();
    std::lock_guard<std::mutex> lock(troubles.mutex);
    troubles.setTold.erase(strKey);
}

std::vector<std::string> TakeDbTroubles() {
    Troubles& troubles = TroubleList();
    std::lock_guard<std::mutex> lock(troubles.mutex);
    std::vector<std::string> vecTaken;
    vecTaken.swap(troubles.vecPending);
    return vecTaken;
}

bool MakeDatabaseFile(const std::string& strPath) {
    // Made under another name first: a process killed meanwhile leaves no empty file under the
    // database's name, which would read as damaged.
    const std::string strNew = strPath + ".new";
    boost::system::error_code ec;
    for (const char* szSuffix : {"", "-journal", "-wal", "-shm"}) boost::filesystem::remove(strNew + szSuffix, ec);
    if (!platform::CreatePrivateFile(strNew)) return false;
    sqlite3* pDb = nullptr;
    bool bMade = sqlite3_open_v2(strNew.c_str(), &pDb, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                 sqlite3_exec(pDb, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    bMade = sqlite3_close(pDb) == SQLITE_OK && bMade && SizeOf(strNew) > 0;
    if (bMade) {
        boost::filesystem::rename(strNew, strPath, ec);
        bMade = !ec;
    }
    if (!bMade) boost::filesystem::remove(strNew, ec);
    return bMade;
}

std::string DamagedPathOf(const std::string& strPath) { return strPath + ".damaged"; }

bool MoveDatabaseAside(const std::string& strPath, bool bRemoveUnmoved) {
    bool bMoved = true;
    // The mark was the moved file's.
    boost::system::error_code ecMark;
    boost::filesystem::remove(DamageMarkOf(strPath), ecMark);
    for (const char* szSuffix : {"", "-wal", "-shm"}) {
        boost::system::error_code ec;
        const std::string strFrom = strPath + szSuffix;
        if (!boost::filesystem::exists(strFrom, ec)) continue;
        boost::filesystem::rename(strFrom, DamagedPathOf(strPath) + szSuffix, ec);
        if (ec) {
            LOG(ERROR) << "Move " << strFrom << " aside failed: " << ec.message();
            bMoved = false;
            if (bRemoveUnmoved) boost::filesystem::remove(strFrom, ec);
        }
    }
    return bMoved;
}

CDbSalvage::CDbSalvage(const std::string& strPath) {
    // Read-write, so that the log is recovered into what is read whatever the state of its index.
    m_pDb = OpenOwnConnection(strPath, SQLITE_OPEN_READWRITE);
    if (m_pDb == nullptr) return;
    // A file cut short still has its first pages read: without this SQLite refuses every page of
    // a file shorter than its header says.
    sqlite3_exec(m_pDb, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
}

void CDbSalvage::Close() {
    sqlite3_close_v2(m_pDb);
    m_pDb = nullptr;
}

bool CDbSalvage::ReadTable(const std::string& strTable, const std::function<void(sqlite3_stmt*, int64_t)>& fnRow) {
    return TableWalk(m_pDb, strTable, fnRow).Run();
}

bool CDbSalvage::ReadQuery(const std::string& strSql, const std::function<void(sqlite3_stmt*)>& fnRow) {
    Query query(m_pDb, strSql);
    if (query.Get() == nullptr) return false;
    int rc;
    while ((rc = sqlite3_step(query.Get())) == SQLITE_ROW) fnRow(query.Get());
    return rc == SQLITE_DONE;
}

bool CDbSalvage::ListTables(std::vector<std::string>& vecTables) {
    return ReadQuery("select name from sqlite_master where type = 'table' and name not like 'sqlite%'",
                     [&](sqlite3_stmt* pRow) {
                         const unsigned char* pName = sqlite3_column_text(pRow, 0);
                         if (pName != nullptr) vecTables.emplace_back(reinterpret_cast<const char*>(pName));
                     });
}

}  // namespace pbase
