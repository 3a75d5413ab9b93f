// The write log of an opened file: what a program changed in the file since its record was last
// written (bytes written, a truncation, a block stored out of the write buffer, times set), in a
// local file beside the store databases, so that a kill of the service loses none of it. At the
// next mount the logs left behind are played over the files' records and the files wait for
// their upload as a close would have left them.
//
// A log is a file header and records, each with a sequence number: the records of one file are
// played in that order, whatever order they were appended in (a block stored on another thread
// is logged once stored, with the number of the moment it left the write buffer). Playing a log
// again over a record that already holds some of its changes gives the same file: each record
// sets what it changed (bytes, a size, a whole block) as it was at its moment. A record cut
// short by the kill is left out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace writelog {

enum class Kind : uint32_t {
    kWrite = 1,     // a: offset, b: modification time; the bytes
    kTruncate = 2,  // a: the new size, b: modification time
    kBlock = 3,     // a: block index, b: the file's size then, c: block length, d: block size; the name
    kTimes = 4,     // a: access time, b: modification time
};

struct Record {
    Kind kind = Kind::kWrite;
    uint64_t nSeq = 0;
    int64_t a = 0, b = 0, c = 0, d = 0;
    // Appending: the bytes (pData, nData). Reading: where they lie in the log, read by Payload.
    const char* pData = nullptr;
    uint32_t nData = 0;
    int64_t llDataAt = 0;
};

// One file's log. Appends are whole records; the file is made at the first append.
class CLog {
public:
    explicit CLog(std::string strPath) : m_strPath(std::move(strPath)) {}
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Appends the records with one write; false (logged once) when the file took them not whole.
    bool Append(const std::vector<Record>& vecRecords);
    // Whether anything was appended since the file was made or removed.
    bool IsEmpty();
    // Removes the file: everything it held is recorded.
    void Remove();
    // A log left by an earlier run that its start could not play (the file's blocks could not be
    // listed then) is set aside: the file goes on from its record, and the log would play old
    // changes over newer ones.
    void SetAsideLeftOver();
    const std::string& Path() const { return m_strPath; }

private:
    std::mutex m_mutex;
    std::string m_strPath;
    int m_fd = -1;
    bool m_bWritten = false;
    bool m_bFailureLogged = false;
};

// Removes a log that was played (or can't be).
void RemoveLog(const std::string& strPath);
// The folder of the logs of the stores whose databases lie in strDbFolder.
std::string LogFolder(const std::string& strDbFolder);
// The log of a file of a store in that folder, and the store and file a log's name names.
std::string LogPath(const std::string& strDbFolder, const std::string& strStoreId, const std::string& strFileId);
bool ParseLogName(const std::string& strFileName, std::string& strStoreId, std::string& strFileId);
// The logs in the folder of strDbFolder.
std::vector<std::string> ListLogs(const std::string& strDbFolder);

// A log read back: its records in their order (a record cut short at its end is left out), and
// the bytes of each.
class CLogReader {
public:
    CLogReader() = default;
    ~CLogReader();
    CLogReader(const CLogReader&) = delete;
    CLogReader& operator=(const CLogReader&) = delete;

    // False when the file can't be read or is no log.
    bool Open(const std::string& strPath);
    const std::vector<Record>& Records() const { return m_vecRecords; }
    bool Payload(const Record& record, std::string& strData) const;

private:
    int m_fd = -1;
    std::vector<Record> m_vecRecords;
};

}  // namespace writelog
