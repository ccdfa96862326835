// The USB serial transport, split by topic: the base driver with its port
// discovery (base_driver.cpp), the master mixin's connection
// (usb_master.cpp) and reconnection (reconnect.cpp), and
// the device driver of one port (usb_device.cpp).  fill_serial_transport
// (framework.hpp) calls each filler on the declared classes.
#pragma once

#include <nanobind/nanobind.h>

#include "host/classes.hpp"

namespace velkor::framework::serial {

namespace nb = nanobind;

void fill_base_driver(velkor::host::ClassBuilder &c);   // SerialBaseDriver
void fill_master(velkor::host::ClassBuilder &c);        // UsbSerialMasterDriver: connection
void fill_reconnect(velkor::host::ClassBuilder &c);     // UsbSerialMasterDriver: reconnection
void fill_device(velkor::host::ClassBuilder &c);        // UsbSerial

// Line settings of every USB master.
constexpr unsigned kBaudrate = 115200;

// A new port object for `path`, opened as connect opens it (RTS and DTR
// inactive, exclusive) with the read time-out `timeout`.
nb::object open_master_port(nb::handle path, nb::handle timeout);

// Closes a USB master's serial port once an exchange in flight on it has
// ended, and forgets it (`handle` None); a port whose close fails is logged
// and forgotten all the same.
void close_master_port(nb::handle self);

// a - b as the host computes it.
nb::object check_sub(nb::handle a, nb::handle b);

// time.sleep(secs) of the host (the GIL is released while it sleeps).
void sleep_seconds(double secs);

}  // namespace velkor::framework::serial
