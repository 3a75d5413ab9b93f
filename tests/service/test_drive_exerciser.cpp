// Random reads, writes, truncations and mmaps of files on the drive of the running service, each
// step compared with a copy on the local disk: files made on the drive, files the server cut into
// small blocks, and files the server keeps packed in a merged block. What a program sees while the
// file is open, after it is reopened, and what the server ends with are the local copy's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceDrive.h"
#include "common/FileBytes.h"

using namespace svctest;

namespace {

// Runs the function in a child process (system calls only, as a program on the drive would) and
// returns what it returned: "" when all went well, else what went wrong.
std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = fn();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return text + " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return text;
}

std::string ReadAt(int fd, int64_t at, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    int64_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, &out[static_cast<size_t>(done)], static_cast<size_t>(n - done), at + done);
        if (r < 0) return "<read error " + std::to_string(errno) + " at " + std::to_string(at + done) + ">";
        if (r == 0) break;
        done += r;
    }
    out.resize(static_cast<size_t>(done));
    return out;
}

bool WriteAt(int fd, const char* p, int64_t n, int64_t at) {
    int64_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, static_cast<size_t>(n - done), at + done);
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

int64_t SizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Where two byte strings first differ.
std::string FirstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    auto m = std::mismatch(a.begin(), a.end(), b.begin());
    return "first difference at " + std::to_string(m.first - a.begin());
}

// The exerciser: nOps random steps on the drive's file and the local copy alike. After every step
// the sizes, the bytes of a random range and those of the range the step touched are compared
// (read through the drive, its cached pages dropped first); every 100 steps and at the end the
// whole files.
std::string Exercise(const std::string& drive, const std::string& local, unsigned seed, int nOps, int64_t llMax) {
    std::mt19937 gen(seed);
    auto fnRandom = [&](int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(gen() % static_cast<uint64_t>(n)); };
    int fd = open(drive.c_str(), O_RDWR | O_CREAT, 0644);
    int rfd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || rfd < 0) return "cannot open " + drive;
    const std::string start = ReadAt(fd, 0, SizeOf(fd));
    if (!WriteAt(rfd, start.data(), static_cast<int64_t>(start.size()), 0)) return "cannot copy the start";
    std::deque<std::string> recent;
    auto fnFail = [&](int step, const std::string& what) {
        std::string text = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + what + "; steps:";
        for (const std::string& r : recent) text += " [" + r + "]";
        return text;
    };
    auto fnCompare = [&](int64_t at, int64_t n) -> std::string {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (SizeOf(fd) != SizeOf(rfd)) {
            return "size " + std::to_string(SizeOf(fd)) + " instead of " + std::to_string(SizeOf(rfd));
        }
        const std::string got = ReadAt(fd, at, n);
        const std::string want = ReadAt(rfd, at, n);
        return got == want ? "" : "bytes at " + std::to_string(at) + "+" + std::to_string(n) + ": " +
                                      FirstDifference(got, want);
    };
    for (int step = 0; step < nOps; ++step) {
        const int64_t size = SizeOf(rfd);
        const int kind = static_cast<int>(gen() % 100);
        int64_t at = 0;
        int64_t n = 0;
        std::ostringstream what;
        if (kind < 30) {
            at = fnRandom(llMax);
            n = std::min<int64_t>(1 + fnRandom(kind < 5 ? 600000 : 70000), llMax - at);
            const std::string data = testfiles::Bytes(static_cast<size_t>(n), gen());
            what << "write " << at << "+" << n;
            if (!WriteAt(fd, data.data(), n, at) || !WriteAt(rfd, data.data(), n, at)) {
                return fnFail(step, "write failed, errno " + std::to_string(errno));
            }
        } else if (kind < 42) {
            const int64_t to = fnRandom(llMax + 1);
            what << "truncate " << to;
            if (ftruncate(fd, to) != 0 || ftruncate(rfd, to) != 0) {
                return fnFail(step, "truncate failed, errno " + std::to_string(errno));
            }
            at = std::max<int64_t>(0, std::min(to, size) - 4096);
            n = 8192 + std::max<int64_t>(0, to - size);
        } else if (kind < 62) {
            at = fnRandom(size + 1000);
            n = 1 + fnRandom(200000);
            what << "read " << at << "+" << n;
        } else if (kind < 84 && size > 0) {
            // A shared mapping of a range inside the file: read, or written and synced.
            const bool bWrite = kind >= 72;
            const int64_t page = sysconf(_SC_PAGESIZE);
            at = fnRandom(size) / page * page;
            n = std::min<int64_t>(1 + fnRandom(100000), size - at);
            what << (bWrite ? "mmap write " : "mmap read ") << at << "+" << n;
            void* p = mmap(nullptr, static_cast<size_t>(n), bWrite ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                           fd, at);
            if (p == MAP_FAILED) return fnFail(step, "mmap failed, errno " + std::to_string(errno));
            if (bWrite) {
                const std::string data = testfiles::Bytes(static_cast<size_t>(n), gen());
                memcpy(p, data.data(), static_cast<size_t>(n));
                const bool bSynced = msync(p, static_cast<size_t>(n), MS_SYNC) == 0;
                munmap(p, static_cast<size_t>(n));
                if (!bSynced || !WriteAt(rfd, data.data(), n, at)) return fnFail(step, "msync failed");
            } else {
                const std::string mapped(static_cast<const char*>(p), static_cast<size_t>(n));
                munmap(p, static_cast<size_t>(n));
                const std::string want = ReadAt(rfd, at, n);
                if (mapped != want) return fnFail(step, what.str() + " mapped " + FirstDifference(mapped, want));
            }
        } else if (kind < 92) {
            what << "reopen";
            close(fd);
            fd = open(drive.c_str(), O_RDWR);
            if (fd < 0) return fnFail(step, "reopen failed, errno " + std::to_string(errno));
            at = 0;
            n = size;
        } else {
            what << "fsync";
            if (fsync(fd) != 0) return fnFail(step, "fsync failed, errno " + std::to_string(errno));
        }
        recent.push_back(what.str());
        if (recent.size() > 8) recent.pop_front();
        // Elsewhere first (a read that does not meet bytes still buffered is served from the
        // blocks), then the range the step touched.
        std::string diff = step % 100 == 99 || step == nOps - 1 ? fnCompare(0, SizeOf(rfd))
                                                                : fnCompare(fnRandom(SizeOf(rfd)), 65536);
        if (diff.empty()) diff = fnCompare(at, n);
        if (!diff.empty()) return fnFail(step, diff);
    }
    close(fd);
    fd = open(drive.c_str(), O_RDONLY);
    const std::string diff = fd < 0 ? "no reopen" : fnCompare(0, SizeOf(rfd));
    if (fd >= 0) close(fd);
    close(rfd);
    return diff.empty() ? "" : fnFail(nOps, "after the last close: " + diff);
}

// Looks a file up from other threads while the exerciser works (stat of its path and of a name
// that does not exist, each a call the drive resolves through the store list), until stopped; the
// first failure of the file's own lookup, or "".
class Lookups {
public:
    explicit Lookups(const std::string& path, int nThreads = 2) {
        for (int i = 0; i < nThreads; ++i) {
            m_threads.emplace_back([this, path, i] {
                const std::string missing = path + ".missing" + std::to_string(i);
                struct stat st;
                while (!m_bStop) {
                    if (stat(path.c_str(), &st) != 0 && m_failure.empty()) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_failure = "stat of the file failed, errno " + std::to_string(errno);
                    }
                    stat(missing.c_str(), &st);
                    ++m_nLookups;
                }
            });
        }
    }
    ~Lookups() { Stop(); }
    std::string Stop() {
        m_bStop = true;
        for (std::thread& t : m_threads) {
            if (t.joinable()) t.join();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failure;
    }
    int64_t Count() const { return m_nLookups; }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_nLookups{0};
    std::mutex m_mutex;
    std::string m_failure;
    std::vector<std::thread> m_threads;
};

class DriveExerciserTest : public ServiceDriveTest {};

// The case found by hand: a hole inside the file's last stored block, between its old end and a
// write past the end, reads as zeros while the file is open (through read and through a mapping)
// and after it is reopened.
TEST_F(DriveExerciserTest, AHoleReadsAsZerosOpenAndReopened) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string path = folder + "/hole.bin";
    const std::string first = testfiles::Bytes(165633, 1);
    const std::string second = testfiles::Bytes(50355, 2);
    std::string expected = first.substr(0, 39349);
    expected.resize(194740, '\0');
    expected += second;
    const std::string result = InChild([&]() -> std::string {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || !WriteAt(fd, first.data(), 165633, 0) || ftruncate(fd, 39349) != 0 ||
            !WriteAt(fd, second.data(), 50355, 194740)) {
            return "setting up failed, errno " + std::to_string(errno);
        }
        if (ReadAt(fd, 4096, 100000) != expected.substr(4096, 100000)) return "read while open";
        void* p = mmap(nullptr, expected.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return "mmap failed";
        const bool bSame = memcmp(p, expected.data(), expected.size()) == 0;
        munmap(p, expected.size());
        if (!bSame) return "mapped while open";
        close(fd);
        fd = open(path.c_str(), O_RDONLY);
        const std::string again = ReadAt(fd, 4096, 100000);
        close(fd);
        return again == expected.substr(4096, 100000) ? "" : "read after reopening";
    });
    EXPECT_EQ(result, "");
    EXPECT_TRUE(WaitServerBytes(sid, "hole.bin", expected));
    StopDrive(m_program);
}

// The kinds of file the exerciser works on, each with its own seed.
struct ExerciseCase {
    const char* name;
    unsigned seed;
    int64_t llMax;
};

void PrintTo(const ExerciseCase& c, std::ostream* os) { *os << c.name; }

class DriveExerciserCaseTest : public ServiceDriveTest, public ::testing::WithParamInterface<ExerciseCase> {
protected:
    // The file of the case as the server holds it before the drive starts.
    void MakeServerFile(const std::string& sid, const std::string& name) {
        if (name == "blocked.bin") {
            // Cut into blocks of 256 KiB: the drive's blocks are that small too.
            const std::string bytes = testfiles::Bytes(700000, 3);
            json blocks = json::array();
            for (size_t at = 0; at < bytes.size(); at += 256 * 1024) {
                blocks.push_back(pbase::Base64Encode(bytes.substr(at, 256 * 1024)));
            }
            peer().Control("POST", "file",
                           {{"storeId", sid}, {"parentId", kRootId}, {"name", name}, {"blocks_b64", blocks}});
        } else if (name.rfind("packed-", 0) == 0) {
            // Packed in one block with others, first or second, as the upload's merge leaves it.
            const std::string merged = testfiles::Bytes(130000, 4);
            const bool bFirst = name == "packed-first.bin";
            peer().Control("POST", "file",
                           {{"storeId", sid},
                            {"parentId", kRootId},
                            {"name", name},
                            {"blocks_b64", {pbase::Base64Encode(merged)}},
                            {"offset", bFirst ? 0 : 40000},
                            {"size", bFirst ? 40000 : 60000},
                            {"merged", true}});
        }
    }
};

// Hundreds of random steps on one kind of file (thousands over the cases); the server ends with
// the local copy's bytes.
TEST_P(DriveExerciserCaseTest, RandomStepsMatchALocalCopy) {
    const ExerciseCase c = GetParam();
    // The long form (tests/service/exerciser_long.sh) asks for more steps and lookups alongside.
    const char* szSteps = std::getenv("VELTO_EXERCISER_STEPS");
    const int nSteps = szSteps != nullptr ? std::atoi(szSteps) : 700;
    const char* szSeed = std::getenv("VELTO_EXERCISER_SEED");
    const unsigned nSeed = c.seed + (szSeed != nullptr ? static_cast<unsigned>(std::atoi(szSeed)) * 100 : 0);
    const std::string sid = PrivateStore();
    MakeServerFile(sid, c.name);
    const std::string folder = StartDrive(m_program);
    const std::string local = m_home.PathOf(std::string("local-") + c.name);
    // The test server records every request with its body: a long run has it forget them as it
    // goes, or it fills the memory.
    std::atomic<bool> bDone{false};
    std::thread forget([&] {
        while (szSteps != nullptr && !bDone) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            peer().ClearRequests();
        }
    });
    EXPECT_EQ(InChild([&] {
                  std::unique_ptr<Lookups> pLookups;
                  if (szSteps != nullptr) pLookups.reset(new Lookups(folder + "/" + c.name));
                  std::string result = Exercise(folder + "/" + c.name, local, nSeed, nSteps, c.llMax);
                  const std::string lookups = pLookups ? pLookups->Stop() : "";
                  return result.empty() ? lookups : result;
              }),
              "");
    bDone = true;
    forget.join();
    EXPECT_TRUE(WaitServerBytes(sid, c.name, testfiles::ReadFile(local)));
    StopDrive(m_program);
}

INSTANTIATE_TEST_SUITE_P(Files, DriveExerciserCaseTest,
                         ::testing::Values(ExerciseCase{"made.bin", 11, 1536 * 1024},
                                           ExerciseCase{"blocked.bin", 12, 1536 * 1024},
                                           ExerciseCase{"packed-first.bin", 13, 1024 * 1024},
                                           ExerciseCase{"packed-second.bin", 14, 1024 * 1024}),
                         [](const ::testing::TestParamInfo<ExerciseCase>& info) {
                             std::string name = info.param.name;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
