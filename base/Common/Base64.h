#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks). The decoder stops at the first
// "=" or character outside the alphabet and ignores the rest.

#include <cstddef>
#include <string>

namespace pbase {

std::string Base64Encode(const std::string& strInput);
std::string Base64Encode(const unsigned char* pData, size_t nLen);
std::string Base64Decode(const std::string& strInput);
std::string Base64Decode(const unsigned char* pData, size_t nLen, size_t& nDecodedLen);

}  // namespace pbase
