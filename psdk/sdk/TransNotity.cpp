/*
 * Keeps a progress entry for each running transfer and reports changes to one callback. A
 * reporting method changes the entry under m_mutexMap, takes a snapshot with PrepareNotify,
 * releases that lock and calls the callback through Deliver. m_mutexNotify is held throughout, so
 * reports arrive one at a time and in the order of the changes; it is always taken before
 * m_mutexMap. An entry whose last report has been prepared is marked as ending and erased after
 * the callback returns. Plain setters take only the map lock and leave their change for the next
 * report.
 */
#include "psdk/sdk/TransNotity.h"

#include <algorithm>

#include <glog/logging.h>

#include "base/Common/Common.h"

namespace psdk {

bool TransNotifyItem::IsFinished() const {
    return static_cast<uint32_t>(nFinishedFiles + nDirHandled) == nNodeTotal || bDone;
}

TransInfo TransNotifyItem::GetProgress() {
    // The floor is a minimum, not an addition. With a floor of 600, 200 counted bytes show as 600
    // and 700 show as 700, so a continued task does not fall back while it counts up again.
    TransInfo info = counter.Update(std::max(llFinishedBytes, llFloorBytes));
    info.nFinishedFileNum = nFinishedFiles;
    info.nFinishedDirNum = nDirHandled;
    if (info.nPercent == 100 && static_cast<uint32_t>(nFinishedFiles + nDirHandled) != nNodeTotal) {
        // Bytes can be complete before the nodes are: when the counter says 100 with 2 of 3 nodes
        // finished, 99 is shown. bDone is looked at afterwards and overrides this.
        info.nPercent = 99;
    }
    if (bDone) {
        info.nPercent = 100;
    }
    if (info.nPercent == 100) {
        info.llFinishedSize = counter.GetTotal();
    }
    return info;
}

// Leaves *out untouched when there is no entry, so a caller that is about to remove the task must
// ask first.
bool CTransNotity::GetReached(const std::string& strId, Reached* out) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end()) return false;
    TransNotifyItem copy = it->second;  // the counter's speed sample stays as it was
    out->strStatus = copy.GetProgress().strStatus;
    out->llBytes = std::max(copy.llFinishedBytes, copy.llFloorBytes);
    out->llTotal = copy.counter.GetTotal();
    return true;
}

void CTransNotity::SetFloorBytes(const std::string& strId, int64_t llBytes) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) it->second.llFloorBytes = llBytes;
}

// Takes effect for entries added from now on; those in the map keep the clock they were given.
void CTransNotity::SetClock(pbase::CTransCount::ClockMs fnClock) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    m_fnClock = std::move(fnClock);
}

void CTransNotity::Add(const std::string& strId, const std::string& strFileId, const std::string& strName,
                       int64_t llTotal, int32_t nNodeCount) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    TransNotifyItem item;
    item.counter.SetClock(m_fnClock);
    item.counter.SetTotal(llTotal);
    item.counter.SetFileId(strFileId);
    item.counter.SetName(strName);
    // At least one node is counted, because a fresh entry with a total of 0 would equal its 0
    // finished nodes and count as finished at its first report.
    item.nNodeTotal = nNodeCount == 0 ? 1u : static_cast<uint32_t>(nNodeCount);
    item.nGeneration = ++m_nGeneration;
    // An entry with the same id is replaced and its counts start again from nothing. The new
    // generation is what lets Deliver tell it from the one before.
    m_mapTransInfo[strId] = item;
    LOG(INFO) << "TransNotify Add File or Dir ID " << strId << " total = " << llTotal << " node num "
              << item.nNodeTotal;
}

// Does not wait for a callback in progress. A report prepared earlier is still delivered, since
// Pending carries its own copy of the progress.
void CTransNotity::Remove(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    m_mapTransInfo.erase(strId);
    LOG(INFO) << "TransNotify Remove File or Dir ID " << strId;
}

void CTransNotity::FinishFile(const std::string& strId) {
    // Taken before the map lock and held until the callback has returned, so that another thread's
    // later change is not reported first. It is recursive because the callback may call a
    // reporting method of this class on the same thread.
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it == m_mapTransInfo.end()) {
            LOG(ERROR) << "condition iter != m_mapTransInfo.end() is FALSE";
            return;
        }
        TransNotifyItem& item = it->second;
        ++item.nFinishedFiles;
        // The last node lifts the bytes to the total, so the final report is complete even if
        // fewer bytes were counted on the way.
        if (static_cast<uint32_t>(item.nFinishedFiles + item.nDirHandled) == item.nNodeTotal) {
            item.llFinishedBytes = item.counter.GetTotal();
        }
        pending = PrepareNotify(strId, false);
    }
    Deliver(pending, Result(CODE_OK));
}

void CTransNotity::FinishDir(const std::string& strId) {
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it == m_mapTransInfo.end()) return;
        ++it->second.nDirHandled;
        pending = PrepareNotify(strId, false);
    }
    Deliver(pending, Result(CODE_OK));
}

void CTransNotity::SetFinishedNum(const std::string& strId, int32_t nFiles, int32_t nDirs) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end()) return;
    it->second.nFinishedFiles = nFiles;
    it->second.nDirHandled = nDirs;
}

int32_t CTransNotity::GetFinishedFileNum(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    return it == m_mapTransInfo.end() ? 0 : it->second.nFinishedFiles;
}

int32_t CTransNotity::GetFinishedDirNum(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    return it == m_mapTransInfo.end() ? 0 : it->second.nDirHandled;
}

void CTransNotity::AddFinishedBytes(const std::string& strId, int64_t llBytes, bool bNotify) {
    // The quiet path skips m_mutexNotify, so a caller that only counts bytes is not held up by a
    // slow callback.
    if (!bNotify) {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it != m_mapTransInfo.end()) it->second.llFinishedBytes += llBytes;
        return;
    }
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it == m_mapTransInfo.end()) return;
        it->second.llFinishedBytes += llBytes;
        pending = PrepareNotify(strId, false);
    }
    Deliver(pending, Result(CODE_OK));
}

bool CTransNotity::IsExist(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    return m_mapTransInfo.count(strId) != 0;
}

// bDone is set before PrepareNotify runs, which then sees the entry as finished whatever its node
// counts are, and marks it for removal.
void CTransNotity::SetFinished(const std::string& strId) {
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it == m_mapTransInfo.end()) return;
        it->second.bDone = true;
        pending = PrepareNotify(strId, true);
    }
    Deliver(pending, Result(CODE_OK));
}

void CTransNotity::Notify(const std::string& strId) {
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        if (m_mapTransInfo.count(strId) == 0) return;
        pending = PrepareNotify(strId, true);
    }
    Deliver(pending, Result(CODE_OK));
}

// Bypasses PrepareNotify, so neither muting nor the refresh interval holds a failure back. No end
// generation is set, so the entry stays until Remove takes it or Add replaces it. For an absent id
// the callback gets the id and the result with a progress that was not filled in.
void CTransNotity::Error(const std::string& strId, const Result& result, bool bNotifyAbsent) {
    std::lock_guard<std::recursive_mutex> order(m_mutexNotify);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_mapTransInfo.find(strId);
        if (it == m_mapTransInfo.end()) {
            if (!bNotifyAbsent) return;
            pending.bCall = true;
            pending.strId = strId;
        } else {
            TransNotifyItem& item = it->second;
            item.llFinishedBytes = item.counter.GetTotal();
            pending.bCall = true;
            pending.strId = strId;
            pending.info = item.GetProgress();
        }
    }
    Deliver(pending, result);
}

void CTransNotity::SetStatus(const std::string& strId, const std::string& strStatus) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) it->second.counter.SetStatus(strStatus);
}

void CTransNotity::SetTotalBytes(const std::string& strId, int64_t llTotal) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) it->second.counter.SetTotal(llTotal);
}

void CTransNotity::AddNode(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) ++it->second.nNodeTotal;
}

// Sends no report even when it makes the task complete: with 2 of 3 nodes finished the total
// becomes 2, and the next report ends the entry. The total is unsigned, so call this only for a
// node that was counted before.
void CTransNotity::SubNode(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) --it->second.nNodeTotal;
}

void CTransNotity::AddTotalBytes(const std::string& strId, int64_t llBytes) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) it->second.counter.SetTotal(it->second.counter.GetTotal() + llBytes);
}

void CTransNotity::SubTotalBytes(const std::string& strId, int64_t llBytes) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(strId);
    if (it != m_mapTransInfo.end()) it->second.counter.SetTotal(it->second.counter.GetTotal() - llBytes);
}

// Muting belongs to the id, not to its entry: it may come before Add and it outlasts Remove, until
// Unmute. A task that finishes while muted is neither reported nor marked as ending, so its entry
// stays in the map.
void CTransNotity::Mute(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMuted);
    m_setMuted.insert(strId);
}

void CTransNotity::Unmute(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexMuted);
    m_setMuted.erase(strId);
}

bool CTransNotity::IsMuted(const std::string& strId) {
    // PrepareNotify comes here with m_mutexMap held, so code that holds m_mutexMuted must not go
    // on to take the map lock.
    std::lock_guard<std::mutex> lock(m_mutexMuted);
    return m_setMuted.count(strId) != 0;
}

// The caller holds m_mutexMap. Without bForce a report is made only when the counter's refresh is
// due or the task is finished, so the last one is not lost to the interval. An empty Pending makes
// Deliver do nothing.
CTransNotity::Pending CTransNotity::PrepareNotify(const std::string& strId, bool bForce) {
    Pending pending;
    auto it = m_mapTransInfo.find(strId);
    if (it == m_mapTransInfo.end() || it->second.bEnding || IsMuted(strId)) return pending;
    TransNotifyItem& item = it->second;
    if (!bForce && !item.counter.IsRefreshDue() && !item.IsFinished()) return pending;

    pending.bCall = true;
    pending.strId = strId;
    pending.info = item.GetProgress();
    const TransInfo& info = pending.info;
    LOG(INFO) << " TaskId: " << strId << " ; FileId: " << info.strFileId << " ; Name: " << info.strName
              << " ; Status: " << info.strStatus << " ; Speed: " << pbase::FormatFileSize(info.llSpeed)
              << "B/S ; Totle node num: " << item.nNodeTotal << " ; Finished file num: " << item.nFinishedFiles
              << " ; Finished dir num: " << item.nDirHandled << " ; Finished Byte: " << item.llFinishedBytes
              << " ; Percent: " << info.nPercent << " ; remaining time: " << info.remainTime.nHour << " hours, "
              << info.remainTime.nMinute << " Min, " << info.remainTime.nSecond << " Sec";
    if (item.IsFinished()) {
        LOG(INFO) << "remove File ID " << strId;
        // From here on PrepareNotify gives no further report for this entry, so an update made
        // during the last callback cannot end the task twice.
        item.bEnding = true;
        pending.nEndGeneration = item.nGeneration;
    }
    return pending;
}

// Call this without m_mutexMap: the callback may ask this class about the task, whose entry is
// still there. A finished entry is erased even when no callback is set. If generation 5 ends and
// the callback adds the id again as 6, the numbers differ and the new entry is kept.
void CTransNotity::Deliver(const Pending& pending, const Result& result) {
    if (pending.bCall && m_fnNotify) m_fnNotify(pending.strId, pending.info, result);
    if (pending.nEndGeneration == 0) return;
    std::lock_guard<std::mutex> lock(m_mutexMap);
    auto it = m_mapTransInfo.find(pending.strId);
    // An Add during the callback started the id anew: that item stays.
    if (it != m_mapTransInfo.end() && it->second.nGeneration == pending.nEndGeneration) m_mapTransInfo.erase(it);
}

}  // namespace psdk
