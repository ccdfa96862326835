// The serial port object that a USB master holds as `handle`, and the port
// list it is found in.  The port object wraps the serial-line engine: the
// GIL is released around every blocking call, and failures are the serial
// port error SerialException (an OSError with the errno: ENOENT for a
// missing device, EACCES, EBUSY, EIO, EBADF ...).
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>

namespace velkor::transport {
class SerialLine;
}

namespace velkor::framework::serial {

namespace nb = nanobind;

// A new port object for `port` (None: not opened yet) at `baudrate` with the
// read time-out `timeout` (seconds, None: reads wait for all bytes asked).
// `dropRtsDtr` keeps RTS and DTR inactive from the moment the port opens.
// When `port` is given the port is opened at once.
nb::object make_port(nb::handle port, unsigned baudrate, nb::handle timeout, bool dropRtsDtr);

// The system's serial ports as dictionaries with "device", "name",
// "description", "vid", "pid", "serial_number", "manufacturer" and
// "product", in the platform's order (or what the test hook gives).
nb::list list_ports();

// The serial-line engine of a port object made by make_port, for transports
// that read it without the host (GIL released); nullptr for any other
// object.  `timeout` receives the port's read time-out (none: no limit).
velkor::transport::SerialLine *serial_line_of(nb::handle port,
                                              std::optional<std::chrono::microseconds> &timeout);

// The quiet step of an exchange on a port object made by make_port (any
// other object has none): after a receive time-out the line is marked for
// one read time-out of the port, and the next exchange lets the line fall
// quiet before it drops what waits and writes (SerialLine::settle, or the
// family's own wait that tells answers from other telegrams).
void mark_late_answer(nb::handle port);

// The serial facility's errors, for every serial path: the port error
// SerialException (errno and text as an OSError has them, the file name when
// given; err 0: the text alone) and the time-out SerialTimeoutException
// "timed out".  With an errno the text is a message of the C library (or
// ASCII), decoded in the locale's encoding as the host decodes its own;
// none: strerror(err).
[[noreturn]] void raise_port_error(int err, const char *text = nullptr, const char *filename = nullptr);
[[noreturn]] void raise_timeout();
// True for the port error SerialException and its kin, false for the
// time-out: the line failed (an unplugged master, a closed port).
bool is_port_error(nb::python_error &e);

// The port object class (made while the module loads) and the hidden
// module function _setSerialPorts.
void define_serial_port(nb::module_ &m);

}  // namespace velkor::framework::serial
