#pragma once
// Whether a database file is damaged, and what a damaged one still yields. Every database of the
// system is checked by CheckDatabase when it is opened (CDbBase::Open): a damaged file is moved
// aside with its log and started anew, and its owner reads from the moved file what it keeps.
//
//   pbase::CDbSalvage salvage(strAside);  // "<file>.damaged", its "-wal" beside it
//   salvage.ReadTable("T_Object", [&](sqlite3_stmt* pRow, int64_t llRowid) { ... });
//   salvage.Close();

#include <cstdint>
#include <functional>
#include <string>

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
};

// The health of a database file, told by SQLite on a read-write connection of its own that has
// recovered the file's log (a connection that cannot write cannot), waiting out other
// connections' locks a while. The caller holds no connection on the file. A file that does not
// exist is sound (it is made anew); an empty one whose log is empty too is damaged: every database
// of the system is given its first page before it gets its name (MakeDatabaseFile).
DbCheck CheckDatabase(const std::string& strPath);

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

private:
    sqlite3* m_pDb = nullptr;
};

}  // namespace pbase
