#pragma once
// What the logs may cost the disk.
//
// Lines that anyone on the machine can cause at will (a refused or failed connection) are not each
// written: of each kind the first few of a window are, the rest are counted and told in one summary
// line when the window has passed. A flood of connections then costs the log a few lines a minute.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pbase {

class CLogLimit {
public:
    // nBurst lines of a kind per window of llWindowMs.
    CLogLimit(int nBurst, int64_t llWindowMs);

    // Whether a line of the kind may be written at llNowMs. When a window of the kind has ended
    // with lines held back, *pSummary tells of them (to be written first); else it is left empty.
    bool Allow(const std::string& strKind, int64_t llNowMs, std::string* pSummary);
    // The summaries of the windows that have ended by llNowMs with lines held back (for a timer,
    // so that the count of a flood that stopped is told too).
    std::vector<std::string> Flush(int64_t llNowMs);

private:
    struct Window {
        int64_t llStartMs = 0;
        int nWritten = 0;
        int64_t llHeld = 0;
    };
    std::string Summary(const std::string& strKind, const Window& w) const;

    const int m_nBurst;
    const int64_t m_llWindowMs;
    std::mutex m_mutex;
    std::map<std::string, Window> m_mapWindows;
};

// Keeps glog's files in the folder within an age and a size: files older than nDays go, and while
// they hold more than llBudget bytes together the oldest go, except the files glog writes now (the
// ones its links name, and the newest of each severity). llNow: seconds since 1970.
void TrimLogFolder(const std::string& strDir, int nDays, int64_t llBudget, int64_t llNow);
// TrimLogFolder of the folder now and every minute after, on a thread of its own, for the life of the
// process (once per process; later calls change the folder and the limits).
void StartLogKeeper(const std::string& strDir, int nDays, int64_t llBudget);

// The process's limit for the lines of refused connections and requests: 10 of a kind a minute.
CLogLimit& RefusalLogLimit();
// Milliseconds of a clock that never goes back, for the limit's windows.
int64_t LogLimitNowMs();
// Writes the line at the severity when the process's limit lets its kind through, after the
// summary of a window that ended.
void LogLimited(int nSeverity, const std::string& strKind, const std::string& strLine);

}  // namespace pbase
