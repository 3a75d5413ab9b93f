// The product version a program file carries, in place of a version resource.
//
// Contract: a program carries its version in the ELF section ".velto_version": two 32-bit
// little-endian words, the most significant (major << 16 | minor) and the least significant
// (build << 16 | revision). VELTO_PRODUCT_VERSION puts one into the program that uses it
// (once per program). ReadProductVersion is false (errno set) when the file can't be read,
// is not a 64-bit ELF file or has no such section of at least 8 bytes.
#pragma once

#include <cstdint>
#include <string>

#define VELTO_PRODUCT_VERSION(major, minor, build, revision)                                            \
    extern "C" __attribute__((section(".velto_version"), used))                                         \
    const uint32_t velto_product_version[2] = {(static_cast<uint32_t>(major) << 16) | ((minor)&0xFFFF), \
                                               (static_cast<uint32_t>(build) << 16) | ((revision)&0xFFFF)}

namespace platform {

bool ReadProductVersion(const std::string& path, uint32_t* mostSignificant, uint32_t* leastSignificant);

}  // namespace platform
