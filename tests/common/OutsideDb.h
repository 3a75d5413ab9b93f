#pragma once
// Another program's connections on a database of the system: one that holds its lock, one that
// reads the names a store's database file holds.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testdb {

// A connection of its own that runs the statements (a lock taken, waiting out the system's own
// transactions) and holds what they took until End: a transaction still open is committed.
class OutsideHold {
public:
    OutsideHold(const std::string& path, const std::string& sql) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK) << path;
        sqlite3_busy_timeout(m_db, 20000);
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    }
    ~OutsideHold() { End(); }
    void End() {
        if (m_db != nullptr && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// The names of the records of a store's database file.
inline std::vector<std::string> StoreDbNames(const std::string& path) {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select C_Name from FileStore order by C_Name", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return names;
}

}  // namespace testdb
