/*
 * Checks, converts, splits and formats text, and reads and writes XML trees. Path pieces come from
 * PathElements, which cuts a path into a list that the callers pick from or join again; the
 * extension tests build on those pieces. Encoding conversions pull code points out of DecodeUtf8
 * or push them through AppendUtf8, so malformed input vanishes instead of failing. Errors surface
 * in different ways: a failed CHECK ends the process, loading XML can throw, and saving XML only
 * logs. ImbueUtf8PathLocale changes process-wide settings and belongs at start-up, before paths
 * are used.
 */
#include "base/Common/Common.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>
#include <http_parser.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/locale/util.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/SysError.h"

namespace pbase {

namespace {

// The one process-wide engine, seeded with the start time in whole seconds.
std::mt19937 g_randomEngine(static_cast<uint32_t>(::time(nullptr)));

// Both separators count on every platform, so a backslash in a local name also splits it.
bool IsSep(char c) { return c == '/' || c == '\\'; }

// Parses into `parsed`; logs and returns false for text that is no URL.
bool ParseUrl(const std::string& url, struct http_parser_url& parsed) {
    http_parser_url_init(&parsed);
    // The 0 says that this is no CONNECT request, so a bare "host:port" is refused. A path alone,
    // such as "/a", does parse, which is why callers must still ask whether a host was found.
    if (http_parser_parse_url(url.c_str(), url.size(), 0, &parsed) != 0) {
        LOG(ERROR) << "Failed to parse url:\n " << url;
        return false;
    }
    return true;
}

// The elements of a path, as the Windows path rules see them: an optional root name
// ("C:" or "//server"), an optional root directory ("/"), the names, and "." for a
// trailing separator. '/' and '\' both separate; elements come back in generic form.
std::vector<std::string> PathElements(const std::string& path) {
    std::vector<std::string> elems;
    size_t i = 0;
    const size_t n = path.size();
    // Exactly two leading separators start a server name: "//srv/a" gives "//srv", "/", "a". With
    // three or more, the run is an ordinary root directory, so "///a" gives "/", "a".
    if (n >= 3 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2])) {
        size_t end = 2;
        while (end < n && !IsSep(path[end])) ++end;
        elems.push_back("//" + path.substr(2, end - 2));
        i = end;
    } else if (n >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        elems.push_back(path.substr(0, 2));
        i = 2;
    }
    // A run of separators counts as one root directory element, and that element is present only
    // for an absolute path: "C:/a" has it, "C:a" does not.
    if (i < n && IsSep(path[i])) {
        elems.push_back("/");
        while (i < n && IsSep(path[i])) ++i;
    }
    while (i < n) {
        size_t end = i;
        while (end < n && !IsSep(path[end])) ++end;
        elems.push_back(path.substr(i, end - i));
        i = end;
        // Separators between names are skipped as a run, so "a//b" gives "a", "b". Reaching the
        // end here means the path closed with a separator: "a/b/" gives "a", "b", ".".
        if (i < n) {
            while (i < n && IsSep(path[i])) ++i;
            if (i == n) elems.push_back(".");
        }
    }
    return elems;
}

std::string JoinElements(const std::vector<std::string>& elems, size_t count, char sep) {
    std::string out;
    for (size_t k = 0; k < count; ++k) {
        const std::string& e = elems[k];
        // The root directory adds no text itself; the separator put before the next element stands
        // for it. "/a/b" is "/", "a", "b" and joins to "/a/b", since only the element at index 0
        // goes without a separator.
        if (e == "/" || e == "\\") continue;
        if (k != 0) out += sep;
        out += e;
    }
    return out;
}

void SplitNameExtension(const std::string& name, std::string& stem, std::string& ext) {
    // These two names consist of dots and have no extension; without this test "." would come back
    // as an empty stem with the extension ".".
    if (name == "." || name == "..") {
        stem = name;
        ext.clear();
        return;
    }
    // The last dot decides and stays with the extension: "a.tar.gz" gives "a.tar" and ".gz", while
    // ".profile" gives an empty stem and ".profile".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

// Number of UTF-16 units a code point takes.
size_t Utf16Units(const std::wstring& text) {
    size_t units = 0;
    for (wchar_t c : text) units += (static_cast<uint32_t>(c) > 0xFFFF) ? 2 : 1;
    return units;
}

// Calls emit(code point) for every well-formed UTF-8 sequence of text. A byte that does
// not start a well-formed sequence is dropped on its own, so the valid text after it
// (even right after a truncated sequence) is kept.
template <typename Emit>
void DecodeUtf8(const std::string& text, Emit emit) {
    const size_t n = text.size();
    size_t i = 0;
    auto byteAt = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        const unsigned char b = byteAt(i);
        if (b < 0x80) {
            emit(b);
            ++i;
            continue;
        }
        size_t len = 0;
        // The second byte carries the limits that the lead byte alone can't express. After E0 and
        // F0 the raised lower bound refuses forms longer than needed; after F4 the lowered upper
        // bound stops at U+10FFFF. Lead bytes C0 and C1 could only start such overlong forms, so
        // they match no branch below.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here, before the loop can read past the
        // last byte.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char c = byteAt(i + k);
            const unsigned char min = (k == 1) ? lo : 0x80;
            const unsigned char max = (k == 1) ? hi : 0xBF;
            if (c < min || c > max) {
                ok = false;
            } else {
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!ok) {
            // Steps over the lead byte only. For E2 82 41 the E2 fails, 82 is then dropped because
            // it starts nothing, and 41 still comes out as "A".
            ++i;
            continue;
        }
        emit(cp);
        i += len;
    }
}

// Appends the UTF-8 form of a code point; surrogates and values beyond U+10FFFF are dropped.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three-byte forms would otherwise be written for surrogates, which are not valid UTF-8.
        // Utf16ToUtf8 counts on this to lose an unpaired low surrogate.
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// ---------------------------------------------------------------- validity checks

// The expressions below are compiled once: these checks run per name and per request.

bool IsValidFileName(const std::string& name) {
    if (name.empty()) return false;
    const std::wstring wide = Utf8ToWide(name);
    // regex_match needs the whole text to match, so "con" is refused but "console" and "con.txt"
    // pass. Being static, the expression is compiled on the first call and shared afterwards.
    static const boost::wregex reserved(L"((con)|(prn)|(aux)|(nul)|(com)[1-9]|(lpt)[1-9])", boost::regex::perl);
    if (boost::regex_match(wide, reserved)) return false;
    // The name is measured in UTF-16 units, as the file systems that share these names count.
    static const boost::wregex allowed(L"[^/\\\\:*?\"<>|]+", boost::regex::perl);
    // Utf8ToWide drops invalid bytes, so a name that was not empty can still be empty here; the
    // lower bound catches that. A code point beyond U+FFFF counts as two units.
    const size_t units = Utf16Units(wide);
    return units >= 1 && units <= 255 && boost::regex_match(wide, allowed);
}

NameFault CheckNodeName(const std::string& name) {
    // The order of the tests sets which fault is reported: a name with a separator is NotOneName
    // even if it is also too long. The explicit length 3 puts the NUL into the searched set, where
    // a plain literal would end before it.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        return NameFault::NotOneName;
    }
    // This counts bytes, not characters. UTF-8 never takes fewer bytes than UTF-16 takes units, so
    // a valid name that passes here also meets the upper limit in IsValidFileName.
    if (name.size() > kMaxNodeName) return NameFault::TooLong;
    // Bytes that are no UTF-8 would reach the server as other characters.
    if (ToValidUtf8(name) != name || !IsValidFileName(name)) return NameFault::NotOnServer;
    return NameFault::None;
}

bool IsValidIPv4(const std::string& text) {
    static const boost::regex re(
        "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$",
        boost::regex::perl);
    return boost::regex_match(text, re);
}

bool IsValidUserName(const std::string& text) {
    // Only ASCII letters, digits and the underscore are listed, so the limits of 3 and 20 count
    // bytes and characters alike.
    static const boost::regex re("^[0-9a-zA-Z_]{3,20}$", boost::regex::perl);
    return boost::regex_match(text, re);
}

bool IsValidPassword(const std::string& text) {
    // Takes 5 to 15 characters from the listed set; a space or a non-ASCII byte makes the whole
    // text fail.
    static const boost::regex re("^[0-9a-zA-Z~!@#%&_<>\\-\\=\\,\\.\\*\\.\\?\\+\\$\\^\\[\\]\\(\\)\\{\\}\\|\\\\/]{5,15}$",
                                 boost::regex::perl);
    return boost::regex_match(text, re);
}

bool IsPasswordChar(const std::string& text) {
    // Matches exactly one character from the same set as IsValidPassword. Change both lists
    // together, or a character accepted here could make the finished password invalid.
    static const boost::regex re("[0-9a-zA-Z~!@#%&_<>\\-\\=\\,\\.\\*\\.\\?\\+\\$\\^\\[\\]\\(\\)\\{\\}\\|\\\\/]",
                                 boost::regex::perl);
    return boost::regex_match(text, re);
}

bool IsHexString(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Empty text gives false as well, so false doesn't prove that there is a backslash.
bool HasNoBackslash(const std::string& text) { return !text.empty() && text.find('\\') == std::string::npos; }

// ---------------------------------------------------------------- control characters

namespace {

// The length of the control character at i (0: none) and its code point: C0, DEL, C1 (U+0080 to
// U+009F in UTF-8), and the controls of the bidirectional order (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which make a name read as another one.
size_t ControlCharAt(const std::string& text, size_t i, unsigned& cp) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    cp = c;
    if (c < 0x20 || c == 0x7F) return 1;
    // Past the end d becomes 0, which fits none of the second-byte tests below, so a truncated
    // sequence is not taken for a control character.
    const unsigned char d = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && d >= 0x80 && d <= 0x9F) {
        cp = d;
        return 2;
    }
    if (c == 0xD8 && d == 0x9C) {
        cp = 0x061C;
        return 2;
    }
    if ((c == 0xE2) && i + 2 < text.size()) {
        const unsigned char e = static_cast<unsigned char>(text[i + 2]);
        // Builds the code point from the low six bits of the two following bytes: E2 80 AE gives
        // 0x2000 | 0 | 0x2E = U+202E. The result counts only if one of the two range tests accepts
        // it.
        cp = 0x2000 | ((d & 0x3Fu) << 6) | (e & 0x3Fu);
        if (d == 0x80 && (e == 0x8E || e == 0x8F || (e >= 0xAA && e <= 0xAE))) return 3;
        if (d == 0x81 && e >= 0xA6 && e <= 0xA9) return 3;
    }
    // No control character after all, so the trial value above is undone.
    cp = c;
    return 0;
}

}  // namespace

std::string EscapeControlChars(const std::string& text, bool bKeepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        const size_t n = ControlCharAt(text, i, cp);
        // Ordinary text is copied one byte at a time. That keeps longer UTF-8 characters whole,
        // because their continuation bytes (80 to BF) match no start tested in ControlCharAt.
        if (n == 0 || (bKeepLineBreaks && text[i] == '\n')) {
            out += text[i++];
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            // The escape takes six characters and a terminator. It fits because ControlCharAt
            // reports no code point above U+2069, so four hex digits are enough.
            char sz[8];
            snprintf(sz, sizeof sz, "\\u%04x", cp);
            out += sz;
        }
        i += n;
    }
    return out;
}

// ---------------------------------------------------------------- encodings

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(out, static_cast<uint32_t>(c));
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    // The cast keeps the full code point because wchar_t holds 32 bits on this platform; no
    // surrogate pairs are made.
    DecodeUtf8(text, [&out](uint32_t cp) { out += static_cast<wchar_t>(cp); });
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    DecodeUtf8(text, [&out](uint32_t cp) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    });
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size(); ++k) {
        const uint32_t u = text[k];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF) {
                // The reverse of Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of k then skips the low half, which would otherwise be looked at
                // again.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[k + 1] - 0xDC00));
                ++k;
            }
            continue;  // an unpaired high surrogate is dropped
        }
        AppendUtf8(out, u);  // an unpaired low surrogate is dropped there
    }
    return out;
}

// Decoding and encoding again returns valid text byte for byte, since only shortest forms are
// accepted and written. CheckNodeName relies on this when it compares the result with its input to
// detect invalid bytes.
std::string ToValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    DecodeUtf8(text, [&out](uint32_t cp) { AppendUtf8(out, cp); });
    return out;
}

std::string Utf8ToAnsi(const std::string& text) { return ToValidUtf8(text); }

// ---------------------------------------------------------------- sizes

std::string FormatFileSize(int64_t bytes) {
    struct Unit {
        int64_t threshold;
        int64_t divisor;
        const char* name;
    };
    // Each threshold is 1000 times the next smaller unit, not 1024 times, so the number keeps at
    // most three digits before the point: 1024000 bytes is shown as "0.97 M" rather than "1000 K".
    // The search takes the first match, so the rows must stay in descending order.
    static const Unit kUnits[] = {
        {1125899906842624000LL, 1LL << 60, " E"},
        {1099511627776000LL, 1LL << 50, " P"},
        {1073741824000LL, 1LL << 40, " T"},
        {1048576000LL, 1LL << 30, " G"},
        {1024000LL, 1LL << 20, " M"},
    };
    int64_t divisor = 1;
    const char* unit = "";
    bool chosen = false;
    for (const Unit& u : kUnits) {
        if (bytes >= u.threshold) {
            divisor = u.divisor;
            unit = u.name;
            chosen = true;
            break;
        }
    }
    // Kilobytes start at the full 1024, so 1023 is printed as "1023" with no unit. Negative values
    // reach no threshold and stay undivided too.
    if (!chosen && bytes >= 1024) {
        divisor = 1024;
        unit = " K";
    }
    float value = static_cast<float>(bytes);
    if (divisor != 1) value = value / static_cast<float>(divisor);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*g", 9, static_cast<double>(value));
    std::string text(buf);
    const size_t dot = text.rfind('.');
    // Cuts after two decimals without rounding: 1023999 bytes is 999.999023 K and becomes "999.99
    // K". Shorter fractions stay as they are, so 1536 gives "1.5 K".
    if (dot != std::string::npos && text.size() - dot - 1 > 2) text.resize(dot + 3);
    return text + unit;
}

std::string FormatThousands(int64_t n) {
    const std::string digits = std::to_string(n);
    const size_t start = (n < 0) ? 1 : 0;
    std::string out = digits.substr(0, start);
    const size_t count = digits.size() - start;
    for (size_t k = 0; k < count; ++k) {
        // A comma goes in wherever the digits still to come form whole groups of three. For
        // 1234567 that is at k = 1 and k = 4, giving "1,234,567"; the sign was copied before and
        // isn't counted, so -1234 gives "-1,234".
        if (k != 0 && (count - k) % 3 == 0) out += ',';
        out += digits[start + k];
    }
    return out;
}

// ---------------------------------------------------------------- path pieces

std::string GetFileName(const std::string& path) {
    const std::vector<std::string> elems = PathElements(path);
    // The last element need not be a name: "a/b/" gives ".", "/" gives "/", and an empty path
    // gives an empty string.
    return elems.empty() ? std::string() : elems.back();
}

std::string GetFileStem(const std::string& path) {
    std::string stem, ext;
    SplitNameExtension(GetFileName(path), stem, ext);
    return stem;
}

std::string GetFileExtension(const std::string& path) {
    std::string stem, ext;
    SplitNameExtension(GetFileName(path), stem, ext);
    return ext;
}

std::string GetFileExtensionText(const std::string& path) { return GetFileExtension(path); }

std::string GetParentPath(const std::string& path) {
    const std::vector<std::string> elems = PathElements(path);
    // A single element has nothing above it, so "a", "/" and "C:" all give an empty parent.
    if (elems.size() <= 1) return std::string();
    const bool driveRoot = elems[0].size() == 2 && elems[0][1] == ':';
    std::string out;
    // Drops just the last element. For "a/b/" that is the ".", so the result is "a/b"; for "/a"
    // the root remains and the result is "/".
    for (size_t k = 0; k + 1 < elems.size(); ++k) {
        const std::string& e = elems[k];
        if (e == "/") {
            out += '/';
            continue;
        }
        // "C:a" has no separator between the drive and the first name
        if (!out.empty() && out.back() != '/' && !(k == 1 && driveRoot)) out += '/';
        out += e;
    }
    return out;
}

std::string GetParentDir(const std::string& path) { return GetParentPath(path); }

std::string RemoveTrailingSeparators(const std::string& path) {
    // The separators of a root go too: "/" becomes empty and "C:/" becomes "C:".
    size_t end = path.size();
    while (end > 0 && IsSep(path[end - 1])) --end;
    return path.substr(0, end);
}

void AppendSlash(std::string& path) {
    // An empty path stays empty, since a slash would turn it into the root. It must be tested
    // first because back() needs at least one character.
    if (path.empty() || IsSep(path.back())) return;
    path += '/';
}

std::string ToWindowsPath(const std::string& path) {
    const std::vector<std::string> elems = PathElements(path);
    return JoinElements(elems, elems.size(), '\\');
}

// Goes through UTF-8 so that PathElements serves both string types; wide values that are no valid
// code point get lost on the way.
std::wstring ToWindowsPathW(const std::wstring& path) { return Utf8ToWide(ToWindowsPath(WideToUtf8(path))); }

std::string ToSlashPath(const std::string& path) {
    const std::vector<std::string> elems = PathElements(path);
    return JoinElements(elems, elems.size(), '/');
}

// ---------------------------------------------------------------- extension tests

bool IsSameExtension(const std::string& path, const std::string& extension) {
    // The extension must be given with its dot, as GetFileExtension returns it: ".txt" matches
    // "a.TXT", but "txt" does not.
    return ToUpper(GetFileExtension(path)) == ToUpper(extension);
}

bool IsExeFile(const std::string& path) { return ToUpper(GetFileExtension(path)) == ".EXE"; }

bool IsIconFile(const std::string& path) {
    const std::string ext = ToUpper(GetFileExtension(path));
    return ext == ".ICO" || ext == ".ICON";
}

bool IsOfficeExtension(const std::string& extension) {
    // Expects the extension itself, dot included, not a path. The match is exact, so ".docx" is
    // not accepted.
    const std::string ext = ToUpper(extension);
    return ext == ".XLS" || ext == ".DOC" || ext == ".PPT";
}

// Unlike the other extension tests this one respects case: "a.DB" is not a match.
bool IsDbFile(const std::string& path) { return GetFileExtension(path) == ".db"; }

// ---------------------------------------------------------------- identifiers

std::string CreateGuid32() {
    boost::uuids::random_generator generator;  // the system's cryptographic source
    std::string text = boost::uuids::to_string(generator());
    std::string out;
    out.reserve(32);
    for (char c : text) {
        if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The text form has 36 characters, four of them hyphens, so 32 must remain. Any other length
    // ends the process.
    CHECK(out.size() == 32);
    return out;
}

// Each call advances the one shared engine, so the numbers a caller sees depend on the calls made
// before, including those through RandomInt.
uint32_t RandomUInt() { return static_cast<uint32_t>(g_randomEngine()); }

// Keeps the same 32 bits and reads them as signed, so negative values are as common as the others.
int32_t RandomInt() { return static_cast<int32_t>(RandomUInt()); }

// ---------------------------------------------------------------- splitting and joining

bool SplitString(const std::string& text, std::vector<std::string>& out, const std::string& separators) {
    typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
    // Every character here is a separator in its own right, not part of one longer separator: with
    // ",;" the text "a,;b" gives "a" and "b".
    const boost::char_separator<char> sep(separators.c_str());
    const Tokenizer tokens(text, sep);
    for (const std::string& piece : tokens) out.push_back(piece);
    return !out.empty();
}

uint32_t SplitIntoBlocks(uint32_t total, std::vector<uint32_t>& sizes, uint32_t blockSize) {
    // blockSize must not be 0, as it is a divisor. For total 10 and blockSize 4 the remainder is 2
    // and the count 3, so 4, 4, 2 are appended; total 8 gives 4, 4, and total 0 appends nothing.
    // Entries already in sizes stay, and the return value counts the new ones only.
    const uint32_t remainder = total % blockSize;
    const uint32_t count = total / blockSize + (remainder ? 1 : 0);
    for (uint32_t k = 0; k < count; ++k) {
        sizes.push_back((k + 1 == count && remainder) ? remainder : blockSize);
    }
    return count;
}

std::string JoinWithSeparator(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const std::string& item : items) {
        out += item;
        out += separator;
    }
    return out;
}

// ---------------------------------------------------------------- hexadecimal

std::string HexEncode(const void* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string out(length * 2, '0');
    for (size_t k = 0; k < length; ++k) {
        out[2 * k] = kDigits[bytes[k] >> 4];
        out[2 * k + 1] = kDigits[bytes[k] & 0x0F];
    }
    return out;
}

void HexDecode(const std::string& text, unsigned char* out) {
    // Empty text ends the process. With an odd number of digits the division drops the last one,
    // so "ABC" writes the single byte 0xAB.
    CHECK(!text.empty());
    const size_t n = text.size() / 2;
    for (size_t k = 0; k < n; ++k) out[k] = 0;
    // A character that is no hex digit is logged and counts as 0, and decoding goes on. The caller
    // isn't told, so text that may be malformed should go through IsHexString first.
    auto nibble = [&text](char c, unsigned char& value) {
        if (c >= '0' && c <= '9') {
            value = static_cast<unsigned char>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = static_cast<unsigned char>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            value = static_cast<unsigned char>(c - 'a' + 10);
        } else {
            LOG(ERROR) << "Hex string error " << text;
            value = 0;
        }
    };
    for (size_t k = 0; k < n; ++k) {
        unsigned char hi = 0, lo = 0;
        nibble(text[2 * k], hi);
        nibble(text[2 * k + 1], lo);
        out[k] = static_cast<unsigned char>((hi << 4) | lo);
    }
}

bool HexToUInt(const std::string& text, uint32_t& out) {
    // This test also keeps out what strtoull would accept by itself: leading spaces, a sign or
    // "0x". On failure out is left as it was.
    if (!IsHexString(text)) return false;
    // The cast keeps the low 32 bits, so "100000001" gives 1.
    out = static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 16));
    return true;
}

std::string UIntToHex(uint32_t value) {
    // Eight digits and a terminator are the longest case. There is no padding: 10 gives "A".
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%X", value);
    return buf;
}

// ---------------------------------------------------------------- trimming and case

std::string TrimString(const std::string& text) { return boost::algorithm::trim_copy(text); }

std::string RemoveSpaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

std::string ToLower(const std::string& text) {
    std::string out(text);
    // The character functions take only unsigned char values or EOF, so a negative char from a
    // UTF-8 byte must be converted first. Working byte by byte, this changes ASCII letters in the
    // C locale and leaves other characters alone.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ToUpper(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Follows the byte-wise rule of ToUpper, so accented letters in UTF-8 match only in the same case.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) { return ToUpper(a) == ToUpper(b); }

// ---------------------------------------------------------------- URLs

bool IsValidUrl(const std::string& url) {
    struct http_parser_url parsed;
    return ParseUrl(url, parsed);
}

std::string GetUrlHost(const std::string& url) {
    struct http_parser_url parsed;
    if (!ParseUrl(url, parsed)) return std::string();
    if (!(parsed.field_set & (1 << UF_HOST))) return std::string();
    return url.substr(parsed.field_data[UF_HOST].off, parsed.field_data[UF_HOST].len);
}

std::string GetHostOrName(const std::string& text) {
    std::string host = GetUrlHost(text);
    // A plain name such as "example.org" is no URL, so GetUrlHost logs an error and returns
    // nothing; a dot and no separator is then enough to take the text as the host. "localhost" has
    // no dot and gives an empty result.
    if (host.empty() && text.find('.') != std::string::npos && text.find('/') == std::string::npos &&
        text.find('\\') == std::string::npos) {
        host = text;
    }
    return RemoveSpaces(host);
}

std::string UrlEncodeFileName(const std::string& url) {
    const size_t slash = url.rfind('/');
    const size_t restStart = (slash == std::string::npos) ? 0 : slash + 1;
    std::string out = url.substr(0, restStart);
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t k = restStart; k < url.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(url[k]);
        // The 0x80 limit holds even if the current locale counts higher bytes as letters, so UTF-8
        // bytes are always escaped. A "%" is escaped as well, so encoding twice turns "%20" into
        // "%2520".
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '.' || c == '_' || c == '-' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out;
}

// ---------------------------------------------------------------- XML files

void LoadXmlFile(const std::string& path, boost::property_tree::wptree& tree) {
    boost::system::error_code ec;
    // A missing file is only logged and leaves tree untouched, whereas a file that can't be opened
    // or parsed throws. Callers must be ready for both.
    if (!boost::filesystem::exists(boost::filesystem::path(path), ec)) {
        LOG(ERROR) << path << " not exist";
        return;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        BOOST_PROPERTY_TREE_THROW(boost::property_tree::xml_parser::xml_parser_error("cannot open file", path, 0));
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // The wide tree needs a wide stream, so the bytes are decoded by hand here instead of through
    // the stream's locale. Invalid UTF-8 is dropped before the parser sees it.
    std::wistringstream stream(Utf8ToWide(bytes.str()));
    // Trimming matters because SaveXmlFile indents with tabs and line breaks, which would
    // otherwise come back as text inside the tree.
    boost::property_tree::read_xml(
        stream, tree,
        boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace);
}

void SaveXmlFile(const std::string& path, const boost::property_tree::wptree& tree) {
    try {
        // The XML is built in memory before the file is opened, because opening truncates it: a
        // failure while formatting leaves the old content in place.
        std::wostringstream stream;
        boost::property_tree::write_xml(
            stream, tree, boost::property_tree::xml_writer_make_settings<std::wstring>(L'\t', 1, L"UTF-8"));
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("cannot open " + path + " for writing");
        file << WideToUtf8(stream.str());
        // Writes may sit in the buffer until now; flushing first lets the check below notice a
        // failure such as a full disk.
        file.flush();
        if (!file) throw std::runtime_error("cannot write " + path);
    } catch (const std::exception& e) {
        // Failures end here in the log, so the caller can't tell from the call whether the file
        // was written.
        LOG(ERROR) << e.what();
    }
}

std::string TreeToXmlText(const boost::property_tree::ptree& tree) {
    std::ostringstream stream;
    boost::property_tree::write_xml(stream, tree,
                                    boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "UTF-8"));
    return stream.str();
}

std::string TreeToXmlTextOrEmpty(const boost::property_tree::ptree& tree) {
    // empty() asks for children only: a tree that holds just a value of its own counts as empty.
    // Without this test the result would still contain the XML declaration.
    if (tree.empty()) return std::string();
    return TreeToXmlText(tree);
}

void XmlTextToTree(const std::string& text, boost::property_tree::ptree& tree) {
    std::istringstream stream(text);
    // No flags are passed, so unlike LoadXmlFile this keeps comments and surrounding white space.
    // Malformed text throws.
    boost::property_tree::read_xml(stream, tree);
}

// ---------------------------------------------------------------- system error texts

std::string GetSystemErrorText(int code) { return platform::ErrorText(code); }

std::string GetLastErrorText() {
    // Read before anything else happens, since later calls may overwrite the error number.
    const int code = platform::LastError();
    return GetSystemErrorText(code);
}

// ---------------------------------------------------------------- path locale

void ImbueUtf8PathLocale() {
    // The file-system library takes the environment's locale first: one that names a locale not
    // generated on this machine would throw there, and end the program before it did anything.
    // Such a program runs in the UTF-8 C locale instead, and so do the programs it starts.
    try {
        // Constructed only to see whether it throws; the object itself is not used.
        std::locale probe("");
    } catch (const std::runtime_error&) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
    }
    // The setting applies to every path in the process, and the setenv above changes the shared
    // environment, so call this before other threads start.
    boost::filesystem::path::imbue(
        boost::locale::util::create_utf8_codecvt(std::locale(), boost::locale::wchar_t_facet));
}

}  // namespace pbase
