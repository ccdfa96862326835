/*
 * Checks the conversions from floating-point seconds to integer nanoseconds, clock deadlines and
 * millisecond waits, mostly at the edges of int64. The conversions differ in how they treat a
 * value that does not fit: span_of and checked_whole throw, whole_of returns nothing, and
 * deadline_after clamps to an end of the clock. NaN has no place on either side, so the throwing
 * functions and deadline_after alike refuse it with a domain error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "case_names.hpp"
#include "proto/seconds.hpp"

using velkor::proto::checked_whole;
using velkor::proto::deadline_after;
using velkor::proto::NumberFault;
using velkor::proto::Span;
using velkor::proto::span_fault;
using velkor::proto::span_of;
using velkor::proto::wait_millis;
using velkor::proto::whole_of;
using Clock = std::chrono::steady_clock;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Seconds and the span they make, or the fault that refuses them.
struct SpanCase {
    double seconds;
    NumberFault fault;
    // Compared only when the fault is none; refused rows carry 0 as a filler.
    std::int64_t nanos;
};

class SpanOf : public ::testing::TestWithParam<SpanCase> {};

// span_fault reports the fault without throwing, and span_of must agree with it: a domain error
// for NaN, an overflow error for a value out of range.
TEST_P(SpanOf, RefusesWhatTheClockCannotCount) {
    const SpanCase &c = GetParam();
    EXPECT_EQ(span_fault(c.seconds), c.fault);
    switch (c.fault) {
    case NumberFault::none: EXPECT_EQ(span_of(c.seconds).count(), c.nanos); break;
    case NumberFault::nan: EXPECT_THROW(span_of(c.seconds), std::domain_error); break;
    case NumberFault::out_of_range: EXPECT_THROW(span_of(c.seconds), std::overflow_error); break;
    }
}

// The int64 limit of 2^63 ns is about 9.223e9 seconds, so 9.2e9 fits and 9.3e9 does not. Doubles
// of this size lie about two microseconds apart, so the rows test the limit itself and not a
// nanosecond beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpanOf,
    ::testing::Values(SpanCase{0.0, NumberFault::none, 0}, SpanCase{1.5, NumberFault::none, 1500000000},
                      SpanCase{-2.25, NumberFault::none, -2250000000},
                      SpanCase{9.2e9, NumberFault::none, 9200000000000000000},
                      SpanCase{-9.2e9, NumberFault::none, -9200000000000000000},
                      // 2^63 ns is the first the clock cannot hold, -2^63 ns the last it can
                      SpanCase{9223372036.854775808, NumberFault::out_of_range, 0},
                      SpanCase{-9223372036.854775808, NumberFault::none, INT64_MIN},
                      SpanCase{9.3e9, NumberFault::out_of_range, 0}, SpanCase{-9.3e9, NumberFault::out_of_range, 0},
                      SpanCase{1e10, NumberFault::out_of_range, 0}, SpanCase{1e300, NumberFault::out_of_range, 0},
                      SpanCase{kInf, NumberFault::out_of_range, 0}, SpanCase{-kInf, NumberFault::out_of_range, 0},
                      SpanCase{kNan, NumberFault::nan, 0}),
    named_by([](const SpanCase &c) { return std::to_string(c.seconds); }));

TEST(DeadlineAfter, StaysWithinTheClock) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(deadline_after(now, 1.5) - now, std::chrono::milliseconds(1500));
    // beyond the clock, or a sum past its end: its last (first) time point
    for (double far : {9.3e9, 1e300, kInf}) {
        // The sign of the seconds picks the end of the clock, for infinities too.
        EXPECT_EQ(deadline_after(now, far), Clock::time_point::max()) << far;
        EXPECT_EQ(deadline_after(now, -far), Clock::time_point::min()) << far;
    }
    // Here the two seconds fit a span easily and only the sum leaves the clock, by one second, so
    // checking the span alone would not be enough.
    EXPECT_EQ(deadline_after(Clock::time_point::max() - std::chrono::seconds(1), 2.0), Clock::time_point::max());
    EXPECT_EQ(deadline_after(Clock::time_point::min() + std::chrono::seconds(1), -2.0), Clock::time_point::min());
    EXPECT_THROW(deadline_after(now, kNan), std::domain_error);
}

// A double cut toward zero to an int64, or nothing.
struct WholeCase {
    double value;
    // Empty when the value must be refused.
    std::optional<std::int64_t> whole;
};

class WholeOf : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeOf, RefusesWhatNoInt64Holds) {
    const WholeCase &c = GetParam();
    EXPECT_EQ(whole_of(c.value), c.whole);
    // Only NaN differs from itself, which is how the refused values are split between the two
    // exception types.
    if (c.whole)
        EXPECT_EQ(checked_whole(c.value), *c.whole);
    else if (c.value != c.value)
        EXPECT_THROW(checked_whole(c.value), std::domain_error);
    else
        EXPECT_THROW(checked_whole(c.value), std::overflow_error);
}

// Doubles just below 2^63 are 1024 apart, so 9223372036854774784 is the largest that fits. Below
// -2^63 they are 2048 apart, which makes -9223372036854777856 the first that fails on that side.
// Cutting toward zero turns -2.9 into -2, where a floor would give -3.
INSTANTIATE_TEST_SUITE_P(Cases, WholeOf,
                         ::testing::Values(WholeCase{2.9, 2}, WholeCase{-2.9, -2},
                                           WholeCase{-9223372036854775808.0, INT64_MIN},
                                           WholeCase{9223372036854774784.0, 9223372036854774784},
                                           WholeCase{9223372036854775808.0, std::nullopt},
                                           WholeCase{-9223372036854777856.0, std::nullopt},
                                           WholeCase{1e300, std::nullopt}, WholeCase{-kInf, std::nullopt},
                                           WholeCase{kNan, std::nullopt}),
                         named_by([](const WholeCase &c) { return std::to_string(c.value); }));

TEST(WaitMillis, RoundsUpAndWaitsLongSpansInTurns) {
    EXPECT_EQ(wait_millis(Span(0), INT_MAX), 0);
    EXPECT_EQ(wait_millis(Span(-5), INT_MAX), 0);
    // One nanosecond becomes a whole millisecond; rounded down to 0, the wait would end before the
    // span has passed.
    EXPECT_EQ(wait_millis(Span(1), INT_MAX), 1);
    EXPECT_EQ(wait_millis(std::chrono::milliseconds(250), INT_MAX), 250);
    // The span left to the clock's end is far more milliseconds than an int holds, so the result
    // stops at the given cap and a caller has to wait again for the rest.
    EXPECT_EQ(wait_millis(Clock::time_point::max() - Clock::now(), INT_MAX), INT_MAX);
}

}  // namespace
