/*
 * Keeps a file's changes in a local log and reads them back. CLog opens its file at the first
 * append, puts the file header before the first record and then only adds at the end; one mutex
 * covers its descriptor and flags. After a restart, ListLogs finds the logs by name, ParseLogName
 * tells whose they are, and CLogReader checks the header, walks the records and sorts them by
 * sequence number. Payloads stay on disk until asked for, so the reader must stay open while its
 * records are used.
 */
#include "vd/fuse/WriteLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "platform/PrivateFiles.h"

namespace writelog {

namespace {

const char kFileMagic[8] = {'V', 'W', 'L', 'O', 'G', '1', '\n', '\0'};
const uint32_t kRecordMagic = 0x43455257;  // "WREC"
const char kLogSuffix[] = ".wlog";

// A record's header as it lies in the file (host byte order: the log never leaves the machine).
struct Head {
    uint32_t nMagic;
    uint32_t nKind;
    uint64_t nSeq;
    int64_t a, b, c, d;
    uint32_t nData;
    // Fills the last 4 bytes up to the 8-byte alignment: 4 + 4 + 8 + 32 + 4 + 4 = 56.
    uint32_t nPad;
};
static_assert(sizeof(Head) == 56, "the record head has no hidden padding");

// Writes every byte of the vectors (a short write is continued); false with errno set.
bool WriteAll(int fd, std::vector<struct iovec>& vecIov) {
    size_t nFirst = 0;
    while (nFirst < vecIov.size()) {
        // writev refuses more than IOV_MAX vectors in one call, so a longer list goes out over
        // several rounds.
        const int nCount = static_cast<int>(std::min<size_t>(vecIov.size() - nFirst, IOV_MAX));
        ssize_t n = ::writev(fd, vecIov.data() + nFirst, nCount);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t nLeft = static_cast<size_t>(n);
        // Steps over the vectors written whole and cuts the one written in part. With lengths 8,
        // 56 and 100 and 70 bytes written, the first two are passed and the third goes on from its
        // byte 6 with 94 left.
        while (nFirst < vecIov.size() && nLeft >= vecIov[nFirst].iov_len) {
            nLeft -= vecIov[nFirst].iov_len;
            ++nFirst;
        }
        if (nLeft > 0) {
            vecIov[nFirst].iov_base = static_cast<char*>(vecIov[nFirst].iov_base) + nLeft;
            vecIov[nFirst].iov_len -= nLeft;
        }
    }
    return true;
}

// Reads exactly nSize bytes or fails; reaching the end of the file early counts as failure. pread
// leaves the descriptor's position alone, so reads need no order.
bool ReadAt(int fd, void* pBuf, size_t nSize, int64_t llAt) {
    size_t nDone = 0;
    while (nDone < nSize) {
        ssize_t n = ::pread(fd, static_cast<char*>(pBuf) + nDone, nSize - nDone, llAt + static_cast<int64_t>(nDone));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---- appending ----

CLog::~CLog() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CLog::Append(const std::vector<Record>& vecRecords) {
    if (vecRecords.empty()) return true;
    // Sized once, before any address is taken: the vectors below point into these heads, and a
    // reallocation would leave them dangling.
    std::vector<Head> vecHeads(vecRecords.size());
    std::vector<struct iovec> vecIov;
    vecIov.reserve(vecRecords.size() * 2 + 1);
    // Held until the write is over, so that records of two threads don't mix when a short write is
    // continued.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) {
        boost::system::error_code ec;
        const std::string strFolder = boost::filesystem::path(m_strPath).parent_path().string();
        if (!boost::filesystem::is_directory(strFolder, ec)) platform::CreatePrivateFolder(strFolder);
        m_fd = ::open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            if (!m_bFailureLogged) LOG(ERROR) << "Write log " << m_strPath << " can't be made: " << std::strerror(errno);
            m_bFailureLogged = true;
            return false;
        }
        struct stat st;
        // Only an empty file gets the header. A file that already holds records is continued, and
        // a second header amid them would stop the reader there.
        if (::fstat(m_fd, &st) == 0 && st.st_size == 0) {
            vecIov.push_back({const_cast<char*>(kFileMagic), sizeof kFileMagic});
        }
    }
    for (size_t i = 0; i < vecRecords.size(); ++i) {
        const Record& record = vecRecords[i];
        Head& head = vecHeads[i];
        std::memset(&head, 0, sizeof head);
        head.nMagic = kRecordMagic;
        head.nKind = static_cast<uint32_t>(record.kind);
        head.nSeq = record.nSeq;
        head.a = record.a;
        head.b = record.b;
        head.c = record.c;
        head.d = record.d;
        head.nData = record.nData;
        vecIov.push_back({&head, sizeof head});
        if (record.nData > 0) vecIov.push_back({const_cast<char*>(record.pData), record.nData});
    }
    if (!WriteAll(m_fd, vecIov)) {
        if (!m_bFailureLogged) LOG(ERROR) << "Write log " << m_strPath << " not written: " << std::strerror(errno);
        m_bFailureLogged = true;
        return false;
    }
    m_bWritten = true;
    return true;
}

// Must come before the first Append: once this object has written, the file holds its own records
// and is left alone. The new name no longer ends in the log suffix, so ListLogs passes over it.
void CLog::SetAsideLeftOver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bWritten || ::access(m_strPath.c_str(), F_OK) != 0) return;
    const std::string strAside = m_strPath + ".unplayed";
    LOG(ERROR) << "Write log " << m_strPath << " was not played at the start: it is kept as " << strAside
               << ", and the file goes on from its record";
    // An aside file of the same name is replaced. If the rename fails the log is deleted, since
    // the next append would otherwise add to it.
    if (::rename(m_strPath.c_str(), strAside.c_str()) != 0) ::unlink(m_strPath.c_str());
}

bool CLog::IsEmpty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_bWritten;
}

void CLog::Remove() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        // Makes the next Append open the path again and so start a new file with its header.
        m_fd = -1;
    }
    // A log this object never wrote to is not deleted here.
    if (m_bWritten) RemoveLog(m_strPath);
    m_bWritten = false;
}

void RemoveLog(const std::string& strPath) {
    if (::unlink(strPath.c_str()) != 0 && errno != ENOENT) {
        LOG(ERROR) << "Write log " << strPath << " can't be removed: " << std::strerror(errno);
    }
}

// ---- names ----

std::string LogFolder(const std::string& strDbFolder) { return strDbFolder + "/writes"; }

std::string LogPath(const std::string& strDbFolder, const std::string& strStoreId, const std::string& strFileId) {
    return LogFolder(strDbFolder) + "/" + strStoreId + "_" + strFileId + kLogSuffix;
}

bool ParseLogName(const std::string& strFileName, std::string& strStoreId, std::string& strFileId) {
    const size_t nSuffix = sizeof kLogSuffix - 1;
    if (strFileName.size() <= nSuffix || strFileName.compare(strFileName.size() - nSuffix, nSuffix, kLogSuffix) != 0) {
        return false;
    }
    const std::string strStem = strFileName.substr(0, strFileName.size() - nSuffix);
    // Split at the first underscore: "s1_f_2.wlog" gives store "s1" and file "f_2". A store id
    // must therefore hold no underscore, while a file id may.
    const size_t nAt = strStem.find('_');
    if (nAt == std::string::npos || nAt == 0 || nAt + 1 == strStem.size()) return false;
    strStoreId = strStem.substr(0, nAt);
    strFileId = strStem.substr(nAt + 1);
    return true;
}

std::vector<std::string> ListLogs(const std::string& strDbFolder) {
    std::vector<std::string> vecLogs;
    // A folder that is missing or can't be read sets ec and ends the loop, which gives an empty
    // list instead of an exception.
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(LogFolder(strDbFolder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string strStoreId, strFileId;
        if (ParseLogName(it->path().filename().string(), strStoreId, strFileId)) {
            vecLogs.push_back(it->path().string());
        }
    }
    std::sort(vecLogs.begin(), vecLogs.end());
    return vecLogs;
}

// ---- reading ----

CLogReader::~CLogReader() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CLogReader::Open(const std::string& strPath) {
    m_vecRecords.clear();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0) return false;
    struct stat st;
    char magic[sizeof kFileMagic];
    if (::fstat(m_fd, &st) != 0 || !ReadAt(m_fd, magic, sizeof magic, 0) ||
        std::memcmp(magic, kFileMagic, sizeof magic) != 0) {
        return false;
    }
    // Each record starts where the last one's bytes end: with 100 bytes of data the first head
    // lies at 8, its data at 64 and the next head at 164.
    int64_t llAt = sizeof kFileMagic;
    for (;;) {
        Head head;
        if (llAt + static_cast<int64_t>(sizeof head) > st.st_size || !ReadAt(m_fd, &head, sizeof head, llAt)) break;
        // The range check comes before the cast to Kind; a kind added to the enum needs this limit
        // raised, or reading stops at its first record.
        if (head.nMagic != kRecordMagic || head.nKind < 1 || head.nKind > 4) break;
        const int64_t llDataAt = llAt + static_cast<int64_t>(sizeof head);
        // The kill came while the record was written: it is not there.
        if (llDataAt + head.nData > st.st_size) break;
        Record record;
        record.kind = static_cast<Kind>(head.nKind);
        record.nSeq = head.nSeq;
        record.a = head.a;
        record.b = head.b;
        record.c = head.c;
        record.d = head.d;
        record.nData = head.nData;
        record.llDataAt = llDataAt;
        m_vecRecords.push_back(record);
        llAt = llDataAt + head.nData;
    }
    // Stable, so records with equal numbers keep the order they have in the file.
    std::stable_sort(m_vecRecords.begin(), m_vecRecords.end(),
                     [](const Record& x, const Record& y) { return x.nSeq < y.nSeq; });
    return true;
}

// The record must come from this reader's latest Open, as its offset is applied to the descriptor
// open now. On false, strData has its full size but not the record's bytes.
bool CLogReader::Payload(const Record& record, std::string& strData) const {
    strData.resize(record.nData);
    return record.nData == 0 || ReadAt(m_fd, &strData[0], record.nData, record.llDataAt);
}

}  // namespace writelog
