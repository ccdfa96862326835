/*
 * Converts doubles to nanosecond spans, deadlines and integers, testing the range before each
 * cast. span_fault classifies a number of seconds, span_of throws on its verdict, and
 * deadline_after instead clamps an out-of-range value to the end of the clock. whole_of and
 * checked_whole do the same job for plain integers, and wait_millis prepares a span for a
 * millisecond wait.
 */
#include "proto/seconds.hpp"

#include <cmath>
#include <stdexcept>

namespace velkor::proto {

namespace {

// 2^63, the first value an int64 cannot hold; -2^63 is the last it can.
constexpr double kTwo63 = 9223372036854775808.0;

bool fits_int64(double v) { return v >= -kTwo63 && v < kTwo63; }

// Nanoseconds as a chrono cast computes them from seconds.
double nanos(double seconds) { return seconds * 1e9; }

}  // namespace

NumberFault span_fault(double seconds) {
    // NaN is tested first because it fails both comparisons in fits_int64 and would otherwise be
    // reported as out_of_range.
    if (std::isnan(seconds)) return NumberFault::nan;
    return fits_int64(nanos(seconds)) ? NumberFault::none : NumberFault::out_of_range;
}

Span span_of(double seconds) {
    switch (span_fault(seconds)) {
    case NumberFault::nan: throw std::domain_error("Invalid value NaN (not a number)");
    case NumberFault::out_of_range: throw std::overflow_error("time span out of the clock's range");
    case NumberFault::none: break;
    }
    return Span(static_cast<std::int64_t>(nanos(seconds)));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, Span span) {
    using Clock = std::chrono::steady_clock;
    Clock::rep at;
    // The addition can only overflow in the direction of the span, so its sign picks the end to
    // clamp to.
    if (__builtin_add_overflow(from.time_since_epoch().count(), span.count(), &at))
        return span.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
    return Clock::time_point(Clock::duration(at));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, double seconds) {
    using Clock = std::chrono::steady_clock;
    // NaN is not caught here; it goes on to span_of, which throws.
    if (span_fault(seconds) == NumberFault::out_of_range)
        return seconds > 0 ? Clock::time_point::max() : Clock::time_point::min();
    return deadline_after(from, span_of(seconds));
}

std::optional<std::int64_t> whole_of(double value) {
    if (std::isnan(value)) return std::nullopt;
    double whole = std::trunc(value);
    if (!fits_int64(whole)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::int64_t checked_whole(double value) {
    if (std::isnan(value)) throw std::domain_error("cannot convert float NaN to integer");
    std::optional<std::int64_t> whole = whole_of(value);
    if (!whole) throw std::overflow_error("float out of range for a 64-bit integer");
    return *whole;
}

int wait_millis(Span span, int cap) {
    if (span.count() <= 0) return 0;
    // Rounding up turns 1 ns into 1 ms; rounding down would give 0 and end the wait early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    // The cap is compared in the wider type, before narrowing to int.
    return ms > cap ? cap : int(ms);
}

}  // namespace velkor::proto
