/*
 * Limits log output in two independent ways. CLogLimit counts lines per kind in time windows, and
 * LogLimited puts the process's one limiter in front of glog. TrimLogFolder deletes old log files,
 * and StartLogKeeper runs it again and again on a detached thread whose settings live in a shared,
 * mutex-guarded KeeperState.
 */
#include "base/Common/LogLimit.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

namespace pbase {

CLogLimit::CLogLimit(int nBurst, int64_t llWindowMs) : m_nBurst(nBurst), m_llWindowMs(llWindowMs) {}

// Takes no lock; Allow and Flush call it while they hold m_mutex.
std::string CLogLimit::Summary(const std::string& strKind, const Window& w) const {
    return std::to_string(w.llHeld) + " more line(s) of \"" + strKind + "\" in " + std::to_string(m_llWindowMs / 1000) +
           " s were not written";
}

// A window begins with the first line of its kind, not on a fixed grid. With 10 lines per 60000
// ms, 25 lines from time 0 on give 10 written and 15 held. The next line at 60000 or later returns
// the summary of those 15 and opens a new window as its first line.
bool CLogLimit::Allow(const std::string& strKind, int64_t llNowMs, std::string* pSummary) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (pSummary) pSummary->clear();
    auto it = m_mapWindows.find(strKind);
    if (it == m_mapWindows.end()) {
        it = m_mapWindows.emplace(strKind, Window{}).first;
        it->second.llStartMs = llNowMs;
    }
    Window& w = it->second;
    if (llNowMs - w.llStartMs >= m_llWindowMs) {
        // The held count is reset just below, so a caller that passes no pSummary loses it.
        if (w.llHeld > 0 && pSummary) *pSummary = Summary(strKind, w);
        w = Window{};
        w.llStartMs = llNowMs;
    }
    if (w.nWritten < m_nBurst) {
        ++w.nWritten;
        return true;
    }
    ++w.llHeld;
    return false;
}

// Erases each ended window, also one without held lines, so kinds no longer seen do not pile up in
// the map. A summary given here is not given again by Allow.
std::vector<std::string> CLogLimit::Flush(int64_t llNowMs) {
    std::lock_guard<std::mutex> lk(m_mutex);
    std::vector<std::string> out;
    for (auto it = m_mapWindows.begin(); it != m_mapWindows.end();) {
        if (llNowMs - it->second.llStartMs < m_llWindowMs) {
            ++it;
            continue;
        }
        if (it->second.llHeld > 0) out.push_back(Summary(it->first, it->second));
        // A kind that has gone quiet starts afresh.
        it = m_mapWindows.erase(it);
    }
    return out;
}

namespace {

// The severity of a glog file's name ("<program>.<host>.<user>.log.<SEVERITY>.<time>.<pid>").
std::string SeverityOf(const std::string& strName) {
    // The dots on both sides tie the match to the severity field, so
    // "prog.host.user.log.ERROR.2.3" gives "ERROR". Other names give an empty text, which makes
    // TrimLogFolder leave those files alone.
    for (const char* szSeverity : {"INFO", "WARNING", "ERROR", "FATAL"}) {
        if (strName.find(std::string(".log.") + szSeverity + ".") != std::string::npos) return szSeverity;
    }
    return std::string();
}

struct KeeperState {
    std::mutex mutex;
    std::string strDir;
    int nDays = 0;
    int64_t llBudget = 0;
    bool bStarted = false;
};

// Never freed, because the detached thread may use it until the process ends.
KeeperState& Keeper() {
    static KeeperState* s_pState = new KeeperState();
    return *s_pState;
}

}  // namespace

void TrimLogFolder(const std::string& strDir, int nDays, int64_t llBudget, int64_t llNow) {
    namespace fs = boost::filesystem;
    struct Entry {
        fs::path path;
        int64_t llTime;
        int64_t llSize;
        std::string strSeverity;
    };
    std::vector<Entry> vecFiles;
    std::set<fs::path> setCurrent;
    boost::system::error_code ec;
    for (fs::directory_iterator it(strDir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const fs::file_status st = fs::symlink_status(p, ec);
        if (fs::is_symlink(st)) {
            // glog's "<program>.<SEVERITY>" link names the file it writes now.
            const fs::path target = fs::read_symlink(p, ec);
            // Only the file name is kept, since the later checks compare names within this one
            // folder.
            if (!ec) setCurrent.insert(target.is_absolute() ? target.filename() : target);
            continue;
        }
        const std::string strSeverity = SeverityOf(p.filename().string());
        if (!fs::is_regular_file(st) || strSeverity.empty()) continue;
        const int64_t llTime = static_cast<int64_t>(fs::last_write_time(p, ec));
        const int64_t llSize = static_cast<int64_t>(fs::file_size(p, ec));
        if (!ec) vecFiles.push_back({p, llTime, llSize, strSeverity});
    }
    // Oldest first; the name (which holds the start time) orders files of the same second.
    std::sort(vecFiles.begin(), vecFiles.end(), [](const Entry& a, const Entry& b) {
        return a.llTime != b.llTime ? a.llTime < b.llTime : a.path.filename() < b.path.filename();
    });
    std::map<std::string, fs::path> mapNewest;
    // The list is sorted oldest first, so the last assignment for a severity leaves its newest
    // file.
    for (const Entry& e : vecFiles) mapNewest[e.strSeverity] = e.path.filename();
    for (const auto& kv : mapNewest) setCurrent.insert(kv.second);

    int64_t llTotal = 0;
    for (const Entry& e : vecFiles) llTotal += e.llSize;
    // With nDays 30 the cutoff lies 2592000 seconds before llNow.
    const int64_t llCutoff = llNow - static_cast<int64_t>(nDays) * 86400;
    for (const Entry& e : vecFiles) {
        // Files in use are skipped but their sizes stay in llTotal, so the others may all go while
        // the total is still over the budget.
        if (setCurrent.count(e.path.filename())) continue;
        if (e.llTime >= llCutoff && llTotal <= llBudget) continue;
        // With three files of 40 bytes and a budget of 100, removing the oldest brings 120 down to
        // 80 and the rest stay. A file that could not be removed still counts.
        if (fs::remove(e.path, ec)) llTotal -= e.llSize;
    }
}

void StartLogKeeper(const std::string& strDir, int nDays, int64_t llBudget) {
    KeeperState& keeper = Keeper();
    std::lock_guard<std::mutex> lk(keeper.mutex);
    keeper.strDir = strDir;
    keeper.nDays = nDays;
    keeper.llBudget = llBudget;
    if (keeper.bStarted) return;
    keeper.bStarted = true;
    std::thread([&keeper] {
        for (;;) {
            std::string strFolder;
            int nKeepDays = 0;
            int64_t llKeepBytes = 0;
            {
                // The settings are copied so that the lock is free during the disk work and the
                // sleep. Changed settings take effect in the next round.
                std::lock_guard<std::mutex> lock(keeper.mutex);
                strFolder = keeper.strDir;
                nKeepDays = keeper.nDays;
                llKeepBytes = keeper.llBudget;
            }
            // The system clock is needed here, because the result is compared with file times.
            const int64_t llNow = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
            TrimLogFolder(strFolder, nKeepDays, llKeepBytes, llNow);
            std::this_thread::sleep_for(std::chrono::minutes(1));
        }
    }).detach();
}

CLogLimit& RefusalLogLimit() {
    static CLogLimit* s_pLimit = new CLogLimit(10, 60000);
    return *s_pLimit;
}

int64_t LogLimitNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The summary is written even when the new line itself is held back.
void LogLimited(int nSeverity, const std::string& strKind, const std::string& strLine) {
    std::string strSummary;
    const bool bWrite = RefusalLogLimit().Allow(strKind, LogLimitNowMs(), &strSummary);
    if (!strSummary.empty()) LOG(WARNING) << strSummary;
    // The severity is known only at run time, whereas the LOG macro needs its name in the source.
    if (bWrite) google::LogMessage(__FILE__, __LINE__, nSeverity).stream() << strLine;
}

}  // namespace pbase
