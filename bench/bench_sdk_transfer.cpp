// Folder transfer tasks end to end: a folder of --size-mib MiB (default 1024) goes up and comes
// down again through the test server (blocks on its object service) and through s3rver (blocks in
// a bucket), beside a plain copy and the MD5 time of the same bytes; then the peak memory of a
// folder task of --entries entries (default 10,000), measured first while the heap is small. A
// folder upload ends with the commit poll, whose first poll comes 1.5 s after the commit. Needs python3, node and
// tests/s3/node_modules
// (`make test` installs them). Usage: kUsage.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "BenchArgs.h"
#include "ScratchFolder.h"
#include "base/Common/ReadFileObject.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/Login.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfiledownload2.h"
#include "psdk/sdk/pfileupload2.h"
#include "tests/transfer/ChildServer.h"

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1024 * 1024;
const std::string kRoot = "00000000000000010000000000000001";

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Resident set: now and the peak since the last reset (kB).
long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The key must stand at the start of the line and include its colon. atol skips the padding
    // and stops at the unit, so "VmHWM:   5120 kB" gives 5120. A key that is not found gives -1.
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
    return -1;
}
// On Linux, writing 5 here sets the peak resident size (VmHWM) back to the current one, so a later
// reading covers just the phase since this call. The temporary stream closes at the end of the
// statement, so the reset has happened on return.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peer's control endpoints, outside the SDK.
json Control(const transfertest::ChildServer& peer, const std::string& method, const std::string& name,
             const json& body) {
    // The request goes through the same SCHttpSend instance that the transfers use, but with its
    // full address given to Send. Any code other than OK ends the program, so callers can use the
    // returned JSON without checking.
    psdk::CHttpPkg pkg(method == "POST" ? psdk::CHttpPkg::POST : psdk::CHttpPkg::GET, "");
    pkg.m_strDataBody = body.is_null() ? "" : body.dump();
    psdk::HttpResult r = psdk::SCHttpSend::instance()->Send(pkg, peer.Url() + "/__peer/" + name);
    if (r.m_strCode != "OK") {
        fprintf(stderr, "control %s failed: %s %s\n", name.c_str(), r.m_strCode.c_str(), r.m_strMessage.c_str());
        exit(1);
    }
    return r.GetDataJson();
}

void Login(const transfertest::ChildServer& peer, const std::string& account, const std::string& password) {
    psdk::LoginRecord record;
    psdk::LoginInfo info;
    psdk::Result r = psdk::LoginInfo::Login(record, peer.Url(), account, password, "bench", info);
    if (!r.IsOK()) {
        fprintf(stderr, "login failed: %s %s\n", r.m_strCode.c_str(), r.m_strMessage.c_str());
        exit(1);
    }
    // The addresses and the token are set on one shared instance, so a login applies to the whole
    // process and must come before the tasks that rely on it. A second login replaces the values
    // of the first.
    auto* send = psdk::SCHttpSend::instance();
    send->SetApiUrl(info.strApiUrl);
    send->SetOssUrl(info.strOssUrl);
    send->SetToken(info.strToken);
}

// Waits for the end of one task of an engine: a failure, or 100 % with the final status.
class Waiter {
public:
    explicit Waiter(std::string status) : m_status(std::move(status)) {}
    // The callback holds a pointer to this Waiter and locks its mutex for every notification.
    psdk::TransNotifyFunc Func() {
        return [this](const std::string& id, const TransInfo& info, const psdk::Result& r) {
            std::lock_guard<std::mutex> lk(m_mutex);
            // 100 % under another status is only the end of an earlier phase and is ignored; an
            // upload counts as finished at 100 % with commitToStore. A failed result ends the wait
            // at whatever percentage it comes.
            if (!r.IsOK() || (info.nPercent == 100 && info.strStatus == m_status)) {
                m_ended.insert_or_assign(id, r);
                m_cond.notify_all();
            }
        };
    }
    psdk::Result Wait(const std::string& id) {
        std::unique_lock<std::mutex> lk(m_mutex);
        // A task may end before Wait is called. Its result is already in the map then, so the
        // predicate holds at once and no wake-up is lost. There is no timeout: without a final
        // notification this blocks for good.
        m_cond.wait(lk, [&] { return m_ended.count(id) > 0; });
        // Returns a copy made under the lock. The entry stays in the map, so a second Wait for the
        // same id returns immediately.
        return m_ended.at(id);
    }

private:
    std::string m_status;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, psdk::Result> m_ended;
};

struct Engines {
    psdk::CFileUpload2 up;
    psdk::CFileDownload2 down;
    Waiter upWait{"commitToStore"};
    Waiter downWait{"downloadFileData"};
    // The constructor body runs after all four members exist, so the callbacks can take the
    // Waiters' addresses although these are declared after the engines.
    Engines() {
        up.SetNotify(upWait.Func());
        down.SetNotify(downWait.Func());
    }
};

// Uploads the folder into the root of store sid; returns the new folder's id.
std::string Upload(Engines& e, const std::string& sid, const std::string& path, double& secs) {
    // The clock starts before AddTask, so the time covers setting up the task as well as the
    // transfer and the final commit.
    auto t0 = Clock::now();
    psdk::Result r = e.up.AddTask(sid, kRoot, path, 0, 0, "replace", 2);
    if (!r.IsOK()) {
        fprintf(stderr, "upload task refused: %s\n", r.m_strMessage.c_str());
        exit(1);
    }
    json task = json::parse(r.m_strData);
    // AddTask answers with JSON whose id is a number, while the notifications name the task by a
    // string, so it is converted to match the Waiter's key.
    psdk::Result end = e.upWait.Wait(std::to_string(task["id"].get<int>()));
    secs = Seconds(t0);
    if (!end.IsOK()) {
        fprintf(stderr, "upload failed: %s %s\n", end.m_strCode.c_str(), end.m_strMessage.c_str());
        exit(1);
    }
    return task["fileId"];
}

void Download(Engines& e, const std::string& sid, const std::string& fileId, const std::string& path, double& secs) {
    auto t0 = Clock::now();
    std::string id;
    psdk::DownloadAsk ask;  // every download here is of an uploaded folder
    ask.nType = 0;
    ask.bReplace = true;
    // Unlike the upload, the task id comes back through the last argument, already as the string
    // that the Waiter uses.
    psdk::Result r = e.down.AddTask(sid, fileId, "", path, "replace", 1, ask, id);
    if (!r.IsOK()) {
        fprintf(stderr, "download task refused: %s\n", r.m_strMessage.c_str());
        exit(1);
    }
    psdk::Result end = e.downWait.Wait(id);
    secs = Seconds(t0);
    if (!end.IsOK()) {
        fprintf(stderr, "download failed: %s %s\n", end.m_strCode.c_str(), end.m_strMessage.c_str());
        exit(1);
    }
}

bool SameTree(const std::string& a, const std::string& b) {
    // Walks a alone: each regular file in it must have a counterpart with equal content in b.
    // Directories are not compared, and entries found only in b do not count.
    for (fs::recursive_directory_iterator it(a), end; it != end; ++it) {
        fs::path rel = fs::relative(it->path(), a);
        fs::path other = fs::path(b) / rel;
        if (fs::is_regular_file(it->path())) {
            // exists is tested first because file_size throws for a missing file. A copy of zero
            // length stands for the id "", so it matches only a source whose own id is "".
            if (!fs::exists(other) || pbase::GetFileObjectId(it->path().string()) !=
                                          (fs::file_size(other) ? pbase::GetFileObjectId(other.string()) : ""))
                return false;
        }
    }
    return true;
}

void Row(const char* what, double secs, int64_t bytes) {
    // A time of zero prints a rate of 0 instead of dividing by it; 1024 MiB in 8 s prints 128.0
    // MiB/s.
    printf("  %-34s %8.2f s  %9.1f MiB/s\n", what, secs, secs > 0 ? bytes / double(MiB) / secs : 0.0);
}

}  // namespace

const char* const kUsage =
    "usage: bench_sdk_transfer [--size-mib N (1024)] [--entries N (10000)]\n"
    "Folder transfer tasks up and down through the test server and s3rver, beside a plain copy and the\n"
    "MD5 time of the same bytes; the peak memory of a folder task of many entries.\n";

int main(int argc, char** argv) {
    BenchArgs args(argc, argv, kUsage);
    const int64_t llSizeMiB = args.Option("--size-mib", 1024, 1);
    const int nEntries = static_cast<int>(args.Option("--entries", 10000, 1));
    args.Done();
    google::InitGoogleLogging(argv[0]);
    // Only errors are logged, and to stderr, so log lines neither mix with the figures on stdout
    // nor add to the times.
    FLAGS_minloglevel = google::GLOG_ERROR;
    FLAGS_logtostderr = true;
    // A value already in the environment wins. Otherwise the root is found from the program's own
    // path, not the working directory: four parent_path calls drop the program name, bench, the
    // tree and build.
    if (!getenv("VELTO_SOURCE_DIR")) {
        // <root>/build/<tree>/bench/<program>
        fs::path root = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
        setenv("VELTO_SOURCE_DIR", root.string().c_str(), 1);
    }
    ScratchFolder scratch("velto-bench-transfer");
    const fs::path& work = scratch.Path();
    const std::string src = (work / "src").string();

    double secs = 0;
    // A folder task of many small entries: 100 folders of files of 100 bytes.
    const std::string many = (work / "many").string();
    int nDirs = std::max(1, nEntries / 100);
    int nMade = 0;
    // The first nDirs turns make the folders, so each one exists before a file goes into it, and
    // folders count as entries. 10000 entries become 100 folders and 9900 files, 99 in each; below
    // 200 entries there is a single folder.
    for (int d = 0; nMade < nEntries; ++d) {
        std::string sub = many + "/d" + std::to_string(d % nDirs);
        if (d < nDirs) {
            fs::create_directories(sub);
            ++nMade;
            continue;
        }
        // 99 letters and the newline make 100 bytes. The letter follows d % 26, so there are only
        // 26 different contents among all the files.
        std::ofstream(sub + "/f" + std::to_string(d) + ".txt") << std::string(99, 'a' + d % 26) << "\n";
        ++nMade;
    }
    {
        transfertest::ChildServer peer = transfertest::ChildServer::Peer();
        Control(peer, "POST", "config", {{"max_recorded_body", 0}});
        Login(peer, "alice", "secret");
        Engines e;
        printf("%d-entry folder task (files of 100 bytes in %d folders)\n", nEntries, nDirs);
        // Taken after the login and the creation of the engines, so their memory is not part of
        // the growth printed below. The figures come from /proc/self and cover this process alone.
        long before = StatusKb("VmRSS:");
        ResetPeak();
        std::string id = Upload(e, "1", many, secs);
        long upPeak = StatusKb("VmHWM:");
        printf("  %-34s %8.2f s  %9.0f entries/s\n", "upload", secs, nEntries / secs);
        // Without this second reset the download would show the upload's peak if that was higher.
        // The growth is still counted from the size before the upload, so memory kept since then
        // is included.
        ResetPeak();
        Download(e, "1", id, (work / "many-back").string(), secs);
        long downPeak = StatusKb("VmHWM:");
        printf("  %-34s %8.2f s  %9.0f entries/s\n", "download", secs, nEntries / secs);
        printf("  resident before %ld kB, peak during upload %ld kB (+%ld), during download %ld kB (+%ld)\n", before,
               upPeak, upPeak - before, downPeak, downPeak - before);
    }
    fs::remove_all(many);
    fs::remove_all(work / "many-back");

    // The folder: files of 16 MiB (the last one shorter), bytes that no block shares.
    const int64_t llTotal = llSizeMiB * MiB;
    {
        std::vector<char> buf(16 * MiB);
        // The state must not be zero, or the xorshift steps would yield zeros for ever. It carries
        // on from file to file instead of starting again, which keeps the contents different.
        uint64_t x = 88172645463325252ull;
        int64_t left = llTotal;
        for (int n = 0; left > 0; ++n) {
            // 40 MiB gives files of 16, 16 and 8 MiB. The total is whole MiB, so len is a multiple
            // of 8 and the 8-byte copies end exactly at len.
            int64_t len = std::min<int64_t>(left, 16 * MiB);
            for (int64_t i = 0; i < len; i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&buf[i], &x, 8);
            }
            // Files are dealt out over d0 to d3 in turn; from the fifth file on the folder already
            // exists, which create_directories accepts.
            fs::create_directories(src + "/d" + std::to_string(n % 4));
            std::ofstream(src + "/d" + std::to_string(n % 4) + "/f" + std::to_string(n) + ".bin", std::ios::binary)
                .write(buf.data(), len);
            left -= len;
        }
    }
    printf("folder of %lld MiB in files of 16 MiB (blocks of 10 MiB)\n", static_cast<long long>(llSizeMiB));

    auto t0 = Clock::now();
    fs::create_directories(work / "copy");
    // The iterator gives a directory before its contents, so the target folder is there when
    // copy_file needs it.
    for (fs::recursive_directory_iterator it(src), end; it != end; ++it) {
        fs::path to = work / "copy" / fs::relative(it->path(), src);
        if (fs::is_directory(it->path()))
            fs::create_directories(to);
        else
            fs::copy_file(it->path(), to);
    }
    Row("plain copy", Seconds(t0), llTotal);
    fs::remove_all(work / "copy");

    t0 = Clock::now();
    // The ids are thrown away; only the time counts. The files are hashed one after another, as a
    // yardstick for the transfer rows below.
    for (fs::recursive_directory_iterator it(src), end; it != end; ++it)
        if (fs::is_regular_file(it->path())) pbase::GetFileObjectId(it->path().string());
    Row("MD5 of every block", Seconds(t0), llTotal);

    {
        transfertest::ChildServer peer = transfertest::ChildServer::Peer();
        Control(peer, "POST", "config", {{"max_recorded_body", 0}});
        Login(peer, "alice", "secret");
        Engines e;
        std::string id = Upload(e, "1", src, secs);
        Row("upload, test server", secs, llTotal);
        Download(e, "1", id, (work / "back-peer").string(), secs);
        Row("download, test server", secs, llTotal);
        if (!SameTree(src, (work / "back-peer").string())) printf("  ! the downloaded folder differs\n");
        fs::remove_all(work / "back-peer");

        transfertest::ChildServer s3 = transfertest::ChildServer::S3rver((work / "s3rver").string(), {"velto-blocks"});
        // The account has to exist before the login as bob, and s3rver must already run because
        // its address is part of the record.
        Control(peer, "POST", "users",
                {{"account", "bob"},
                 {"oss_url", s3.Url()},
                 {"oss",
                  {{"type", "minio"},
                   {"bucket", "velto-blocks"},
                   {"accessKey", "S3RVER"},
                   {"secretKey", "S3RVER"},
                   {"sessionToken", ""}}}});
        Login(peer, "bob", "bob-pass");
        // New engines come with Waiters whose maps are empty, so no result kept from the first
        // pair can answer for a task here.
        Engines e2;
        id = Upload(e2, "2", src, secs);
        Row("upload, s3rver", secs, llTotal);
        Download(e2, "2", id, (work / "back-s3").string(), secs);
        Row("download, s3rver", secs, llTotal);
        if (!SameTree(src, (work / "back-s3").string())) printf("  ! the downloaded folder differs\n");
        // The S3 client is one instance for the process, so it is switched off before the block
        // ends and the s3rver object goes away.
        psdk::SCS3Client::instance()->Disable();
    }
    // Deleted after the block, when the engines and the server objects that used these folders
    // have been destroyed.
    fs::remove_all(work / "back-s3");
    fs::remove_all(work / "s3rver");
    fs::remove_all(src);
    return 0;
}
