#include "transport/sample_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

using velkor::transport::SampleClock;
using namespace std::chrono;
using clk = SampleClock::clock;

TEST(SampleClock, SlotsAreWholePeriodsFromTheStart) {
    SampleClock c(milliseconds(2));
    clk::time_point t0 = clk::now();
    c.start(t0);
    for (int k = 1; k <= 5; ++k) {
        ASSERT_TRUE(c.wait_next());
        EXPECT_EQ(c.slot(), t0 + milliseconds(2) * k);
        EXPECT_GE(clk::now(), c.slot());
    }
    EXPECT_EQ(c.overruns(), 0u);
}

TEST(SampleClock, SlowTickDoesNotShiftTheSchedule) {
    SampleClock c(milliseconds(5));
    clk::time_point t0 = clk::now();
    c.start(t0);
    ASSERT_TRUE(c.wait_next());
    std::this_thread::sleep_for(milliseconds(2));  // work inside the period
    ASSERT_TRUE(c.wait_next());
    EXPECT_EQ(c.slot(), t0 + milliseconds(10));
}

TEST(SampleClock, OverrunRunsAtOnceAndReanchorsWithoutBurst) {
    SampleClock c(milliseconds(10));
    clk::time_point t0 = clk::now() - milliseconds(35);  // three and a half slots behind
    c.start(t0);
    clk::time_point before = clk::now();
    ASSERT_TRUE(c.wait_next());
    clk::time_point anchor = c.slot();
    EXPECT_GE(anchor, before);
    EXPECT_EQ(c.overruns(), 1u);
    ASSERT_TRUE(c.wait_next());  // the next one waits a full period from there
    EXPECT_EQ(c.slot(), anchor + milliseconds(10));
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
