#pragma once
// A test's files and data: a file read whole, a file written with the folders it needs, and bytes
// that depend on a seed only.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

namespace testfiles {

// The bytes of a file; empty when it can't be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's bytes, making its folder first.
inline void WriteFile(const std::string& path, const std::string& data) {
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// n bytes that depend on the seed only.
inline std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace testfiles
