// The HTTP client's failure kinds that the HTTP transports handle.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::framework::net {

namespace nb = nanobind;

// A request that got no answer: retries exhausted, no connection in time,
// no answer in time (urllib3's MaxRetryError, ConnectTimeoutError with
// NewConnectionError, ReadTimeoutError).
nb::handle connection_failures();
// The first two: the master could not be reached at all.
nb::handle connect_failures();

}  // namespace velkor::framework::net
