// Figures of the store database for stores of 1k, 10k and 100k nodes:
// batch insert rate, child lookup by name in one big directory, children listing,
// ancestor query of a node 20 levels deep, subtree delete; and the batch insert side by side
// with plain SQLite inserting the same rows into the same table and indexes without a log,
// measured in the same run with INFO lines on and off.
// Targets: insert >= 0.55x plain SQLite with INFO on, >= 0.9x with INFO off.
//
// Logging goes to files in a temporary folder, set up as in the service (the insert logs one
// INFO line per node).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "BenchArgs.h"
#include "ScratchFolder.h"
#include "base/Common/GLogEx.h"
#include "base/DB/FileStore.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the process: a figure that a machine busy with other work distorts less.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

pbase::CPFileInfo MakeNode(const std::string& id, const std::string& parent, const std::string& name, int32_t type) {
    pbase::CPFileInfo info(false);
    info.strStoreId = "1";
    info.strID = id;
    info.strPathId = id;
    info.strParentID = parent;
    info.strName = name;
    info.type = type;
    info.nCTime = info.nATime = info.nMTime = info.nChTime = 1700000000;
    info.strCUserId = info.strMUserId = "1001";
    return info;
}

std::string Id(const char* prefix, int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%s%028d", prefix, n);
    return buffer;
}

const int kDepth = 20;

// A chain of 20 directories (the deep node sits at its bottom) and one directory holding every
// other node.
std::vector<pbase::CPFileInfo> MakeNodes(int nodes) {
    std::vector<pbase::CPFileInfo> all;
    std::string parent = pbase::ROOT_NODE_ID;
    for (int i = 0; i < kDepth; ++i) {
        all.push_back(MakeNode(Id("CHN", i), parent, "level" + std::to_string(i), pbase::TYPE_DIR));
        parent = all.back().strID;
    }
    all.push_back(MakeNode(Id("DEP", 0), parent, "deep.txt", pbase::TYPE_FILE));
    const std::string big = Id("BIG", 0);
    all.push_back(MakeNode(big, pbase::ROOT_NODE_ID, "big", pbase::TYPE_DIR));
    const int children = nodes - static_cast<int>(all.size());
    for (int i = 0; i < children; ++i) {
        all.push_back(MakeNode(Id("FIL", i), big, "file-" + std::to_string(i) + ".dat", pbase::TYPE_FILE));
    }
    return all;
}

const size_t kBatch = 1000;

// Batch insert into a new store, 1000 nodes per transaction (parents come in earlier batches);
// the CPU seconds it took, negative on failure.
double TimeStoreInsert(const std::string& storeId, const std::vector<pbase::CPFileInfo>& all) {
    pbase::CFileStore store;
    store.Init(storeId);
    std::vector<std::vector<pbase::CPFileInfo>> batches;
    for (size_t offset = 0; offset < all.size(); offset += kBatch) {
        batches.emplace_back(all.begin() + offset, all.begin() + std::min(all.size(), offset + kBatch));
    }
    double cpuStart = CpuSeconds();
    for (const auto& batch : batches) {
        if (!store.InsertFileMetaList(batch)) {
            return -1;
        }
    }
    return CpuSeconds() - cpuStart;
}

// One stored column value.
struct Value {
    int type = SQLITE_NULL;
    int64_t n = 0;
    std::string text;
};

// The rows a store holds, as it stored them.
std::vector<std::vector<Value>> ReadRows(const std::string& dbPath, std::vector<std::string>& schema) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::vector<Value>> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select sql from sqlite_master where tbl_name = 'FileStore' and sql is not null", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "select * from FileStore order by rowid", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<Value> row(static_cast<size_t>(sqlite3_column_count(stmt)));
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            Value& v = row[static_cast<size_t>(c)];
            v.type = sqlite3_column_type(stmt, c);
            if (v.type == SQLITE_INTEGER) {
                v.n = sqlite3_column_int64(stmt, c);
            } else if (v.type != SQLITE_NULL) {
                v.type = SQLITE_TEXT;
                v.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                              static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Plain SQLite: the same rows into the same table and indexes, with the store's pragmas and
// batches, one prepared statement, no log. The CPU seconds it took.
double TimePlainInsert(const std::string& dbPath, const std::vector<std::string>& schema,
                       const std::vector<std::vector<Value>>& rows) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous = NORMAL;", "PRAGMA cache_size = -32768;"}) {
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    }
    for (const std::string& sql : schema) {
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "insert or replace into FileStore values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,?11, ?12, ?13, "
                       "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)",
                       -1, &stmt, nullptr);
    double cpuStart = CpuSeconds();
    for (size_t offset = 0; offset < rows.size(); offset += kBatch) {
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (size_t i = offset; i < std::min(rows.size(), offset + kBatch); ++i) {
            const std::vector<Value>& row = rows[i];
            for (size_t c = 0; c < row.size(); ++c) {
                const Value& v = row[c];
                int n = static_cast<int>(c) + 1;
                if (v.type == SQLITE_INTEGER) {
                    sqlite3_bind_int64(stmt, n, v.n);
                } else if (v.type == SQLITE_TEXT) {
                    sqlite3_bind_text(stmt, n, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
                } else {
                    sqlite3_bind_null(stmt, n);
                }
            }
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    double cpu = CpuSeconds() - cpuStart;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return cpu;
}

// The store's insert beside plain SQLite, best of three runs each, INFO lines on and off.
void CompareInserts(const boost::filesystem::path& folder, int& storeNumber, int nodes) {
    std::vector<pbase::CPFileInfo> all = MakeNodes(nodes);
    double best[2] = {1e30, 1e30};
    std::string firstStore;
    for (int round = 0; round < 3; ++round) {
        for (int info = 0; info < 2; ++info) {
            FLAGS_minloglevel = info == 0 ? google::GLOG_INFO : google::GLOG_WARNING;
            std::string storeId = std::to_string(storeNumber++);
            double cpu = TimeStoreInsert(storeId, all);
            if (cpu < 0) {
                std::printf("batch insert failed\n");
                return;
            }
            best[info] = std::min(best[info], cpu);
            if (firstStore.empty()) {
                firstStore = storeId;
            }
        }
    }
    FLAGS_minloglevel = google::GLOG_INFO;
    std::vector<std::string> schema;
    std::vector<std::vector<Value>> rows = ReadRows((folder / (firstStore + ".db")).string(), schema);
    double plain = 1e30;
    for (int round = 0; round < 3; ++round) {
        plain = std::min(
            plain, TimePlainInsert(
                       (folder / ("plain-" + std::to_string(nodes) + "-" + std::to_string(round) + ".db")).string(),
                       schema, rows));
    }
    const double n = static_cast<double>(all.size());
    std::printf(
        "insert of %7d nodes per CPU second: store INFO on %9.0f, INFO off %9.0f | plain SQLite %9.0f (%zu rows) | "
        "ratio INFO on %.2fx (target 0.55x), INFO off %.2fx (target 0.90x)\n",
        nodes, n / best[0], n / best[1], n / plain, rows.size(), plain / best[0], plain / best[1]);
    std::fflush(stdout);
}

void RunStore(const boost::filesystem::path& folder, const std::string& storeId, int nodes) {
    pbase::CFileStore store;
    store.Init(storeId);

    std::vector<pbase::CPFileInfo> all = MakeNodes(nodes);
    const std::string deepNode = Id("DEP", 0);
    const std::string big = Id("BIG", 0);
    const int children = nodes - (kDepth + 2);

    // Batch insert, 1000 nodes per transaction (parents come in earlier batches).
    auto start = Clock::now();
    double cpuStart = CpuSeconds();
    for (size_t offset = 0; offset < all.size(); offset += kBatch) {
        std::vector<pbase::CPFileInfo> batch(all.begin() + offset, all.begin() + std::min(all.size(), offset + kBatch));
        if (!store.InsertFileMetaList(batch)) {
            std::printf("batch insert failed\n");
            return;
        }
    }
    double insertSeconds = Seconds(start);
    double insertCpu = CpuSeconds() - cpuStart;

    // Child lookup by name in the big directory (names in random order, some upper-cased).
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, children - 1);
    const int kLookups = 20000;
    int hits = 0;
    start = Clock::now();
    cpuStart = CpuSeconds();
    for (int i = 0; i < kLookups; ++i) {
        pbase::CPFileInfo found;
        std::string name = "file-" + std::to_string(pick(rng)) + ".dat";
        if (i % 2 == 0) {
            name[0] = 'F';
        }
        hits += store.GetChildByName(name, big, found) ? 1 : 0;
    }
    double lookupSeconds = Seconds(start);
    double lookupCpu = CpuSeconds() - cpuStart;

    // Listing of the big directory.
    start = Clock::now();
    std::vector<pbase::CPFileInfo> listed;
    store.GetChildren(listed, big, "C_Name", true, 0);
    double listSeconds = Seconds(start);

    // Ancestors of the node 20 levels deep.
    const int kAncestorQueries = 2000;
    size_t ancestors = 0;
    start = Clock::now();
    for (int i = 0; i < kAncestorQueries; ++i) {
        std::vector<pbase::CPFileInfo> chain;
        store.ListAncestors(deepNode, chain, pbase::ROOT_NODE_ID);
        ancestors = chain.size();
    }
    double ancestorSeconds = Seconds(start);

    // Subtree delete of the big directory.
    start = Clock::now();
    bool deleted = store.DeleteList({big});
    double deleteSeconds = Seconds(start);
    int64_t left = store.CountChildren(big);

    std::printf(
        "store of %7d nodes: batch insert %9.0f nodes/s (%9.0f per CPU second) | lookup by name in a %6d-child "
        "dir %8.0f lookups/s (%8.0f per CPU second, %d/%d found) | listing %6zu children %8.2f ms | ancestors of a "
        "%d-deep node %7.1f us/query (%zu) | subtree delete of %6d nodes %8.2f ms (%s, %lld left)\n",
        nodes, all.size() / insertSeconds, all.size() / insertCpu, children, kLookups / lookupSeconds,
        kLookups / lookupCpu, hits, kLookups, listed.size(), listSeconds * 1000.0, kDepth + 1,
        ancestorSeconds * 1e6 / kAncestorQueries, ancestors, children + 1, deleteSeconds * 1000.0,
        deleted ? "ok" : "FAILED", static_cast<long long>(left));
    std::fflush(stdout);
    (void)folder;
}

}  // namespace

const char* const kUsage =
    "usage: bench_filestore [insert]\n"
    "The store database's inserts, lookups, listings, ancestor queries and deletes for 1k, 10k and 100k\n"
    "nodes; \"insert\" runs the insert comparison alone.\n";

int main(int argc, char** argv) {
    BenchArgs args(argc, argv, kUsage);
    const bool bInsertOnly = args.Word("part", {"insert"}) == "insert";
    args.Done();
    ScratchFolder scratch("bench-filestore");
    const boost::filesystem::path& folder = scratch.Path();
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    pbase::InitGlog((folder / "log").string(), argv[0], google::GLOG_INFO);

    pbase::CFileStore::SetDbPath(folder);
    int storeNumber = 1;
    for (int nodes : {10000, 100000}) {
        CompareInserts(folder, storeNumber, nodes);
    }
    for (int nodes : {1000, 10000, 100000}) {
        if (!bInsertOnly) {
            RunStore(folder, std::to_string(storeNumber++), nodes);
        }
    }
    pbase::CloseGlog();
    return 0;
}
