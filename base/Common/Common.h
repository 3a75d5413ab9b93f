// Text, encoding, path and identifier helpers used throughout the system.
//
// Narrow strings hold UTF-8, wide strings hold one code point per wchar_t (UTF-32 on
// this platform). Functions that return a piece of a path return it with '/'
// separators; both '/' and '\' are taken as separators on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace pbase {

// ---- validity checks (whole-text matches) ----
bool IsValidFileName(const std::string& name);
bool IsValidIPv4(const std::string& text);
bool IsValidUserName(const std::string& text);
bool IsValidPassword(const std::string& text);
bool IsPasswordChar(const std::string& text);
bool IsHexString(const std::string& text);
bool HasNoBackslash(const std::string& text);

// ---- names of files and folders ----
// The longest name of a node, in bytes: what a local folder takes.
inline constexpr size_t kMaxNodeName = 255;
// What keeps a name from being a node's name, locally and on the server.
enum class NameFault {
    None,
    // Not one name wherever the node is shown: empty, ".", "..", or holding "/", a NUL or "\"
    // (a separator where the server's other clients run).
    NotOneName,
    // Longer than kMaxNodeName bytes.
    TooLong,
    // One local name, but the server holds no such name (IsValidFileName refuses it, or it is
    // no UTF-8).
    NotOnServer,
};
// The one rule for names: a name the server gives is shown or written locally only while it is
// neither NotOneName nor TooLong; a name given to a new node must have no fault at all.
NameFault CheckNodeName(const std::string& name);
// A name from the server that can stand as it is in a local folder.
inline bool IsLocalNodeName(const std::string& name) {
    const NameFault fault = CheckNodeName(name);
    return fault == NameFault::None || fault == NameFault::NotOnServer;
}

// ---- encodings (invalid input is dropped silently) ----
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
// The text without the byte sequences that are not valid UTF-8.
std::string ToValidUtf8(const std::string& text);
// The narrow encoding of this platform is UTF-8: the result is the valid UTF-8 of the input.
std::string Utf8ToAnsi(const std::string& text);

// ---- sizes ----
std::string FormatFileSize(int64_t bytes);
std::string FormatThousands(int64_t n);

// ---- path pieces ----
std::string GetFileName(const std::string& path);
std::string GetFileStem(const std::string& path);
std::string GetFileExtension(const std::string& path);
std::string GetFileExtensionText(const std::string& path);
std::string GetParentPath(const std::string& path);
std::string GetParentDir(const std::string& path);
std::string RemoveTrailingSeparators(const std::string& path);
void AppendSlash(std::string& path);
std::string ToWindowsPath(const std::string& path);
std::wstring ToWindowsPathW(const std::wstring& path);
std::string ToSlashPath(const std::string& path);

// ---- extension tests ----
bool IsSameExtension(const std::string& path, const std::string& extension);
bool IsExeFile(const std::string& path);
bool IsIconFile(const std::string& path);
bool IsOfficeExtension(const std::string& extension);
bool IsDbFile(const std::string& path);

// ---- identifiers and random numbers ----
// 32 upper-case hexadecimal characters of a random version-4 UUID.
std::string CreateGuid32();
uint32_t RandomUInt();
int32_t RandomInt();

// ---- splitting and joining ----
// Splits at every character of `separators`, drops empty pieces, appends to `out`;
// true when `out` is not empty afterwards.
bool SplitString(const std::string& text, std::vector<std::string>& out, const std::string& separators);
uint32_t SplitIntoBlocks(uint32_t total, std::vector<uint32_t>& sizes, uint32_t blockSize);
// Every element followed by the separator, the last one too.
std::string JoinWithSeparator(const std::vector<std::string>& items, const std::string& separator);

// ---- hexadecimal (upper case) ----
std::string HexEncode(const void* data, size_t length);
// Decodes length/2 bytes into `out`, which holds at least that many.
void HexDecode(const std::string& text, unsigned char* out);
bool HexToUInt(const std::string& text, uint32_t& out);
std::string UIntToHex(uint32_t value);

// ---- control characters ----
// The text with its control characters (C0, DEL, the C1 range U+0080 to U+009F and the controls of
// the bidirectional order: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) written as
// escapes ("\n", "\r", "\t", else "\u001b", "\u202e" and the like), as JSON writes them: whatever
// a name holds, it neither breaks a line, drives a terminal nor turns the order of what follows.
// bKeepLineBreaks leaves "\n" as it is.
std::string EscapeControlChars(const std::string& text, bool bKeepLineBreaks = false);

// ---- trimming and case ----
std::string TrimString(const std::string& text);
std::string RemoveSpaces(const std::string& text);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// ---- URLs ----
bool IsValidUrl(const std::string& url);
std::string GetUrlHost(const std::string& url);
std::string GetHostOrName(const std::string& text);
std::string UrlEncodeFileName(const std::string& url);

// ---- XML files ----
void LoadXmlFile(const std::string& path, boost::property_tree::wptree& tree);
void SaveXmlFile(const std::string& path, const boost::property_tree::wptree& tree);
std::string TreeToXmlText(const boost::property_tree::ptree& tree);
std::string TreeToXmlTextOrEmpty(const boost::property_tree::ptree& tree);
void XmlTextToTree(const std::string& text, boost::property_tree::ptree& tree);

// ---- system error texts ----
// The system's message for an error number (errno value); empty for an unknown number.
std::string GetSystemErrorText(int code);
// GetSystemErrorText of the calling thread's last error (errno).
std::string GetLastErrorText();

// ---- path locale ----
// Makes every narrow path string UTF-8 for the file-system library.
void ImbueUtf8PathLocale();

}  // namespace pbase
