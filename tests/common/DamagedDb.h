#pragma once
// A database file as a killed service leaves it (its log still there, so its next opening checks
// it in full) with pages of it overwritten: what SQLite finds damaged.

#include <cstdint>
#include <fstream>
#include <string>

#include <sqlite3.h>

namespace testdb {

inline void LeaveKilledWithPageOverwritten(const std::string& path, int64_t llPage, int nPages = 1,
                                           int nPageSize = 4096) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; insert or replace into ExtraInfo values('killed', 1)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(llPage * nPageSize);
    for (int i = 0; i < nPages * nPageSize; ++i) f.put(static_cast<char>((i * 7919 + 13) & 0xFF));
}

}  // namespace testdb
