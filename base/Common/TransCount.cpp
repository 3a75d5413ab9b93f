/*
 * Turns a running byte count into a progress record. Update takes the speed sample first, because
 * the remaining time is worked out from the speed and byte count which that sample stores. The
 * record itself is a member, and callers get a reference that the next Update overwrites.
 */
#include "base/Common/TransCount.h"

#include "base/Adapter/TimeEx_Win.h"

namespace pbase {

namespace {
const int64_t kRefreshIntervalMs = 1000;
}

CTransCount::CTransCount() { Reset(); }

CTransCount::CTransCount(const int64_t llTotal) : CTransCount() { SetTotal(llTotal); }

CTransCount::~CTransCount() = default;

void CTransCount::SetTotal(const int64_t llTotal) { m_llTotal = llTotal; }

void CTransCount::SetFileId(const std::string& strFileId) { m_transInfo.strFileId = strFileId; }

void CTransCount::SetName(const std::string& strName) { m_transInfo.strName = strName; }

void CTransCount::SetStatus(const std::string& strStatus) { m_transInfo.strStatus = strStatus; }

// With the last time at 0 a refresh is due at once, and the first sample spans the time since
// 1970: 10,000,000 bytes over 1,700,000,000,000 ms round down to a speed of 0. The id, name and
// status in the record are kept.
void CTransCount::Reset() {
    m_llTotal = 0;
    m_llLastBytes = 0;
    m_llSpeed = 0;
    m_llLastTime = 0;
}

TransInfo& CTransCount::Update(const int64_t llDone) {
    m_transInfo.llSpeed = CalcSpeed(llDone);
    m_transInfo.nPercent = CalcPercent(llDone);
    m_transInfo.remainTime = CalcRemainTime();
    m_transInfo.llFinishedSize = llDone;
    return m_transInfo;
}

bool CTransCount::IsRefreshDue() { return NowMs() - m_llLastTime >= kRefreshIntervalMs; }

int64_t CTransCount::CalcSpeed(int64_t llDone) {
    int64_t now = NowMs();
    // No time has passed or the clock was set back: dividing would fail or turn the sign. The
    // stored sample and speed stay, so the remaining time still uses the former speed.
    if (now <= m_llLastTime) {
        return 0;
    }
    // 5,000 bytes in 500 ms make 10,000 bytes per second; a count that went down gives 0.
    double speed = static_cast<double>(llDone - m_llLastBytes) / static_cast<double>(now - m_llLastTime) * 1000.0;
    m_llSpeed = speed > 0 ? static_cast<int64_t>(speed) : 0;
    m_llLastTime = now;
    m_llLastBytes = llDone;
    return m_llSpeed;
}

int32_t CTransCount::CalcPercent(int64_t llDone) const {
    // Nothing to transfer counts as done, which also keeps the division from a zero divisor.
    if (m_llTotal == 0) {
        return 100;
    }
    double p = static_cast<double>(llDone) / static_cast<double>(m_llTotal) * 100.0;
    // Out of range (also not a number) shows as done; checked before the cast, which would overflow.
    if (!(p > -1.0 && p < 101.0)) {
        return 100;
    }
    int32_t n = static_cast<int32_t>(p);
    return (n < 0 || n > 100) ? 100 : n;
}

RemainingTime CTransCount::CalcRemainTime() const {
    RemainingTime rt;
    // More done than the total (a file that grew while it was sent) leaves nothing to wait for;
    // a negative count would show as some 18 hours in the 16-bit fields.
    if (m_llSpeed != 0 && m_llTotal != 0 && m_llLastBytes <= m_llTotal) {
        // 7,400 bytes left at 2 per second are 3,700 s, split into 1 h, 1 min and 40 s.
        int32_t s = static_cast<int32_t>((m_llTotal - m_llLastBytes) / m_llSpeed);
        rt.nHour = static_cast<uint16_t>(s / 3600);
        rt.nMinute = static_cast<uint16_t>((s % 3600) / 60);
        rt.nSecond = static_cast<uint16_t>(s % 60);
        rt.nTotalSeconds = s;
    }
    return rt;
}

void CTransCount::SetClock(ClockMs fnClock) { m_fnClock = std::move(fnClock); }

int64_t CTransCount::NowMs() const {
    if (m_fnClock) {
        return m_fnClock();
    }
    return SCTimeEx::instance()->GetUTCMs();
}

}  // namespace pbase
