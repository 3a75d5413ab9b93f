// The SDK context: log set-up, server set-up, per-store objects, shut-down.
#include <sys/time.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "common/TempDir.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pstore.h"

using namespace psdk;
namespace fs = boost::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the byte is on disk before the time
// is set back. A stream still open could write later and make the file young again.
void Touch(const fs::path& p, int ageDays) {
    std::ofstream(p.string()) << "x";
    fs::last_write_time(p, std::time(nullptr) - ageDays * 86400);
}

}  // namespace

TEST(SdkContextTest, OneRemoteStorePerIdAcrossThreads) {
    CSdkContext ctx;
    // Sized before the threads start, so each thread writes a slot of its own and needs no lock.
    std::vector<CRemoteStore*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = ctx.GetRemoteStore("77"); });
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    // Eight null pointers would pass the comparison above, so one is checked for null as well.
    ASSERT_NE(got[0], nullptr);
    EXPECT_NE(ctx.GetRemoteStore("78"), got[0]);
    EXPECT_EQ(ctx.GetRemoteStore("77"), got[0]);
    EXPECT_NE(ctx.GetRemoteStore(""), nullptr);
}

TEST(SdkContextTest, SetServerPointsTheSenderAndOpensThePermissionCache) {
    TempDir tmp("velto-ctx");
    const std::string dir = tmp.PathOf("ctx");  // not made yet: the context makes the whole chain
    CSdkContext ctx;
    ctx.SetDataDir(dir + "/data");
    EXPECT_EQ(ctx.GetDataDir(), dir + "/data");
    ctx.SetServer("http://127.0.0.1:1/api", "http://127.0.0.1:1/oss", "tok-1");
    EXPECT_EQ(SCHttpSend::instance()->GetApiUrl(), "http://127.0.0.1:1/api");
    EXPECT_EQ(SCHttpSend::instance()->GetOssUrl(), "http://127.0.0.1:1/oss");
    EXPECT_EQ(SCHttpSend::instance()->GetToken(), "tok-1");
    // The path follows from the data folder, which is why SetDataDir comes before SetServer.
    EXPECT_TRUE(fs::exists(dir + "/data/db/auth.db"));
    EXPECT_TRUE(SCAuth::instance()->IsOpen());
    ctx.SetToken("tok-2");
    EXPECT_EQ(SCHttpSend::instance()->GetToken(), "tok-2");

    // Shut-down destroys the sender; a later use gets a fresh one.
    ctx.Shutdown();
    // An empty token shows that "tok-2" went with the destroyed sender.
    EXPECT_EQ(SCHttpSend::instance()->GetToken(), "");
}

TEST(SdkContextDeathTest, EmptyUrlIsAnInvariant) {
    // The statement runs in a child process, so the abort does not end the test run. The text is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(CSdkContext().SetServer("", "http://x/oss", "t"), "Check failed: !strUrl.empty\\(\\) ");
}

TEST(SdkContextTest, InitKeepsNumbersPlain) {
    CSdkContext ctx;
    ctx.Init();
    // A new stream takes the global locale when it is built, so it has to come after Init. A
    // locale that groups digits would print something like "1,234,567".
    std::ostringstream os;
    os << 1234567;
    EXPECT_EQ(os.str(), "1234567");
}

TEST(SdkContextTest, InitLogCreatesFolderPrunesOldEntriesAndHonoursLevel) {
    TempDir tmp("velto-log");
    const std::string dir = tmp.PathOf("log");
    const std::string logDir = dir + "/service.log";
    fs::create_directories(logDir + "/old-folder");
    Touch(logDir + "/old-folder/inner.txt", 4);
    // Making inner.txt renewed the folder's own time, so the folder is set back only after the
    // file is in it.
    fs::last_write_time(logDir + "/old-folder", std::time(nullptr) - 4 * 86400);
    Touch(logDir + "/old.log", 4);
    // Two days against four: the pair lies on either side of the age limit, so pruning must take
    // one and leave the other.
    Touch(logDir + "/young.log", 2);

    // These flags belong to the whole process. The checks below are all EXPECT, which carry on
    // after a failure, so the restore at the end is still reached.
    const int savedLevel = FLAGS_minloglevel, savedStderr = FLAGS_stderrthreshold;
    CSdkContext ctx;
    ctx.InitLog(logDir, 2, 3, "veltoservice", false);
    EXPECT_EQ(FLAGS_max_log_size, 600);
    EXPECT_EQ(FLAGS_stderrthreshold, google::GLOG_FATAL);
    EXPECT_FALSE(fs::exists(logDir + "/old.log"));
    EXPECT_FALSE(fs::exists(logDir + "/old-folder"));
    EXPECT_TRUE(fs::exists(logDir + "/young.log"));
    // glog buffers its output, so it is flushed before the files are read back.
    google::FlushLogFiles(google::GLOG_INFO);

    std::string all;
    for (fs::directory_iterator it(logDir), end; it != end; ++it) {
        // symlink_status does not follow links, so glog's links to its newest files are skipped
        // and no text is read twice. young.log is the test's own file, not log output.
        if (!fs::is_regular_file(it->symlink_status()) || it->path().filename() == "young.log") continue;
        std::ifstream in(it->path().string());
        all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(all.find("ERROR(2) and FATAL(3) level log allow output"), std::string::npos) << all;
    // With level 2 the lines for levels 0 and 1 must be missing, while the line for 2 and 3 above
    // is there.
    EXPECT_EQ(all.find("INFO(0) level log allow output"), std::string::npos);
    EXPECT_EQ(all.find("WARNING(1) level log allow output"), std::string::npos);
    EXPECT_EQ(all.find("Currently running in release mode!"), std::string::npos);

    FLAGS_minloglevel = savedLevel;
    FLAGS_stderrthreshold = savedStderr;
}
