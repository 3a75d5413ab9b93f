/*
 * Copies, measures, clears and packs files and folders, and adds small helpers for versions, HTTP
 * and ports. The recursive walks rely on IsRealDirectory, so they do not descend through links.
 * Copying a tree can send its databases to CopyDatabase, while zipping and unzipping both go
 * through SafeArg and RunArchiver to a child process. CompareVersion splits its texts with
 * VersionParts and ranks the pieces with ComparePart. The functions share no state apart from the
 * one-time libcurl set-up, which HttpPostJson triggers before it makes a handle. Some failures are
 * thrown, others come back as a return value.
 */
#include "base/Common/CommonFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <glog/logging.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "platform/DiskSpace.h"
#include "platform/Process.h"
#include "platform/TcpPorts.h"

extern char** environ;

namespace fs = boost::filesystem;

namespace pbase {

namespace {

// With full reads, DuplicateFile moves a file of 1,200,000 bytes in pieces of 524288, 524288 and
// 151424 bytes.
const uint32_t kCopyPieceSize = 524288;

// Online backup of one database; the error (if any) is thrown once both connections are closed.
void CopyDatabase(const fs::path& src, const fs::path& dst) {
    const std::string strSrc = src.generic_string();
    const std::string strDst = dst.generic_string();
    Err err;
    bool bFailed = false;
    // The first error wins: sqlite3_backup_finish can report a failed step a second time, and the
    // step's own message must survive that.
    auto fail = [&](const std::string& strMsg) {
        if (!bFailed) {
            err = Err(Err_Unknow, strMsg);
            bFailed = true;
        }
    };
    sqlite3* pSrc = nullptr;
    sqlite3* pDst = nullptr;
    int rc = sqlite3_open(strSrc.c_str(), &pSrc);
    if (rc != SQLITE_OK) {
        fail("Open db " + strSrc + " failed!, ErrorCode " + std::to_string(rc));
    } else {
        rc = sqlite3_open(strDst.c_str(), &pDst);
        if (rc != SQLITE_OK) {
            fail("Open db " + strDst + " failed!, ErrorCode " + std::to_string(rc));
        }
    }
    if (!bFailed) {
        sqlite3_backup* pBackup = sqlite3_backup_init(pDst, "main", pSrc, "main");
        if (!pBackup) {
            fail("sqlite3_backup_init failed!, SrcDb " + strSrc + ", DestDb" + strDst);
        } else {
            // -1 copies all remaining pages in one call, so SQLITE_DONE is the single good result.
            // A busy or locked database counts as a failure, without a retry.
            rc = sqlite3_backup_step(pBackup, -1);
            if (rc != SQLITE_DONE) {
                fail("sqlite3_backup_step failed! error code " + std::to_string(rc) + ", SrcDb " + strSrc + ", DestDb" +
                     strDst);
            }
            // Needed after a failed step too: it frees the backup object, and sqlite3_close
            // refuses a connection that still has an unfinished backup.
            rc = sqlite3_backup_finish(pBackup);
            if (rc != SQLITE_OK) {
                fail("sqlite3_backup_finish failed! error code " + std::to_string(rc) + ", SrcDb " + strSrc +
                     ", DestDb" + strDst);
            }
        }
    }
    // sqlite3_open hands back a handle even when it fails; it must be closed all the same.
    if (pDst) {
        sqlite3_close(pDst);
    }
    if (pSrc) {
        sqlite3_close(pSrc);
    }
    if (bFailed) {
        throw err;
    }
}

// A relative argument that starts with '-' would be read as an option by zip/unzip.
std::string SafeArg(const std::string& strPath) {
    // "-old.zip" becomes "./-old.zip", which names the same file; absolute paths and the empty
    // text pass unchanged.
    if (!strPath.empty() && strPath[0] == '-') {
        return "./" + strPath;
    }
    return strPath;
}

// Runs the program with the argument vector and waits for it; the exit status (-1 when it was
// killed), or -1 with errno set when it could not be started or watched.
int RunProgram(const std::vector<std::string>& vecArgs) {
    platform::ProcessHandle process = platform::SpawnProcess(vecArgs);
    if (!process) {
        return -1;
    }
    if (!process->Wait()) {
        return -1;
    }
    return process->ExitCode();
}

bool RunArchiver(const std::string& strCommandText, const std::vector<std::string>& vecArgs) {
    // Cleared first, so that an error left by earlier work is not logged as the reason when the
    // status is -1. The command text serves the log alone; the program gets vecArgs.
    errno = 0;
    const int nStatus = RunProgram(vecArgs);
    if (nStatus == 0) {
        return true;
    }
    const std::string strWhy = nStatus < 0 ? GetSystemErrorText(errno) : "exit status " + std::to_string(nStatus);
    LOG(ERROR) << strCommandText << "  failed, Error code : " << strWhy;
    return false;
}

// Splits "1.10.0-rc" into its dot-separated components.
std::vector<std::string> VersionParts(const std::string& strVersion) {
    std::vector<std::string> vecParts;
    size_t nStart = 0;
    while (true) {
        const size_t nDot = strVersion.find('.', nStart);
        // Empty components are kept: "1..2" gives "1", "" and "2", and an empty text gives one
        // empty component, so the result has at least one element.
        vecParts.push_back(strVersion.substr(nStart, nDot == std::string::npos ? std::string::npos : nDot - nStart));
        if (nDot == std::string::npos) {
            break;
        }
        nStart = nDot + 1;
    }
    return vecParts;
}

// Compares two components by their leading number (any length), then by the rest as text.
int ComparePart(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s, std::string& digits, std::string& rest) {
        size_t i = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        digits = s.substr(0, i);
        rest = s.substr(i);
        // Without leading zeros the longer digit string is the larger number, so no conversion can
        // overflow: "010" becomes "10" and beats "9" by length. Zero becomes the empty string,
        // which makes "0" equal to a missing component.
        const size_t nz = digits.find_first_not_of('0');
        digits = nz == std::string::npos ? std::string() : digits.substr(nz);
    };
    std::string da, ra, db, rb;
    split(a, da, ra);
    split(b, db, rb);
    if (da.size() != db.size()) {
        return da.size() < db.size() ? -1 : 1;
    }
    if (da != db) {
        return da < db ? -1 : 1;
    }
    // Reached with equal numbers. A text sorts after its own prefix, so "0" comes before "0-rc".
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    return 0;
}

// An entry's own last-write time: a symbolic link (glog keeps one per severity beside its files) is
// timed by itself, so a link whose target is already gone does not stop the clean-up.
int64_t EntryWriteTime(const fs::path& p) {
    if (fs::is_symlink(fs::symlink_status(p))) {
        struct stat st;
        // lstat reads the link itself, whereas last_write_time follows it and throws when the
        // target is gone.
        if (::lstat(p.c_str(), &st) == 0) {
            return static_cast<int64_t>(st.st_mtime);
        }
    }
    return static_cast<int64_t>(fs::last_write_time(p));
}

// A folder to descend into: a symbolic link to a folder is not one, or a link back to an
// ancestor would make the walk endless.
bool IsRealDirectory(const fs::path& p) {
    // With an error code the query does not throw: an entry that cannot be examined counts as no
    // folder, and the walk does not enter it.
    boost::system::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// symlink_status looks at the link and status at its target, so both are needed. A link whose
// target is missing gives false and is then handled like a file by the callers.
bool IsLinkToDirectory(const fs::path& p) {
    boost::system::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec)) && fs::is_directory(fs::status(p, ec));
}

}  // namespace

// A source that is not a folder ends the process through CHECK rather than throwing. Existing
// destination files are overwritten, and entries found just in the destination stay.
void CopyDirectory(const fs::path& source, const fs::path& destination, bool copyDatabases) {
    CHECK(fs::is_directory(source));
    if (!fs::exists(destination)) {
        fs::create_directories(destination);
    }
    for (fs::directory_iterator it(source), end; it != end; ++it) {
        const fs::path s = it->path();
        const fs::path d = destination / s.filename();
        if (IsRealDirectory(s)) {
            CopyDirectory(s, d, copyDatabases);
            continue;
        }
        if (IsLinkToDirectory(s)) {
            // The link is copied as a link, not the tree it points to.
            boost::system::error_code ec;
            // copy_symlink fails when the name is taken, so a link left by an earlier copy has to
            // go first. Having nothing to remove is fine, hence the ignored error.
            fs::remove(d, ec);
            fs::copy_symlink(s, d);
            continue;
        }
        const std::string strExt = s.extension().string();
        // The match is case-sensitive: "a.db" goes through the backup, "a.DB" is copied byte by
        // byte.
        if (copyDatabases && strExt == ".db") {
            CopyDatabase(s, d);
        } else if (copyDatabases && (strExt == ".db-shm" || strExt == ".db-wal")) {
            // The backup already holds what was committed to the "-wal" file, and these side files
            // belong to the source database, not to the new copy.
            continue;
        } else {
            fs::copy_file(s, d, fs::copy_options::overwrite_existing);
        }
    }
}

// `copied` is added to and not reset, so one counter can run over several files.
void DuplicateFile(const std::string& source, const std::string& destination, uint64_t& copied) {
    HANDLE hSrc = nullptr;
    if (!fopen_s(&hSrc, source, "rb")) {
        throw Err(Err_Unknow, source + " Open Faild!");
    }
    // Done after the source has opened, so an unreadable source leaves an existing destination
    // alone. Removing the name also keeps the write from going through a link to another file.
    boost::system::error_code ec;
    fs::remove(destination, ec);
    HANDLE hDst = nullptr;
    if (!fopen_s(&hDst, destination, "wb")) {
        fclose(hSrc);
        throw Err(Err_Unknow, destination + " Open Faild!");
    }
    std::vector<char> buffer(kCopyPieceSize);
    bool bShortWrite = false;
    bool bReadFailed = false;
    while (true) {
        const uint32_t nRead = fread_s(buffer.data(), kCopyPieceSize, hSrc);
        if (nRead == 0) {
            // Short of the end it is a read error, not the end of the file.
            bReadFailed = ftell(hSrc) < GetFileSizeByHandle(hSrc);
            break;
        }
        const uint32_t nWritten = fwrite(buffer.data(), nRead, hDst);
        // Counted before the check, so a copy that fails midway still leaves its written bytes in
        // the total.
        copied += nWritten;
        if (nWritten != nRead) {
            bShortWrite = true;
            break;
        }
    }
    // Both files are closed before either failure is handled, so the throws below leak no handle.
    fclose(hDst);
    fclose(hSrc);
    if (bShortWrite) {
        // A partial copy (disk full) must not pass for the file.
        fs::remove(destination, ec);
        throw Err(Err_Unknow, destination + " Write Faild!");
    }
    if (bReadFailed) {
        fs::remove(destination, ec);
        throw Err(Err_Unknow, source + " Read Faild!");
    }
}

// `value` is handed unchanged to the callback at every level.
void ForEachEntry(const fs::path& folder, const EntryCallback& callback, uint64_t value) {
    if (!fs::is_directory(folder)) {
        throw Err(Err_Unknow, folder.generic_string() + " must is directory");
    }
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::path p = it->path();
        // The callback sees a folder before its contents. The folder test comes afterwards, so a
        // folder that the callback removes is not entered.
        callback(p, value);
        if (IsRealDirectory(p)) {
            ForEachEntry(p, callback, value);
        }
    }
}

// The recursion adds to the caller's `total`, which must therefore be set beforehand. A file whose
// size cannot be read is logged and left out, but a folder that cannot be opened throws.
void GetDirectorySize(const std::string& folder, uint64_t& total) {
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::path p = it->path();
        if (IsRealDirectory(p)) {
            GetDirectorySize(p.string(), total);
            continue;
        }
        if (IsLinkToDirectory(p)) {
            continue;  // its files are counted where they really are
        }
        try {
            total += fs::file_size(p);
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    }
}

// False can also mean that the folder is missing or unreadable, so it does not prove that there
// are entries.
bool IsDirEmpty(const std::string& folder) {
    try {
        return fs::directory_iterator(folder) == fs::directory_iterator();
    } catch (const std::exception& e) {
        // Linux texts are UTF-8 already.
        LOG(ERROR) << e.what();
        return false;
    } catch (...) {
        LOG(ERROR) << "unknow exception!";
        LOG(ERROR) << "Current system error info: " << GetLastErrorText();
        return false;
    }
}

void DeleteFilesOlderThan(const std::string& folder, int days) {
    if (!fs::exists(folder)) {
        LOG(ERROR) << folder << " not exist!";
        return;
    }
    // The 64-bit casts matter: 30 days are 2,592,000 seconds, but 30,000 days are 2,592,000,000,
    // more than a 32-bit int holds.
    const int64_t llCutoff = static_cast<int64_t>(SCTimeEx::instance()->GetUTC()) - static_cast<int64_t>(days) * 86400;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::path p = it->path();
        // An entry written exactly at the cutoff stays. A folder is judged by its own write time,
        // not by that of the files in it.
        if (EntryWriteTime(p) < llCutoff) {
            boost::system::error_code ec;
            fs::remove_all(p, ec);
        }
    }
}

void KeepNewestEntries(const std::string& folder, int n) {
    if (!fs::exists(folder)) {
        LOG(ERROR) << folder << " not exist!";
        return;
    }
    // The list is completed before anything is removed, so the deletions do not disturb the
    // directory iterator.
    std::vector<std::pair<int64_t, fs::path>> vecEntries;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        // Folders are ranked by last write time, everything else by what GetFileCreateTime
        // returns.
        const fs::path p = it->path();
        const int64_t llTime = fs::is_directory(p) ? static_cast<int64_t>(fs::last_write_time(p))
                                                   : static_cast<int64_t>(GetFileCreateTime(p.string()));
        vecEntries.emplace_back(llTime, p);
    }
    // Oldest first; entries with equal times keep the order in which they were listed.
    std::stable_sort(vecEntries.begin(), vecEntries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A negative n acts as 0 and removes everything.
    const size_t nKeep = n < 0 ? 0 : static_cast<size_t>(n);
    // This return also protects the unsigned subtraction below from wrapping. With 5 entries and n
    // = 2 the loop removes indexes 0 to 2.
    if (vecEntries.size() <= nKeep) {
        return;
    }
    for (size_t i = 0; i < vecEntries.size() - nKeep; ++i) {
        boost::system::error_code ec;
        fs::remove_all(vecEntries[i].second, ec);
    }
}

// zip updates an archive that already exists, so entries from an earlier run can remain in it.
bool ZipDirectory(const std::wstring& folder, const std::wstring& zipFile) {
    const std::string strFolder = WideToUtf8(folder);
    const std::string strZip = WideToUtf8(zipFile);
    // -nw: names are taken literally, never as zip's own wildcards.
    return RunArchiver(" zip -r " + strZip + " " + strFolder,
                       {"zip", "-r", "-q", "-nw", SafeArg(strZip), SafeArg(strFolder)});
}

// -o overwrites existing files without asking; otherwise unzip would prompt and the call could
// wait for an answer. A finish with warnings has a non-zero exit status and so gives false.
bool UnzipFile(const std::wstring& zipFile, const std::wstring& destinationFolder) {
    const std::string strZip = WideToUtf8(zipFile);
    const std::string strDest = WideToUtf8(destinationFolder);
    return RunArchiver("unzip -d " + strDest + " " + strZip,
                       {"unzip", "-q", "-o", "-d", SafeArg(strDest), SafeArg(strZip)});
}

bool ReadSetupAddiInfo(const std::string& packagePath, SETUPADDIINFO& info) {
    std::ifstream in(packagePath, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff llSize = in.tellg();
    // A package without a whole record has no set-up information.
    if (llSize < static_cast<std::streamoff>(SetupAddiInfo_Size)) {
        return false;
    }
    // For a package of 1,000,000 bytes the record starts at offset 989,760. A failed tellg yields
    // -1, which the size check above has already turned away.
    in.seekg(llSize - static_cast<std::streamoff>(SetupAddiInfo_Size), std::ios::beg);
    in.read(reinterpret_cast<char*>(&info), SetupAddiInfo_Size);
    if (in.gcount() != static_cast<std::streamsize>(SetupAddiInfo_Size)) {
        return false;
    }
    // The limit is 10236 bytes, the record less its length field. `info` has been overwritten by
    // now, so its contents are not to be used when this gives false.
    return info.length <= sizeof(info.szJson);
}

int CompareVersion(const std::string& current, const std::string& other) {
    const std::vector<std::string> vecCur = VersionParts(current);
    const std::vector<std::string> vecOther = VersionParts(other);
    const size_t n = std::max(vecCur.size(), vecOther.size());
    for (size_t i = 0; i < n; ++i) {
        // The missing side becomes an empty text, equal to "0", so "1.2" and "1.2.0" compare as
        // equal. The reference keeps the temporary string alive for this pass.
        const std::string& a = i < vecCur.size() ? vecCur[i] : std::string();
        const std::string& b = i < vecOther.size() ? vecOther[i] : std::string();
        const int r = ComparePart(a, b);
        // The sign turns round here, because the result speaks about `other`: for "1.9" against
        // "1.10.0", "9" ranks below "10" and the answer is 1.
        if (r < 0) {
            return 1;
        }
        if (r > 0) {
            return -1;
        }
    }
    return 0;
}

std::string GetPlatformInfo() {
    // The server reads this text; it stays the same on every platform.
    return std::string("Windows, X64") + ", PC";
}

void CurlGlobalInitOnce() {
    // Threads that arrive during the first call wait until it has finished, so none goes on with a
    // half-initialised libcurl.
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

size_t CurlWriteToString(void* data, size_t size, size_t count, void* userp) {
    std::string* pText = static_cast<std::string*>(userp);
    pText->append(static_cast<const char*>(data), size * count);
    // libcurl takes any other count as a write error and aborts the transfer.
    return size * count;
}

// `reply` is appended to, not cleared. CURLE_OK says that the exchange took place, not that the
// server agreed: a 404 also returns it, and the status has to be read from the headers in `reply`.
int HttpPostJson(const std::string& url, const std::string& body, std::string& reply, int connectTimeout) {
    CurlGlobalInitOnce();
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(pCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(pCurl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &reply);
    // Keeps libcurl from using signals for its timeouts, which would be a problem in a process
    // with several threads.
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_HEADER, 1L);
    // In seconds, and for the connection phase alone; 0 selects libcurl's default.
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
    struct curl_slist* pHeaders = nullptr;
    pHeaders = curl_slist_append(pHeaders, "Content-Type:application/json;charset=UTF-8");
    char szLength[64];
    snprintf(szLength, sizeof(szLength), "Content-Length: %d", static_cast<int>(body.size()));
    pHeaders = curl_slist_append(pHeaders, szLength);
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so `body` must stay unchanged until the
    // transfer ends. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode rc = curl_easy_perform(pCurl);
    // The handle refers to the list during the transfer, so it cannot be freed any earlier.
    curl_slist_free_all(pHeaders);
    curl_easy_cleanup(pCurl);
    return rc;
}

bool TryBindPort(const std::string& address, int port) {
    const in_addr_t addr = inet_addr(address.c_str());
    // inet_addr reads numeric IPv4 addresses and does no name lookup, so "localhost" ends here,
    // with no log line.
    if (addr == INADDR_NONE) {
        return false;
    }
    int nErr = 0;
    // The answer holds for this moment; another process can take the port before the caller uses
    // it.
    const bool bOk = platform::CanBindTcp(addr, port, &nErr);
    if (!bOk) {
        LOG(ERROR) << "Try bind port " << address << ":" << port << " failed, Error code " << nErr;
    }
    return bOk;
}

// "a/b:c?.txt" becomes "a-b-c-.txt". Different names can end up the same: "a/b" and "a:b" both
// give "a-b".
std::string SanitizeFileName(const std::string& name) {
    std::wstring strWide = Utf8ToWide(name);
    for (auto& c : strWide) {
        switch (c) {
            case L'\\':
            case L'/':
            case L':':
            case L'*':
            case L'?':
            case L'<':
            case L'>':
            case L'|':
                c = L'-';
                break;
            default:
                break;
        }
    }
    return WideToUtf8(strWide);
}

DiskSpace GetDiskSpaceInfo(const std::string& path) {
    fs::path p(path);
    // If just "/data" exists, "/data/new/x" is shortened to "/data/new" and then to "/data". The
    // empty check ends the loop for a relative path with no existing parent.
    while (!p.empty() && !fs::exists(p)) {
        p = p.parent_path();
    }
    DiskSpace space;
    int nErr = 0;
    if (!platform::QueryDiskSpace(p.string(), &space, &nErr)) {
        // Thrown as Boost's filesystem_error, not as Err, so a handler for Err alone does not
        // catch it.
        throw fs::filesystem_error("space", p, boost::system::error_code(nErr, boost::system::system_category()));
    }
    return space;
}

}  // namespace pbase
