// Block store figures, side by side with the plain file calls they sit on:
//   puts of 4 KiB, 1 MiB and 10 MiB blocks vs pwrite appends of the same bytes,
//   10 MiB puts from four threads at once vs the same puts from one thread (after 10 s idle),
//   random 512 KiB piece reads vs pread of the same ranges,
//   existence lookups per second with 10^5 and 10^6 indexed blocks.
// Targets: 1 MiB puts >= 0.8x appends (10 MiB puts >= 0.7x), piece reads >= 0.8x pread.
// Both sides of a put figure run in the same process in rounds, the first side alternating; a
// figure is the median of the rounds' ratios, shown with their spread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "BenchArgs.h"
#include "BenchStats.h"
#include "ScratchFolder.h"
#include "base/Vendor/md5.h"
#include "platform/MemoryStatus.h"
#include "poss/oss/MetaStorager.h"

using namespace SFileSystem;
namespace fs = boost::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Scratch {
    ScratchFolder folder;
    std::string path;
    explicit Scratch(const std::string& name) : folder("bench-blockstore-" + name), path(folder.Path().string()) {
        fs::create_directories(path + "/data");
        fs::create_directories(path + "/db");
    }
};

// Distinct blocks cut from one random buffer: each starts with its own counter.
struct BlockSet {
    std::vector<char> base;
    size_t size;
    int count;
    std::vector<std::string> md5s;
    BlockSet(size_t nSize, int nCount) : base(nSize + 8), size(nSize), count(nCount) {
        std::mt19937_64 gen(nSize);
        for (size_t i = 0; i + 8 <= base.size(); i += 8) {
            uint64_t r = gen();
            memcpy(&base[i], &r, 8);
        }
        for (int i = 0; i < nCount; ++i) md5s.push_back(pbase::GetBufferMd5(Block(i), static_cast<uint32_t>(size)));
    }
    const char* Block(int i) {
        memcpy(base.data(), &i, sizeof(i));
        return base.data();
    }
};

std::unique_ptr<CMetaStorager> OpenStore(const Scratch& s) {
    std::unique_ptr<CMetaStorager> store(new CMetaStorager());
    std::string r = store->Init({s.path + "/data"}, s.path + "/db", false);
    if (r != POSS_OK) fprintf(stderr, "Init: %s\n", r.c_str());
    return store;
}

// One timed run of puts into a fresh store, after the page cache wrote back what
// earlier runs left dirty.
double TimeStorePuts(BlockSet& blocks) {
    Scratch s("put");
    auto store = OpenStore(s);
    ::sync();
    double t0 = Now();
    for (int i = 0; i < blocks.count; ++i) {
        const char* p = blocks.Block(i);
        if (store->PutMeta(blocks.md5s[i], p, static_cast<int>(blocks.size)) != POSS_OK)
            fprintf(stderr, "put failed\n");
    }
    double t = Now() - t0;
    store.reset();
    return t;
}

double TimePlainAppends(BlockSet& blocks) {
    Scratch s("pwrite");
    int fd = ::open((s.path + "/plain.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ::sync();
    double t0 = Now();
    off_t off = 0;
    for (int i = 0; i < blocks.count; ++i) {
        const char* p = blocks.Block(i);
        if (::pwrite(fd, p, blocks.size, off) != static_cast<ssize_t>(blocks.size)) fprintf(stderr, "pwrite failed\n");
        off += static_cast<off_t>(blocks.size);
    }
    double t = Now() - t0;
    ::close(fd);
    return t;
}

// Rounds of one run per side, the side that goes first alternating from round to round (so that
// neither side always follows the other's writeback and freed pages); each round gives the ratio of
// its two runs, and the figure is the median of those ratios, with their spread: the machine's
// drift over the rounds weighs on both sides of a ratio alike.
void BenchPut(size_t nSize, int nCount, int nRounds, const char* szTarget) {
    BlockSet blocks(nSize, nCount);
    double mb = static_cast<double>(nSize) * nCount / (1024.0 * 1024.0);
    std::vector<double> vecPlain, vecPut, vecRatio;
    for (int round = 0; round < nRounds; ++round) {
        double tPlain = 0, tPut = 0;
        if (round % 2 == 0) {
            tPlain = TimePlainAppends(blocks);
            tPut = TimeStorePuts(blocks);
        } else {
            tPut = TimeStorePuts(blocks);
            tPlain = TimePlainAppends(blocks);
        }
        vecPlain.push_back(tPlain);
        vecPut.push_back(tPut);
        vecRatio.push_back(tPlain / tPut);
    }
    const double tPlain = Median(vecPlain), tPut = Median(vecPut);
    printf("put %8zu B x %5d   store %9.1f MB/s %9.0f puts/s | pwrite %9.1f MB/s | ratio %.2fx (%.2f-%.2f over %d rounds)%s\n",
           nSize, nCount, mb / tPut, nCount / tPut, mb / tPlain, Median(vecRatio),
           *std::min_element(vecRatio.begin(), vecRatio.end()), *std::max_element(vecRatio.begin(), vecRatio.end()),
           nRounds, szTarget);
}

// Puts of each set's blocks into a fresh store, one thread per set.
double TimeThreadedPuts(std::vector<BlockSet>& sets) {
    Scratch s("threads");
    auto store = OpenStore(s);
    ::sync();
    double t0 = Now();
    std::vector<std::thread> threads;
    for (auto& blocks : sets) {
        threads.emplace_back([&store, &blocks] {
            for (int i = 0; i < blocks.count; ++i) {
                const char* p = blocks.Block(i);
                if (store->PutMeta(blocks.md5s[i], p, static_cast<int>(blocks.size)) != POSS_OK)
                    fprintf(stderr, "put failed\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    double t = Now() - t0;
    store.reset();
    return t;
}

// A writer stores up to four blocks of a file at once: those puts against the same number
// put one after the other. Each run starts after 10 s idle: on a virtual machine that gives freed
// memory back to its host, new page cache then costs what it costs a writer that did not just
// free some, and that cost is what writing side by side spreads.
void BenchThreadedPuts(int nThreads, int nPerThread) {
    const size_t nSize = 10 * 1024 * 1024;
    std::vector<BlockSet> sets;
    // Distinct sizes make distinct blocks in each set.
    for (int t = 0; t < nThreads; ++t) sets.emplace_back(nSize - 4096 * static_cast<size_t>(t), nPerThread);
    BlockSet serial(nSize, nThreads * nPerThread);
    double mb = static_cast<double>(nSize) * nThreads * nPerThread / (1024.0 * 1024.0);
    double tThreads = 1e30, tSerial = 1e30;
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        tSerial = std::min(tSerial, TimeStorePuts(serial));
        std::this_thread::sleep_for(std::chrono::seconds(10));
        tThreads = std::min(tThreads, TimeThreadedPuts(sets));
    }
    printf("put 10 MiB x %d from %d threads   store %9.1f MB/s | from one thread %9.1f MB/s | ratio %.2fx\n",
           nThreads * nPerThread, nThreads, mb / tThreads, mb / tSerial, tSerial / tThreads);
}

void BenchPieceReads(int nBlocks, int nReads) {
    const size_t nSize = META_DEFAULT_SIZE;
    BlockSet blocks(nSize, nBlocks);
    Scratch s("read");
    auto store = OpenStore(s);
    for (int i = 0; i < nBlocks; ++i) store->PutMeta(blocks.md5s[i], blocks.Block(i), static_cast<int>(nSize));

    std::mt19937 gen(42);
    struct Read {
        int block;
        int piece;
        int64_t fileOffset;
        std::string path;
    };
    std::vector<Read> reads;
    for (int i = 0; i < nReads; ++i) {
        Read r;
        r.block = static_cast<int>(gen() % nBlocks);
        r.piece = static_cast<int>(gen() % 20);
        CMetaStorager::MetaIndex_ row;
        store->GetMetaIndex().GetIndex(pbase::CMd5Blob(blocks.md5s[r.block]), row);
        BucketInfo info;
        store->FindBucket(row.bucketId, info);
        r.path = info.strAllPath;
        r.fileOffset = row.llOffset + META_HEAD_SIZE + static_cast<int64_t>(r.piece) * PIECE_DEFAULT_SIZE;
        reads.push_back(r);
    }
    std::vector<char> buf(PIECE_DEFAULT_SIZE);
    // Warm the page cache for both.
    for (auto& r : reads) {
        int n = PIECE_DEFAULT_SIZE;
        store->Get(blocks.md5s[r.block], buf.data(), n, r.piece * static_cast<int>(PIECE_DEFAULT_SIZE));
    }
    double t0 = Now();
    for (auto& r : reads) {
        int n = PIECE_DEFAULT_SIZE;
        if (!store->Get(blocks.md5s[r.block], buf.data(), n, r.piece * static_cast<int>(PIECE_DEFAULT_SIZE)) ||
            n != static_cast<int>(PIECE_DEFAULT_SIZE))
            fprintf(stderr, "read failed\n");
    }
    double tStore = Now() - t0;

    int fd = ::open(reads[0].path.c_str(), O_RDONLY);
    t0 = Now();
    for (auto& r : reads) {
        if (::pread(fd, buf.data(), PIECE_DEFAULT_SIZE, r.fileOffset) != static_cast<ssize_t>(PIECE_DEFAULT_SIZE))
            fprintf(stderr, "pread failed\n");
    }
    double tPlain = Now() - t0;
    ::close(fd);
    double mb = static_cast<double>(PIECE_DEFAULT_SIZE) * nReads / (1024.0 * 1024.0);
    printf("piece read 512 KiB x %d   store %9.1f MB/s %9.0f reads/s | pread %9.1f MB/s | ratio %.2fx\n", nReads,
           mb / tStore, nReads / tStore, mb / tPlain, tPlain / tStore);
}

void BenchLookups(int nRows, int nLookups) {
    Scratch s("lookup");
    auto store = OpenStore(s);
    BucketId id = store->GetPutBucketId();
    std::string strId = id.ToString();
    sqlite3* db = store->GetMetaIndex().GetDb();
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "insert or replace into MetaIndex values(?1, ?2, ?3, ?4, ?5, ?6, ?7);", -1, &stmt, nullptr);
    auto key = [](uint64_t i, unsigned char out[16]) {
        MD5 md5(&i, sizeof(i));
        memcpy(out, md5.Digest(), 16);
    };
    for (int i = 0; i < nRows; ++i) {
        unsigned char k[16];
        key(static_cast<uint64_t>(i), k);
        sqlite3_bind_blob(stmt, 1, k, 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, strId.data(), 32, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 3, STATUS_COMPLETE);
        sqlite3_bind_int64(stmt, 4, 4096LL * (i + 1));
        sqlite3_bind_int(stmt, 5, 4096);
        sqlite3_bind_int(stmt, 6, 1);
        sqlite3_bind_int64(stmt, 7, -1);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);

    std::mt19937_64 gen(7);
    std::vector<std::string> names;
    for (int i = 0; i < nLookups; ++i) {
        unsigned char k[16];
        // Half present, half absent.
        key((i % 2) ? gen() % static_cast<uint64_t>(nRows) : static_cast<uint64_t>(nRows) + gen() % 1000000000ULL, k);
        names.push_back(pbase::CMd5Blob(k, 16).ToHex());
    }
    int nFound = 0;
    double t0 = Now();
    for (auto& n : names) nFound += store->IsExistMeta(n) ? 1 : 0;
    double t = Now() - t0;
    printf("exists with %8d indexed blocks: %9.0f lookups/s (%d of %d found)\n", nRows, nLookups / t, nFound, nLookups);
}

}  // namespace

const char* const kUsage =
    "usage: bench_blockstore [put | read | lookup]\n"
    "The block store's puts, piece reads and lookups beside the plain file calls they sit on; a section\n"
    "named runs alone.\n";

int main(int argc, char** argv) {
    // The block store as the service runs it.
    platform::FixAllocatorThresholds();
    BenchArgs args(argc, argv, kUsage);
    const std::string only = args.Word("section", {"put", "read", "lookup"});
    args.Done();
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_ERROR;

    if (only.empty() || only == "put") {
        printf("-- puts (store PutMeta vs pwrite appends of the same bytes)\n");
        BenchPut(4096, 20000, 5, "");
        BenchPut(1024 * 1024, 300, 11, " (target 0.80x)");
        BenchPut(10 * 1024 * 1024, 40, 11, " (target 0.70x)");
        BenchThreadedPuts(4, 10);
    }
    if (only.empty() || only == "read") {
        printf("-- random 512 KiB piece reads (store Get vs pread of the same ranges)\n");
        BenchPieceReads(30, 3000);
    }
    if (only.empty() || only == "lookup") {
        printf("-- existence lookups (IsExistMeta)\n");
        BenchLookups(100000, 200000);
        BenchLookups(1000000, 200000);
    }
    return 0;
}
