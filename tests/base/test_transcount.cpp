// Transfer progress counter, driven by an injected millisecond clock.

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "base/Common/TransCount.h"

namespace {

// Checks how the counter turns running byte totals and clock readings into speed, percent and
// remaining time. A fixture test moves the clock with Advance and then passes Update the total
// done so far, not an increment, so a speed is the difference between two samples divided by the
// time between them. The counter's clock reads the same integer that now_ points to, which lets a
// test step time without sleeping. Only the last test leaves the process clock in place.
class TransCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last sample time starts at 0, so this large value makes the first interval huge and
        // the first speed truncate to 0. A start of 1000 would turn 1000 bytes into 1000 bytes per
        // second.
        now_ = std::make_shared<int64_t>(1700000000000LL);
        // The lambda holds its own shared pointer instead of the fixture, so the integer lives as
        // long as any counter that reads it.
        std::shared_ptr<int64_t> clock = now_;
        counter_.SetClock([clock] { return *clock; });
    }
    // A negative step is allowed and turns the clock back.
    void Advance(int64_t ms) { *now_ += ms; }

    std::shared_ptr<int64_t> now_;
    pbase::CTransCount counter_;
};

TEST(TransInfoRecord, DefaultsAreEmptyAndZero) {
    // Declared without braces on purpose: the zeros must come from the type itself, not from value
    // initialisation here.
    TransInfo info;
    EXPECT_TRUE(info.strFileId.empty() && info.strName.empty() && info.strStatus.empty());
    EXPECT_EQ(info.llSpeed, 0);
    EXPECT_EQ(info.nPercent, 0);
    EXPECT_EQ(info.nFinishedFileNum, 0);
    EXPECT_EQ(info.nFinishedDirNum, 0);
    EXPECT_EQ(info.llFinishedSize, 0);
    EXPECT_EQ(info.remainTime.nHour, 0);
    EXPECT_EQ(info.remainTime.nMinute, 0);
    EXPECT_EQ(info.remainTime.nSecond, 0);
    EXPECT_EQ(info.remainTime.nTotalSeconds, 0);
}

TEST_F(TransCountTest, FirstUpdateMeasuresAgainstTheEpochThenTheTrueRate) {
    counter_.SetTotal(10000000);
    counter_.SetFileId("F1");
    counter_.SetName("a.bin");
    counter_.SetStatus("upload");

    // Against a last sample time of 0: 1000 bytes over 1.7e12 ms is 0 bytes per second.
    TransInfo first = counter_.Update(1000);
    EXPECT_EQ(first.llSpeed, 0);
    EXPECT_EQ(first.llFinishedSize, 1000);
    EXPECT_EQ(first.strFileId, "F1");
    EXPECT_EQ(first.strName, "a.bin");
    EXPECT_EQ(first.strStatus, "upload");

    Advance(2000);
    TransInfo second = counter_.Update(4001000);
    EXPECT_EQ(second.llSpeed, 2000000);
    // 40.01 percent is cut to 40, and 2.9995 s below is cut to 2.
    EXPECT_EQ(second.nPercent, 40);
    // (10 000 000 - 4 001 000) / 2 000 000 = 2 s
    EXPECT_EQ(second.remainTime.nTotalSeconds, 2);
    EXPECT_EQ(second.remainTime.nSecond, 2);
}

TEST_F(TransCountTest, SameMillisecondReportsZeroButKeepsTheMeasuredSpeed) {
    counter_.SetTotal(10000000);
    counter_.Update(0);
    Advance(1000);
    EXPECT_EQ(counter_.Update(4000000).llSpeed, 4000000);

    // With an interval of 0 there is no rate to compute, so the speed is 0, while the size and
    // percent still follow the new total.
    TransInfo again = counter_.Update(5000000);  // no time has passed
    EXPECT_EQ(again.llSpeed, 0);
    EXPECT_EQ(again.llFinishedSize, 5000000);
    EXPECT_EQ(again.nPercent, 50);
    // The remaining time still rests on the last sample: (10e6 - 4e6) / 4e6 = 1 s.
    EXPECT_EQ(again.remainTime.nTotalSeconds, 1);
}

TEST_F(TransCountTest, ClockGoingBackLeavesTheSampleAlone) {
    counter_.Update(0);
    Advance(1000);
    counter_.Update(500);
    Advance(-5000);
    EXPECT_EQ(counter_.CalcSpeed(100000), 0);
    Advance(6000);  // 1000 ms after the last real sample
    // (1500 - 500) bytes over 1000 ms. Had the backward call stored its 100000 bytes, the
    // difference would be negative and the speed 0.
    EXPECT_EQ(counter_.CalcSpeed(1500), 1000);
}

TEST_F(TransCountTest, NegativeProgressGivesSpeedZero) {
    counter_.Update(5000);
    Advance(1000);
    EXPECT_EQ(counter_.Update(1000).llSpeed, 0);
}

TEST_F(TransCountTest, PercentTable) {
    struct Case {
        int64_t total;
        int64_t done;
        int32_t percent;
    };
    // A total of 0 and a done value outside 0..total both count as 100. Fractions are cut, so 99.9
    // gives 99. The last row fails for a plain done * 100 / total, whose product does not fit in
    // 64 bits.
    const Case cases[] = {
        {0, 0, 100},       {0, 12345, 100},   {1000, 0, 0},
        {1000, 999, 99},   {1000, 1000, 100}, {1000, 5000, 100},
        {1000, -500, 100}, {3, 1, 33},        {INT64_MAX, INT64_MAX / 2, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " " << c.done);
        counter_.SetTotal(c.total);
        EXPECT_EQ(counter_.CalcPercent(c.done), c.percent);
    }
}

TEST_F(TransCountTest, RemainingTimeFromTheLastSample) {
    struct Case {
        int64_t speed;  // bytes per second reached by 4 000 000 bytes done
        uint16_t h, m, s;
        int32_t total;
    };
    // 6 000 000 bytes are left in each row. At 100 bytes per second that is 60000 s, or 16 h 40
    // min; at 1 byte per second the hours run on to 1666 instead of turning into days.
    const Case cases[] = {
        {1000000, 0, 0, 6, 6},
        {100, 16, 40, 0, 60000},
        {1, 1666, 40, 0, 6000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // Drops the previous row's sample, and with it the total, which therefore has to be set
        // again before Update.
        counter_.Reset();
        counter_.SetTotal(10000000);
        counter_.Update(0);
        // A sample of 4 000 000 bytes at the given speed.
        int64_t ms = 4000000LL * 1000 / c.speed;
        Advance(ms);
        TransInfo info = counter_.Update(4000000);
        ASSERT_EQ(info.llSpeed, c.speed);
        EXPECT_EQ(info.remainTime.nHour, c.h);
        EXPECT_EQ(info.remainTime.nMinute, c.m);
        EXPECT_EQ(info.remainTime.nSecond, c.s);
        EXPECT_EQ(info.remainTime.nTotalSeconds, c.total);
    }
}

// The total is never set here. The speed is still measured, but (0 - 1000) / 1000 must not come
// out as a wait of -1 s.
TEST_F(TransCountTest, TotalZeroGivesNoRemainingTime) {
    counter_.Update(0);
    Advance(1000);
    TransInfo info = counter_.Update(1000);
    EXPECT_EQ(info.llSpeed, 1000);
    EXPECT_EQ(info.nPercent, 100);
    EXPECT_EQ(info.remainTime.nTotalSeconds, 0);
    EXPECT_EQ(info.remainTime.nHour + info.remainTime.nMinute + info.remainTime.nSecond, 0);
}

TEST_F(TransCountTest, MoreDoneThanTheTotalLeavesNoRemainingTime) {
    // A file that grew while it was sent: the figures say done, not a wrapped-around wait.
    counter_.SetTotal(1000);
    counter_.Update(0);
    Advance(4000);
    TransInfo info = counter_.Update(5000);
    EXPECT_EQ(info.llSpeed, 1250);  // (1000 - 5000) / 1250 would be -3 s
    EXPECT_EQ(info.nPercent, 100);
    EXPECT_EQ(info.remainTime.nTotalSeconds, 0);
    EXPECT_EQ(info.remainTime.nHour, 0);
    EXPECT_EQ(info.remainTime.nMinute, 0);
    EXPECT_EQ(info.remainTime.nSecond, 0);
}

TEST_F(TransCountTest, RefreshIsDueEverySecondAndAtOnceAfterReset) {
    EXPECT_TRUE(counter_.IsRefreshDue());
    counter_.Update(10);
    EXPECT_FALSE(counter_.IsRefreshDue());
    Advance(999);
    EXPECT_FALSE(counter_.IsRefreshDue());
    // The limit is inclusive: 999 ms after the sample is too early, 1000 ms is enough.
    Advance(1);
    EXPECT_TRUE(counter_.IsRefreshDue());

    counter_.SetTotal(50);
    counter_.SetName("kept");
    counter_.Reset();
    EXPECT_TRUE(counter_.IsRefreshDue());
    EXPECT_EQ(counter_.GetTotal(), 0);
    EXPECT_EQ(counter_.Update(0).strName, "kept");  // the record keeps its texts
}

TEST_F(TransCountTest, CopiesAreIndependent) {
    counter_.SetTotal(1000);
    counter_.Update(0);
    // The copy takes the total and the sample along and reads the same now_. If the sample were
    // shared too, the last call would compare 100 with 500 bytes and report 0.
    pbase::CTransCount copy = counter_;
    Advance(1000);
    EXPECT_EQ(copy.Update(500).llSpeed, 500);
    EXPECT_EQ(counter_.GetTotal(), 1000);
    Advance(1000);
    EXPECT_EQ(counter_.Update(100).llSpeed, 50);  // its own sample is still the first one
}

TEST(TransCountClock, UsesTheProcessClockByDefault) {
    pbase::CTransCount counter(100);
    EXPECT_EQ(counter.GetTotal(), 100);
    EXPECT_TRUE(counter.IsRefreshDue());
    counter.Update(10);
    // Real time runs here, so this holds as long as less than a second passes after Update.
    EXPECT_FALSE(counter.IsRefreshDue());
}

}  // namespace
