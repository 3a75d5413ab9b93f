// Figures of the store database for stores of 1k, 10k and 100k nodes:
// batch insert rate, child lookup by name in one big directory, children listing,
// ancestor query of a node 20 levels deep, subtree delete.
//
// Logging goes to files in a temporary folder, as in the service (the insert logs one INFO
// line per node).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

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

void RunStore(const boost::filesystem::path& folder, const std::string& storeId, int nodes) {
    pbase::CFileStore store;
    store.Init(storeId);

    // A chain of 20 directories (the deep node sits at its bottom) and one directory holding
    // every other node.
    const int kDepth = 20;
    std::vector<pbase::CPFileInfo> all;
    std::string parent = pbase::ROOT_NODE_ID;
    for (int i = 0; i < kDepth; ++i) {
        all.push_back(MakeNode(Id("CHN", i), parent, "level" + std::to_string(i), pbase::TYPE_DIR));
        parent = all.back().strID;
    }
    const std::string deepNode = Id("DEP", 0);
    all.push_back(MakeNode(deepNode, parent, "deep.txt", pbase::TYPE_FILE));
    const std::string big = Id("BIG", 0);
    all.push_back(MakeNode(big, pbase::ROOT_NODE_ID, "big", pbase::TYPE_DIR));
    const int children = nodes - static_cast<int>(all.size());
    for (int i = 0; i < children; ++i) {
        all.push_back(MakeNode(Id("FIL", i), big, "file-" + std::to_string(i) + ".dat", pbase::TYPE_FILE));
    }

    // Batch insert, 1000 nodes per transaction (parents come in earlier batches).
    const size_t kBatch = 1000;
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

int main(int /*argc*/, char** argv) {
    char tmpl[] = "/tmp/bench-filestore-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    boost::filesystem::path folder(tmpl);
    boost::filesystem::create_directories(folder / "log");
    FLAGS_log_dir = (folder / "log").string();
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    google::InitGoogleLogging(argv[0]);

    pbase::CFileStore::SetDbPath(folder);
    int storeNumber = 1;
    for (int nodes : {1000, 10000, 100000}) {
        RunStore(folder, std::to_string(storeNumber++), nodes);
    }
    google::ShutdownGoogleLogging();
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
    return 0;
}
