// Logging set-up into a folder (files, severities, purge of old entries) and the early log file.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/GLogEx.h"
#include "base/Common/LogLimit.h"
#include "base/Common/WeakLog.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace fs = boost::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class GLogExTest : public ::testing::Test {
protected:
    // The glog file of one severity that InitGlog's program wrote into the folder.
    fs::path LogFile(const fs::path& dir, const std::string& severity) {
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (!fs::is_symlink(it->path()) && name.rfind("velto_logtest.", 0) == 0 &&
                name.find(".log." + severity + ".") != std::string::npos) {
                return it->path();
            }
        }
        return fs::path();
    }

    TempDir m_tmp{"log"};
    const fs::path m_dir = m_tmp.path();
};

// glog can be set up once per process: each set-up runs in a child process.
TEST_F(GLogExTest, InitGlogWritesFilesAndPurgesOldEntries) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path dir = m_dir / "nested" / "service.logs";
    fs::create_directories(dir);
    std::ofstream((dir / "ancient.txt").string()) << "old";
    std::ofstream((dir / "recent.txt").string()) << "new";
    fs::create_directories(dir / "olddir");
    fs::last_write_time(dir / "ancient.txt", std::time(nullptr) - 31 * 86400);
    fs::last_write_time(dir / "olddir", std::time(nullptr) - 40 * 86400);
    fs::last_write_time(dir / "recent.txt", std::time(nullptr) - 29 * 86400);

    const fs::path newestOut = m_dir / "newest.txt";
    EXPECT_EXIT(
        {
            pbase::InitGlog(dir.string(), "velto_logtest", 0);
            LOG(INFO) << "marker line";
            pbase::FlushGlog();
            std::ofstream(newestOut.string()) << pbase::GetNewestLogFile();
            pbase::CloseGlog();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_FALSE(fs::exists(dir / "ancient.txt"));
    EXPECT_FALSE(fs::exists(dir / "olddir"));
    EXPECT_TRUE(fs::exists(dir / "recent.txt"));

    const fs::path info = LogFile(dir, "INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_FALSE(LogFile(dir, "WARNING").empty());
    EXPECT_FALSE(LogFile(dir, "ERROR").empty());
    const std::string text = ReadAll(info);
    EXPECT_NE(text.find("INFO(0) level log allow output"), std::string::npos);
    EXPECT_NE(text.find("WARNING(1) level log allow output"), std::string::npos);
    EXPECT_NE(text.find("ERROR(2) and FATAL(3) level log allow output"), std::string::npos);
    EXPECT_NE(text.find("Currently running in release mode! System is "), std::string::npos);
    EXPECT_NE(text.find("marker line"), std::string::npos);
    EXPECT_NE(ReadAll(LogFile(dir, "ERROR")).find("Close glog"), std::string::npos);

    // The newest log file is one of glog's files in the folder.
    const std::string newest = ReadAll(newestOut);
    EXPECT_EQ(fs::path(newest).parent_path(), dir);
    EXPECT_NE(newest.find(".log"), std::string::npos);
}

TEST_F(GLogExTest, InitGlogCreatesFolderAndHonoursLowestSeverity) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path dir = m_dir / "a" / "b" / "c";
    EXPECT_EXIT(
        {
            pbase::InitGlog(dir.string(), "velto_logtest", 2);
            LOG(WARNING) << "hidden warning";
            LOG(ERROR) << "shown error";
            pbase::FlushGlog();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(fs::is_directory(dir));
    const fs::path error = LogFile(dir, "ERROR");
    ASSERT_FALSE(error.empty());
    std::string all;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        if (!fs::is_symlink(it->path())) {
            all += ReadAll(it->path());
        }
    }
    EXPECT_EQ(all.find("INFO(0) level log allow output"), std::string::npos);
    EXPECT_EQ(all.find("WARNING(1) level log allow output"), std::string::npos);
    EXPECT_EQ(all.find("hidden warning"), std::string::npos);
    EXPECT_NE(ReadAll(error).find("ERROR(2) and FATAL(3) level log allow output"), std::string::npos);
    EXPECT_NE(ReadAll(error).find("shown error"), std::string::npos);
}

TEST_F(GLogExTest, InitGlogThrowsWhenFolderCannotBeCreated) {
    const std::string savedDir = FLAGS_log_dir;
    std::ofstream((m_dir / "file").string()) << "x";
    EXPECT_THROW(pbase::InitGlog((m_dir / "file" / "logs").string(), "velto_logtest", 0),
                 boost::filesystem::filesystem_error);
    FLAGS_log_dir = savedDir;
}

TEST(GLogExClose, WithoutInitDoesNothing) {
    LogCapture log;
    pbase::CloseGlog();
    EXPECT_EQ(log.Count("Close glog"), 0);
    LOG(ERROR) << "still logging";
    EXPECT_EQ(log.Count("still logging"), 1);
}

TEST_F(GLogExTest, WeakLogStartsAfreshAndWritesAsGiven) {
    const fs::path path = m_dir / "error.log";
    std::ofstream(path.string()) << "previous content that must go";
    {
        CWeakLog log;
        log.Open(path.string());
        EXPECT_EQ(log.GetPath(), path.string());
        log.Write("abc");
        // Flushed at once: readable before the log is closed.
        EXPECT_EQ(ReadAll(path), "abc");
    }
    EXPECT_EQ(ReadAll(path), "abc");

    CWeakLog log;
    log.Open(path.string());
    log.Write("a").Write("b");
    log.Close();
    log.Close();
    EXPECT_EQ(ReadAll(path), "ab");
}

TEST_F(GLogExTest, WeakLogThatCannotOpenLosesWritesQuietly) {
    LogCapture capture;
    CWeakLog log;
    log.Open((m_dir / "no" / "such" / "error.log").string());
    EXPECT_EQ(capture.Count("condition m_ofstream.is_open() is FALSE", google::GLOG_ERROR), 1);
    log.Write("lost");
    log.Close();
    EXPECT_FALSE(fs::exists(m_dir / "no"));
}

}  // namespace

namespace {

void WriteBytes(const boost::filesystem::path& p, size_t n, std::time_t mtime) {
    std::ofstream(p.string(), std::ios::binary) << std::string(n, 'x');
    boost::filesystem::last_write_time(p, mtime);
}

}  // namespace

TEST(LogKeeper, OldAndOverBudgetFilesGoButNeverTheOnesBeingWritten) {
    namespace fs = boost::filesystem;
    TempDir dir("velto-logkeeper");
    const fs::path d = dir.path();
    const std::time_t now = 1800000000;
    const std::time_t day = 86400;
    auto name = [](const char* sev, const char* stamp) {
        return std::string("veltoservice.host.user.log.") + sev + "." + stamp + ".42";
    };
    // Rotated INFO files of a flood, oldest first, then the one glog writes now.
    WriteBytes(d / name("INFO", "20270115-100000"), 400, now - 5 * day);  // older than 3 days
    WriteBytes(d / name("INFO", "20270117-100000"), 400, now - 3600);
    WriteBytes(d / name("INFO", "20270117-110000"), 400, now - 1800);
    WriteBytes(d / name("INFO", "20270117-120000"), 400, now - 60);
    fs::create_symlink(name("INFO", "20270117-120000"), d / "veltoservice.INFO");
    // An ERROR file of long ago that glog still writes (its link names it), and an old WARNING one
    // that is the newest of its severity.
    WriteBytes(d / name("ERROR", "20270101-000000"), 100, now - 10 * day);
    fs::create_symlink(name("ERROR", "20270101-000000"), d / "veltoservice.ERROR");
    WriteBytes(d / name("WARNING", "20270102-000000"), 100, now - 9 * day);
    // Files that are not glog's stay whatever their age.
    WriteBytes(d / "upgrade.5_4_4.log", 100, now - 30 * day);

    pbase::TrimLogFolder(d.string(), 3, 1000, now);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // 400 + 400 + 100 + 100 bytes are left within the budget of 1000: the oldest INFO file went
    // for its age, the next one for the budget.
    const std::vector<std::string> expected = {
        "upgrade.5_4_4.log", "veltoservice.ERROR", name("ERROR", "20270101-000000"),
        "veltoservice.INFO", name("INFO", "20270117-110000"), name("INFO", "20270117-120000"),
        name("WARNING", "20270102-000000"),
    };
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(left, sortedExpected);
}

TEST(LogLimit, AFloodIsWrittenAsAFewLinesAndACount) {
    pbase::CLogLimit limit(3, 60000);
    std::string summary;
    int written = 0;
    // 100 refusals in the first minute: three are written, the rest counted.
    for (int i = 0; i < 100; ++i) written += limit.Allow("refused", 1000 + i, &summary) ? 1 : 0;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(summary, "");
    // Another kind has its own lines.
    EXPECT_TRUE(limit.Allow("failed", 2000, &summary));
    // The next minute's first refusal is written after the count of the last one's.
    EXPECT_TRUE(limit.Allow("refused", 61000, &summary));
    EXPECT_EQ(summary, "97 more line(s) of \"refused\" in 60 s were not written");
    for (int i = 0; i < 10; ++i) limit.Allow("refused", 62000 + i, &summary);
    // A flood that stopped is told by the timer once its minute is over, and only then.
    EXPECT_TRUE(limit.Flush(100000).empty());
    const std::vector<std::string> told = limit.Flush(121000);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "8 more line(s) of \"refused\" in 60 s were not written");
    EXPECT_TRUE(limit.Flush(200000).empty());
}
