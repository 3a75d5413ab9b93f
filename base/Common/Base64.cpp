/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. Both
 * directions rest on kAlphabet: the encoder indexes it by six-bit value, the decoder looks
 * characters up in a reverse table built from it. The std::string overloads hand their bytes to
 * the pointer versions, which do the work.
 */
#include "base/Common/Base64.h"

#include <array>

namespace pbase {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it.
const std::array<signed char, 256>& DecodeTable() {
    // The language runs this initializer once, even if several threads arrive together.
    static const std::array<signed char, 256> s_table = [] {
        std::array<signed char, 256> t;
        t.fill(-1);
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        }
        return t;
    }();
    return s_table;
}

}  // namespace

std::string Base64Encode(const unsigned char* pData, size_t nLen) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((nLen + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= nLen; i += 3) {
        unsigned v = (pData[i] << 16) | (pData[i + 1] << 8) | pData[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(kAlphabet[(v >> 6) & 0x3F]);
        out.push_back(kAlphabet[v & 0x3F]);
    }
    size_t rest = nLen - i;
    if (rest == 1) {
        // One byte left: "M" (0x4D) gives the values 19 and 16, hence "TQ==".
        unsigned v = pData[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.append("==");
    } else if (rest == 2) {
        unsigned v = (pData[i] << 16) | (pData[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(kAlphabet[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Encode(const std::string& strInput) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(strInput.data()), strInput.size());
}

std::string Base64Decode(const unsigned char* pData, size_t nLen, size_t& nDecodedLen) {
    const auto& table = DecodeTable();
    std::string out;
    out.reserve(nLen / 4 * 3 + 2);
    unsigned acc = 0;
    int nChars = 0;
    for (size_t i = 0; i < nLen; ++i) {
        signed char v = table[pData[i]];
        if (v < 0) {
            break;  // "=" or any character outside the alphabet ends the input
        }
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++nChars == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            nChars = 0;
        }
    }
    // The shifts drop the spare low bits of an unfinished group: "TQ" leaves acc = 0x4D0, and
    // 0x4D0 >> 4 is 0x4D. Three characters hold 18 bits, hence 10 and 2. A single leftover
    // character has only six bits and yields no byte.
    if (nChars == 2) {
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    } else if (nChars == 3) {
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    nDecodedLen = out.size();
    return out;
}

std::string Base64Decode(const std::string& strInput) {
    size_t n = 0;
    return Base64Decode(reinterpret_cast<const unsigned char*>(strInput.data()), strInput.size(), n);
}

}  // namespace pbase
