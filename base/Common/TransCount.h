#pragma once
// Progress of one transfer: speed, percent done and remaining time from a running byte count.

#include <cstdint>
#include <functional>
#include <string>

struct RemainingTime {
    uint16_t nHour = 0;
    uint16_t nMinute = 0;
    uint16_t nSecond = 0;
    int32_t nTotalSeconds = 0;
};

// The progress record handed to transfer callbacks.
struct TransInfo {
    std::string strFileId;
    std::string strName;
    std::string strStatus;
    int64_t llSpeed = 0;  // bytes per second
    int32_t nPercent = 0;
    int32_t nFinishedFileNum = 0;
    int32_t nFinishedDirNum = 0;
    int64_t llFinishedSize = 0;
    RemainingTime remainTime;
};

namespace pbase {

class CTransCount {
public:
    // Source of the current time in milliseconds since 1970 UTC.
    using ClockMs = std::function<int64_t()>;

    CTransCount();
    explicit CTransCount(const int64_t llTotal);
    virtual ~CTransCount();
    CTransCount(const CTransCount&) = default;
    CTransCount& operator=(const CTransCount&) = default;

    void SetTotal(const int64_t llTotal);
    int64_t GetTotal() const { return m_llTotal; }
    void SetFileId(const std::string& strFileId);
    void SetName(const std::string& strName);
    void SetStatus(const std::string& strStatus);
    void Reset();

    virtual TransInfo& Update(const int64_t llDone);

    // True when at least 1000 ms have passed since the last speed sample.
    bool IsRefreshDue();
    int64_t CalcSpeed(int64_t llDone);
    int32_t CalcPercent(int64_t llDone) const;
    RemainingTime CalcRemainTime() const;

    // Replaces the clock (tests); an empty function restores the process clock.
    void SetClock(ClockMs fnClock);

private:
    int64_t NowMs() const;

    int64_t m_llTotal = 0;
    int64_t m_llLastBytes = 0;
    int64_t m_llSpeed = 0;
    int64_t m_llLastTime = 0;
    TransInfo m_transInfo;
    ClockMs m_fnClock;
};

}  // namespace pbase
