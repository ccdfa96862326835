// The two clocks of the drivers.  The wall clock stamps (the attributes that
// show when a master was last heard, a statistic's moment); the monotonic
// clock measures (idleness, intervals, durations), so a step of the wall
// clock by hand or by time synchronisation changes no poll, keep-alive or
// statistic.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::toolkin {

namespace nb = nanobind;

// Seconds on the monotonic clock (from an arbitrary origin).
double monotonic_seconds();

// The wall-clock time now, seconds since the epoch as the host's
// `time.time()` gives them: a float that also keeps the monotonic reading
// taken with it, for `seconds_since`.  It is a float to every reader; a
// copy, a pickle or any arithmetic on it gives a plain float.
nb::object wall_time_now();

// The seconds passed since `stamp`, a host number: on the monotonic clock
// for a stamp that `wall_time_now` made, else the wall clock now minus the
// value (a time someone else wrote), with the host's own subtraction.
nb::object seconds_since(nb::handle stamp);

// Builds the stamp's type (while the utility module loads).
void define_clock_stamps();

}  // namespace velkor::toolkin
