// The mounted drive against the test server, beside the same work on a minimal pass-through file
// system of a local folder mounted with the same options.
//
//   bench_drive [--delay-only | --listing-only | --write-only] [--delay-ms=N (20)]
//               [read MiB (1024)] [small files (1000)] [folder entries (10000)] [write MiB (64)]
//               [repeats (3)] [files read by cat (10000)] [files of the delayed rows (1000)]
//
// The delayed rows run last, with N ms added by the test server to every exchange (API and object
// service) and to every new connection, as a network would: the open of a file not opened before
// and the create of a new file by a file manager (each set against one exchange of the SDK, with
// the new connections they cost; the create also against the SDK's own Create), cat of the small files cold and warm, and cp -r of as many small
// files from a local folder, until cp returns, and until the server holds them (then once more
// without the delay). --delay-only runs these rows alone; --listing-only runs the listing rows alone;
// --write-only runs the write rows and the copy in alone.
//
// The listing rows list folders of 1,000, 10,000 and 100,000 entries cold, warm and once their
// listing is due again, with the process's resident set around them.
//
// The large file (read MiB) is also copied in by cp, onto each side, from a local folder.
//
// The warm read, random read, write and cp rows are run `repeats` times, drive and pass-through in
// turn, and each side's best run is shown (a machine shared with other work disturbs single runs);
// the listing is the best of three. The cold read is also set against the test server's own
// delivery of the same bytes: one block fetched by curl in serial 512 KiB ranged GETs on one
// keep-alive connection (best of `repeats`), so that its ratio shows what the drive costs over the
// server. The load average is printed at the start and the end: other work on the machine shows.
//
// VELTO_BENCH_HOLD=<seconds> keeps both mounts that long after the last row. A profile of the
// drive's side of one row: see PerfWindow.h (the window's name is the row's).
//
// Both mounts are detached on every way out (the end, an error, SIGINT, SIGTERM, SIGHUP, a crash);
// at start, mounts left by earlier runs killed outright (temp folders of this program whose process
// is gone) are detached.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "BenchPeer.h"
#include "BenchStats.h"
#include "PerfWindow.h"
#include "SqliteCount.h"
#include "StopSignals.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/LangCfg.h"
#include "base/Vendor/md5.h"
#include "passthrough_fs.h"
#include "platform/Drives.h"
#include "platform/MemoryStatus.h"
#include "platform/Mounts.h"
#include "platform/Process.h"
#include "poss/oss/DataCenter.h"
#include "poss/oss/MetaStorager.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/fuse_hander.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kMiB = 1024 * 1024;

// Targets set against the figures of the drive before its read-ahead, connection reuse and the
// rest (this program with its default arguments, on the shared machine, load average about 35).
const char* const kBeforeRandom = "no regression (8859 before)";
const char* const kBeforeSmall = "<= 1/3 of before (55.5 s)";
const char* const kBeforeList = "within 2x, no regression (1.855 s before)";
const char* const kBeforeCatWarm = "<= 1/3 of before (313.8 s)";

// Targets of the rows with a delay on every exchange, set against a build of the drive before its
// opens asked their questions side by side (this program's delayed rows, 20 ms, 1000 files, on the
// shared machine, load average about 23).
const char* const kDelayedOpen = "<= 1.2x (3.71x before the side-by-side questions)";
const char* const kDelayedCreate = "<= 1.2x";
// New connections of the open and create rows, per hundred files.
const char* const kNewConnections = "<= 1 per 100";
const char* const kDelayedCatCold = "<= 1/2.5 of before (168.9 s)";
const char* const kDelayedCatWarm = "before: 91.7 s";
const char* const kDelayedCopy = "<= 1/1.4 of before (108.5 s)";
// Files opened one by one in the delayed open row, and files created one by one by cp in the
// create row; the first kWarmFiles of each are not counted (the drive's threads of server calls
// make their connections then).
const int kOpenFiles = 110;
const int kCreateFiles = 110;
const int kWarmFiles = 10;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Peer = BenchPeer;

// A descriptor closed on every way out: an open file would keep a detached mount, and with it the
// file system's loop, alive.
struct Fd {
    int fd;
    explicit Fd(int n) : fd(n) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads the whole file in calls of the size; MiB/s.
double ReadAll(const std::string& path, size_t nCall, std::string* pMd5 = nullptr) {
    std::vector<char> buf(nCall);
    MD5 md5;
    auto start = Clock::now();
    size_t total = 0;
    {
        Fd file(open(path.c_str(), O_RDONLY));
        if (file.fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        for (;;) {
            ssize_t n = read(file.fd, buf.data(), buf.size());
            if (n < 0) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
            if (n == 0) break;
            if (pMd5) md5.Update(buf.data(), static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
    }
    double s = Seconds(start);
    if (pMd5) *pMd5 = md5.ToString();
    return static_cast<double>(total) / kMiB / s;
}

// Drops the file's pages from the page cache (through the mount, the mount's own pages).
void DropPageCache(const std::string& path) {
    Fd file(open(path.c_str(), O_RDONLY));
    if (file.fd < 0 || posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        throw std::runtime_error("can't drop the cached pages of " + path);
}

// Reads of 4 KiB at random places; reads per second.
double RandomReads(const std::string& path, size_t size, int count) {
    std::mt19937_64 gen(42);
    std::vector<char> buf(4096);
    Fd file(open(path.c_str(), O_RDONLY));
    if (file.fd < 0) throw std::runtime_error("open " + path);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        off_t at = static_cast<off_t>((gen() % (size / 4096)) * 4096);
        if (pread(file.fd, buf.data(), buf.size(), at) != 4096) throw std::runtime_error("pread " + path);
    }
    return count / Seconds(start);
}

// Writes a new file in calls of the size and closes it; MiB/s.
double WriteAll(const std::string& path, size_t size, size_t nCall) {
    std::vector<char> buf(nCall);
    std::mt19937 gen(7);
    for (auto& c : buf) c = static_cast<char>(gen());
    auto start = Clock::now();
    {
        Fd file(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
        if (file.fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
        for (size_t done = 0; done < size; done += nCall) {
            if (write(file.fd, buf.data(), nCall) != static_cast<ssize_t>(nCall))
                throw std::runtime_error("write " + path + ": " + std::strerror(errno));
        }
    }
    return static_cast<double>(size) / kMiB / Seconds(start);
}

// The server's own delivery: the block fetched in serial ranged GETs of the size on one keep-alive
// connection (one curl handle throughout), MiB/s.
double ServerRate(const std::string& ossUrl, const std::string& token, const std::string& block, size_t blockSize,
                  size_t nRange) {
    CURL* c = curl_easy_init();
    if (c == nullptr) throw std::runtime_error("curl_easy_init");
    size_t received = 0;
    struct curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    const std::string url = ossUrl + "/" + block;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void* ud) -> size_t {
            *static_cast<size_t*>(ud) += s * n;
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    auto start = Clock::now();
    for (size_t at = 0; at < blockSize; at += nRange) {
        // This object service's ranges: "<from>-<to>", the end excluded, no unit.
        struct curl_slist* all = curl_slist_append(
            curl_slist_append(nullptr, headers->data),
            ("Range: " + std::to_string(at) + "-" + std::to_string(std::min(blockSize, at + nRange))).c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, all);
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(all);
        if (rc != CURLE_OK || status != 206) {
            curl_easy_cleanup(c);
            curl_slist_free_all(headers);
            throw std::runtime_error("ranged GET of " + block + " failed");
        }
    }
    const double s = Seconds(start);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    if (received != blockSize) throw std::runtime_error("the server sent another size of " + block);
    return static_cast<double>(blockSize) / kMiB / s;
}

// Runs the program to its end; its output into *pOut. A failure throws with the command, its exit
// status and what it wrote to its standard error (the reason a program gives is the drive's answer).
void RunTool(const std::vector<std::string>& argv, std::string* pOut, size_t nMaxOut = size_t(1) << 20) {
    std::string strErr = (fs::temp_directory_path() / "bench_drive-stderr-XXXXXX").string();
    Fd errFile(mkstemp(&strErr[0]));
    if (errFile.fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    std::vector<std::string> wrapped = {"sh", "-c", "\"$@\" 2>\"$0\"", strErr};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    int code = -1;
    const bool bRan = platform::RunAndCapture(wrapped, pOut, &code, nMaxOut);
    std::string err(4096, '\0');
    const ssize_t n = pread(errFile.fd, &err[0], err.size(), 0);
    unlink(strErr.c_str());
    if (bRan && code == 0) return;
    err.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(command + ": " + (bRan ? "exit status " + std::to_string(code) : "did not start") +
                             (err.empty() ? std::string(", nothing on its standard error") : ": " + err));
}

// "cat" of every file of the folder as a child process (its output counted by wc); seconds.
double CatAll(const std::string& dir, size_t nExpected) {
    std::string out;
    auto start = Clock::now();
    RunTool({"bash", "-c", "set -o pipefail; cat \"$1\"/* | wc -c", "bash", dir}, &out);
    const double s = Seconds(start);
    if (std::strtoull(out.c_str(), nullptr, 10) != nExpected) throw std::runtime_error("cat of " + dir + " gave " + out);
    return s;
}

// "cp -r" of the folder to a new folder as a child process, until cp returns; seconds.
double CopyTree(const std::string& from, const std::string& to, int nExpected) {
    std::string out;
    auto start = Clock::now();
    RunTool({"cp", "-r", from, to}, &out);
    const double s = Seconds(start);
    boost::system::error_code ec;
    int nCopied = 0;
    for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) ++nCopied;
    if (ec || nCopied != nExpected) throw std::runtime_error("cp -r to " + to + " left another count of files");
    return s;
}

// "cp" of the local files into the folder, by one process of the program (cp); seconds per file.
double CopyEach(const std::vector<std::string>& vecFrom, const std::string& to, const std::string& program) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), vecFrom.begin(), vecFrom.end());
    argv.push_back(to);
    std::string out;
    auto start = Clock::now();
    RunTool(argv, &out);
    const double s = Seconds(start);
    return s / static_cast<double>(std::max<size_t>(1, vecFrom.size()));
}

std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return buf;
}

// Writes 256 MiB into a new file in 10 MiB calls and removes it; MiB/s. On some virtual machines
// memory the guest has not used lately (or has given back to the host) costs far more to fill
// than memory freed just before, and every new page-cache page of the drive's block store is such
// memory; these figures say how much that weighs on this machine.
double NewFileWriteRate(const std::string& path) {
    const size_t nCall = 10 * kMiB, nTotal = 256 * kMiB;
    std::vector<char> buf(nCall, 7);
    auto start = Clock::now();
    {
        Fd file(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
        if (file.fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
        for (size_t done = 0; done < nTotal; done += nCall) {
            if (pwrite(file.fd, buf.data(), nCall, static_cast<off_t>(done)) != static_cast<ssize_t>(nCall))
                throw std::runtime_error("write " + path + ": " + std::strerror(errno));
        }
    }
    const double speed = static_cast<double>(nTotal) / kMiB / Seconds(start);
    unlink(path.c_str());
    return speed;
}

// The page cache's write rate into memory freed just before, and into memory left unused for 10 s.
std::string PageCacheRates(const std::string& dir) {
    double recycled = 0, unused = 0;
    try {
        NewFileWriteRate(dir + "/pagecache.bin");
        recycled = NewFileWriteRate(dir + "/pagecache.bin");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        unused = NewFileWriteRate(dir + "/pagecache.bin");
    } catch (const std::exception& e) {
        unlink((dir + "/pagecache.bin").c_str());
        return std::string("not measured: ") + e.what();
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "into memory freed just before %.0f MiB/s, into memory unused for 10 s %.0f MiB/s",
                  recycled, unused);
    return buf;
}

// Creates, writes (1 KiB) and closes each file; seconds.
double SmallFiles(const std::string& dir, int count) {
    std::string data(1024, 'x');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/f" + std::to_string(i) + ".txt";
        Fd file(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        if (file.fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
        if (write(file.fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("write " + path);
    }
    return Seconds(start);
}

// "ls -l" of the folder as a child process, the best of the runs; seconds. The entries it showed
// (the last run's) into *pnListed.
double ListLong(const std::string& dir, int runs = 3, int* pnListed = nullptr) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        std::string out;
        auto start = Clock::now();
        RunTool({"ls", "-l", dir}, &out, size_t(1) << 26);
        best = std::min(best, Seconds(start));
        // A line per entry after the "total" line.
        if (pnListed != nullptr) *pnListed = static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 1;
    }
    return best;
}

void Row(const char* what, double drive, double pass, const char* unit, bool bHigherIsBetter, const char* target) {
    const double ratio = bHigherIsBetter ? drive / pass : pass / drive;
    // Times in milliseconds' steps: a listing takes a tenth of a second.
    const int nDigits = std::strcmp(unit, "s") == 0 ? 3 : 1;
    std::printf("%-40s %12.*f %12.*f %-8s %6.2fx  %s\n", what, nDigits, drive, nDigits, pass, unit, ratio, target);
}

// The process's resident set (VmRSS) or its peak since the last ResetResidentPeak (VmHWM), MiB.
double ResidentMiB(const char* szKey = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(szKey, 0) == 0) return std::atof(line.c_str() + std::strlen(szKey)) / 1024.0;
    }
    return -1;
}

void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With VELTO_BENCH_MEMORY_DUMP=<folder>, the allocator's own account (malloc_info) and the
// process's mappings (smaps) at a point of the listing rows, to see what the resident set is made of.
void DumpMemory(const std::string& what) {
    const char* szDir = std::getenv("VELTO_BENCH_MEMORY_DUMP");
    if (szDir == nullptr || *szDir == '\0') return;
    const std::string base = std::string(szDir) + "/" + what;
    if (FILE* pFile = std::fopen((base + ".malloc.xml").c_str(), "w")) {
        malloc_info(0, pFile);
        std::fclose(pFile);
    }
    std::ifstream in("/proc/self/smaps");
    std::ofstream(base + ".smaps") << in.rdbuf();
    // Time for a heap profiler to take the process as it stands (its files are written by then).
    std::this_thread::sleep_for(std::chrono::seconds(10));
}

// What the allocator holds: in use by the process, and free but kept (MiB).
std::pair<double, double> HeapMiB() {
    const struct mallinfo2 info = mallinfo2();
    return {static_cast<double>(info.uordblks + info.hblkhd) / (1024 * 1024),
            static_cast<double>(info.fordblks) / (1024 * 1024)};
}

// A line of how long it took the server to hold every file of the store root's folder with its
// size (waited for 300 s at the most).
std::string UntilServerHolds(const BenchPeer& peer, const std::string& store, const std::string& folder, int nFiles,
                             size_t nSize) {
    const auto start = Clock::now();
    std::string folderId;
    int nHeld = 0;
    char line[160];
    while (Seconds(start) < 300) {
        if (folderId.empty()) {
            for (const json& child : peer.Control("POST", "children", {{"storeId", store}})) {
                if (child["name"] == folder) folderId = child["id"];
            }
        }
        nHeld = 0;
        if (!folderId.empty()) {
            for (const json& child : peer.Control("POST", "children", {{"storeId", store}, {"parentId", folderId}})) {
                nHeld += child["size"].get<size_t>() == nSize ? 1 : 0;
            }
        }
        if (nHeld == nFiles) {
            std::snprintf(line, sizeof line, "%-40s %12.3f s until the server holds every file", "", Seconds(start));
            return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::snprintf(line, sizeof line, "%-40s the server holds %d of the %d files after 300 s", "", nHeld, nFiles);
    return line;
}

// Whether fn came true within 30 s.
bool WaitFor(const std::function<bool()>& fn) {
    for (int i = 0; i < 3000; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
}

// One size of the listing rows: the folder on the server, and what its listings cost.
struct ListingFigures {
    int nEntries = 0;
    double dCold = 0, dWarm = 0, dWarmDb = 0, dAgain = 0;
    // Resident MiB: before the cold listing, its peak, after it, once the store has written it
    // and the drive has given its memory back (bReturned: it did within 30 s).
    double dRssBefore = 0, dRssPeak = 0, dRssAfter = 0, dRssWritten = 0;
    // Of those, the anonymous memory (the rest: the program's and libraries' files).
    double dAnonBefore = 0, dAnonWritten = 0;
    bool bReturned = false;
    // The allocator's memory in use and free but kept, before the cold listing and once written.
    std::pair<double, double> heapBefore, heapWritten;
    // SQLite reads per entry of the warm ls -l (its records in the store's memory, then in its
    // database alone), and the write statements of the listing asked again.
    double dWarmReads = 0, dWarmDbReads = 0;
    uint64_t nAgainWrites = 0;
    // The first of those statements.
    std::vector<std::string> vecAgainWrites;
    // Entries each ls -l showed.
    int nCold = 0, nWarm = 0, nWarmDb = 0, nAgain = 0;
    // Attempts of the cold one: a server too slow to answer a large listing in time leaves the
    // folder unlisted, and the next ls -l asks again.
    int nColdTries = 0;
    // What the last failed attempt's ls -l said.
    std::string strColdError;
};

// ls -l of folders of 1,000, 10,000 and 100,000 entries made on the server: cold (never listed:
// the server's listing written into the store, every entry looked up), warm (listed a moment ago:
// from the store) and asked again (the listing older than its cache time, the server's answer the
// same), with the resident set around the cold one and the SQLite statements of the other two.
// Each row's ratio is its time's growth over the entries' growth from the size before (1.00x:
// linear).
void ListingRows(const BenchPeer& peer, const std::string& store, const std::string& storeDir, CVDisk* pDisk) {
    // The drive's clock stands still through the rows of a size but for the steps taken here: the
    // warm rows are warm however long the cold ls -l took (looking up 100,000 entries can take
    // longer than a listing's cache time, and the drive rightly asks the server again then), and
    // the listing is due again without waiting for it.
    static std::atomic<int32_t> s_nNow{0};
    pDisk->SetClock([] { return s_nNow.load(); });
    // The uploads of the rows before end first: their work and their records' writes are not the
    // listings'.
    if (!WaitFor([] { return !SCUpload::instance()->IsBusy(); })) {
        std::printf("(the uploads of the rows before were still running when the listing rows began)\n");
    }
    std::vector<ListingFigures> vecRows;
    for (int nEntries : {1000, 10000, 100000}) {
        s_nNow = std::max(s_nNow.load(), pbase::SCTimeEx::instance()->GetUTC());
        const std::string name = "listing" + std::to_string(nEntries);
        json dir = peer.Control("POST", "node", {{"storeId", store}, {"name", name}, {"type", 0}});
        peer.Control("POST", "many_nodes",
                     {{"storeId", store}, {"parentId", dir["id"]}, {"prefix", "entry"}, {"count", nEntries}});
        // The store's folder learns of the new folder (not measured).
        std::vector<VFileAttr> vecRoot;
        pDisk->readdir("/My Space/alice private", vecRoot, true);
        const std::string path = storeDir + "/" + name;
        ListingFigures f;
        f.nEntries = nEntries;
        f.dRssBefore = ResidentMiB();
        f.dAnonBefore = ResidentMiB("RssAnon:");
        f.heapBefore = HeapMiB();
        DumpMemory(std::to_string(nEntries) + "-before");
        while (f.nColdTries < 3 && f.nCold != nEntries) {
            if (f.nColdTries++ > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
            ResetResidentPeak();
            PerfWindow window("ls -l cold");
            try {
                f.dCold = ListLong(path, 1, &f.nCold);
            } catch (const std::runtime_error& e) {
                // The drive's error when the server's answer did not come within its bound.
                if (f.nColdTries == 3) throw;
                f.strColdError = e.what();
                f.nCold = -1;
            }
        }
        f.dRssPeak = ResidentMiB("VmHWM:");
        f.dRssAfter = ResidentMiB();
        // The kernel's own answers (kept a second) have gone: the warm listing is the drive's.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        sqlitecount::Reset();
        {
            PerfWindow window("ls -l warm");
            f.dWarm = ListLong(path, 1, &f.nWarm);
        }
        f.dWarmReads = static_cast<double>(sqlitecount::Get().nReads) / nEntries;
        // Written: every record the listing left in the store's memory is in its database, and the
        // drive has given back what the listings took (at its first tick without lookups).
        CMetaStore::FlushAll();
        f.bReturned = WaitFor([&] { return !pDisk->HoldsListingMemory(); });
        f.dRssWritten = ResidentMiB();
        f.dAnonWritten = ResidentMiB("RssAnon:");
        f.heapWritten = HeapMiB();
        DumpMemory(std::to_string(nEntries) + "-written");
        sqlitecount::Reset();
        {
            PerfWindow window("ls -l warm");
            f.dWarmDb = ListLong(path, 1, &f.nWarmDb);
        }
        f.dWarmDbReads = static_cast<double>(sqlitecount::Get().nReads) / nEntries;
        s_nNow += 16;
        sqlitecount::Reset();
        {
            PerfWindow window("ls -l asked again");
            f.dAgain = ListLong(path, 1, &f.nAgain);
        }
        f.nAgainWrites = sqlitecount::Get().nWrites;
        f.vecAgainWrites = sqlitecount::Writes();
        vecRows.push_back(f);
    }
    std::printf("%-40s %12s %12s %8s %7s  %s\n", "", "entries", "seconds", "", "growth", "target");
    auto growth = [&](size_t i, double ListingFigures::*pTime) {
        if (i == 0) return 0.0;
        const ListingFigures& a = vecRows[i - 1];
        const ListingFigures& b = vecRows[i];
        return (b.*pTime / a.*pTime) / (static_cast<double>(b.nEntries) / a.nEntries);
    };
    for (size_t i = 0; i < vecRows.size(); ++i) {
        const ListingFigures& f = vecRows[i];
        const struct {
            const char* szWhat;
            double ListingFigures::*pTime;
            int ListingFigures::*pnListed;
        } kinds[] = {{"ls -l cold", &ListingFigures::dCold, &ListingFigures::nCold},
                     {"ls -l warm", &ListingFigures::dWarm, &ListingFigures::nWarm},
                     {"ls -l warm, records in the database", &ListingFigures::dWarmDb, &ListingFigures::nWarmDb},
                     {"ls -l asked again (15 s on)", &ListingFigures::dAgain, &ListingFigures::nAgain}};
        for (const auto& k : kinds) {
            std::printf("%-40s %12d %12.3f s        %6.2fx  %s", k.szWhat, f.nEntries, f.*k.pTime, growth(i, k.pTime),
                        i == 0 ? "" : "<= 1.2x (linear)");
            if (f.*k.pnListed != f.nEntries) std::printf(" (it showed %d entries)", f.*k.pnListed);
            if (k.pnListed == &ListingFigures::nCold && f.nColdTries > 1) {
                std::printf(" (at attempt %d: the server answered too late before%s%s)", f.nColdTries,
                            f.strColdError.empty() ? "" : "; ", f.strColdError.c_str());
            }
            std::printf("\n");
        }
        std::printf("%-40s %12d resident MiB before %.0f, peak %.0f, after %.0f, once written %.0f (%+.0f%%; "
                    "target within 10%%)%s; anonymous %.0f -> %.0f; allocated in use %.0f -> %.0f, free kept %.0f -> "
                    "%.0f\n",
                    "", f.nEntries, f.dRssBefore, f.dRssPeak, f.dRssAfter, f.dRssWritten,
                    100.0 * (f.dRssWritten - f.dRssBefore) / f.dRssBefore,
                    f.bReturned ? "" : " (the drive had not given the memory back after 30 s)", f.dAnonBefore,
                    f.dAnonWritten, f.heapBefore.first,
                    f.heapWritten.first, f.heapBefore.second, f.heapWritten.second);
        std::printf("%-40s %12d SQLite reads per entry of the warm ls -l %.2f, %.2f from the database (target: <= "
                    "1), write statements of the listing asked again %llu (target: 0)\n",
                    "", f.nEntries, f.dWarmReads, f.dWarmDbReads, static_cast<unsigned long long>(f.nAgainWrites));
        // What wrote: the listing, or other work of the process at that time.
        for (const std::string& strSql : f.vecAgainWrites) std::printf("%-40s %12s   %.150s\n", "", "", strSql.c_str());
    }
}

// "MinLogLevel" of the configuration shipped beside the service.
int DefaultLogLevel() {
    std::ifstream in(VELTO_DEFAULT_CONF);
    const json conf = json::parse(in, nullptr, false);
    if (!conf.is_object() || !conf.contains("MinLogLevel") || !conf["MinLogLevel"].is_number_integer())
        throw std::runtime_error(std::string("no MinLogLevel in ") + VELTO_DEFAULT_CONF);
    return conf["MinLogLevel"].get<int>();
}

// ---- the mounts' end on every way out ----

const char* const kTempPrefix = "velto-bench-drive-";

// The run's folder and both mount points; set before the first mount, read by the end paths.
std::string g_strHome;
char g_szMounts[2][PATH_MAX] = {{0}};
std::mutex g_mutexEnd;
struct sigaction g_oldFatal[NSIG];

// Detaches a mount point from a signal handler: system calls only.
void DetachFromHandler(const char* szPath) {
    if (szPath[0] == '\0' || umount2(szPath, MNT_DETACH) == 0 || errno != EPERM) return;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount", "fusermount", "-u", "-z", szPath, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// A crash: the mounts go, then the signal does what it did before.
void OnFatalSignal(int nSig) {
    for (const char* szPath : g_szMounts) DetachFromHandler(szPath);
    sigaction(nSig, &g_oldFatal[nSig], nullptr);
    raise(nSig);
}

// The device number ("<major>:<minor>") of the mount at the path, empty when none is there.
std::string MountDevice(const char* szPath) {
    std::vector<platform::MountEntry> vecMounts;
    std::string strDevice;
    if (!platform::ReadMounts(&vecMounts)) return strDevice;
    for (const platform::MountEntry& m : vecMounts) {
        if (m.mountPoint == szPath) strDevice = m.device;
    }
    return strDevice;
}

// Ends every request of a FUSE connection at once (aborted through the fuse control file system,
// mounted for that and detached again when it was not there). A row stopped half-way has its
// reader in a read that this process's file system took: at the exit that file system's threads
// are gone, the reader waits for an answer that never comes, and the process never ends.
void AbortConnection(const std::string& strDevice) {
    unsigned nMajor = 0, nMinor = 0;
    if (std::sscanf(strDevice.c_str(), "%u:%u", &nMajor, &nMinor) != 2) return;
    const char* szControl = "/sys/fs/fuse/connections";
    // The kernel names a connection by its device number in the kernel's own encoding.
    const std::string strAbort = std::string(szControl) + "/" + std::to_string((nMajor << 20) | nMinor) + "/abort";
    bool bMounted = false;
    int fd = open(strAbort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mount("fusectl", szControl, "fusectl", 0, nullptr) == 0) {
        bMounted = true;
        fd = open(strAbort.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd >= 0) {
        if (write(fd, "1", 1) != 1) {
            std::fprintf(stderr, "bench_drive: aborting %s: %s\n", strDevice.c_str(), std::strerror(errno));
        }
        close(fd);
    }
    if (bMounted) umount2(szControl, MNT_DETACH);
}

// Ends the run: both mounts detached where still there, the folder removed (unless
// VELTO_BENCH_KEEP), the connections aborted when the run did not end normally, and the process
// gone. The abort comes last: the drive mounts itself again a while after its connection ends,
// and by then its mount point is gone. The first caller ends it; any other waits for that.
[[noreturn]] void EndRun(int nCode) {
    g_mutexEnd.lock();
    std::vector<std::string> vecDevices;
    for (const char* szPath : g_szMounts) {
        if (nCode != 0 && szPath[0] != '\0') vecDevices.push_back(MountDevice(szPath));
        if (szPath[0] != '\0' && platform::FindMount(szPath, nullptr, nullptr)) {
            const int nError = platform::DetachMount(szPath);
            if (nError != 0) std::fprintf(stderr, "bench_drive: detaching %s: %s\n", szPath, std::strerror(nError));
        }
    }
    // The figures are out before the folder goes: a drive thread still running may fail without it.
    std::fflush(stdout);
    std::fflush(stderr);
    boost::system::error_code ec;
    if (!g_strHome.empty() && getenv("VELTO_BENCH_KEEP") == nullptr) fs::remove_all(g_strHome, ec);
    for (const std::string& strDevice : vecDevices) AbortConnection(strDevice);
    _exit(nCode);
}

// SIGINT, SIGTERM and SIGHUP end the run from a thread of their own; a crash detaches the mounts
// in its handler.
void CatchSignals() {
    benchstop::Catch([](int nSig) {
        std::fprintf(stderr, "bench_drive: stopped by signal %d\n", nSig);
        EndRun(128 + nSig);
    });
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_NODEFER;
    for (int nSig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(nSig, &sa, &g_oldFatal[nSig]);
}

// The process of an earlier run from its folder's name ("<prefix><pid>-xxxx"), else from the name
// of its glog INFO file ("...<pid>"); 0 when neither tells.
pid_t RunPid(const fs::path& home) {
    std::smatch m;
    const std::string name = home.filename().string();
    static const std::regex kNamed(std::string(kTempPrefix) + "([0-9]+)-[0-9a-f]{4}");
    if (std::regex_match(name, m, kNamed)) return static_cast<pid_t>(std::stol(m[1]));
    boost::system::error_code ec;
    const fs::path target = fs::read_symlink(home / "log/bench_drive.INFO", ec);
    static const std::regex kLog(".*\\.([0-9]+)");
    const std::string file = target.filename().string();
    if (!ec && std::regex_match(file, m, kLog)) return static_cast<pid_t>(std::stol(m[1]));
    return 0;
}

// Whether the process is a running instance of this program.
bool RunAlive(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (!std::getline(in, comm)) return false;
    return comm == "bench_drive";
}

// Detaches the mounts of earlier runs of this program whose process is gone: a FUSE file system at
// <temp>/velto-bench-drive-*/drives/Y or .../pt (from the mount table: a dead mount answers nothing).
void DetachStaleMounts(const fs::path& temp) {
    std::ifstream in("/proc/self/mountinfo");
    const std::regex kOwn(std::regex_replace(temp.string() + "/", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          kTempPrefix + "[^/]+/(drives/Y|pt)");
    std::vector<std::string> vecStale;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, field, type;
        if (!(fields >> id >> parent >> devno >> root >> point)) continue;
        while (fields >> field && field != "-") {}
        fields >> type;
        // mountinfo escapes blanks and the like as \ooo; the folders of this program have none.
        if (type.compare(0, 4, "fuse") != 0 || !std::regex_match(point, kOwn)) continue;
        const fs::path home = fs::path(point).parent_path().filename() == "drives"
                                  ? fs::path(point).parent_path().parent_path()
                                  : fs::path(point).parent_path();
        const pid_t pid = RunPid(home);
        if (pid <= 0 || pid == getpid() || RunAlive(pid)) continue;
        vecStale.push_back(point);
    }
    // Deepest first, should one sit inside another.
    std::sort(vecStale.rbegin(), vecStale.rend());
    for (const std::string& point : vecStale) {
        const int nError = platform::DetachMount(point);
        std::fprintf(stderr, "bench_drive: stale mount %s of an ended run detached%s%s\n", point.c_str(),
                     nError == 0 ? "" : ": ", nError == 0 ? "" : std::strerror(nError));
    }
}

}  // namespace

const char* const kUsage =
    "usage: bench_drive [--delay-only | --listing-only | --write-only] [--delay-ms=N] [read MiB (1024)]\n"
    "                   [small files (1000)] [folder entries (10000)] [write MiB (64)] [repeats (3)]\n"
    "                   [files read by cat (10000)] [files of the delayed rows (1000)]\n"
    "The drive, mounted in this process against the test server, beside a pass-through file system of a\n"
    "local folder. The delayed rows run last, with N ms (20) added to every exchange with the server;\n"
    "--delay-only runs them alone; --listing-only runs the listing rows alone; --write-only runs the\n"
    "write rows and the copy in alone.\n"
    "VELTO_BENCH_HOLD=<seconds> keeps both mounts that long after the last row; VELTO_BENCH_KEEP keeps\n"
    "the run's folder; VELTO_BENCH_MEMORY_DUMP=<folder> writes the allocator's account and the mappings\n"
    "before each cold listing and once it is written, and waits 10 s after each.\n";

int main(int argc, char** argv) {
    // The drive runs in this process: the allocator as the service sets it.
    platform::FixAllocatorThresholds();
    bool bDelayOnly = false;
    bool bListingOnly = false;
    bool bWriteOnly = false;
    int nDelayMs = 20;
    std::vector<std::string> vecArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--delay-only") {
            bDelayOnly = true;
        } else if (arg == "--listing-only") {
            bListingOnly = true;
        } else if (arg == "--write-only") {
            bWriteOnly = true;
        } else if (arg.compare(0, 11, "--delay-ms=") == 0 && arg.size() > 11 &&
                   arg.find_first_not_of("0123456789", 11) == std::string::npos) {
            nDelayMs = std::atoi(arg.c_str() + 11);
        } else if (!arg.empty() && arg[0] != '-' &&
                   arg.find_first_not_of("0123456789") == std::string::npos) {
            vecArgs.push_back(arg);
        } else {
            std::fprintf(stderr, "bench_drive: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    auto numberArg = [&](size_t i, long nDefault) {
        return vecArgs.size() > i ? std::strtol(vecArgs[i].c_str(), nullptr, 10) : nDefault;
    };
    if (int(bDelayOnly) + int(bListingOnly) + int(bWriteOnly) > 1) {
        std::fprintf(stderr, "bench_drive: --delay-only, --listing-only and --write-only exclude each other\n%s",
                     kUsage);
        return 2;
    }
    // With some rows alone, the other rows' files are made as small as they can be.
    const bool bOneKind = bDelayOnly || bListingOnly || bWriteOnly;
    // The copy in of the write rows copies the large file.
    const size_t nReadMiB = static_cast<size_t>(numberArg(0, bWriteOnly ? 256 : bOneKind ? 1 : 1024));
    const int nSmall = static_cast<int>(numberArg(1, 1000));
    const int nEntries = static_cast<int>(numberArg(2, bOneKind ? 1 : 10000));
    const size_t nWriteMiB = static_cast<size_t>(numberArg(3, 64));
    const int nRepeats = std::max(1, static_cast<int>(numberArg(4, 3)));
    const int nCatFiles = static_cast<int>(numberArg(5, bOneKind ? 1 : 10000));
    const int nDelayFiles = static_cast<int>(numberArg(6, bListingOnly ? 1 : 1000));
    const size_t nCatSize = 4096;

    CatchSignals();
    const fs::path temp = fs::temp_directory_path();
    DetachStaleMounts(temp);
    // The process id in the name tells a later run whether this one is still going.
    const fs::path home = temp / fs::unique_path(kTempPrefix + std::to_string(getpid()) + "-%%%%");
    g_strHome = home.string();
    for (const char* d : {"run", "config", "data", "drives", "users/alice", "blocks/data", "log", "src", "pt"})
        fs::create_directories(home / d);
    // Measured first, before the drive and the server take memory of their own.
    const std::string strPageCache = bOneKind ? std::string("not measured") : PageCacheRates(home.string());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("VELTO_DRIVE_ROOT", (home / "drives").c_str(), 1);
    // Logged as the service logs with the configuration a new installation gets, set up the same way.
    const int nDefaultLogLevel = DefaultLogLevel();
    psdk::SCSdkContext::instance()->InitLog((home / "log").string(), nDefaultLogLevel, 3, "bench_drive", true);
    curl_global_init(CURL_GLOBAL_ALL);

    const std::string mnt = platform::DriveFolder("Y");
    const std::string pt = (home / "pt").string();
    std::snprintf(g_szMounts[0], sizeof g_szMounts[0], "%s", mnt.c_str());
    std::snprintf(g_szMounts[1], sizeof g_szMounts[1], "%s", pt.c_str());
    int rc = 0;
    try {
        Peer peer;
        SCLangCfg::instance()->LoadLanguage(5);
        psdk::SCS3Client::instance()->Disable();
        SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
        SCDataCenter::instance()->Init((home / "blocks").string(), {(home / "blocks/data").string()});
        // The set-up after the login keeps to the benchmark's folder; the drive is mounted below.
        ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        settings.UserDataPath = (home / "data").string();
        settings.ShareMountName = "0";
        CServiceConfig::Instance()->SetSettings(settings);
        psdk::HttpResult login = SCProtocol::instance()->Login(peer.Url(), "alice", "secret");
        if (login.m_strCode != "OK") throw std::runtime_error("login: " + login.m_strCode);
        auto* send = psdk::SCHttpSend::instance();
        send->SetApiUrl(SCProtocol::instance()->GetLoginInfo().strApiUrl);
        send->SetOssUrl(SCProtocol::instance()->GetLoginInfo().strOssUrl);
        send->SetToken(SCProtocol::instance()->GetLoginInfo().strToken);
        CMetaStore::SetDbDir((home / "users/alice").string());

        // The server's side: a large file and a large folder of alice's own store.
        json st = peer.Control("GET", "state");
        std::string store;
        for (auto& kv : st["stores"].items())
            if (kv.value()["type"] == "private" && kv.value()["manager"] == st["users"]["alice"]["id"])
                store = kv.key();
        json big = peer.Control("POST", "generated_file",
                                {{"storeId", store}, {"name", "big.bin"}, {"size", nReadMiB * kMiB}, {"seed", 3}});
        json many = peer.Control("POST", "node", {{"storeId", store}, {"name", "many"}, {"type", 0}});
        peer.Control("POST", "many_nodes",
                     {{"storeId", store}, {"parentId", many["id"]}, {"prefix", "entry"}, {"count", nEntries}});
        // Two folders as large, listed first by their row.
        for (const char* name : {"cold", "cold listing"}) {
            json cold = peer.Control("POST", "node", {{"storeId", store}, {"name", name}, {"type", 0}});
            peer.Control("POST", "many_nodes",
                         {{"storeId", store}, {"parentId", cold["id"]}, {"prefix", "entry"}, {"count", nEntries}});
        }
        json small = peer.Control("POST", "node", {{"storeId", store}, {"name", "catme"}, {"type", 0}});
        peer.Control("POST", "many_files",
                     {{"storeId", store},
                      {"parentId", small["id"]},
                      {"prefix", "s"},
                      {"count", nCatFiles},
                      {"size", nCatSize},
                      {"seed", 5}});
        // The delayed rows' files: read by cat, and opened once each.
        json delayed = peer.Control("POST", "node", {{"storeId", store}, {"name", "delayed"}, {"type", 0}});
        peer.Control("POST", "many_files",
                     {{"storeId", store},
                      {"parentId", delayed["id"]},
                      {"prefix", "d"},
                      {"count", nDelayFiles},
                      {"size", nCatSize},
                      {"seed", 6}});
        json opens = peer.Control("POST", "node", {{"storeId", store}, {"name", "opens"}, {"type", 0}});
        peer.Control("POST", "many_files",
                     {{"storeId", store},
                      {"parentId", opens["id"]},
                      {"prefix", "o"},
                      {"count", kOpenFiles},
                      {"size", nCatSize},
                      {"seed", 7}});
        // The folder of the create row: the files cp creates there one by one.
        const json creates = peer.Control("POST", "node", {{"storeId", store}, {"name", "creates"}, {"type", 0}});
        fs::create_directories(home / "createsrc");
        std::vector<std::string> vecCreates;
        for (int i = 0; i < kCreateFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "c%05d", i);
            vecCreates.push_back((home / "createsrc" / name).string());
            std::ofstream(vecCreates.back(), std::ios::binary);
        }
        // The local files that cp -r copies, and the pass-through's side of the delayed cat.
        for (const char* dir : {"cpsrc", "src/delayed"}) {
            fs::create_directories(home / dir);
            for (int i = 0; i < nDelayFiles; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "d%05d", i);
                std::ofstream out((home / dir / name).string(), std::ios::binary);
                out << std::string(nCatSize, 'd');
            }
        }

        // The same on the local side of the pass-through.
        {
            std::ofstream out((home / "src/big.bin").string(), std::ios::binary);
            std::vector<char> block(kMiB);
            std::mt19937 gen(3);
            for (size_t i = 0; i < nReadMiB; ++i) {
                for (auto& c : block) c = static_cast<char>(gen());
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            fs::create_directories(home / "src/many");
            for (int i = 0; i < nEntries; ++i)
                std::ofstream((home / "src/many" / ("entry" + std::to_string(i))).string());
            fs::create_directories(home / "src/small");
            fs::create_directories(home / "src/catme");
        }

        CVDiskManager* pManager = SCVDiskManager::instance();
        pManager->SetModulePath(platform::ProcessImagePath(getpid()));
        VDiskInfo info;
        info.strStoreId = ROOT_STORE_ID;
        info.strMountName = "Y:\\";
        info.strVolumeName = "Velto Disk";
        info.llTotalSize = info.llFreeSize = 0x10000000000LL;
        info.nDiskType = 0;
        if (!pManager->Mount(info) || !WaitFor([&] { return platform::IsMountPoint(mnt); }))
            throw std::runtime_error("the drive did not mount");
        PassthroughMount passthrough((home / "src").string(), pt, FuseLibraryOptions());
        if (!passthrough.Start() || !WaitFor([&] { return platform::IsMountPoint(pt); }))
            throw std::runtime_error("the pass-through did not mount");

        const std::string storeDir = mnt + "/My Space/alice private";
        std::string out;
        // The drive knows a folder's nodes once it has listed the folder.
        for (const std::string& dir :
             {storeDir, storeDir + "/many", storeDir + "/catme", storeDir + "/delayed", storeDir + "/opens",
              storeDir + "/creates"}) {
            RunTool({"ls", dir}, &out, size_t(1) << 26);
        }
        fs::create_directories(storeDir + "/small");
        CVDisk* pDisk = pManager->GetRootDisk();

        std::printf(
            "drive benchmark: %zu MiB file, %d small files, %d entries, %zu MiB writes, %d files read by cat, best of "
            "%d, %d files in the delayed rows\nload average at the start: %s\nnew files' page cache on this machine: %s\n",
            nReadMiB, nSmall, nEntries, nWriteMiB, nCatFiles, nRepeats, nDelayFiles, LoadAverage().c_str(), strPageCache.c_str());
        std::printf("%-40s %12s %12s %-8s %7s  %s\n", "", "drive", "passthrough", "", "ratio", "target");

        // The drive's side of each row runs inside a PerfWindow of that row.
        auto drive = [](const char* szRow, const std::function<double()>& fn) {
            PerfWindow window(szRow);
            return fn();
        };
        // Both sides of a row `repeats` times in turn, the side that goes first alternating (on a
        // virtual machine new memory costs less just after the other side freed some); the best
        // speed of each.
        auto bestOf = [&](const char* szRow, const std::function<double(int)>& fnDrive,
                          const std::function<double(int)>& fnPass, double& dDrive, double& dPass) {
            dDrive = dPass = 0;
            for (int i = 0; i < nRepeats; ++i) {
                if (i % 2 == 1) dPass = std::max(dPass, fnPass(i));
                dDrive = std::max(dDrive, drive(szRow, [&] { return fnDrive(i); }));
                if (i % 2 == 0) dPass = std::max(dPass, fnPass(i));
            }
        };

        if (!bDelayOnly && !bListingOnly) {
            if (!bWriteOnly) {
                // Reads.
                const char* szCold = "sequential read, cold (blocks fetched)";
                const double coldDrive = drive(szCold, [&] { return ReadAll(storeDir + "/big.bin", 128 * 1024); });
                {
                    int fd = open((home / "src/big.bin").c_str(), O_RDONLY);
                    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                    close(fd);
                }
                const double coldPass = ReadAll(pt + "/big.bin", 128 * 1024);
                Row(szCold, coldDrive, coldPass, "MiB/s", true, "");
                {
                    // The same bytes as the server delivers them: its first block in 512 KiB ranged GETs.
                    json cluster = peer.Control("GET", "state")["clusters"][big["node"]["cluster"].get<std::string>()];
                    const std::string block = cluster.at(0)["block"];
                    const size_t blockSize = cluster.at(0)["size"];
                    const auto& login = SCProtocol::instance()->GetLoginInfo();
                    double serverRate = 0;
                    for (int i = 0; i < nRepeats; ++i)
                        serverRate = std::max(serverRate, ServerRate(login.strOssUrl, login.strToken, block, blockSize, 512 * 1024));
                    Row("sequential read, cold / server's 512 KiB GETs", coldDrive, serverRate, "MiB/s", true, ">= 1.0x");
                }
                {
                    // The drive's own ceiling: every block local, the file's pages dropped from the page
                    // cache, so each read goes through the file system to the block store; the
                    // pass-through reads its source from the page cache the same way.
                    const char* szLocal = "sequential read, blocks local, no page cache";
                    double localDrive = 0, localPass = 0;
                    bestOf(
                        szLocal,
                        [&](int) {
                            DropPageCache(storeDir + "/big.bin");
                            return ReadAll(storeDir + "/big.bin", 128 * 1024);
                        },
                        [&](int) {
                            DropPageCache(pt + "/big.bin");
                            return ReadAll(pt + "/big.bin", 128 * 1024);
                        },
                        localDrive, localPass);
                    Row(szLocal, localDrive, localPass, "MiB/s", true, "");
                }
                const char* szWarm = "sequential read, warm (blocks cached)";
                double warmDrive = 0, warmPass = 0;
                bestOf(
                    szWarm, [&](int) { return ReadAll(storeDir + "/big.bin", 128 * 1024); },
                    [&](int) { return ReadAll(pt + "/big.bin", 128 * 1024); }, warmDrive, warmPass);
                Row(szWarm, warmDrive, warmPass, "MiB/s", true, ">= 0.8x");
                std::string md5;
                ReadAll(storeDir + "/big.bin", 128 * 1024, &md5);
                if (md5 != big["md5"].get<std::string>()) throw std::runtime_error("the drive read other bytes");
                const int nRandom = 5000;
                const char* szRandom = "random 4 KiB reads";
                double randomDrive = 0, randomPass = 0;
                bestOf(
                    szRandom, [&](int) { return RandomReads(storeDir + "/big.bin", nReadMiB * kMiB, nRandom); },
                    [&](int) { return RandomReads(pt + "/big.bin", nReadMiB * kMiB, nRandom); }, randomDrive, randomPass);
                Row(szRandom, randomDrive, randomPass, "reads/s", true, kBeforeRandom);
                {
                    // The same through the file system to the block store: every block local, the file's
                    // pages dropped before each run. Logged at the level a new installation has, and, when
                    // that level leaves them out, with the INFO lines of every call as well.
                    auto noPageCache = [&](const char* szRow) {
                        double dDrive = 0, dPass = 0;
                        bestOf(
                            szRow,
                            [&](int) {
                                DropPageCache(storeDir + "/big.bin");
                                return RandomReads(storeDir + "/big.bin", nReadMiB * kMiB, nRandom);
                            },
                            [&](int) {
                                DropPageCache(pt + "/big.bin");
                                return RandomReads(pt + "/big.bin", nReadMiB * kMiB, nRandom);
                            },
                            dDrive, dPass);
                        Row(szRow, dDrive, dPass, "reads/s", true, "");
                    };
                    noPageCache(nDefaultLogLevel == google::GLOG_INFO ? "random 4 KiB reads, no page cache, INFO"
                                                                      : "random 4 KiB reads, no page cache");
                    if (nDefaultLogLevel != google::GLOG_INFO) {
                        FLAGS_minloglevel = google::GLOG_INFO;
                        noPageCache("random 4 KiB reads, no page cache, INFO");
                        FLAGS_minloglevel = nDefaultLogLevel;
                    }
                }

            }
            // Writes: the calls and the close; the drive stores the blocks at the release that follows.
            auto settled = [&](const std::string& name, size_t size) {
                WaitFor([&] {
                    pbase::CPFileInfo f;
                    return pDisk->GetFileInfoForPath("/My Space/alice private/" + name, f) == 0 &&
                           f.llSize == static_cast<int64_t>(size) && !f.strFileObject.empty();
                });
            };
            for (size_t call : {size_t(4096), size_t(128 * 1024)}) {
                auto name = [&](int i) { return "w" + std::to_string(call) + "-" + std::to_string(i) + ".bin"; };
                const char* szRow = call == 4096 ? "sequential write, 4 KiB calls" : "sequential write, 128 KiB calls";
                double writeDrive = 0, writePass = 0;
                bestOf(
                    szRow,
                    [&](int i) {
                        const double speed = WriteAll(storeDir + "/" + name(i), nWriteMiB * kMiB, call);
                        settled(name(i), nWriteMiB * kMiB);
                        return speed;
                    },
                    [&](int i) { return WriteAll(pt + "/" + name(i), nWriteMiB * kMiB, call); }, writeDrive, writePass);
                Row(szRow, writeDrive, writePass, "MiB/s", true, call == 4096 ? ">= 0.5x" : ">= 0.6x");
            }
            {
                // cp of the large file from a local folder onto each side, until cp returns (the
                // drive has stored its blocks and recorded it by then); the speed of the copy.
                const std::string src = (home / "src/big.bin").string();
                auto cpIn = [&](const std::string& to) {
                    std::string out;
                    auto start = Clock::now();
                    RunTool({"cp", src, to}, &out);
                    const double s = Seconds(start);
                    return static_cast<double>(nReadMiB) / s;
                };
                const char* szCp = "cp of the large file in, until cp returns";
                double cpDrive = 0, cpPass = 0;
                bestOf(
                    szCp, [&](int i) { return cpIn(storeDir + "/cpin-" + std::to_string(i) + ".bin"); },
                    [&](int i) {
                        const std::string name = "cpin-" + std::to_string(i) + ".bin";
                        const double speed = cpIn(pt + "/" + name);
                        fs::remove(home / "src" / name);
                        return speed;
                    },
                    cpDrive, cpPass);
                Row(szCp, cpDrive, cpPass, "MiB/s", true, ">= 0.83x (its time <= 1.2x)");
            }

            if (!bWriteOnly) {
                // Many small files and a large folder.
                const char* szSmall = "create+write+close of small files";
                const double smallDrive = drive(szSmall, [&] { return SmallFiles(storeDir + "/small", nSmall); });
                Row(szSmall, smallDrive, SmallFiles(pt + "/small", nSmall), "s", false, kBeforeSmall);
                const char* szList = "ls -l of the large folder";
                const double listDrive = drive(szList, [&] { return ListLong(storeDir + "/many"); });
                Row(szList, listDrive, ListLong(pt + "/many"), "s", false, kBeforeList);
                {
                    // A folder the store does not hold yet: listed from the server, written into the store,
                    // and every entry looked up. Every SQLite transaction of the process meanwhile.
                    const char* szCold = "ls -l of a folder never listed";
                    sqlitecount::Reset();
                    const double coldDrive = drive(szCold, [&] { return ListLong(storeDir + "/cold", 1); });
                    const sqlitecount::Counts counts = sqlitecount::Get();
                    Row(szCold, coldDrive, ListLong(pt + "/many", 1), "s", false, "");
                    std::printf("%-40s %12.2f SQLite transactions per listed entry, %.2f of them reads (target: <= 1)\n",
                                "", static_cast<double>(counts.nTransactions) / std::max(1, nEntries),
                                static_cast<double>(counts.nReads) / std::max(1, nEntries));
                    // The listing alone, without the lookups of the names that follow it.
                    std::vector<VFileAttr> vecListed;
                    sqlitecount::Reset();
                    const auto tListing = Clock::now();
                    const int nListed = pDisk->readdir("/My Space/alice private/cold listing", vecListed, false);
                    const double dListing = Seconds(tListing);
                    const sqlitecount::Counts listing = sqlitecount::Get();
                    if (nListed != 0 || static_cast<int>(vecListed.size()) != nEntries)
                        throw std::runtime_error("the listing of a folder never listed failed");
                    std::printf("%-40s %12.4f SQLite transactions per entry of the listing alone (%.3f s), %.4f reads\n",
                                "", static_cast<double>(listing.nTransactions) / std::max(1, nEntries), dListing,
                                static_cast<double>(listing.nReads) / std::max(1, nEntries));
                }

                // Small files read whole by cat: cold (the blocks fetched), then warm (the blocks local, the
                // access rights asked of the server again as after their cache time).
                const size_t nCatBytes = static_cast<size_t>(nCatFiles) * nCatSize;
                const char* szCatCold = "cat of the small files, cold";
                const double catCold = drive(szCatCold, [&] { return CatAll(storeDir + "/catme", nCatBytes); });
                for (int i = 0; i < nCatFiles; ++i) {
                    char name[32];
                    std::snprintf(name, sizeof name, "s%05d", i);
                    std::ofstream out((home / "src/catme" / name).string(), std::ios::binary);
                    out << std::string(nCatSize, 'c');
                }
                const double catPass = CatAll(pt + "/catme", nCatBytes);
                Row(szCatCold, catCold, catPass, "s", false, "");
                const char* szCatWarm = "cat of the small files, warm";
                double catWarm = 1e9;
                for (int i = 0; i < nRepeats; ++i) {
                    ClearAccessModeCache();
                    catWarm = std::min(catWarm, drive(szCatWarm, [&] { return CatAll(storeDir + "/catme", nCatBytes); }));
                }
                Row(szCatWarm, catWarm, CatAll(pt + "/catme", nCatBytes), "s", false, kBeforeCatWarm);
            }
        }

        // With a delay added to every exchange with the server.
        if (!bListingOnly && !bWriteOnly) {
            std::printf("with %d ms added to every exchange with the server (pass-through: no delay):\n", nDelayMs);
            peer.Control("POST", "fail", {{"path", ".*"}, {"kind", "delay"}, {"delay_ms", nDelayMs}});
            peer.Control("POST", "config", {{"connect_delay_ms", nDelayMs}});
            // One exchange as the SDK makes it, on a connection kept open, the median of 21.
            std::vector<double> vecExchange;
            for (int i = 0; i < 21; ++i) {
                auto start = Clock::now();
                psdk::CRemoteFile::CheckPermissions(store, opens["id"].get<std::string>(), "download");
                vecExchange.push_back(Seconds(start) * 1000);
            }
            const double exchangeMs = Median(vecExchange);
            // The connections the server was asked to open since the requests were forgotten.
            auto newConnections = [&] {
                size_t nNew = 0;
                for (const json& r : peer.Control("GET", "requests")) nNew += r.value("new_connection", false) ? 1 : 0;
                return nNew;
            };
            auto connectionsRow = [&](const char* szWhat, size_t nNew, int nFiles) {
                std::printf("%-40s %12zu new connections, %.2f per 100 files  %s\n", szWhat, nNew,
                            100.0 * static_cast<double>(nNew) / std::max(1, nFiles), kNewConnections);
            };
            // The open (and close) of files not opened before, each in a folder already listed; the
            // median of all but the first few.
            // Opens and closes each file in turn: the times (ms) from the nFrom-th on, whose requests
            // alone the server keeps.
            auto openEach = [&](int nFrom) {
                std::vector<double> vecMs;
                for (int i = 0; i < kOpenFiles; ++i) {
                    if (i == nFrom && nFrom > 0) peer.Control("DELETE", "requests");
                    char name[32];
                    std::snprintf(name, sizeof name, "o%05d", i);
                    const std::string path = storeDir + "/opens/" + name;
                    auto start = Clock::now();
                    {
                        Fd file(open(path.c_str(), O_RDONLY));
                        if (file.fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
                    }
                    if (i >= nFrom) vecMs.push_back(Seconds(start) * 1000);
                }
                return vecMs;
            };
            const std::vector<double> vecOpen = openEach(kWarmFiles);
            const size_t nOpenConnections = newConnections();
            // The ratio is the open's time over the exchange's.
            Row("open of a file not opened before / one exchange", Median(vecOpen), exchangeMs, "ms", true,
                kDelayedOpen);
            connectionsRow("", nOpenConnections, kOpenFiles - kWarmFiles);
            // A file manager's create of a new file (cp of empty files into a listed folder, one cp
            // under a desktop file manager's name: cp itself creates as any program does), per file,
            // against one exchange.
            const std::string manager = (home / "nautilus").string();
            fs::copy_file("/bin/cp", manager);
            fs::permissions(manager, fs::owner_all | fs::group_read | fs::group_exe);
            CopyEach(std::vector<std::string>(vecCreates.begin(), vecCreates.begin() + kWarmFiles),
                     storeDir + "/creates", manager);
            peer.Control("DELETE", "requests");
            const double createMs =
                1000 * CopyEach(std::vector<std::string>(vecCreates.begin() + kWarmFiles, vecCreates.end()),
                                storeDir + "/creates", manager);
            const size_t nCreateConnections = newConnections();
            // What the creates asked of the server, by call: one Create each is all a create needs.
            std::map<std::string, size_t> mapCreateCalls;
            for (const json& r : peer.Control("GET", "requests")) ++mapCreateCalls[r.value("path", "")];
            Row("create by a file manager / one exchange", createMs, exchangeMs, "ms", true, kDelayedCreate);
            connectionsRow("", nCreateConnections, kCreateFiles - kWarmFiles);
            std::string strCalls;
            for (const auto& call : mapCreateCalls) {
                strCalls += " " + call.first + " " +
                            std::to_string(static_cast<double>(call.second) / (kCreateFiles - kWarmFiles)).substr(0, 4);
            }
            std::printf("%-40s exchanges per file:%s\n", "", strCalls.c_str());
            {
                // The same creates against the SDK's own Create in that folder (the median of 21): the
                // server's own work for a Create is left out, so this ratio is the drive's cost around
                // the call.
                std::vector<double> vecCreate;
                for (int i = 0; i < 21; ++i) {
                    pbase::CPFileInfo made;
                    const auto start = Clock::now();
                    psdk::SCSdkContext::instance()->GetRemoteStore(store)->GetRemoteFile()->CreateFile(
                        creates["id"].get<std::string>(), "sdk" + std::to_string(i), made);
                    vecCreate.push_back(Seconds(start) * 1000);
                }
                Row("create by a file manager / one Create", createMs, Median(vecCreate), "ms", true, "");
            }
            {
                // The same files opened again once the answers of their first opens have expired: their
                // records are local, and what an open asks of the server is its questions alone.
                ClearAccessModeCache();
                peer.Control("DELETE", "requests");
                const std::vector<double> vecWarm = openEach(0);
                const size_t nMade = peer.Control("GET", "requests").size();
                Row("open again, answers expired / one exch.", Median(vecWarm), exchangeMs, "ms", true, "");
                std::printf("%-40s %12.2f exchanges with the server per open\n", "",
                            static_cast<double>(nMade) / kOpenFiles);
            }
            // The exchanges a row made, per file.
            auto exchanges = [&](const std::function<void()>& fnRow) {
                peer.Control("DELETE", "requests");
                fnRow();
                const size_t nMade = peer.Control("GET", "requests").size();
                std::printf("%-40s %12zu exchanges with the server, %.2f per file\n", "", nMade,
                            static_cast<double>(nMade) / std::max(1, nDelayFiles));
            };
            const size_t nDelayBytes = static_cast<size_t>(nDelayFiles) * nCatSize;
            exchanges([&] {
                const char* szCold = "cat of the small files, cold";
                const double catCold = drive(szCold, [&] { return CatAll(storeDir + "/delayed", nDelayBytes); });
                Row(szCold, catCold, CatAll(pt + "/delayed", nDelayBytes), "s", false, kDelayedCatCold);
            });
            exchanges([&] {
                const char* szWarm = "cat of the small files, warm";
                ClearAccessModeCache();
                const double catWarm = drive(szWarm, [&] { return CatAll(storeDir + "/delayed", nDelayBytes); });
                Row(szWarm, catWarm, CatAll(pt + "/delayed", nDelayBytes), "s", false, kDelayedCatWarm);
            });
            double copyDrive = 0;
            exchanges([&] {
                const char* szCopy = "cp -r of the small files, until cp returns";
                copyDrive = drive(
                    szCopy, [&] { return CopyTree((home / "cpsrc").string(), storeDir + "/cpdst", nDelayFiles); });
                Row(szCopy, copyDrive, CopyTree((home / "cpsrc").string(), pt + "/cpdst", nDelayFiles), "s", false,
                    kDelayedCopy);
            });
            // The uploads go from here on (those of the rows before as well): how soon the server
            // holds what cp copied.
            fs::create_directories(home / "data/db");
            CEditLock::Instance()->Init((home / "data/db").string());
            SCUpload::instance()->Init((home / "users/alice").string());
            std::printf("%s\n", UntilServerHolds(peer, store, "cpdst", nDelayFiles, nCatSize).c_str());
            peer.Control("DELETE", "fail");
            peer.Control("POST", "config", {{"connect_delay_ms", 0}});
            // The same copy with no delay on the exchanges: what the delay adds to it.
            const double copyFree = CopyTree((home / "cpsrc").string(), storeDir + "/cpdst0", nDelayFiles);
            std::printf("%-40s %12.3f %12.3f s        %6.2fx  <= 2x\n", "cp -r behind the delay / without", copyDrive,
                        copyFree, copyDrive / copyFree);
            std::printf("%s\n", UntilServerHolds(peer, store, "cpdst0", nDelayFiles, nCatSize).c_str());
        }
        // Last: a listing the server is too slow to give leaves it taken for silent for a while.
        if (!bDelayOnly && !bWriteOnly) ListingRows(peer, store, storeDir, pDisk);
        std::printf("load average at the end: %s\n", LoadAverage().c_str());

        if (const char* szHold = getenv("VELTO_BENCH_HOLD")) {
            // Both mounts stay for a while, for a look from a shell.
            std::printf("drive at %s, pass-through at %s for %s s\n", storeDir.c_str(), pt.c_str(), szHold);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(szHold)));
        }
        passthrough.Stop();
        pManager->UnmountAll();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_drive: %s\n", e.what());
        rc = 1;
    }
    EndRun(rc);
}
