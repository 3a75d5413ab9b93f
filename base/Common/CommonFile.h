#pragma once
// File and folder helpers: folder copies (databases through SQLite's online backup), file copies,
// sizes and clean-up, zip/unzip through the external programs, the set-up information appended to
// the installer package, version comparison, the platform text, a JSON POST, a port bind test,
// file-name sanitising and disk space. Paths are UTF-8; thrown failures are pbase::Err "Err_Unknow".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "platform/DiskSpace.h"

namespace pbase {

// The set-up information record: the last SetupAddiInfo_Size bytes of the installer package.
constexpr size_t SetupAddiInfo_Size = 10240;

#pragma pack(push, 1)
struct SETUPADDIINFO {
    uint32_t length = 0;                                      // bytes of JSON in szJson
    char szJson[SetupAddiInfo_Size - sizeof(uint32_t)] = {};  // UTF-8 JSON, not NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(SETUPADDIINFO) == SetupAddiInfo_Size, "SETUPADDIINFO must be 10240 bytes");

// Capacity, free, available (to the calling user), in bytes.
typedef platform::DiskSpace DiskSpace;

typedef std::function<void(const boost::filesystem::path&, uint64_t)> EntryCallback;

// Copies the folder tree; with copyDatabases, "*.db" files go through an online backup and their
// "-wal"/"-shm" files are skipped. Throws Err when a database copy fails.
void CopyDirectory(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                   bool copyDatabases);
// Byte copy in 512 KiB pieces; adds the bytes copied to `copied`. Throws Err on failure.
void DuplicateFile(const std::string& source, const std::string& destination, uint64_t& copied);
// Calls the callback for every entry below the folder, depth first. Throws Err for a non-folder.
void ForEachEntry(const boost::filesystem::path& folder, const EntryCallback& callback, uint64_t value);
// Adds the sizes of all files below the folder to `total`.
void GetDirectorySize(const std::string& folder, uint64_t& total);
bool IsDirEmpty(const std::string& folder);
// Removes the folder's entries (one level, with their contents) last written more than
// days * 86400 seconds ago. Removal errors are ignored.
void DeleteFilesOlderThan(const std::string& folder, int days);
// Removes all but the n newest entries of the folder.
void KeepNewestEntries(const std::string& folder, int n);
// Run the external zip / unzip programs (never through a shell); true on exit status 0.
bool ZipDirectory(const std::wstring& folder, const std::wstring& zipFile);
bool UnzipFile(const std::wstring& zipFile, const std::wstring& destinationFolder);
// Reads the package's last SetupAddiInfo_Size bytes. False (record untouched) when the file cannot
// be opened or is shorter than the record; false when the stored length does not fit szJson.
bool ReadSetupAddiInfo(const std::string& packagePath, SETUPADDIINFO& info);
// Compares dot-separated numeric components, a missing one counting as 0:
// 1 when `other` is newer than `current`, -1 when older, 0 when equal.
int CompareVersion(const std::string& current, const std::string& other);
// The platform part of the HTTP User-Agent.
std::string GetPlatformInfo();
// One blocking POST of a JSON body; the reply (headers, then body) goes into `reply`.
// Returns libcurl's result code.
int HttpPostJson(const std::string& url, const std::string& body, std::string& reply, int connectTimeout);
// libcurl write callback that appends to the std::string at `userp`.
size_t CurlWriteToString(void* data, size_t size, size_t count, void* userp);
// libcurl's process-wide set-up, done once however often it is called.
void CurlGlobalInitOnce();
bool TryBindPort(const std::string& address, int port);
// Each of \ / : * ? < > | becomes "-".
std::string SanitizeFileName(const std::string& name);
// Figures of the path's volume; a missing path is replaced by its nearest existing ancestor.
DiskSpace GetDiskSpaceInfo(const std::string& path);

}  // namespace pbase
