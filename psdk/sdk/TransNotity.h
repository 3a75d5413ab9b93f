// Transfer bookkeeping: the progress of running transfers, one entry per id (a task, a node or a
// store), turned into calls of one progress callback: at most one a second per id, plus the
// finishing call, after which the id is forgotten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/Common/TransCount.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// (id, progress, result)
using TransNotifyFunc = std::function<void(const std::string&, const TransInfo&, const Result&)>;

// The bookkeeping of one id.
struct TransNotifyItem {
    uint32_t nNodeTotal = 0;
    int64_t llFinishedBytes = 0;
    int32_t nFinishedFiles = 0;
    int32_t nDirHandled = 0;
    bool bDone = false;
    // Set by the notification that found it finished; it goes once that notification's callback returned.
    bool bEnding = false;
    uint64_t nGeneration = 0;
    // The bytes shown at least (what an earlier run of the transfer had reached).
    int64_t llFloorBytes = 0;
    pbase::CTransCount counter;

    // Every node finished (32-bit arithmetic), or marked done.
    bool IsFinished() const;
    // The counter's record with the counts; byte progress alone stops at 99 until every node is
    // finished or the transfer is marked done.
    TransInfo GetProgress();
};

class CTransNotity {
public:
    CTransNotity() = default;
    CTransNotity(const CTransNotity&) = delete;
    CTransNotity& operator=(const CTransNotity&) = delete;

    // Set before any transfer runs (no lock).
    void SetNotify(TransNotifyFunc fn) { m_fnNotify = std::move(fn); }
    // The clock of the counters of ids added from now on (tests); empty: the process clock.
    void SetClock(pbase::CTransCount::ClockMs fnClock);

    // Starts (or restarts) the bookkeeping of an id; a node count of 0 counts as 1.
    void Add(const std::string& strId, const std::string& strFileId, const std::string& strName, int64_t llTotal,
             int32_t nNodeCount);
    void Remove(const std::string& strId);
    void FinishFile(const std::string& strId);
    void FinishDir(const std::string& strId);
    void SetFinishedNum(const std::string& strId, int32_t nFiles, int32_t nDirs);
    int32_t GetFinishedFileNum(const std::string& strId);
    int32_t GetFinishedDirNum(const std::string& strId);
    void AddFinishedBytes(const std::string& strId, int64_t llBytes, bool bNotify);
    bool IsExist(const std::string& strId);
    bool IsNotExist(const std::string& strId) { return !IsExist(strId); }
    // Percent 100 to the callback, then the id is forgotten.
    void SetFinished(const std::string& strId);
    // A notification now, whatever the time since the last one.
    void Notify(const std::string& strId);
    // The error and the id's progress to the callback; the id stays. An absent id is reported
    // (with an empty progress) only when bNotifyAbsent is set. Muting does not apply.
    void Error(const std::string& strId, const Result& result, bool bNotifyAbsent);
    void SetStatus(const std::string& strId, const std::string& strStatus);
    void SetTotalBytes(const std::string& strId, int64_t llTotal);
    void AddNode(const std::string& strId);
    void SubNode(const std::string& strId);
    void AddTotalBytes(const std::string& strId, int64_t llBytes);
    void SubTotalBytes(const std::string& strId, int64_t llBytes);

    // How far an id has come: its status, the bytes it counts and their total.
    struct Reached {
        std::string strStatus;
        int64_t llBytes = 0;
        int64_t llTotal = 0;
    };
    bool GetReached(const std::string& strId, Reached* out);
    // The id shows at least these bytes from now on (a transfer continued where one stopped).
    void SetFloorBytes(const std::string& strId, int64_t llBytes);

    // A muted id gets no notifications.
    void Mute(const std::string& strId);
    void Unmute(const std::string& strId);
    bool IsMuted(const std::string& strId);

private:
    struct Pending {
        bool bCall = false;
        std::string strId;
        TransInfo info;
        // The finished item this notification ends (0: none).
        uint64_t nEndGeneration = 0;
    };
    // Under the map lock: what a notification of the id has to deliver; marks a finished item as ending.
    Pending PrepareNotify(const std::string& strId, bool bForce);
    // Calls the callback, outside the map lock, then erases the item it ended: the id is known until its
    // last callback returned.
    void Deliver(const Pending& pending, const Result& result);

    // Serialises the operations that may call back, so the calls keep their order; recursive, so a
    // callback may call this object again. Taken before the map lock, never after it.
    std::recursive_mutex m_mutexNotify;
    std::mutex m_mutexMap;
    std::map<std::string, TransNotifyItem> m_mapTransInfo;
    uint64_t m_nGeneration = 0;
    TransNotifyFunc m_fnNotify;
    pbase::CTransCount::ClockMs m_fnClock;
    std::mutex m_mutexMuted;
    std::set<std::string> m_setMuted;
};

}  // namespace psdk
