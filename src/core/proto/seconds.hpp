// Seconds given as a double become a span of a clock, a deadline or an
// integer only through these conversions: NaN and what the target cannot
// hold are refused, never taken as some other number (a cast of such a
// double is undefined and in practice gives the most negative integer, so a
// delay of 1e10 s would pass at once).  Plain C++ without Python: the host
// layer answers the refusals with the host's error kinds before an engine
// is called, and an engine that takes a double from elsewhere checks it
// here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velkor::proto {

// What makes a double unfit: NaN, or a value beyond the target's range
// (the infinities among them).
enum class NumberFault { none, nan, out_of_range };

// The clocks count int64 nanoseconds: spans up to about 292 years.
using Span = std::chrono::nanoseconds;
static_assert(std::is_same_v<std::chrono::steady_clock::duration, Span>);

// What is wrong with `seconds` as a span (either sign).
NumberFault span_fault(double seconds);

// `seconds` as nanoseconds, cut toward zero.  Throws std::domain_error for
// NaN and std::overflow_error beyond the clock's range.
Span span_of(double seconds);

// The time point `seconds` after `from`: std::domain_error for NaN; one
// beyond the clock's range (a time-out the host layer let pass, times the
// retries) is the clock's last time point, which a wait never reaches (its
// first for one as far back).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, double seconds);
// The same for a span already made.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, Span span);

// `value` cut toward zero, as an int64: nothing for NaN and beyond range.
std::optional<std::int64_t> whole_of(double value);
// The same, throwing std::domain_error for NaN and std::overflow_error
// beyond range (the host's ValueError and OverflowError once they reach it).
std::int64_t checked_whole(double value);

// The span as whole milliseconds rounded up, for a wait in milliseconds
// (poll): at most `cap`, so a long span waits in turns.
int wait_millis(Span span, int cap);

}  // namespace velkor::proto
