#pragma once
// Whether a database file is damaged, and what a damaged one still yields. Every database of the
// system is judged by CheckDatabase when it is opened (CDbBase::Open): a damaged file is moved
// aside with its log and started anew, and its owner reads from the moved file what it keeps.
// A full check reads the whole file: it runs only where damage may be (SQLite reported some on
// use, or the last run left the file open and the file is small), so a start's cost does not
// grow with the size of sound databases.
//
//   pbase::CDbSalvage salvage(strAside);  // "<file>.damaged", its "-wal" beside it
//   salvage.ReadTable("T_Object", [&](sqlite3_stmt* pRow, int64_t llRowid) { ... });
//   salvage.Close();

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace pbase {

enum class DbHealth {
    kSound,
    // SQLite itself says so: the file is not a database, or its pages do not hold together.
    kDamaged,
    // SQLite could not tell (busy, locked, not to be opened, read-only, an I/O error): the file
    // is kept as it is.
    kUnsure,
};

struct DbCheck {
    DbHealth health = DbHealth::kSound;
    // What SQLite said, for the log.
    std::string strWhy;
    // Whether every page was read (quick_check), not only the header and the schema.
    bool bFull = false;
};

// How long every connection of the system waits out another connection's lock before its call
// fails (a lock held a moment: a checkpoint, another process's short transaction).
const int kDbBusyMs = 5000;
// A database left open by its last run is checked in full up to this size.
const uintmax_t kFullCheckMaxBytes = 32u << 20;

// Opens a connection of its own on a database file (never through a link), waiting out other
// connections' locks, leaving the file and its log as they are when closed. Null when SQLite
// could not open it; *pRc (when given) gets SQLite's result.
sqlite3* OpenOwnConnection(const std::string& strPath, int nFlags, int* pRc = nullptr);

// The health of a database file, told by SQLite on a read-write connection of its own that has
// recovered the file's log (a connection that cannot write cannot), waiting out other
// connections' locks a while. The caller holds no connection on the file. A file that does not
// exist is sound (it is made anew); an empty one whose log is empty too is damaged: every database
// of the system is given its first page before it gets its name (MakeDatabaseFile). The header and
// the schema are always read; every page only when the file bears a damage mark (NoteDbDamage) or
// its last run left it open (its "-wal" holds pages) and it holds at most kFullCheckMaxBytes.
DbCheck CheckDatabase(const std::string& strPath);
// Full checks this process ran so far.
uint64_t FullChecksSoFar();

// Where SQLite reported damage on a connection's use (a result of SQLITE_CORRUPT or
// SQLITE_NOTADB), its file gets a mark: its next opening checks it in full. Other results do nothing.
void NoteDbDamage(sqlite3* pDb, int rc);
// The mark's name.
std::string DamageMarkOf(const std::string& strPath);

// Whether the path, or one of its log files, is a symbolic link; when it is, the link is set
// aside ("<path>.link", the file it names untouched) and logged, so that a database is made anew
// in its place. False when nothing was a link; a link that could not be set aside is true in
// *pLeft.
bool SetLinksAside(const std::string& strPath, bool* pLeft);

// ---- what the person is told of the databases, each trouble once ----
// A trouble under its key (a database path and what went wrong): told once until it is over.
void NoteDbTrouble(const std::string& strKey, const std::string& strMessage);
// It is over: the next one under the key is told again.
void EndDbTrouble(const std::string& strKey);
// The messages not told yet, taken by whoever tells the person.
std::vector<std::string> TakeDbTroubles();

// Makes a new database file, its first page written, under its name at once; false when it
// could not (the caller then lets SQLite make it).
bool MakeDatabaseFile(const std::string& strPath);

// The name a damaged file is moved to.
std::string DamagedPathOf(const std::string& strPath);

// Moves the database file and its "-wal" and "-shm" aside ("<file>.damaged", "<file>.damaged-wal",
// ...), over older ones, so that the moved file is read with its log; false when one could not be
// moved (then removed with bRemoveUnmoved, so that a new database can be made).
bool MoveDatabaseAside(const std::string& strPath, bool bRemoveUnmoved);

class CDbSalvage {
public:
    // Opens a file moved aside, with its log (which it never checkpoints into the file); a file
    // SQLite cannot open at all yields nothing.
    explicit CDbSalvage(const std::string& strPath);
    ~CDbSalvage() { Close(); }
    CDbSalvage(const CDbSalvage&) = delete;
    CDbSalvage& operator=(const CDbSalvage&) = delete;

    void Close();

    // Every row of a rowid table that can still be read, each once: stretches of rowids whose
    // pages fail are stepped over, and the rows on either side of them are read. fnRow gets a
    // row whose columns are the table's, in its order, and the row's rowid. False when some part
    // of the table could not be read.
    bool ReadTable(const std::string& strTable, const std::function<void(sqlite3_stmt*, int64_t)>& fnRow);
    // The rows of one query up to its first failure; false when it failed.
    bool ReadQuery(const std::string& strSql, const std::function<void(sqlite3_stmt*)>& fnRow);
    // The names of the file's own tables (none of SQLite's); false when the schema could not be read.
    bool ListTables(std::vector<std::string>& vecTables);

private:
    sqlite3* m_pDb = nullptr;
};

}  // namespace pbase
