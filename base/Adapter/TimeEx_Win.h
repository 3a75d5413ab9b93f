// The process clock (UTC seconds and milliseconds) and the local-time texts built from it.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace pbase {

class SCTimeEx {
public:
    // The process's one clock, created on first use and never freed.
    static SCTimeEx* instance();

    // Seconds since 1970-01-01 00:00:00 UTC.
    int32_t GetUTC();
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    int64_t GetUTCMs();

    // Local time "YYYY-MM-DD hh:mm:ss"; empty for t outside 0..2147471999.
    static std::string FormatTime(int32_t t);
    // Local time "YYYY-MM-DD hh:mm".
    static std::string FormatTimeToMinute(int32_t t);
    // Local time "YYYY-MM-DD_hh-mm".
    static std::string FormatTimeCompact(int32_t t);
    // FormatTime with ':' replaced by the full-width colon U+FF1A.
    static std::string FormatTimeForFileName(int32_t t);

    std::string GetDateString();
    std::string GetTimeString();

    // Inverse of FormatTime: 0 for empty text, -1 when not representable.
    static int32_t ParseTime(const std::string& text);

    // {unit, count} of the age of t: 0 just now, 1 minutes, 2 hours, 3 days, 4 weeks,
    // 5 months (30 days), 6 years (365 days); {0, 0} when t lies in the future.
    std::pair<int32_t, int32_t> GetElapsedUnit(uint32_t t);
    // The same, against a given current time.
    static std::pair<int32_t, int32_t> GetElapsedUnit(uint32_t t, uint32_t now);

    // "hh:mm:ss"; the hour field grows as needed.
    static std::string FormatDuration(uint32_t seconds);
    // 2010-01-01 00:00:01 .. 2099-12-31 23:59:59 at UTC+8.
    static bool IsValidTime(uint32_t t);

    // Week of today's local date within its month (weeks start on Monday).
    static int32_t GetWeekOfMonth();
    // The same for a given local date (year, month 1-12, day 1-31).
    static int32_t GetWeekOfMonth(int year, int month, int day);

private:
    SCTimeEx() = default;
    SCTimeEx(const SCTimeEx&) = delete;
    SCTimeEx& operator=(const SCTimeEx&) = delete;
};

}  // namespace pbase
