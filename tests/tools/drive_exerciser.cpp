// The drive's exerciser on a file of a drive that is already mounted (the one `make run` leaves, say):
//
//   drive_exerciser <file on the drive> <local copy> [steps] [seed] [largest size in bytes]
//
// Random reads, writes, truncations and shared mappings of the file, each step compared with the
// local copy, with lookups of the file from two other threads all along. Prints what went wrong
// and exits 1, or prints the number of steps and lookups and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/DriveExerciser.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <file on the drive> <local copy> [steps] [seed] [largest size]\n", argv[0]);
        return 2;
    }
    const int nSteps = argc > 3 ? std::atoi(argv[3]) : 100000;
    const unsigned nSeed = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1;
    const int64_t llMax = argc > 5 ? std::atoll(argv[5]) : 262144;
    if (nSteps <= 0 || llMax <= 0) {
        std::fprintf(stderr, "steps and size must be positive\n");
        return 2;
    }
    exerciser::Lookups lookups(argv[1]);
    const std::string result = exerciser::Exercise(argv[1], argv[2], nSeed, nSteps, llMax);
    const std::string lookup = lookups.Stop();
    if (!result.empty() || !lookup.empty()) {
        std::printf("failed: %s\n", (result.empty() ? lookup : result).c_str());
        return 1;
    }
    std::printf("%d steps passed (seed %u, at most %lld bytes), %lld lookups alongside\n", nSteps, nSeed,
                static_cast<long long>(llMax), static_cast<long long>(lookups.Count()));
    return 0;
}
