#include "transport/sample_clock.hpp"
#include "raised_elsewhere.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using velkor::transport::SampleClock;
using namespace std::chrono;
using clk = SampleClock::clock;

// Each tick is due a whole period after the one before, counted from the
// start.  A thread that a loaded machine brings back later than a whole
// period overruns its slot: the schedule then starts again at that moment
// (one overrun counted), and the ticks after it keep to whole periods from
// there.
TEST(SampleClock, SlotsAreWholePeriodsFromTheStart) {
    SampleClock c(milliseconds(40));
    clk::time_point anchor = clk::now();
    c.start(anchor);
    std::uint64_t overruns = 0;
    for (int k = 1, j = 1; k <= 5; ++k, ++j) {
        clk::time_point before = clk::now();
        ASSERT_TRUE(c.wait_next());
        clk::time_point after = clk::now();
        if (c.overruns() == overruns) {
            EXPECT_EQ(c.slot(), anchor + milliseconds(40) * j);
        } else {
            EXPECT_EQ(c.overruns(), overruns + 1);  // one late tick, one re-anchoring
            overruns = c.overruns();
            EXPECT_GE(c.slot(), std::max(before, anchor + milliseconds(40) * j));
            EXPECT_LE(c.slot(), after);
            anchor = c.slot();
            j = 0;
        }
        EXPECT_GE(after, c.slot());
    }
}

// The cases below keep to their schedule only if the test thread comes
// back within a period: half a second, which a loaded machine's thread
// keeps to (it missed a tenth of one).
constexpr milliseconds kLongPeriod{500};

TEST(SampleClock, SlowTickDoesNotShiftTheSchedule) {
    SampleClock c(kLongPeriod);
    clk::time_point t0 = clk::now();
    c.start(t0);
    ASSERT_TRUE(c.wait_next());
    std::this_thread::sleep_for(milliseconds(10));  // work inside the period
    ASSERT_TRUE(c.wait_next());
    EXPECT_EQ(c.slot(), t0 + 2 * kLongPeriod);
}

TEST(SampleClock, OverrunRunsAtOnceAndReanchorsWithoutBurst) {
    SampleClock c(kLongPeriod);
    clk::time_point t0 = clk::now() - kLongPeriod * 7 / 2;  // three and a half slots behind
    c.start(t0);
    clk::time_point before = clk::now();
    ASSERT_TRUE(c.wait_next());
    clk::time_point anchor = c.slot();
    EXPECT_GE(anchor, before);
    EXPECT_EQ(c.overruns(), 1u);
    ASSERT_TRUE(c.wait_next());  // the next one waits a full period from there
    EXPECT_EQ(c.slot(), anchor + kLongPeriod);
    EXPECT_EQ(c.overruns(), 1u);
}

TEST(SampleClock, CancelEndsAWaitFromAnotherThread) {
    SampleClock c(seconds(60));
    c.start();
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(20));
        c.cancel();
    });
    EXPECT_FALSE(c.wait_next());
    t.join();
    EXPECT_TRUE(c.cancelled());
    EXPECT_FALSE(c.wait_next());
}

TEST(SampleClock, CancelledBeforeTheFirstWait) {
    SampleClock c(milliseconds(1));
    c.cancel();
    c.start(clk::now() - seconds(1));
    EXPECT_FALSE(c.wait_next());
}

TEST(SampleClock, NonPositivePeriodStillTicks) {
    SampleClock c(nanoseconds(0));
    c.start();
    EXPECT_TRUE(c.wait_next());
    EXPECT_GT(c.period().count(), 0);
}

TEST(SampleClock, NextIfLateReleasesOnlyALateTick) {
    SampleClock c(kLongPeriod);
    clk::time_point t0 = clk::now();
    c.start(t0);
    EXPECT_EQ(c.next_if_late(), -1);  // ahead: nothing changes
    EXPECT_EQ(c.slot(), t0);
    EXPECT_EQ(c.overruns(), 0u);

    c.start(clk::now() - kLongPeriod * 5 / 2);
    clk::time_point before = clk::now();
    EXPECT_EQ(c.next_if_late(), 1);  // late: released and re-anchored
    clk::time_point anchor = c.slot();
    EXPECT_GE(anchor, before);
    EXPECT_EQ(c.overruns(), 1u);
    EXPECT_EQ(c.next_if_late(), -1);
    ASSERT_TRUE(c.wait_next());
    EXPECT_EQ(c.slot(), anchor + kLongPeriod);

    c.cancel();
    EXPECT_EQ(c.next_if_late(), 0);
}

// A signal whose handler ran on another thread interrupts no sleep of this
// one: the sleep still runs the interrupt check in short turns, and a check
// that raises ends it long before its deadline.
TEST(SleepUntil, AHandlerThatRaisesEndsTheSleepWhereverTheSignalWasTaken) {
    raised_elsewhere::expect_ended_by_a_raise(
        [] { velkor::transport::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
}
