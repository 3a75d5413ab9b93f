// Counts the SQLite transactions the process starts, by standing in for sqlite3_step and
// sqlite3_exec (which call the library's own): a statement started outside an explicit
// transaction is a transaction of its own, and so is each BEGIN. Statements that write (inside a
// transaction or not) are counted too. Include it in one source file of a benchmark only.
#pragma once

#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace sqlitecount {

struct Counts {
    uint64_t nTransactions = 0;
    // Of those, statements that only read, each its own transaction.
    uint64_t nReads = 0;
    // Statements that write rows (an insert, update or delete), in a transaction or not.
    uint64_t nWrites = 0;
};

inline std::atomic<uint64_t> g_nTransactions{0};
inline std::atomic<uint64_t> g_nReads{0};
inline std::atomic<uint64_t> g_nWrites{0};
// Statements that sqlite3_exec runs are counted once, by sqlite3_exec.
inline thread_local bool t_bInExec = false;
// The texts of the first write statements since the last Reset: a write shows what wrote it.
const size_t kWritesKept = 4;
inline std::mutex g_mutexWrites;
inline std::vector<std::string> g_vecWrites;

inline void Reset() {
    g_nTransactions = 0;
    g_nReads = 0;
    g_nWrites = 0;
    std::lock_guard<std::mutex> lock(g_mutexWrites);
    g_vecWrites.clear();
}

inline std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(g_mutexWrites);
    return g_vecWrites;
}

inline Counts Get() { return Counts{g_nTransactions.load(), g_nReads.load(), g_nWrites.load()}; }

inline bool StartsWith(const char* szSql, const char* szWord) {
    if (szSql == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*szSql))) ++szSql;
    return strncasecmp(szSql, szWord, std::strlen(szWord)) == 0;
}

// A statement about to start on the connection (pStmt: the prepared one, whose values a kept
// write shows; none for sqlite3_exec).
inline void Note(sqlite3* pDb, const char* szSql, bool bReadOnly, sqlite3_stmt* pStmt = nullptr) {
    if (StartsWith(szSql, "BEGIN")) {
        ++g_nTransactions;
        return;
    }
    for (const char* szEnd : {"COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
        if (StartsWith(szSql, szEnd)) return;
    }
    for (const char* szWrite : {"INSERT", "REPLACE", "UPDATE", "DELETE"}) {
        if (!StartsWith(szSql, szWrite)) continue;
        ++g_nWrites;
        std::lock_guard<std::mutex> lock(g_mutexWrites);
        if (g_vecWrites.size() >= kWritesKept) continue;
        char* szExpanded = pStmt != nullptr ? sqlite3_expanded_sql(pStmt) : nullptr;
        g_vecWrites.emplace_back(szExpanded != nullptr ? szExpanded : szSql);
        sqlite3_free(szExpanded);
    }
    if (pDb == nullptr || sqlite3_get_autocommit(pDb) == 0) return;
    ++g_nTransactions;
    if (bReadOnly) ++g_nReads;
}

}  // namespace sqlitecount

extern "C" int sqlite3_step(sqlite3_stmt* pStmt) {
    using Fn = int (*)(sqlite3_stmt*);
    static const Fn s_fnReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sqlite3_step"));
    if (pStmt != nullptr && !sqlitecount::t_bInExec && sqlite3_stmt_busy(pStmt) == 0) {
        sqlitecount::Note(sqlite3_db_handle(pStmt), sqlite3_sql(pStmt), sqlite3_stmt_readonly(pStmt) != 0, pStmt);
    }
    return s_fnReal(pStmt);
}

extern "C" int sqlite3_exec(sqlite3* pDb, const char* szSql, int (*fnRow)(void*, int, char**, char**), void* pArg,
                            char** pszError) {
    using Fn = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    static const Fn s_fnReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sqlite3_exec"));
    const bool bOuter = !sqlitecount::t_bInExec;
    if (bOuter) {
        sqlitecount::Note(pDb, szSql, false);
        sqlitecount::t_bInExec = true;
    }
    const int nResult = s_fnReal(pDb, szSql, fnRow, pArg, pszError);
    if (bOuter) sqlitecount::t_bInExec = false;
    return nResult;
}
