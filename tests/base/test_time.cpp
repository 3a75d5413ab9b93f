/*
 * Checks SCTimeEx's conversions between second counts and local text, its ages, durations,
 * validity limits and week numbers, and its shared clock object. Tests whose expected text depends
 * on the time zone use a fixture that switches the process to UTC+8 and puts the former TZ back
 * afterwards. Tables of inputs sit on both sides of each limit, so a shifted comparison shows up
 * as one named case. Tests that read the real clock check ranges or shapes, as their values change
 * from run to run.
 */
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/Adapter/TimeEx_Win.h"
#include "common/LogCapture.h"

namespace {

using pbase::SCTimeEx;

// Runs the formatting tests at UTC+8 (no daylight saving), restoring the zone after.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        // The value is copied because the pointer from getenv may no longer be valid after setenv.
        if (tz) m_oldTz = tz;
        // POSIX writes the offset with its sign reversed, so -8 means eight hours ahead of UTC.
        setenv("TZ", "CST-8", 1);
        // Makes the C library read TZ again; localtime_r need not do so by itself.
        tzset();
    }
    void TearDown() override {
        // An unset TZ must be unset again, not set to an empty value, which the C library treats
        // differently.
        if (m_hadTz) {
            setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(TimeZoneTest, FormatsLocalTimeAndRefusesTimesOutsideTheStoredRange) {
    struct Case {
        int32_t t;
        const char* full;
        const char* minute;
        const char* compact;
    };
    // 2147471999 is the last second accepted and the next one gives empty text, well before the
    // int32_t maximum. Time 0 is valid and reads 08:00 because of the zone.
    const Case cases[] = {
        {0, "1970-01-01 08:00:00", "1970-01-01 08:00", "1970-01-01_08-00"},
        {1677567845, "2023-02-28 15:04:05", "2023-02-28 15:04", "2023-02-28_15-04"},
        {2147471999, "2038-01-19 07:59:59", "2038-01-19 07:59", "2038-01-19_07-59"},
        // invalid times: negative, and beyond the last second the 32-bit clock converts
        {-1, "", "", ""},
        {2147472000, "", "", ""},
        {2147483647, "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.full, SCTimeEx::FormatTime(c.t)) << c.t;
        EXPECT_EQ(c.minute, SCTimeEx::FormatTimeToMinute(c.t)) << c.t;
        EXPECT_EQ(c.compact, SCTimeEx::FormatTimeCompact(c.t)) << c.t;
    }
}

TEST_F(TimeZoneTest, FileNameFormReplacesOnlyTheColons) {
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, \x9A
    // would swallow the "04". The space between date and time stays.
    EXPECT_EQ(
        "2023-02-28 15\xEF\xBC\x9A"
        "04\xEF\xBC\x9A"
        "05",
        SCTimeEx::FormatTimeForFileName(1677567845));
    EXPECT_EQ("", SCTimeEx::FormatTimeForFileName(-5));
}

TEST_F(TimeZoneTest, ParseTimeInvertsFormatTime) {
    // Both ends of the accepted range are here, 0 and 2147471999.
    for (int32_t t : {0, 1, 86399, 1262275201, 1677567845, 2000000000, 2147471999}) {
        EXPECT_EQ(t, SCTimeEx::ParseTime(SCTimeEx::FormatTime(t))) << t;
    }
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Blank text gives 0, the same as the text of time 0, while -1 means refused. The date alone
    // gives local midnight: 15:04:05 is 54,245 seconds, and 1677567845 - 54245 = 1677513600.
    const Case cases[] = {
        {"", 0},
        {"   ", 0},                      // end of input before the first field
        {"2023-02-28", 1677513600},      // missing fields count as zero
        {"2023-2-8 1:2:3", 1675789323},  // one-digit fields
        {"abc", -1},                     // no field read: year 0 is out of range
        {"1970-01-01 07:59:59", -1},     // before 1970 UTC
        {"2040-01-01 00:00:00", -1},     // beyond the 32-bit range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, SCTimeEx::ParseTime(c.text)) << '"' << c.text << '"';
    }
}

TEST(TimeTest, ElapsedUnitFollowsTheUnitTable) {
    const uint32_t now = 1700000000;
    struct Case {
        uint32_t age;
        int32_t unit;
        int32_t count;
    };
    // Units 1 to 6 start at 60, 3600, 86400, 604800, 2592000 (30 days) and 31536000 (365 days)
    // seconds, and the count is the age divided by the start, rounded down. One second short of a
    // year is therefore 12 months: 31535999 / 2592000. Below a minute the count stays 0, not the
    // seconds.
    const Case cases[] = {
        {0, 0, 0},       {59, 0, 0},        {60, 1, 1},       {3599, 1, 59},       {3600, 2, 1},
        {86399, 2, 23},  {86400, 3, 1},     {604799, 3, 6},   {604800, 4, 1},      {2591999, 4, 4},
        {2592000, 5, 1}, {31535999, 5, 12}, {31536000, 6, 1}, {1700000000, 6, 53},
    };
    for (const Case& c : cases) {
        const auto r = SCTimeEx::GetElapsedUnit(now - c.age, now);
        EXPECT_EQ(c.unit, r.first) << c.age;
        EXPECT_EQ(c.count, r.second) << c.age;
    }
}

TEST(TimeTest, ElapsedUnitOfAFutureTimeLogsAndGivesZero) {
    LogCapture log;
    // Subtracting unsigned values would wrap to 4294967295 seconds, over 136 years, so this order
    // needs its own branch.
    const auto r = SCTimeEx::GetElapsedUnit(101, 100);
    EXPECT_EQ(0, r.first);
    EXPECT_EQ(0, r.second);
    ASSERT_EQ(1u, log.Lines(google::GLOG_ERROR).size());
    EXPECT_EQ("Current time 100 less than formerly time 101", log.Lines(google::GLOG_ERROR)[0]);
}

TEST(TimeTest, ElapsedUnitAgainstTheClock) {
    SCTimeEx* clock = SCTimeEx::instance();
    const uint32_t now = static_cast<uint32_t>(clock->GetUTC());
    // The age is about 7230 seconds; the extra 30 keep it inside the second hour even if the clock
    // shifts slightly between the two readings.
    const auto r = clock->GetElapsedUnit(now - 2 * 3600 - 30);
    EXPECT_EQ(2, r.first);
    EXPECT_EQ(2, r.second);
}

TEST(TimeTest, ValidTimeBounds) {
    const struct {
        uint32_t t;
        // Both limits are themselves refused: validity starts one second after the lower one and
        // ends one second before the upper one.
        bool valid;
    } cases[] = {{0, false},          {1262275200u, false}, {1262275201u, true},
                 {4102415999u, true}, {4102416000u, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) EXPECT_EQ(c.valid, SCTimeEx::IsValidTime(c.t)) << c.t;
}

TEST(TimeTest, DurationText) {
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {3661, "01:01:01"}, {59, "00:00:59"}, {86399, "23:59:59"}, {360000, "100:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, SCTimeEx::FormatDuration(c.seconds)) << c.seconds;
}

TEST(TimeTest, WeekOfMonth) {
    const struct {
        // Weeks start on Monday, and the 1st is in week 1 whatever its weekday. January 2023 has
        // six days of its first week in December, so the 31st gives (31 + 6 - 1) / 7 + 1 = 6.
        int year, month, day, week;
    } cases[] = {
        {2023, 1, 1, 1},                                      // January 2023 starts on a Sunday
        {2023, 1, 2, 2},                                      // the following Monday
        {2023, 1, 8, 2},                                      // Sunday of that week
        {2023, 1, 9, 3},  {2023, 1, 31, 6}, {2023, 5, 1, 1},  // May 2023 starts on a Monday
        {2023, 5, 7, 1},  {2023, 5, 8, 2},  {2023, 5, 31, 5},
        {2024, 2, 29, 5},  // leap day; February 2024 starts on a Thursday
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.week, SCTimeEx::GetWeekOfMonth(c.year, c.month, c.day)) << c.year << "-" << c.month << "-" << c.day;
    }
    const int32_t today = SCTimeEx::GetWeekOfMonth();
    EXPECT_GE(today, 1);
    EXPECT_LE(today, 6);
}

TEST(TimeTest, ClockIsOneObjectAndAgreesWithItself) {
    SCTimeEx* clock = SCTimeEx::instance();
    EXPECT_EQ(clock, SCTimeEx::instance());
    // The three readings are taken in this order so that each is a lower bound for the next; the
    // two seconds allow for a slow run.
    const int64_t before = static_cast<int64_t>(::time(nullptr));
    const int64_t s = clock->GetUTC();
    const int64_t ms = clock->GetUTCMs();
    EXPECT_GE(s, before);
    EXPECT_LE(s, before + 2);
    EXPECT_GE(ms / 1000, s);
    EXPECT_LE(ms / 1000, s + 2);
    EXPECT_TRUE(std::regex_match(clock->GetDateString(), std::regex("\\d{4}-\\d{2}-\\d{2}")));
    EXPECT_TRUE(std::regex_match(clock->GetTimeString(), std::regex("\\d{2}:\\d{2}:\\d{2}")));
}

}  // namespace
