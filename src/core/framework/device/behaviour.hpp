// Pieces of the device driver's behaviour shared by its source files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/classes.hpp"

namespace velkor::framework {

namespace nb = nanobind;

// The direct parameter page 1 codec: the static operations of Portdev.
void fill_page1_codec(velkor::host::ClassBuilder &portdev);

// The integer value of a host object that is an integer (or has __index__),
// with the host's TypeError otherwise and OverflowError beyond 64 bits.
std::int64_t as_int64(nb::handle value);

// `a, b, ... = value` with exactly n values, with the host's errors.
std::vector<nb::object> unpack_exact(nb::handle value, std::size_t n);

// Raises the communication time-out that `owner` (the master or base driver
// whose time-out a device's exchanges use) keeps, and that is now
// `timeoutInForce`, to at least `minTimeout`: when minTimeout is greater, the
// owner's options are refreshed with its options in force and "timeout" set
// to minTimeout, so that the other options stay as they are.  A smaller or
// equal value changes nothing.  Returns whether the options were refreshed.
bool raise_timeout(nb::handle owner, nb::handle timeoutInForce, nb::handle minTimeout);

// The hidden module function `_raiseTimeout` (raise_timeout for device
// drivers written in Python) and the store of the options in force.
void fill_timeout_helpers(nb::module_ &m);

// The operations of a network family's device driver (constructor,
// connected, connect, disconnect, read, write) on the class being built.
void fill_network_device(velkor::host::ClassBuilder &c);
// Its rendering: {"Portdev": {...}} as indented JSON, master information
// and device identification read when not cached; with `spareBusyMaster`
// nothing is read while the master's _threadLock is held.
nb::str network_device_repr(nb::handle self, bool spareBusyMaster);

// Records `options` (flat driver options) as the options in force of `drv`,
// as its refreshOptions applies them; None and empty options change nothing,
// as they change nothing in refreshOptions.
void remember_options(nb::handle drv, nb::handle options);

}  // namespace velkor::framework
