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
#include "common/DriveExerciser.h"
#include "common/FileBytes.h"

using namespace svctest;
using namespace exerciser;

namespace {

// Runs the function on a thread of its own, as a program on the drive would, and returns what it
// returned: "" when all went well, else what went wrong. Not a forked child: a fork of this process,
// whose other threads may hold the sanitizer's allocator lock at that moment, can leave the child
// waiting for that lock for ever.
std::string Beside(const std::function<std::string()>& fn) {
    std::string text;
    std::thread runner([&] { text = fn(); });
    runner.join();
    return text;
}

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
    const std::string result = Beside([&]() -> std::string {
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

// A file closed and opened again at once, while others look it up: the kernel hands the drive the
// close's release after the program has gone on, so the open (and a lookup) may meet the release
// half done. What the file held at the close is what the new descriptor and the lookups see, and
// what the server ends with.
TEST_F(DriveExerciserTest, AFileReopenedAtOnceHoldsWhatItHeldAtTheClose) {
    const std::string sid = PrivateStore();
    const std::string folder = StartDrive(m_program);
    const std::string path = folder + "/reopened.bin";
    std::string expected;
    const std::string result = Beside([&]() -> std::string {
        Lookups lookups(path);
        std::mt19937 gen(5);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) return "cannot create, errno " + std::to_string(errno);
        for (int i = 0; i < 600; ++i) {
            // A truncation and a write, each a size the file has not had just before.
            const int64_t to = 1 + static_cast<int64_t>(gen() % 600000);
            const std::string data = testfiles::Bytes(1 + gen() % 90000, gen());
            const int64_t at = static_cast<int64_t>(gen() % 700000);
            if (ftruncate(fd, to) != 0 || !WriteAt(fd, data.data(), static_cast<int64_t>(data.size()), at)) {
                return "step " + std::to_string(i) + " failed, errno " + std::to_string(errno);
            }
            expected.resize(static_cast<size_t>(to), '\0');
            if (expected.size() < at + data.size()) expected.resize(at + data.size(), '\0');
            expected.replace(static_cast<size_t>(at), data.size(), data);
            close(fd);
            fd = open(path.c_str(), O_RDWR);
            if (fd < 0) return "reopen " + std::to_string(i) + " failed, errno " + std::to_string(errno);
            if (SizeOf(fd) != static_cast<int64_t>(expected.size())) {
                return "reopen " + std::to_string(i) + ": size " + std::to_string(SizeOf(fd)) + " instead of " +
                       std::to_string(expected.size());
            }
            const std::string got = ReadAt(fd, 0, static_cast<int64_t>(expected.size()));
            if (got != expected) return "reopen " + std::to_string(i) + ": " + FirstDifference(got, expected);
        }
        close(fd);
        const std::string lookup = lookups.Stop();
        return lookup;
    });
    EXPECT_EQ(result, "");
    EXPECT_TRUE(WaitServerBytes(sid, "reopened.bin", expected));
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
    // The long form may ask for a smaller file: every version the drive stores stays in the local
    // block store and on the test server, so a long run on a large file fills the disk and memory.
    const char* szMax = std::getenv("VELTO_EXERCISER_MAX_BYTES");
    const int64_t llMax = szMax != nullptr && std::atoll(szMax) > 0 ? std::atoll(szMax) : c.llMax;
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
    EXPECT_EQ(Beside([&] {
                  std::unique_ptr<Lookups> pLookups;
                  if (szSteps != nullptr) pLookups.reset(new Lookups(folder + "/" + c.name));
                  std::string result = Exercise(folder + "/" + c.name, local, nSeed, nSteps, llMax);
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
