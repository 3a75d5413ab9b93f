// File and folder helpers: version comparison, set-up information, clean-up by age and count,
// folder and database copies, file copies, walks, zip/unzip, port binding, names, disk space.

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/Common/Common.h"
#include "base/Common/CommonFile.h"
#include "base/Common/Err.h"
#include "common/LocalPorts.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace fs = boost::filesystem;

namespace {

// googletest builds a new fixture for each test, so every test works in its own temporary folder
// and can use fixed file names without meeting another test's files.
class CommonFileTest : public ::testing::Test {
protected:
    // Makes missing parent folders first. The stream is a temporary that is closed at the end of
    // its statement, so the content is on file before the path is returned and handed to the code
    // under test.
    std::string Write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary) << content;
        return p.string();
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Moves the last-write time back from now, in whole seconds. It follows symbolic links, and
    // adding an entry to a folder renews the folder's own time, so call it after the folder's
    // content is written.
    static void Age(const fs::path& p, double days) {
        fs::last_write_time(p, std::time(nullptr) - static_cast<std::time_t>(days * 86400));
    }

    // Must stay above m_dir: members are initialised in the order of declaration, and m_dir takes
    // its value from this one.
    TempDir m_tmp{"cf"};
    const fs::path m_dir = m_tmp.path();
};

// ---- versions ----

TEST(CommonFileVersion, NumericComponents) {
    struct Case {
        const char* current;
        const char* other;
        int expected;  // 1: other newer, -1: other older, 0: same
    };
    const Case cases[] = {
        {"5.4.4", "5.4.5", 1}, {"5.4.5", "5.4.4", -1},    {"1.10", "1.9", -1},
        {"1.9", "1.10", 1},    {"5.4", "5.4.0", 0},       {"5.4.0.0", "5.4", 0},
        {"5.4", "5.4.1", 1},   {"5.4.1", "5.4", -1},      {"", "", 0},
        {"", "0.1", 1},        {"5.4.4.1", "5.4.4.1", 0}, {"5.4.4.1", "5.4.10", 1},
        {"01.2", "1.2", 0},    {"10.0", "9.99.99", -1},   {"1.99999999999999999999", "1.100000000000000000000", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pbase::CompareVersion(c.current, c.other), c.expected) << c.current << " vs " << c.other;
    }
}

// ---- set-up information ----

class CommonFileSetupInfoTest : public CommonFileTest {
protected:
    // Builds installer bytes followed by one zero-filled record: 4 bytes of length in host byte
    // order, then the JSON. The length is passed apart from the text so that a test can state one
    // that does not match. The JSON must fit in the record after those 4 bytes, since the copy
    // does not check it.
    std::string Package(uint32_t length, const std::string& json, size_t installerBytes = 4096) {
        std::string data(installerBytes, 'I');
        std::string record(pbase::SetupAddiInfo_Size, '\0');
        std::memcpy(&record[0], &length, 4);
        std::memcpy(&record[4], json.data(), json.size());
        return Write(m_dir / "setup.exe", data + record);
    }
};

TEST_F(CommonFileSetupInfoTest, ReadsRecordAtEnd) {
    pbase::SETUPADDIINFO info;
    ASSERT_TRUE(pbase::ReadSetupAddiInfo(Package(2, "{}"), info));
    EXPECT_EQ(info.length, 2u);
    EXPECT_EQ(std::string(info.szJson, info.length), "{}");

    // A package that is only the record.
    pbase::SETUPADDIINFO bare;
    // With no installer bytes the record starts at offset 0, the smallest file that can still be
    // read.
    ASSERT_TRUE(pbase::ReadSetupAddiInfo(Package(7, "{\"a\":1}", 0), bare));
    EXPECT_EQ(std::string(bare.szJson, bare.length), "{\"a\":1}");
}

TEST_F(CommonFileSetupInfoTest, LengthLimits) {
    pbase::SETUPADDIINFO info;
    // The JSON is empty in both calls, so the length field alone decides. 10236 plus the 4 bytes
    // of the field makes 10240; one more would run past the end of the record.
    EXPECT_TRUE(pbase::ReadSetupAddiInfo(Package(10236, ""), info));
    EXPECT_FALSE(pbase::ReadSetupAddiInfo(Package(10237, ""), info));
}

TEST_F(CommonFileSetupInfoTest, ShortOrMissingPackageIsAFailure) {
    pbase::SETUPADDIINFO info;
    // Known values are put in first, so that the checks at the end show a failed read leaves the
    // caller's record untouched.
    info.length = 3;
    std::memcpy(info.szJson, "abc", 3);
    EXPECT_FALSE(pbase::ReadSetupAddiInfo(Write(m_dir / "small.exe", std::string(100, 'x')), info));
    // One byte short of 10240, the edge between a file that is too small and one that is only the
    // record.
    EXPECT_FALSE(pbase::ReadSetupAddiInfo(Write(m_dir / "almost.exe", std::string(10239, 'x')), info));
    EXPECT_FALSE(pbase::ReadSetupAddiInfo((m_dir / "missing.exe").string(), info));
    EXPECT_EQ(info.length, 3u);
    EXPECT_EQ(std::string(info.szJson, 3), "abc");
}

// ---- clean-up ----

TEST_F(CommonFileTest, DeleteFilesOlderThanRemovesOldEntriesOneLevel) {
    const fs::path oldFile = Write(m_dir / "old.log", "x");
    const fs::path oldDir = m_dir / "olddir";
    Write(oldDir / "inner.txt", "y");
    const fs::path newFile = Write(m_dir / "new.log", "z");
    const fs::path youngDir = m_dir / "young";
    const fs::path oldInYoung = Write(youngDir / "ancient.txt", "a");
    // All ages are set after all files are written, as creating inner.txt or ancient.txt would
    // renew the time of its folder.
    Age(oldFile, 4);
    Age(oldDir, 4);
    Age(newFile, 2);
    Age(oldInYoung, 40);
    Age(youngDir, 1);

    // With a limit of 3 days the 4-day entries go and the 2-day file stays. Only the direct
    // entries are judged, by their own time: olddir goes with its fresh inner.txt, while the
    // 40-day ancient.txt survives inside a folder that is 1 day old.
    pbase::DeleteFilesOlderThan(m_dir.string(), 3);
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_TRUE(fs::exists(newFile));
    EXPECT_TRUE(fs::exists(oldInYoung));

    LogCapture log;
    pbase::DeleteFilesOlderThan((m_dir / "none").string(), 3);
    EXPECT_EQ(log.Count((m_dir / "none").string() + " not exist!", google::GLOG_ERROR), 1);
}

TEST_F(CommonFileTest, DeleteFilesOlderThanTimesLinksByThemselves) {
    // glog leaves one link per severity; its target may be purged before the link is reached.
    const fs::path target = Write(m_dir / "prog.log.INFO.1", "x");
    fs::create_symlink("prog.log.INFO.1", m_dir / "prog.INFO");
    fs::create_symlink("gone", m_dir / "dangling");
    const fs::path young = Write(m_dir / "young.txt", "y");
    fs::create_symlink("young.txt", m_dir / "old-link-to-young");
    Age(target, 10);
    // The pair is access time, then modification time. Age() cannot be used for the links: it
    // would change the target's time, and fail on the dangling one.
    const timespec old[2] = {{std::time(nullptr) - 10 * 86400, 0}, {std::time(nullptr) - 10 * 86400, 0}};
    for (const char* link : {"prog.INFO", "dangling", "old-link-to-young"}) {
        ASSERT_EQ(utimensat(AT_FDCWD, (m_dir / link).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_NO_THROW(pbase::DeleteFilesOlderThan(m_dir.string(), 3));
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link as gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "prog.INFO")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "dangling")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "old-link-to-young")));
    EXPECT_FALSE(fs::exists(target));
    // The old link to this file was removed by its own age; the file it named is new and must not
    // go with it.
    EXPECT_TRUE(fs::exists(young));
}

TEST_F(CommonFileTest, KeepNewestEntries) {
    // Folders are ordered by their last-write time, which the test can set.
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(m_dir / ("d" + std::to_string(i)));
        // d0 becomes 10 days old and d4 6 days, so a higher number means a newer folder.
        Age(m_dir / ("d" + std::to_string(i)), 10 - i);
    }
    // A limit equal to the number of entries removes nothing; the next call, with 2, leaves the
    // 7-day d3 and the 6-day d4.
    pbase::KeepNewestEntries(m_dir.string(), 5);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 5);
    pbase::KeepNewestEntries(m_dir.string(), 2);
    std::set<std::string> left;
    for (fs::directory_iterator it(m_dir), end; it != end; ++it) {
        left.insert(it->path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"d3", "d4"}));
}

// ---- copies ----

TEST_F(CommonFileTest, CopyDirectoryWithDatabases) {
    const fs::path src = m_dir / "src";
    fs::create_directories(src / "sub");
    Write(src / "sub" / "note.txt", "hello");
    Write(src / "plain.bin", "data");
    // Keep a connection open so that the -wal and -shm files exist beside the database.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((src / "store.db").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES(1),(2),(3);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(fs::exists(src / "store.db-wal"));
    ASSERT_TRUE(fs::exists(src / "store.db-shm"));

    // Neither "a" nor "a/b" exists yet, so the copy also has to create the parents of its
    // destination.
    const fs::path withDb = m_dir / "a" / "b";
    pbase::CopyDirectory(src, withDb, true);
    EXPECT_EQ(Read(withDb / "sub" / "note.txt"), "hello");
    EXPECT_EQ(Read(withDb / "plain.bin"), "data");
    EXPECT_TRUE(fs::exists(withDb / "store.db"));
    // Looked at before the copy is opened, because opening a WAL database can itself create these
    // files.
    EXPECT_FALSE(fs::exists(withDb / "store.db-wal"));
    EXPECT_FALSE(fs::exists(withDb / "store.db-shm"));
    sqlite3* copy = nullptr;
    // Read-only, so that a missing copy is an error and not a new, empty database. The count of 3
    // then shows that rows still held in the source's -wal file reached the copy.
    ASSERT_EQ(sqlite3_open_v2((withDb / "store.db").string().c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
    sqlite3_finalize(stmt);
    sqlite3_close(copy);

    const fs::path asFiles = m_dir / "files";
    pbase::CopyDirectory(src, asFiles, false);
    EXPECT_TRUE(fs::exists(asFiles / "store.db"));
    EXPECT_TRUE(fs::exists(asFiles / "store.db-wal"));
    EXPECT_TRUE(fs::exists(asFiles / "store.db-shm"));
    // Closed only after the second copy: when the last connection closes, SQLite normally folds
    // the log into the database and deletes the -wal and -shm files that the plain copy must find.
    sqlite3_close(db);
}

TEST_F(CommonFileTest, CopyDirectoryReportsBadDatabase) {
    const fs::path src = m_dir / "src";
    // 4096 bytes without SQLite's header: the file exists and has a plausible size, but it is no
    // database.
    Write(src / "broken.db", std::string(4096, 'j'));
    try {
        pbase::CopyDirectory(src, m_dir / "dst", true);
        // FAIL() records the failure and returns from the test, so the handler below does not take
        // it for the expected exception.
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.code, pbase::Err_Unknow);
        EXPECT_NE(e.message.find("SrcDb " + (src / "broken.db").generic_string()), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(", DestDb" + (m_dir / "dst" / "broken.db").generic_string()), std::string::npos);
    }
}

TEST_F(CommonFileTest, DuplicateFile) {
    // 1572881 bytes: the odd 17 leave a short last piece for a copy made in blocks of an even
    // size.
    std::string content(1536 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    const std::string src = Write(m_dir / "src.bin", content);
    // A longer file at the destination must not leave its tail behind.
    const std::string dst = Write(m_dir / "dst.bin", std::string(content.size() + 1000, 'z'));
    // Starts at 10 to show that the size is added to the caller's counter and does not replace it:
    // 10 + 1572881 = 1572891.
    uint64_t copied = 10;
    pbase::DuplicateFile(src, dst, copied);
    EXPECT_EQ(copied, 10 + content.size());
    EXPECT_EQ(Read(dst), content);

    const std::string missing = (m_dir / "missing").string();
    try {
        pbase::DuplicateFile(missing, dst, copied);
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.message, missing + " Open Faild!");
    }
    const std::string badDst = (m_dir / "no" / "such" / "dir" / "x").string();
    try {
        pbase::DuplicateFile(src, badDst, copied);
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.message, badDst + " Open Faild!");
    }
    // A source that opens but cannot be read (a folder) is no empty file: nothing is left behind.
    const std::string unreadable = (m_dir / "folder").string();
    // On Linux a folder can be opened for reading, but the read then fails, which gives the "Read"
    // message and not the "Open" one.
    fs::create_directory(unreadable);
    const std::string dst2 = (m_dir / "dst2.bin").string();
    try {
        pbase::DuplicateFile(unreadable, dst2, copied);
        FAIL() << "no exception";
    } catch (const pbase::Err& e) {
        EXPECT_EQ(e.message, unreadable + " Read Faild!");
    }
    EXPECT_FALSE(fs::exists(dst2));
}

// ---- walks ----

TEST_F(CommonFileTest, WalksAndSizes) {
    Write(m_dir / "a.txt", std::string(10, 'a'));
    Write(m_dir / "d" / "b.txt", std::string(20, 'b'));
    Write(m_dir / "d" / "e" / "c.txt", std::string(30, 'c'));
    fs::create_directories(m_dir / "empty");

    std::vector<fs::path> seen;
    pbase::ForEachEntry(
        m_dir,
        [&](const fs::path& p, uint64_t v) {
            EXPECT_EQ(v, 42u);
            seen.push_back(p);
        },
        42);
    // a.txt, d, d/b.txt, d/e, d/e/c.txt and empty; the starting folder itself is not reported. The
    // order of siblings is left open, only a folder must come before its content.
    EXPECT_EQ(seen.size(), 6u);
    auto pos = [&](const fs::path& p) { return std::find(seen.begin(), seen.end(), p) - seen.begin(); };
    EXPECT_LT(pos(m_dir / "d"), pos(m_dir / "d" / "b.txt"));
    EXPECT_LT(pos(m_dir / "d" / "e"), pos(m_dir / "d" / "e" / "c.txt"));
    EXPECT_THROW(pbase::ForEachEntry(
                     m_dir / "a.txt", [](const fs::path&, uint64_t) {}, 0),
                 pbase::Err);

    uint64_t total = 5;
    pbase::GetDirectorySize(m_dir.string(), total);
    // The sizes are added to the starting value: 5 + 10 + 20 + 30 = 65. Folders add nothing.
    EXPECT_EQ(total, 65u);

    EXPECT_TRUE(pbase::IsDirEmpty((m_dir / "empty").string()));
    EXPECT_FALSE(pbase::IsDirEmpty((m_dir / "d").string()));
    LogCapture log;
    // A missing folder is answered with false, the same as a folder with content; only the error
    // in the log tells them apart.
    EXPECT_FALSE(pbase::IsDirEmpty((m_dir / "nothing").string()));
    EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 1);
}

TEST_F(CommonFileTest, WalksAndCopiesDoNotFollowLinksToFolders) {
    // A link back to an ancestor: following it would walk for ever.
    const fs::path src = m_dir / "src";
    Write(src / "d" / "b.txt", std::string(20, 'b'));
    // A relative target is resolved from the folder that holds the link, so ".." in src/d leads
    // back to src.
    fs::create_directory_symlink("..", src / "d" / "up");
    Write(m_dir / "outside" / "big.bin", std::string(1000, 'x'));
    fs::create_directory_symlink(m_dir / "outside", src / "elsewhere");

    std::vector<fs::path> seen;
    pbase::ForEachEntry(
        src, [&](const fs::path& p, uint64_t) { seen.push_back(p); }, 0);
    EXPECT_EQ(seen.size(), 4u);  // d, d/b.txt, d/up, elsewhere

    uint64_t total = 0;
    pbase::GetDirectorySize(src.string(), total);
    // Only b.txt counts: neither the 1000 bytes behind "elsewhere" nor the links themselves are
    // added.
    EXPECT_EQ(total, 20u);

    const fs::path dst = m_dir / "dst";
    pbase::CopyDirectory(src, dst, false);
    EXPECT_EQ(Read(dst / "d" / "b.txt"), std::string(20, 'b'));
    EXPECT_TRUE(fs::is_symlink(dst / "d" / "up"));
    // The link's text is copied unchanged, so the copied link leads to dst and no longer to src.
    EXPECT_EQ(fs::read_symlink(dst / "d" / "up"), fs::path(".."));
    EXPECT_TRUE(fs::is_symlink(dst / "elsewhere"));
}

// ---- zip ----

TEST_F(CommonFileTest, ZipAndUnzipTakePathsLiterally) {
    if (!fs::exists("/usr/bin/zip") || !fs::exists("/usr/bin/unzip")) {
        GTEST_SKIP() << "zip and unzip are not installed";
    }
    // Names a shell would act on: they must reach zip and unzip as they are.
    const fs::path folder = m_dir / "my folder; touch PWNED";
    Write(folder / "a $(touch PWNED2).txt", "alpha");
    Write(folder / "*.txt", "star");
    const fs::path zip = m_dir / "out & more.zip";
    ASSERT_TRUE(pbase::ZipDirectory(pbase::Utf8ToWide(folder.string()), pbase::Utf8ToWide(zip.string())));
    ASSERT_TRUE(fs::exists(zip));
    const fs::path dest = m_dir / "unpacked `x`";
    ASSERT_TRUE(pbase::UnzipFile(pbase::Utf8ToWide(zip.string()), pbase::Utf8ToWide(dest.string())));
    // zip stores the folder under the path it was given, without the leading '/'.
    const fs::path unpacked = dest / folder.relative_path();
    EXPECT_EQ(Read(unpacked / "a $(touch PWNED2).txt"), "alpha");
    EXPECT_EQ(Read(unpacked / "*.txt"), "star");
    // A command run by a shell would create its file in the working directory of the test process,
    // hence the relative paths here.
    EXPECT_FALSE(fs::exists("PWNED"));
    EXPECT_FALSE(fs::exists(m_dir / "PWNED"));
    EXPECT_FALSE(fs::exists("PWNED2"));

    LogCapture log;
    EXPECT_FALSE(pbase::UnzipFile(pbase::Utf8ToWide((m_dir / "none.zip").string()), pbase::Utf8ToWide(dest.string())));
    EXPECT_EQ(log.Count("  failed, Error code : ", google::GLOG_ERROR), 1);
}

// ---- ports, names, space, platform ----

TEST(CommonFileBindPort, TakenFreeAndInvalid) {
    HeldPort held;
    ASSERT_TRUE(held.ok());
    // Kept before the port is released, as the number is still needed for the calls after Close().
    const int port = held.port();
    {
        LogCapture log;
        EXPECT_FALSE(pbase::TryBindPort("127.0.0.1", port));
        EXPECT_EQ(
            log.Count("Try bind port 127.0.0.1:" + std::to_string(port) + " failed, Error code ", google::GLOG_ERROR),
            1);
    }
    held.Close();
    // Port 0 lets the system choose a free port. Asking for the released one again could fail if
    // another process had taken it meanwhile.
    EXPECT_TRUE(pbase::TryBindPort("127.0.0.1", 0));
    LogCapture log;
    // Unlike a bind that fails, these two addresses are refused without a line in the log.
    EXPECT_FALSE(pbase::TryBindPort("localhost", port));
    EXPECT_FALSE(pbase::TryBindPort("255.255.255.255", port));
    EXPECT_EQ(log.CountAtLeast(google::GLOG_INFO), 0);
}

TEST(CommonFileSanitize, Table) {
    // Each forbidden character becomes one '-', so the number of characters stays the same. Double
    // quotes are kept, and the bytes of multi-byte UTF-8 characters must come through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a:b*c?.txt", "a-b-c-.txt"},
        {"say \"hi\"", "say \"hi\""},
        {"a\\b/c<d>e|f", "a-b-c-d-e-f"},
        {"中文:名", "中文-名"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pbase::SanitizeFileName(c.first), c.second) << c.first;
    }
}

TEST_F(CommonFileTest, DiskSpaceOfMissingFolderIsThatOfItsAncestor) {
    const pbase::DiskSpace here = pbase::GetDiskSpaceInfo(m_dir.string());
    const pbase::DiskSpace missing = pbase::GetDiskSpaceInfo((m_dir / "not" / "yet").string());
    EXPECT_GT(here.capacity, 0u);
    // Only the capacity is compared between the two calls, since the free space can change from
    // one to the next.
    EXPECT_EQ(missing.capacity, here.capacity);
    // Free space may include blocks that ordinary users cannot have, so it can exceed the
    // available space but not fall below it.
    EXPECT_GE(here.free, here.available);
    // A path none of whose ancestors exists reaches the caller as the file-system error.
    EXPECT_THROW(pbase::GetDiskSpaceInfo("no-such-relative-folder/below"), boost::filesystem::filesystem_error);
}

TEST(CommonFilePlatform, Text) { EXPECT_EQ(pbase::GetPlatformInfo(), "Windows, X64, PC"); }

}  // namespace
