// File access by handle, with UTF-8 paths.
//
// A handle wraps a POSIX file descriptor; the null handle means "no file". Only two
// open modes exist: "rb" (read an existing file) and "wb" (read and write, created
// when missing, never truncated). Every open lets other handles read and write the
// same file. Errors leave their number in errno (the thread's last error).
#pragma once

#include <cstdint>
#include <string>

namespace pbase {

typedef void* HANDLE;

// A Windows file time split in two halves: 100-ns intervals since 1601-01-01 UTC.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// The descriptor behind a handle (-1 for the null handle), and a handle for a descriptor.
int HandleToFd(HANDLE h);
HANDLE FdToHandle(int fd);

// ---- handle operations ----
// On failure logs, leaves *_File untouched and returns false. Any mode but "rb"/"wb" is fatal.
bool fopen_s(HANDLE* _File, const std::string& _Filename, const char* _Mode);
bool fopen_s(HANDLE& _File, const std::string& _Filename, const char* _Mode);
// Reads up to count bytes at the current position; 0 at end of file or on failure.
uint32_t fread_s(void* buffer, uint32_t count, HANDLE _File);
// Writes count bytes at the current position; returns the bytes written.
uint32_t fwrite(const void* buffer, uint32_t count, HANDLE _File);
bool fclose(HANDLE _File);
// Moves to offset from the start; failure is fatal.
void fseek(HANDLE _File, int64_t offset);
// Moves to the end; failure is fatal.
void fseekEnd(HANDLE _File);
// Current position; -1 for the null handle or on failure.
int64_t ftell(HANDLE _File);
void fflush(HANDLE _File);
// Seeks to length (fatal on failure) and makes the file end there.
void ftruncate(HANDLE _File, int64_t length);
// -1 for the null handle or on failure.
int64_t GetFileSizeByHandle(HANDLE _File);
// Sets the access and write times (no creation time here).
void SetFileTimes(HANDLE _File, uint32_t utcSeconds);
// Locks / unlocks bytes 0..size-1 against other handles; every failure is fatal.
int LockWholeFile(HANDLE _File);
int UnlockWholeFile(HANDLE _File);

// ---- path operations ----
bool SetFileTimesByPath(const std::string& path, uint32_t utcSeconds);
// Throws boost::filesystem::filesystem_error on failure.
void SetFileWriteTime(const std::string& path, int64_t utcSeconds);
// Last-write time; the current time (logged) when it cannot be read.
uint32_t GetFileWriteTime(const std::string& path);
// Birth time where the file system records one; 0 when it cannot be read.
uint32_t GetFileCreateTime(const std::string& path);
// 100-ns intervals since 1601 -> seconds since 1970; 0 for anything not after 1970.
int64_t FileTimeToUTC(int64_t fileTime);
int64_t FileTimeToUTC(const FILETIME* fileTime);
int64_t UTCToFileTime(int64_t utcSeconds);
// Read-only means no write permission bits.
void SetReadOnly(const std::string& path, bool readOnly);
void SetFileVisible(const std::string& path, bool visible);
// True while another open handle (any process, this one included) holds the file,
// or an office suite's lock file lies beside it.
bool IsFileLocked(const std::string& path);
// Size of a regular file; -1 on any error.
int64_t GetFileSizeByPath(const std::string& path);
// 0 when nothing exists; else the size (boost::filesystem's exception passes through).
int64_t GetFileSizeIfExists(const std::string& path);
// Removes a file, retrying failures with one-second pauses; throws after the last attempt.
bool tryDelFile(const std::string& path, int attempts);

}  // namespace pbase
