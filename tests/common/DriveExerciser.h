#pragma once
// The drive's exerciser: random reads, writes, truncations and shared mappings of one file on the
// drive, each step compared with a copy on the local disk; and lookups of the file from other
// threads alongside. The service tests and tools/drive_exerciser (a drive of a running service)
// share it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/FileBytes.h"

namespace exerciser {

inline std::string ReadAt(int fd, int64_t at, int64_t n) {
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

inline bool WriteAt(int fd, const char* p, int64_t n, int64_t at) {
    int64_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, static_cast<size_t>(n - done), at + done);
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

inline int64_t SizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Where two byte strings first differ.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    auto m = std::mismatch(a.begin(), a.end(), b.begin());
    return "first difference at " + std::to_string(m.first - a.begin());
}

// The exerciser: nOps random steps on the drive's file and the local copy alike. After every step
// the sizes, the bytes of a random range and those of the range the step touched are compared
// (read through the drive, its cached pages dropped first); every 100 steps and at the end the
// whole files.
inline std::string Exercise(const std::string& drive, const std::string& local, unsigned seed, int nOps, int64_t llMax) {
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
    // The file is made first when it does not exist: a lookup before the exerciser's own create
    // would be a failure of the test, not of the drive.
    explicit Lookups(const std::string& path, int nThreads = 2) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) close(fd);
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

}  // namespace exerciser
