/*
 * Makes repeatable random data, hashes it, moves whole files between disk and byte vectors, and
 * lists a folder. The functions share no state and report no stream errors, so a file that can't
 * be opened reads as an empty vector.
 */
#pragma once
// Helpers of the block-store tests: scratch folders, data, file bytes, captured logs.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/Vendor/md5.h"
#include "common/LogCapture.h"
#include "common/TempDir.h"

namespace osstest {

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// on each run, and a shorter buffer is a prefix of a longer one with that seed.
inline std::vector<char> RandomBytes(size_t n, uint32_t seed) {
    std::vector<char> v(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(gen() & 0xFF);
    return v;
}

inline std::string Md5(const std::vector<char>& v) {
    return pbase::GetBufferMd5(v.data(), static_cast<uint32_t>(v.size()));
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Directory iteration has no defined order, so the names are sorted to compare directly with an
// expected list.
inline std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : boost::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace osstest
