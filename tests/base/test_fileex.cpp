/*
 * Exercises the pbase file functions, which offer Windows-style handles and error texts on top of
 * POSIX descriptors. Most tests write a file into a temporary folder with standard streams, act on
 * it through a pbase handle or path, then compare the bytes, size, position or times that result.
 * LogCapture collects the error lines, so the tests pin down the wording and number of log entries
 * as well as return values. Failures come in three kinds that callers must tell apart: a return
 * value, an exception, or the end of the process, which is checked with death tests. Some cases
 * rely on threads, signals or a child process, and there the order of starting, waiting and
 * releasing matters.
 */
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

// Handed to posix_spawn below so that the child shell inherits this process's environment.
extern char** environ;

namespace {

namespace fs = boost::filesystem;
using pbase::HANDLE;

// Write and Read go through standard streams and not through pbase, so a fault in the functions
// under test cannot hide itself in the setup or the check.
class FileExTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // bytes are in the file when Write returns. An existing file is replaced.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }
    // A file that cannot be opened gives an empty string, the same as an empty file; tests that
    // care about the difference check existence separately.
    std::string Read(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Repeats a to z, so Pattern(28) ends in "ab". A shorter pattern is a prefix of a longer one,
    // which the truncation test uses to compare the first 10 of 100 bytes.
    static std::string Pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
        return s;
    }

    // Must stay declared before m_dir: members are initialised in declaration order, and m_dir is
    // read from m_tmp.
    TempDir m_tmp{"fileex"};
    const fs::path m_dir = m_tmp.path();
};

// ---------------------------------------------------------------- opening

TEST_F(FileExTest, WriteModeKeepsContentsAndWritesInPlace) {
    const std::string original = Pattern(100);
    Write("f.bin", original);
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("f.bin"), "wb"));
    ASSERT_NE(nullptr, h);
    // A size of 100 right after the open shows that "wb" does not empty the file, unlike the
    // standard fopen mode of that name.
    EXPECT_EQ(100, pbase::GetFileSizeByHandle(h));
    EXPECT_EQ(0, pbase::ftell(h));
    pbase::fseek(h, 50);
    EXPECT_EQ(10u, pbase::fwrite("0123456789", 10, h));
    EXPECT_EQ(60, pbase::ftell(h));
    EXPECT_TRUE(pbase::fclose(h));

    std::string expected = original;
    // Bytes 50 to 59 are replaced; 0 to 49 and 60 to 99 must keep their old values, and the length
    // stays 100.
    expected.replace(50, 10, "0123456789");
    EXPECT_EQ(expected, Read("f.bin"));
}

TEST_F(FileExTest, WriteModeCreatesAMissingFileAndReadsBack) {
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(h, PathOf("new.bin"), "wb"));  // the reference form too
    EXPECT_EQ(0, pbase::GetFileSizeByHandle(h));
    // 3 MiB plus 7 is 3145735 bytes, so a transfer done in power-of-two blocks would have to
    // finish with a partial one.
    const std::string data = Pattern(3 * 1024 * 1024 + 7);
    EXPECT_EQ(data.size(), pbase::fwrite(data.data(), static_cast<uint32_t>(data.size()), h));
    // The write left the position at the end; without this seek the read would return 0 bytes.
    pbase::fseek(h, 0);
    std::string back(data.size(), '\0');
    EXPECT_EQ(data.size(), pbase::fread_s(&back[0], static_cast<uint32_t>(back.size()), h));
    EXPECT_EQ(data, back);
    EXPECT_TRUE(pbase::fclose(h));
}

TEST_F(FileExTest, ReadModeOnAMissingFileFailsAndKeepsTheError) {
    HANDLE h = pbase::FdToHandle(1234);  // a sentinel the failed open must not touch
    LogCapture log;
    // Cleared first so that the ENOENT below must come from the open. The check also requires that
    // logging the failure does not overwrite errno, which callers may read afterwards.
    errno = 0;
    EXPECT_FALSE(pbase::fopen_s(&h, PathOf("missing.bin"), "rb"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(pbase::FdToHandle(1234), h);
    const auto lines = log.Lines(google::GLOG_ERROR);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("System API CreateFile result failed; Error code: 2,  Error msg: No such file or directory", lines[0]);
    EXPECT_EQ(PathOf("missing.bin"), lines[1]);
    EXPECT_FALSE(fs::exists(PathOf("missing.bin")));
}

TEST_F(FileExTest, ReadModeIsReadOnlyAndOpensFolders) {
    Write("r.bin", "hello");
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("r.bin"), "rb"));
    {
        LogCapture log;
        // The descriptor was opened for reading, so the system refuses the write with EBADF, error
        // 9. The caller sees 0 bytes written and one log line, not an exception.
        EXPECT_EQ(0u, pbase::fwrite("x", 1, h));
        ASSERT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
        EXPECT_EQ(0u, log.Lines(google::GLOG_ERROR)[0].find(
                          "System API WriteFile result failed; Error code: 9,  Error msg: "));
    }
    EXPECT_TRUE(pbase::fclose(h));
    EXPECT_EQ("hello", Read("r.bin"));

    HANDLE dir = nullptr;
    EXPECT_TRUE(pbase::fopen_s(&dir, m_dir.string(), "rb"));
    EXPECT_TRUE(pbase::fclose(dir));
}

TEST_F(FileExTest, NamedPipeOpensWithoutWaitingForAWriter) {
    // A folder walk or a digest that meets a named pipe must not wait for a writer that never comes.
    const std::string fifo = PathOf("pipe");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const char* mode : {"rb", "wb"}) {
        SCOPED_TRACE(mode);
        // The open runs in its own thread so that a blocked call shows up as a timeout here and
        // not as a hang of the whole test run.
        auto opened = std::async(std::launch::async, [&] {
            HANDLE h = nullptr;
            if (!pbase::fopen_s(&h, fifo, mode)) return false;
            pbase::fclose(h);
            return true;
        });
        // A future from std::async waits for its task when destroyed, so leaving at the timeout
        // would still hang. The blocked open has to be released first.
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waited for the other end";
            const int other = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release it so the test can end
            opened.wait();
            // A non-blocking open for writing fails when nobody has the pipe open for reading, so
            // there may be no descriptor to close.
            if (other >= 0) ::close(other);
        }
        EXPECT_TRUE(opened.get());
    }
    if (HasFailure()) return;  // the open below would wait the same way
    // With no writer, a read is the end of the input, not a wait.
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, fifo, "rb"));
    char c = 0;
    EXPECT_EQ(0u, pbase::fread_s(&c, 1, h));
    EXPECT_TRUE(pbase::fclose(h));
}

TEST_F(FileExTest, OtherModesEndTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The "threadsafe" style runs the test again in a fresh process up to the death statement,
    // rather than continuing in a fork of a process that may have threads.
    HANDLE h = nullptr;
    for (const char* mode : {"ab", "r", "w", "rb+"}) {
        // The expected text is a regular expression, hence the escaped parentheses and bars. Even
        // "r" and "w" are refused: the mode must equal "rb" or "wb" exactly.
        EXPECT_DEATH(pbase::fopen_s(&h, PathOf("m.bin"), mode),
                     "Check failed: string\\(_Mode\\) == \"rb\" \\|\\| string\\(_Mode\\) == \"wb\" ")
            << mode;
    }
}

TEST_F(FileExTest, TwoHandlesShareOneFile) {
    HANDLE a = nullptr, b = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&a, PathOf("s.bin"), "wb"));
    ASSERT_TRUE(pbase::fopen_s(&b, PathOf("s.bin"), "wb"));
    EXPECT_EQ(4u, pbase::fwrite("abcd", 4, a));
    pbase::fseek(b, 2);  // each handle has its own position
    char buf[4] = {};
    // Four bytes are asked for, but only two remain after position 2. Reading "cd" also shows that
    // data written through a is visible through b before a is flushed or closed.
    EXPECT_EQ(2u, pbase::fread_s(buf, 4, b));
    EXPECT_EQ("cd", std::string(buf, 2));
    EXPECT_TRUE(pbase::fclose(a));
    EXPECT_TRUE(pbase::fclose(b));
}

// ---------------------------------------------------------------- reading and writing

TEST_F(FileExTest, ReadAtTheEndGivesZeroWithoutALog) {
    Write("e.bin", "abc");
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("e.bin"), "rb"));
    char buf[16];
    // Captures from here on, because reaching the end is an ordinary result: neither the short
    // read of 3 out of 16 bytes nor the two empty reads may log an error.
    LogCapture log;
    EXPECT_EQ(3u, pbase::fread_s(buf, sizeof(buf), h));  // short read at the end
    EXPECT_EQ(0u, pbase::fread_s(buf, sizeof(buf), h));
    pbase::fseekEnd(h);
    EXPECT_EQ(3, pbase::ftell(h));
    EXPECT_EQ(0u, pbase::fread_s(buf, sizeof(buf), h));
    EXPECT_TRUE(log.Lines(google::GLOG_ERROR).empty());
    EXPECT_TRUE(pbase::fclose(h));
}

TEST_F(FileExTest, ReadCollectsPiecesThatArriveSlowly) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    std::thread writer([&] {
        // Ten pieces of 100 bytes arrive about 5 ms apart. A single read on a pipe returns what is
        // there at that moment, so fread_s must keep reading until it has the 1000 bytes.
        for (int k = 0; k < 10; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(100, ::write(fds[1], Pattern(100).data(), 100));
        }
        ::close(fds[1]);
    });
    std::string buf(1000, '\0');
    EXPECT_EQ(1000u, pbase::fread_s(&buf[0], 1000, pbase::FdToHandle(fds[0])));
    // Gives 0 because the writer closes its end after the last piece. With that end still open
    // this call would wait for more data.
    EXPECT_EQ(0u, pbase::fread_s(&buf[0], 1000, pbase::FdToHandle(fds[0])));
    writer.join();
    ::close(fds[0]);
}

// The default action of SIGUSR1 ends the process. An empty handler leaves just the interruption of
// the blocked call.
void NoOpHandler(int) {}

TEST_F(FileExTest, InterruptedReadsAndWritesGoOn) {
    // A handler without SA_RESTART makes blocked calls fail with EINTR.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = NoOpHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // The previous action is kept in old and put back at the end, so later tests in this process
    // do not run with this handler.
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));

    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    std::atomic<bool> started{false};
    uint32_t got = 0;
    std::string buf(64, '\0');
    const pthread_t main = ::pthread_self();
    (void)main;
    std::thread reader([&] {
        started = true;
        got = pbase::fread_s(&buf[0], 64, pbase::FdToHandle(fds[0]));
    });
    while (!started) std::this_thread::yield();
    LogCapture log;
    // The started flag tells that the thread runs, not that it has reached its read. Five signals
    // with pauses make it very likely that at least one lands while the read is blocked.
    for (int k = 0; k < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    ASSERT_EQ(64, ::write(fds[1], Pattern(64).data(), 64));
    // The join comes before got and buf are looked at; it is what makes the reader's plain writes
    // to them visible here.
    reader.join();
    EXPECT_EQ(64u, got);
    EXPECT_EQ(Pattern(64), buf);

    // A write larger than the pipe holds blocks; signals while it waits must not cut it short.
    const std::string big = Pattern(1 << 20);
    // The data is 1 MiB, while a Linux pipe holds 64 KiB by default, so the writer must block many
    // times before it is done.
    uint32_t written = 0;
    std::thread writer(
        [&] { written = pbase::fwrite(big.data(), static_cast<uint32_t>(big.size()), pbase::FdToHandle(fds[1])); });
    std::string received;
    std::vector<char> chunk(4096);
    int signals = 0;
    while (received.size() < big.size()) {
        // Signalling stops after 20 rounds, when at most 80 KiB has been taken out. Even with a
        // full pipe most of the 1 MiB is then still unwritten, so the writer thread is alive
        // whenever it is signalled.
        if (signals < 20) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ++signals;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        received.append(chunk.data(), static_cast<size_t>(n));
    }
    writer.join();
    // The full size must be reported: an interrupted or partial write has to continue from where
    // it stopped, with no byte lost or sent twice, which the comparison of the contents confirms.
    EXPECT_EQ(big.size(), written);
    EXPECT_EQ(big, received);
    EXPECT_TRUE(log.Lines(google::GLOG_ERROR).empty());
    ::close(fds[0]);
    ::close(fds[1]);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(FileExTest, TruncateShortensOrExtendsAndLeavesThePosition) {
    Write("t.bin", Pattern(100));
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("t.bin"), "wb"));
    // Besides the size, the position changes: it was 0 after the open and is 10 here, the new end.
    // The extension to 200 moves it to 200 in the same way.
    pbase::ftruncate(h, 10);
    EXPECT_EQ(10, pbase::GetFileSizeByHandle(h));
    EXPECT_EQ(10, pbase::ftell(h));
    pbase::ftruncate(h, 200);
    EXPECT_EQ(200, pbase::GetFileSizeByHandle(h));
    EXPECT_EQ(200, pbase::ftell(h));
    pbase::fflush(h);
    EXPECT_TRUE(pbase::fclose(h));
    const std::string back = Read("t.bin");
    ASSERT_EQ(200u, back.size());
    // Only the first 10 original bytes survive. The 90 that were cut off do not come back when the
    // file grows; the 190 new bytes read as zeros.
    EXPECT_EQ(Pattern(10), back.substr(0, 10));
    EXPECT_EQ(std::string(190, '\0'), back.substr(10));
}

TEST_F(FileExTest, NullHandleAnswers) {
    EXPECT_EQ(-1, pbase::ftell(nullptr));
    EXPECT_EQ(-1, pbase::GetFileSizeByHandle(nullptr));
    EXPECT_EQ(-1, pbase::HandleToFd(nullptr));
    // The invalid descriptor -1 and the null handle map to each other. Descriptor 0 is valid, so
    // the conversion cannot be a plain cast of the number to a pointer.
    EXPECT_EQ(nullptr, pbase::FdToHandle(-1));
    EXPECT_EQ(0, pbase::HandleToFd(pbase::FdToHandle(0)));  // descriptor 0 is not the null handle
    LogCapture log;
    // Closing null is reported as a bad descriptor, error 9, and returns false; the process goes
    // on, unlike with the lock functions.
    EXPECT_FALSE(pbase::fclose(nullptr));
    ASSERT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
    EXPECT_EQ(0u, log.Lines(google::GLOG_ERROR)[0].find("System API CloseHandle result failed; Error code: 9,"));
}

TEST_F(FileExTest, FailedSeekEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Write("k.bin", "abc");
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("k.bin"), "rb"));
    // An offset of -1 is refused with EINVAL, error 22. The dying call runs in a child process, so
    // h stays open here and can be used by the next checks.
    EXPECT_DEATH(pbase::fseek(h, -1), "System API SetFilePointer result failed; Error code: 22,");
    EXPECT_DEATH(pbase::fseekEnd(nullptr),
                 "System API SetFilePointerEx\\(hFile, liCurrentPosition, "
                 "&liCurrentPosition, FILE_END\\) result failed");
    EXPECT_DEATH(pbase::ftruncate(h, -5), "System API SetFilePointer result failed");
    EXPECT_TRUE(pbase::fclose(h));
}

// ---------------------------------------------------------------- locks

TEST_F(FileExTest, WholeFileLockKeepsOtherHandlesOut) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Write("l.bin", Pattern(100));
    HANDLE a = nullptr, b = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&a, PathOf("l.bin"), "wb"));
    ASSERT_TRUE(pbase::fopen_s(&b, PathOf("l.bin"), "wb"));
    EXPECT_NE(0, pbase::LockWholeFile(a));

    // another handle, even in this process, cannot lock any byte of the range
    struct flock probe {};
    // The probe tries the last of the 100 bytes, to show that the lock reaches the end of the
    // file. Its other fields are zero from the initialiser, which matters for l_pid: open file
    // description locks require it to be 0.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 99;
    probe.l_len = 1;
    // Such locks belong to the open file description, not to the process, so a and b conflict
    // although one process holds both. Classic F_SETLK locks would not conflict here.
    EXPECT_EQ(-1, ::fcntl(pbase::HandleToFd(b), F_OFD_SETLK, &probe));
    // A conflict ends the process; LockWholeFile neither waits nor returns 0, so callers cannot
    // use it to test whether a file is free.
    EXPECT_DEATH(pbase::LockWholeFile(b), "System API LockFile\\(_File, 0, 0, dwSize, 0\\) result failed");

    EXPECT_NE(0, pbase::UnlockWholeFile(a));
    EXPECT_NE(0, pbase::LockWholeFile(b));
    EXPECT_NE(0, pbase::UnlockWholeFile(b));
    EXPECT_TRUE(pbase::fclose(a));
    EXPECT_TRUE(pbase::fclose(b));
}

TEST_F(FileExTest, LockOfEmptyFileAndReadOnlyHandle) {
    HANDLE e = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&e, PathOf("empty.bin"), "wb"));
    // To fcntl a length of 0 means up to the end of the file however far it grows. Passing the
    // size of an empty file straight through would lock everything, and the second lock below
    // would fail.
    EXPECT_NE(0, pbase::LockWholeFile(e));
    // an empty range locks nothing: the file can still grow under another handle's lock
    HANDLE other = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&other, PathOf("empty.bin"), "wb"));
    EXPECT_NE(0, pbase::LockWholeFile(other));
    EXPECT_NE(0, pbase::UnlockWholeFile(e));
    EXPECT_NE(0, pbase::UnlockWholeFile(other));
    EXPECT_TRUE(pbase::fclose(e));
    EXPECT_TRUE(pbase::fclose(other));

    Write("ro.bin", "data");
    HANDLE r = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&r, PathOf("ro.bin"), "rb"));
    // The system refuses an exclusive fcntl lock on a descriptor not open for writing, so a handle
    // opened with "rb" needs a different kind of lock for this to succeed.
    EXPECT_NE(0, pbase::LockWholeFile(r));
    EXPECT_NE(0, pbase::UnlockWholeFile(r));
    EXPECT_TRUE(pbase::fclose(r));
}

TEST_F(FileExTest, LockOfNullHandleEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // A null handle is treated as a programming error in both directions: locking and unlocking
    // each end the process.
    EXPECT_DEATH(pbase::LockWholeFile(nullptr), "'_File' Must be non NULL");
    EXPECT_DEATH(pbase::UnlockWholeFile(nullptr), "'_File' Must be non NULL");
}

// ---------------------------------------------------------------- times

TEST_F(FileExTest, FileTimes) {
    Write("ft.bin", "x");
    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("ft.bin"), "wb"));
    pbase::SetFileTimes(h, 1500000000u);
    EXPECT_TRUE(pbase::fclose(h));
    // Read after the close, so this also shows that closing the handle leaves the stored time
    // alone.
    EXPECT_EQ(1500000000u, pbase::GetFileWriteTime(PathOf("ft.bin")));
    EXPECT_EQ("x", Read("ft.bin"));

    // a missing path is created empty with the times set
    EXPECT_TRUE(pbase::SetFileTimesByPath(PathOf("created.bin"), 1600000000u));
    EXPECT_EQ(0, pbase::GetFileSizeByPath(PathOf("created.bin")));
    EXPECT_EQ(1600000000u, pbase::GetFileWriteTime(PathOf("created.bin")));
    // A missing file is created, but missing parent folders are not, and the failure is a return
    // value.
    EXPECT_FALSE(pbase::SetFileTimesByPath(PathOf("no/dir/x.bin"), 1600000000u));

    pbase::SetFileWriteTime(PathOf("ft.bin"), 1400000000);
    EXPECT_EQ(1400000000u, pbase::GetFileWriteTime(PathOf("ft.bin")));
    // Unlike SetFileTimesByPath, this function neither creates a missing file nor returns a
    // status; it throws.
    EXPECT_THROW(pbase::SetFileWriteTime(PathOf("missing.bin"), 1400000000), fs::filesystem_error);

    // folders have times too
    pbase::SetFileWriteTime(m_dir.string(), 1300000000);
    EXPECT_EQ(1300000000u, pbase::GetFileWriteTime(m_dir.string()));
}

TEST_F(FileExTest, MissingFileTimes) {
    LogCapture log;
    const uint32_t before = static_cast<uint32_t>(pbase::SCTimeEx::instance()->GetUTC());
    const uint32_t t = pbase::GetFileWriteTime(PathOf("missing.bin"));
    // For a missing file the answer is the current time, so it cannot be told from a file just
    // written except through the log. Two seconds are allowed for the clock moving on between the
    // calls.
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 2);
    const auto lines = log.Lines(google::GLOG_ERROR);
    ASSERT_EQ(4u, lines.size());  // the open's two lines, then the time's two
    EXPECT_EQ("System API GetFileTime result failed; Error code: 2,  Error msg: No such file or directory", lines[2]);
    EXPECT_EQ("condition false is FALSE", lines[3]);

    // The creation time of a missing file is 0, not the current time as for the write time.
    EXPECT_EQ(0u, pbase::GetFileCreateTime(PathOf("missing.bin")));
    Write("c.bin", "x");
    const uint32_t created = pbase::GetFileCreateTime(PathOf("c.bin"));
    // File timestamps can lag slightly behind the clock, so a file made just after a second began
    // may carry the previous second.
    EXPECT_GE(created, before - 1);
    EXPECT_LE(created, before + 5);
}

TEST(FileTimeTest, ConversionFromWindowsFileTimes) {
    // The inputs count steps of 100 ns, 10000000 to the second, with 1970 at 116444736000000000.
    // The third row is 19999999 steps past that, which is 1.9999999 seconds and is cut to 1.
    // Values before 1970, including negative ones, give 0.
    const struct {
        int64_t fileTime;
        int64_t utc;
    } cases[] = {
        {116444736000000000LL, 0},
        {116444736010000000LL, 1},
        {116444736019999999LL, 1},
        {116444735990000000LL, 0},  // before 1970
        {0, 0},
        {-5, 0},
        {116444736000000000LL + 1500000000LL * 10000000LL, 1500000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utc, pbase::FileTimeToUTC(c.fileTime)) << c.fileTime;
        if (c.fileTime >= 0) {
            const uint64_t v = static_cast<uint64_t>(c.fileTime);
            // The same value is split into its low and high 32 bits, low first, so both overloads
            // must agree. Negative inputs are skipped because the two unsigned halves would turn
            // them into huge positive times.
            const pbase::FILETIME ft{static_cast<uint32_t>(v & 0xFFFFFFFFu), static_cast<uint32_t>(v >> 32)};
            EXPECT_EQ(c.utc, pbase::FileTimeToUTC(&ft)) << c.fileTime;
        }
    }
    const pbase::FILETIME top{0xFFFFFFFFu, 0xFFFFFFFFu};  // beyond int64: still after 1970
    // Read as a signed number this would be -1 and give 0 like the negative row above, so the
    // halves have to be handled as unsigned.
    EXPECT_GT(pbase::FileTimeToUTC(&top), 0);
    EXPECT_EQ(1500000000, pbase::FileTimeToUTC(pbase::UTCToFileTime(1500000000)));
}

// ---------------------------------------------------------------- attributes and sizes

TEST_F(FileExTest, ReadOnlyClearsAndRestoresWriteBits) {
    Write("ro.txt", "x");
    ::chmod(PathOf("ro.txt").c_str(), 0664);
    // Going from 0664 to 0444 clears the write bits of owner, group and others. Undoing it gives
    // 0644: only the owner's bit returns, so the group's original write access is lost.
    pbase::SetReadOnly(PathOf("ro.txt"), true);
    struct stat st {};
    ASSERT_EQ(0, ::stat(PathOf("ro.txt").c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 0777);
    pbase::SetReadOnly(PathOf("ro.txt"), false);
    ASSERT_EQ(0, ::stat(PathOf("ro.txt").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    pbase::SetReadOnly(PathOf("missing.txt"), true);  // ignored
    pbase::SetFileVisible(PathOf("ro.txt"), false);   // no attribute here; nothing changes
    EXPECT_EQ("x", Read("ro.txt"));
}

TEST_F(FileExTest, Sizes) {
    Write("s.bin", Pattern(1234));
    // The two functions differ on bad paths. GetFileSizeByPath gives -1 for a missing file and for
    // a folder; GetFileSizeIfExists gives 0 for a missing file, the same as for an empty one, and
    // throws for a folder.
    EXPECT_EQ(1234, pbase::GetFileSizeByPath(PathOf("s.bin")));
    EXPECT_EQ(-1, pbase::GetFileSizeByPath(PathOf("missing")));
    EXPECT_EQ(-1, pbase::GetFileSizeByPath(m_dir.string()));
    EXPECT_EQ(1234, pbase::GetFileSizeIfExists(PathOf("s.bin")));
    EXPECT_EQ(0, pbase::GetFileSizeIfExists(PathOf("missing")));
    EXPECT_THROW(pbase::GetFileSizeIfExists(m_dir.string()), fs::filesystem_error);
}

// ---------------------------------------------------------------- in use

TEST_F(FileExTest, LockedWhileAnyHandleIsOpen) {
    EXPECT_FALSE(pbase::IsFileLocked(PathOf("missing.doc")));
    Write("doc.txt", "x");
    EXPECT_FALSE(pbase::IsFileLocked(PathOf("doc.txt")));

    HANDLE h = nullptr;
    ASSERT_TRUE(pbase::fopen_s(&h, PathOf("doc.txt"), "rb"));
    // A read handle held by this very process is enough to count as locked, so callers must close
    // their own handles before asking.
    EXPECT_TRUE(pbase::IsFileLocked(PathOf("doc.txt")));
    EXPECT_TRUE(pbase::fclose(h));
    EXPECT_FALSE(pbase::IsFileLocked(PathOf("doc.txt")));

    // another process holding it open
    const std::string script = "exec 3<\"$0\"; exec sleep 30";
    // The path reaches the script as $0, which spares quoting it inside the script text. The
    // second exec replaces the shell with sleep, so the spawned pid itself holds descriptor 3 and
    // killing it releases the file.
    const std::string path = PathOf("doc.txt");
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), path.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ));
    bool seen = false;
    // The child needs time to start and open the file, so the check is repeated up to 200 times
    // with 10 ms pauses, about 2 seconds in total.
    for (int k = 0; k < 200 && !seen; ++k) {
        seen = pbase::IsFileLocked(path);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    ::kill(pid, SIGKILL);
    // Waiting for the child guarantees that it has ended and its descriptors are closed; right
    // after the kill alone the file could still look in use.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_FALSE(pbase::IsFileLocked(path));
}

TEST_F(FileExTest, OfficeLockFilesMarkADocumentInUse) {
    Write("report.odt", "x");
    Write("sheet.xlsx", "x");
    EXPECT_FALSE(pbase::IsFileLocked(PathOf("report.odt")));
    // No handle is open in this test; a marker file beside the document is enough. It is ".~lock."
    // plus the name plus "#", or "~$" plus the name, as for the sheet below.
    Write(".~lock.report.odt#", "user");
    EXPECT_TRUE(pbase::IsFileLocked(PathOf("report.odt")));
    Write("~$sheet.xlsx", "user");
    EXPECT_TRUE(pbase::IsFileLocked(PathOf("sheet.xlsx")));
}

// ---------------------------------------------------------------- deletion

TEST_F(FileExTest, DeleteWithRetries) {
    Write("d.bin", "x");
    // The second argument is the number of attempts: with 0 nothing is tried and the file stays.
    EXPECT_FALSE(pbase::tryDelFile(PathOf("d.bin"), 0));
    EXPECT_TRUE(fs::exists(PathOf("d.bin")));
    EXPECT_TRUE(pbase::tryDelFile(PathOf("d.bin"), 3));
    EXPECT_FALSE(fs::exists(PathOf("d.bin")));

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // A missing file gives false after a single log line, with no pause for the remaining
    // attempts, which the limit of 900 ms checks.
    EXPECT_FALSE(pbase::tryDelFile(PathOf("d.bin"), 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
    EXPECT_EQ(PathOf("d.bin") + " No such file or directory", log.Lines(google::GLOG_ERROR)[0]);
}

TEST_F(FileExTest, DeleteThatKeepsFailingThrowsAfterTheLastAttempt) {
    // a folder with something in it cannot be removed as a file
    fs::create_directories(m_dir / "busy" / "inner");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Two failed attempts take about two seconds before the exception arrives, so callers must
    // expect to be blocked for that long.
    EXPECT_THROW(pbase::tryDelFile(PathOf("busy"), 2), std::exception);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(fs::exists(m_dir / "busy" / "inner"));
    const auto lines = log.Lines(google::GLOG_ERROR);
    // Each of the two attempts logs two lines, starting at indexes 0 and 2, and the closing
    // "tryDelFile Failed" line makes the fifth.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(PathOf("busy") + " Directory not empty", lines[0]);
    EXPECT_EQ(PathOf("busy") + " Directory not empty", lines[2]);
    EXPECT_EQ("tryDelFile Failed " + PathOf("busy"), lines[4]);
}

}  // namespace
