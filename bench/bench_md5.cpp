// MD5 throughput: our digest API against OpenSSL's EVP called directly, and the file object id of a
// large file against md5sum of the same file (usage: kUsage).

#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchArgs.h"
#include "ScratchFolder.h"
#include "base/Common/Common.h"
#include "base/Common/ReadFileObject.h"
#include "base/Vendor/md5.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

const size_t MiB = 1024 * 1024;
const size_t kBlock = 10 * MiB;  // the system's block size

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The buffer has room for the longest digest EVP can give; EVP_Digest sets n to the length really
// written, 16 bytes for MD5, so HexEncode gives 32 characters. Returning text lets main compare it
// directly with the string from GetBufferMd5.
std::string EvpMd5Hex(const void* data, size_t len) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr);
    return pbase::HexEncode(digest, n);
}

// Best of `rounds` runs, in seconds.
template <typename F>
double Best(int rounds, F&& f) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, Seconds(t0, Clock::now()));
    }
    return best;
}

// Both times must be for the same bytes. The last column divides times, not rates, so above 1
// means ours is slower: 256 MiB in 0.5 s against 0.4 s prints 512 and 640 MB/s and a ratio of
// 1.250.
void Report(const char* what, size_t bytes, double ours, double evp) {
    double mb = static_cast<double>(bytes) / MiB;
    std::printf("%-34s ours %8.1f MB/s   EVP %8.1f MB/s   ours/EVP time %.3f\n", what, mb / ours, mb / evp, ours / evp);
}

}  // namespace

const char* const kUsage =
    "usage: bench_md5 [buffer MiB (256, at least 10)] [file MiB (1024; 0: no file)] [rounds (5)]\n"
    "MD5 throughput of our digest against OpenSSL's EVP, and the file object id of a file against md5sum.\n";

int main(int argc, char** argv) {
    BenchArgs args(argc, argv, kUsage);
    // The lower bound is 10 MiB / 1 MiB = 10, so the per-block runs below have at least one whole
    // block to hash.
    const size_t bufMiB = static_cast<size_t>(args.Number("buffer MiB", 256, kBlock / MiB));
    const size_t fileMiB = static_cast<size_t>(args.Number("file MiB", 1024));
    const int rounds = static_cast<int>(args.Number("rounds", 5, 1));
    args.Done();

    std::vector<unsigned char> buf(bufMiB * MiB);
    // The fixed seed gives the same bytes in every run. The size is a multiple of 1 MiB, so steps
    // of 8 fill the buffer exactly.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        uint64_t v = rng();
        std::copy(reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 8, &buf[i]);
    }

    // One digest over the whole buffer.
    std::string ours, evp;
    double tOurs = Best(rounds, [&] { ours = pbase::GetBufferMd5(buf.data(), static_cast<uint32_t>(buf.size())); });
    double tEvp = Best(rounds, [&] { evp = EvpMd5Hex(buf.data(), buf.size()); });
    // Speeds mean nothing if the two sides compute different digests, so a mismatch ends the
    // program before any figure is printed.
    if (ours != evp) {
        std::fprintf(stderr, "digest mismatch: %s vs %s\n", ours.c_str(), evp.c_str());
        return 1;
    }
    std::printf("MD5 of a %zu MiB buffer\n", bufMiB);
    Report("one digest", buf.size(), tOurs, tEvp);

    // The way the system uses it: one digest per 10 MiB block, a fresh digest object each time.
    size_t blocks = buf.size() / kBlock;
    double tOursBlk = Best(rounds, [&] {
        for (size_t b = 0; b < blocks; ++b) {
            ours = pbase::GetBufferMd5(&buf[b * kBlock], static_cast<uint32_t>(kBlock));
        }
    });
    double tEvpBlk = Best(rounds, [&] {
        for (size_t b = 0; b < blocks; ++b) {
            evp = EvpMd5Hex(&buf[b * kBlock], kBlock);
        }
    });
    Report("10 MiB blocks", blocks * kBlock, tOursBlk, tEvpBlk);

    // Small digests show the per-object cost (block names, summary texts).
    const size_t kSmall = 64;
    const size_t kSmallCount = 200000;
    double tOursSmall = Best(rounds, [&] {
        for (size_t i = 0; i < kSmallCount; ++i) {
            // The start moves through 1024 offsets, so the input and its alignment vary. The
            // furthest read ends at byte 1023 + 64 = 1087, well inside the smallest buffer.
            ours = pbase::GetBufferMd5(&buf[i % 1024], kSmall);
        }
    });
    double tEvpSmall = Best(rounds, [&] {
        for (size_t i = 0; i < kSmallCount; ++i) {
            evp = EvpMd5Hex(&buf[i % 1024], kSmall);
        }
    });
    // Seconds for all digests become microseconds for one: 0.1 s / 200000 * 1e6 = 0.5 us.
    std::printf("%-34s ours %8.2f us      EVP %8.2f us      ours/EVP time %.3f\n", "64-byte digests, per digest",
                tOursSmall / kSmallCount * 1e6, tEvpSmall / kSmallCount * 1e6, tOursSmall / tEvpSmall);
    // Both large-buffer ratios must hold; the 64-byte ratio does not count. A missed target only
    // changes this text, not the exit status.
    std::printf("target: ours/EVP within 1.05 for the buffer digests: %s\n",
                (tOurs / tEvp <= 1.05 && tOursBlk / tEvpBlk <= 1.05) ? "met" : "NOT met");

    // The file object id of a large file against md5sum of the same file (both from the page cache).
    if (fileMiB > 0) {
        ScratchFolder dir("bench-md5");
        fs::path file = dir / "big.bin";
        {
            std::ofstream out(file.string(), std::ios::binary);
            // The file repeats the buffer and cuts the last piece: 1000 MiB from a 256 MiB buffer
            // is three full writes and one of 232 MiB. The enclosing braces close the stream, so
            // everything is flushed before the file is read.
            for (size_t written = 0; written < fileMiB * MiB;) {
                size_t n = std::min(buf.size(), fileMiB * MiB - written);
                out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
                written += n;
            }
        }
        std::string id;
        // Caps the rounds at 3, since each one reads the whole file: 5 becomes 3, 2 stays 2.
        int fileRounds = std::max(1, std::min(rounds, 3));
        double tId = Best(fileRounds, [&] { id = pbase::GetFileObjectId(file.string()); });
        std::string cmd = "md5sum '" + file.string() + "' > /dev/null";
        int rc = 0;
        // This time includes starting a shell and the md5sum process, which weighs more the
        // smaller the file is.
        double tSum = Best(fileRounds, [&] { rc = std::system(cmd.c_str()); });
        double mb = static_cast<double>(fileMiB);
        std::printf("\nFile of %zu MiB (%s)\n", fileMiB, id.c_str());
        std::printf("%-34s %8.1f MB/s\n", "file object id (CReadFileObject)", mb / tId);
        // After a nonzero status the measured time says nothing about hashing, so no rate or ratio
        // is printed.
        if (rc == 0) {
            std::printf("%-34s %8.1f MB/s   id/md5sum time %.3f\n", "md5sum", mb / tSum, tId / tSum);
        } else {
            std::printf("md5sum failed (status %d)\n", rc);
        }
    }
    return 0;
}
