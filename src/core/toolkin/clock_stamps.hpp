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
// `time.time()` gives them: an exact float, as every reader expects of it.
// The monotonic reading taken with it is kept beside it, for
// `seconds_since`, for as long as something holds the float.
nb::object wall_time_now();

// The seconds passed since `stamp`, a host number: on the monotonic clock
// for a float that `wall_time_now` made, else the wall clock now minus the
// value (a time someone else wrote), with the host's own subtraction.
nb::object seconds_since(nb::handle stamp);

}  // namespace velkor::toolkin
