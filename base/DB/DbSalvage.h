#pragma once
// A damaged database file, read through SQLite for what it can still reach: a store or an
// object database started anew keeps these rows. Nothing here writes to the damaged file.
//
//   if (!pbase::IsSoundDatabase(strPath, "T_Object")) {
//       pbase::CDbSalvage salvage(strPath);
//       salvage.ReadTable("T_Object", [&](sqlite3_stmt* pRow) { ... });  // columns, then the rowid
//       salvage.Close();
//       pbase::MoveDatabaseAside(strPath, true);
//   }

#include <cstdint>
#include <functional>
#include <string>

#include <sqlite3.h>

namespace pbase {

// Whether SQLite finds the file sound and holding the table its owner makes. A file that does
// not exist is sound (it is made anew); an empty one is not (it held the table once).
bool IsSoundDatabase(const std::string& strPath, const std::string& strTable);

// Moves the database file and its "-wal" and "-shm" aside ("<file>.damaged", "<file>.damaged-wal",
// ...), over older ones; false when one could not be moved (then removed with bRemoveUnmoved, so
// that a new database can be made).
bool MoveDatabaseAside(const std::string& strPath, bool bRemoveUnmoved);

class CDbSalvage {
public:
    // Opens the file read-only; a file SQLite cannot open at all yields nothing.
    explicit CDbSalvage(const std::string& strPath);
    ~CDbSalvage() { Close(); }
    CDbSalvage(const CDbSalvage&) = delete;
    CDbSalvage& operator=(const CDbSalvage&) = delete;

    void Close();

    // Every row of a rowid table that can still be read, each once: stretches of rowids whose
    // pages fail are stepped over, and the rows on either side of them are read. fnRow gets a
    // row of "select *, rowid". False when some part of the table could not be read.
    bool ReadTable(const std::string& strTable, const std::function<void(sqlite3_stmt*)>& fnRow);
    // The rows of one query up to its first failure; false when it failed.
    bool ReadQuery(const std::string& strSql, const std::function<void(sqlite3_stmt*)>& fnRow);

private:
    sqlite3* m_pDb = nullptr;
};

}  // namespace pbase
