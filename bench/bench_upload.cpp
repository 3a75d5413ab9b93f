// The background upload against the test server (tests/peer/server.py, started here on a free
// port): many small files written the way the drive leaves them, timed until the server holds
// them all, with the block puts, merged blocks and commits it took; one large file timed beside
// the MD5 of its bytes; and the same large file again once the server holds every block (usage:
// kUsage).
//
// A profile of the large file's upload alone: see PerfWindow.h (the window is "large file").

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "BenchArgs.h"
#include "BenchPeer.h"
#include "PerfWindow.h"
#include "ScratchFolder.h"
#include "base/Vendor/md5.h"
#include "poss/oss/DataCenter.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/S3Client.h"
#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/net/Upload.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const size_t MiB = 1024 * 1024;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Adds request counting to the bench peer. Each count is one more control call, so the counts are
// taken outside the timed stretches.
class Server : public BenchPeer {
public:
    // Requests so far whose path full-matches the pattern.
    size_t Count(const std::string& pattern, const std::string& method) const {
        // The pattern travels inside a query string, so everything but letters and digits is
        // percent-encoded: "/oss/.*" becomes "%2Foss%2F%2E%2A". The casts to unsigned char keep
        // bytes above 127 valid for isalnum and two digits long in hex.
        std::string q;
        for (char ch : pattern) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
            q += isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : std::string(hex);
        }
        // The reply's element count is the result; the elements themselves are not looked at.
        return Control("GET", "requestsizes?path=" + q + "&method=" + method).size();
    }
};

// The file's blocks in the block store and its block list in the object database, the record in
// status 2 in its store, as the drive leaves a released file; the MD5 time of its blocks is added.
pbase::CPFileInfo StoreFile(const std::string& strStore, const std::string& strParent, const std::string& strName,
                            int64_t llSize, uint32_t nSeed, double& dMd5Seconds) {
    pbase::CPFileInfo info(true);
    info.strStoreId = strStore;
    info.strParentID = strParent;
    info.strName = strName;
    info.type = pbase::TYPE_FILE;
    info.llSize = llSize;
    info.syncStatus = 2;
    // The same seed and size give the same bytes on each run, so the block names repeat between
    // runs too.
    std::mt19937_64 gen(nSeed);
    std::map<int32_t, BlockInfo> mapBlk;
    std::vector<char> block;
    // `at` is the byte offset and `i` the block index. A file of two and a half blocks gets
    // indexes 0, 1 and 2, the last one cut to the remaining bytes; a size of 0 gives no blocks.
    for (int64_t at = 0, i = 0; at < llSize; at += pbase::META_DEFAULT_SIZE, ++i) {
        size_t n = static_cast<size_t>(std::min<int64_t>(pbase::META_DEFAULT_SIZE, llSize - at));
        block.resize(n);
        // Only whole groups of 8 bytes are filled. A 10-byte file gets 8 random bytes and two
        // zeros from resize; in a shorter last block the leftover bytes keep what the previous
        // block had there.
        for (size_t k = 0; k + 8 <= n; k += 8) {
            uint64_t v = gen();
            memcpy(&block[k], &v, 8);
        }
        // The clock runs around the hash alone, so generating the bytes and writing the block do
        // not count as MD5 time.
        auto t0 = Clock::now();
        // Inside the loop strName is the block's MD5 name and hides the parameter with the file's
        // name.
        std::string strName = pbase::GetBufferMd5(block.data(), static_cast<uint32_t>(n));
        dMd5Seconds += Seconds(t0, Clock::now());
        SFileSystem::SCMetaStorager::instance()->PutMeta(strName, block.data(), static_cast<int>(n));
        mapBlk[static_cast<int32_t>(i)] = BlockInfo(static_cast<int32_t>(i), static_cast<int32_t>(n), strName);
    }
    // The id is computed from the block map, so the map has to be complete here. The blocks are
    // stored first, then the list that names them, then the record that names the list.
    info.strFileObject = pbase::MakeClusterId(mapBlk);
    SFileSystem::SCObjectDb::instance()->InsertObjects(std::list<SFileSystem::ObjectInfo>{
        SFileSystem::ObjectInfo(info.strFileObject, info.strFileObject, llSize, mapBlk)});
    CMetaStore::GetMetaStore(strStore)->SaveFileInfo(info);
    return info;
}

// Waits until the store holds the number of nodes on the server; the seconds it took.
double WaitNodes(const Server& server, const std::string& strStore, int nNodes, Clock::time_point t0) {
    // Asks again every 20 ms, so the result can run over by about one pause and one request. t0
    // comes from the caller, which lets the time include the queueing done before this call.
    while (server.Control("POST", "nodecount", {{"storeId", strStore}}).get<int>() < nNodes)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Seconds(t0, Clock::now());
}

}  // namespace

const char* const kUsage =
    "usage: bench_upload [small files (10000)] [small file bytes (4096)] [large file MiB (1024)]\n"
    "The background upload of many small files and of one large file against the test server.\n";

int main(int argc, char** argv) {
    BenchArgs args(argc, argv, kUsage);
    const int nSmall = static_cast<int>(args.Number("small files", 10000, 1));
    const int nSmallBytes = static_cast<int>(args.Number("small file bytes", 4096, 1));
    // The multiplication is done in 64 bits: 4096 MiB is 4294967296 bytes, which no longer fits in
    // 32.
    const int64_t llLarge = args.Number("large file MiB", 1024, 1) * static_cast<int64_t>(MiB);
    args.Done();

    google::InitGoogleLogging("bench_upload");
    FLAGS_minloglevel = google::GLOG_ERROR;
    ScratchFolder scratch("velto-bench-upload");
    const fs::path& home = scratch.Path();
    for (const char* sub : {"user", "blocks/data", "editlock"}) fs::create_directories(home / sub);
    // Set before any of the drive's parts start, so whatever reads the variable in this process is
    // pointed into the scratch folder; the 1 replaces a value already set.
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

    int rc = 0;
    try {
        Server server;
        server.Control("POST", "recordbodies", {{"on", false}});
        psdk::SCS3Client::instance()->Disable();
        psdk::LoginRecord record;
        psdk::LoginInfo login;
        if (!psdk::LoginInfo::Login(record, server.Url(), "alice", "secret", "bench", login).IsOK())
            throw std::runtime_error("login refused");
        // The addresses and the token come from the login reply, so they can be set only now, and
        // must be set before the first upload is queued.
        psdk::SCHttpSend::instance()->SetApiUrl(login.strApiUrl);
        psdk::SCHttpSend::instance()->SetOssUrl(login.strOssUrl);
        psdk::SCHttpSend::instance()->SetToken(login.strToken);
        json state = server.Control("GET", "state");
        std::string strStore;
        const int nAlice = state["users"]["alice"]["id"];
        // The key of the matching entry is the store id. The loop does not stop at a match, so
        // with several private stores managed by this user the last one is taken.
        for (auto& kv : state["stores"].items())
            if (kv.value()["type"] == "private" && kv.value()["manager"] == nAlice) strStore = kv.key();

        // The stores get their folders before StoreFile or the upload uses them; the upload is
        // given the same user folder as the record databases.
        CMetaStore::SetDbDir((home / "user").string());
        CEditLock::Instance()->Init((home / "editlock").string());
        SCDataCenter::instance()->Init((home / "blocks").string(), {(home / "blocks/data").string()});
        SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
        CUpload upload;
        upload.Init((home / "user").string());

        // ---- small files in folders of 100: written into the stores first, then queued at once ----
        double dMd5 = 0;
        auto t0 = Clock::now();
        std::vector<pbase::CPFileInfo> vecSmall;
        // Rounds up, so a partly filled folder counts: 250 files need (250 + 99) / 100 = 3
        // folders.
        const int nFolders = (nSmall + 99) / 100;
        for (int d = 0; d < nFolders; ++d) {
            pbase::CPFileInfo dir(true);
            dir.strStoreId = strStore;
            dir.strParentID = pbase::ROOT_NODE_ID;
            dir.strName = "folder" + std::to_string(d);
            dir.type = pbase::TYPE_DIR;
            dir.syncStatus = 2;
            CMetaStore::GetMetaStore(strStore)->SaveFileInfo(dir);
            // The folder goes into the list ahead of its files, whose parent is its strID.
            vecSmall.push_back(dir);
            // The upper bound cuts the last folder short: with 250 files, folder 2 takes files 200
            // to 249.
            for (int i = d * 100; i < std::min(nSmall, d * 100 + 100); ++i) {
                vecSmall.push_back(StoreFile(strStore, dir.strID, "small" + std::to_string(i), nSmallBytes,
                                             static_cast<uint32_t>(i), dMd5));
            }
        }
        // The flush belongs to the writing time and finishes before the clock restarts for the
        // upload.
        CMetaStore::FlushAll();
        const double dWritten = Seconds(t0, Clock::now());
        t0 = Clock::now();
        upload.AddTasks(vecSmall);
        // The server's count is expected to hold one node besides the queued ones: the defaults
        // give 1 + 100 + 10000 = 10101.
        const int nNodes = 1 + nFolders + nSmall;
        const double dSmall = WaitNodes(server, strStore, nNodes, t0);
        std::printf(
            "%d small files of %d bytes in %d folders, written into the stores in %.2f s: all committed "
            "%.2f s after they were queued (%.0f files/s)\n",
            nSmall, nSmallBytes, nFolders, dWritten, dSmall, nSmall / dSmall);
        // These are totals since the server started; the later sections subtract a count taken
        // beforehand.
        std::printf("  block PUTs %zu (merged blocks), HEADs %zu, /BatchFileMeta %zu (folders included)\n",
                    server.Count("/oss/.*", "PUT"), server.Count("/oss/.*", "HEAD"),
                    server.Count("/api/BatchFileMeta", "POST"));
        std::printf("  (the last merged blocks wait for the queue's 4 s quiet period)\n");

        // ---- one large file ----
        dMd5 = 0;
        // Written before the window opens, so preparing the file is not part of the profile or the
        // upload time.
        pbase::CPFileInfo large = StoreFile(strStore, pbase::ROOT_NODE_ID, "large.bin", llLarge, 7, dMd5);
        const size_t nPutsBefore = server.Count("/oss/.*", "PUT");
        // Declared outside the braces because the figure is printed after the window has closed.
        double dLarge = 0;
        {
            PerfWindow window("large file");
            t0 = Clock::now();
            upload.AddTask(large, false);
            dLarge = WaitNodes(server, strStore, nNodes + 1, t0);
        }
        // llLarge is a whole multiple of MiB, so the integer division loses nothing. 1024 MiB in 8
        // s prints a rate of 128, and with 2 s of MD5 a ratio of 4.00.
        std::printf("large file %lld MiB: uploaded in %.2f s (%.0f MB/s); MD5 of its bytes %.2f s; upload/MD5 %.2f\n",
                    static_cast<long long>(llLarge / MiB), dLarge, llLarge / MiB / dLarge, dMd5, dLarge / dMd5);
        std::printf("  block PUTs %zu\n", server.Count("/oss/.*", "PUT") - nPutsBefore);

        // ---- the same bytes again: every block is on the server ----
        pbase::CPFileInfo again(true);
        again.strStoreId = strStore;
        again.strParentID = pbase::ROOT_NODE_ID;
        again.strName = "large-again.bin";
        again.type = pbase::TYPE_FILE;
        again.llSize = large.llSize;
        // Reusing the object id points the new record at the block list already stored, so no
        // block is written or hashed again here.
        again.strFileObject = large.strFileObject;
        again.syncStatus = 2;
        CMetaStore::GetMetaStore(strStore)->SaveFileInfo(again);
        const size_t nPutsAgain = server.Count("/oss/.*", "PUT");
        t0 = Clock::now();
        upload.AddTask(again, false);
        // One node more than after the first large file.
        const double dAgain = WaitNodes(server, strStore, nNodes + 2, t0);
        std::printf("same large file again (server holds every block): %.2f s; block PUTs %zu\n", dAgain,
                    server.Count("/oss/.*", "PUT") - nPutsAgain);
        // Called while the server object still exists; both objects are destroyed at the end of
        // the try block.
        upload.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload: %s\n", e.what());
        rc = 1;
    }
    // Reached after success and after a caught error alike, once the upload and the server are
    // gone.
    SCDataCenter::release();
    return rc;
}
