/*
 * Reads the system clock and converts between 32-bit UTC seconds and local-time text, ages and
 * week numbers. The formatting methods go through FormatWith, which relies on ToLocal to refuse
 * times out of range and to split the rest into local fields. The separate date, time and
 * file-name texts are cut or edited from the result of FormatTime, so a change to its format
 * reaches them too. The singleton holds no data of its own.
 */
#include "base/Adapter/TimeEx_Win.h"

#include <sys/time.h>
#include <chrono>
#include <cstdio>

#include <glog/logging.h>

namespace pbase {

namespace {

// The range the stored 32-bit times have always been converted over; values outside
// it count as times that cannot be converted, whatever this platform could do.
constexpr int64_t kMaxConvertibleTime = 2147471999;

bool ToLocal(int32_t t, struct tm& out) {
    if (t < 0 || t > kMaxConvertibleTime) return false;
    time_t tt = static_cast<time_t>(t);
    return ::localtime_r(&tt, &out) != nullptr;
}

// The flag seconds must agree with fmt: true for six conversions, false for five. A mismatch would
// make snprintf read an argument that was never passed. A time that cannot be converted gives an
// empty string.
std::string FormatWith(int32_t t, const char* fmt, bool seconds) {
    struct tm lt {};
    if (!ToLocal(t, lt)) return std::string();
    char buf[64];
    if (seconds) {
        std::snprintf(buf, sizeof(buf), fmt, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                      lt.tm_sec);
    } else {
        std::snprintf(buf, sizeof(buf), fmt, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    }
    return buf;
}

}  // namespace

SCTimeEx* SCTimeEx::instance() {
    // The language runs this initialisation once even when several threads arrive together. As the
    // object is never destroyed, it can still be used while other statics are being torn down at
    // exit.
    static SCTimeEx* s_instance = new SCTimeEx();
    return s_instance;
}

// The system's clock calls are safe from every thread: the clock is read without a lock (every file
// call of the drive reads it).
int32_t SCTimeEx::GetUTC() {
    return static_cast<int32_t>(::time(nullptr));
}

int64_t SCTimeEx::GetUTCMs() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // Seconds are widened before the multiplication, and microseconds are cut and not rounded: 1 s
    // and 999999 us give 1999.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string SCTimeEx::FormatTime(int32_t t) { return FormatWith(t, "%d-%02d-%02d %02d:%02d:%02d", true); }

std::string SCTimeEx::FormatTimeToMinute(int32_t t) { return FormatWith(t, "%d-%02d-%02d %02d:%02d", false); }

std::string SCTimeEx::FormatTimeCompact(int32_t t) { return FormatWith(t, "%d-%02d-%02d_%02d-%02d", false); }

std::string SCTimeEx::FormatTimeForFileName(int32_t t) {
    const std::string text = FormatTime(t);
    std::string out;
    // Each replaced colon grows from one byte to three, so the two in a full time add 4 bytes and
    // fit in the reserve.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == ':') {
            out += "\xEF\xBC\x9A";  // U+FF1A FULLWIDTH COLON
        } else {
            out += c;
        }
    }
    return out;
}

std::string SCTimeEx::GetDateString() {
    const std::string text = FormatTime(GetUTC());
    // In "2024-05-06 07:08:09" the blank is at 10, so the date is the first ten characters.
    // GetTimeString takes what follows the same blank.
    const size_t blank = text.find(' ');
    if (text.empty() || blank == 0) {
        LOG(FATAL) << "Error date format!";
    }
    return text.substr(0, blank);
}

std::string SCTimeEx::GetTimeString() {
    const std::string text = FormatTime(GetUTC());
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank + 1 >= text.size()) {
        LOG(FATAL) << "Error time format! "
                   << " " << text;
    }
    return text.substr(blank + 1);
}

int32_t SCTimeEx::ParseTime(const std::string& text) {
    if (text.empty()) return 0;
    struct tm lt {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Fields missing at the end stay 0, so a date alone means midnight local time. Text that does
    // not start with a number leaves all fields 0, a date long before 1970, and ends as -1. Blanks
    // alone give EOF and therefore 0.
    const int n =
        std::sscanf(text.c_str(), "%d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second);
    if (n == EOF) return 0;
    lt.tm_year = year - 1900;
    lt.tm_mon = month - 1;
    lt.tm_mday = day;
    lt.tm_hour = hour;
    lt.tm_min = minute;
    lt.tm_sec = second;
    lt.tm_isdst = 0;
    const time_t t = ::mktime(&lt);
    if (t == static_cast<time_t>(-1) || t < 0 || t > kMaxConvertibleTime) return -1;
    return static_cast<int32_t>(t);
}

std::pair<int32_t, int32_t> SCTimeEx::GetElapsedUnit(uint32_t t) {
    return GetElapsedUnit(t, static_cast<uint32_t>(GetUTC()));
}

std::pair<int32_t, int32_t> SCTimeEx::GetElapsedUnit(uint32_t t, uint32_t now) {
    // This check must precede the unsigned subtraction, which would otherwise wrap round to an
    // enormous age.
    if (now < t) {
        LOG(ERROR) << "Current time " << now << " less than formerly time " << t;
        return {0, 0};
    }
    const uint32_t d = now - t;
    // Each limit is the length of the next unit, and the count is rounded down. 7200 seconds give
    // {2, 2}, 29 days give {4, 4}, and 360 days are still below a year and give {5, 12}.
    if (d < 60) return {0, 0};
    if (d < 3600) return {1, static_cast<int32_t>(d / 60)};
    if (d < 86400) return {2, static_cast<int32_t>(d / 3600)};
    if (d < 604800) return {3, static_cast<int32_t>(d / 86400)};
    if (d < 2592000) return {4, static_cast<int32_t>(d / 604800)};
    if (d < 31536000) return {5, static_cast<int32_t>(d / 2592000)};
    return {6, static_cast<int32_t>(d / 31536000)};
}

std::string SCTimeEx::FormatDuration(uint32_t seconds) {
    char buf[32];
    // 90061 seconds give "25:01:01". The largest input needs seven digits for the hours, well
    // within the buffer.
    std::snprintf(buf, sizeof(buf), "%02u:%02u:%02u", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    return buf;
}

bool SCTimeEx::IsValidTime(uint32_t t) { return t >= 1262275201u && t <= 4102415999u; }

int32_t SCTimeEx::GetWeekOfMonth() {
    const time_t now = ::time(nullptr);
    struct tm lt {};
    ::localtime_r(&now, &lt);
    return GetWeekOfMonth(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
}

int32_t SCTimeEx::GetWeekOfMonth(int year, int month, int day) {
    // Weekday of the month's first day, from the calendar alone (no time zone involved).
    struct tm first {};
    first.tm_year = year - 1900;
    first.tm_mon = month - 1;
    first.tm_mday = 1;
    first.tm_hour = 12;
    const time_t ft = ::timegm(&first);
    struct tm norm {};
    ::gmtime_r(&ft, &norm);
    const int offset = (norm.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
    // The first week has f days, up to its Sunday. May 2024 starts on a Wednesday, so offset is 2
    // and f is 5. Day 5 is in week 1; for day 6, e is 8 and the rounded-up division by 7 gives
    // week 2.
    const int f = 7 - offset;
    if (day <= f) return 1;
    const int e = day + 7 - f;
    return e / 7 + (e % 7 > 0 ? 1 : 0);
}

}  // namespace pbase
