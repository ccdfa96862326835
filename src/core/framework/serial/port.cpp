// The serial port object of USB masters over the serial-line engine, and the
// serial-port list (sysfs, or the list a test installs with _setSerialPorts).
#include "framework/serial/port.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "proto/seconds.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "transport/serial_line.hpp"
#include "transport/usb_ports.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::serial {

using namespace velkor::host;
using velkor::transport::SerialLine;

// Python port objects are run here over a SerialLine engine, whose errno failures become
// SerialException. port_init stores the engine in a capsule as `_line`, and the other methods
// fetch it through line_of. Arguments and attributes are converted while the GIL is held, the
// engine call runs without it, and a failure is translated once the GIL is back. serial_line_of
// hands the same engine to C++ callers, but only after define_serial_port has filled port_cls. The
// port list stands apart: it comes from fake_ports when that is set, else from the transport
// layer.
void raise_port_error(int err, const char *text, const char *filename) {
    nb::handle cls = types().SerialException;
    if (err == 0) raise(cls, text ? text : "");
    nb::str msg = text ? system_message(text) : error_message(err);
    if (filename) raise(cls, err, msg, file_name(filename));
    raise(cls, err, msg);
}

void raise_timeout() { raise(types().SerialTimeoutException, "timed out"); }

bool is_port_error(nb::python_error &e) {
    return e.matches(types().SerialException) && !e.matches(types().SerialTimeoutException);
}

namespace {

// Invalid until define_serial_port runs; from then on it owns a reference that keeps the class
// alive.
nb::handle port_cls;

// The engine lives in a capsule attribute of the port object.
SerialLine &line_of(nb::handle self) {
    nb::object cap = get_attr(self, ID("_line"));
    // The capsule name must equal the one port_init gives, otherwise the lookup returns null with
    // a Python error already set.
    void *p = PyCapsule_GetPointer(cap.ptr(), "velkor.SerialLine");
    if (!p) throw nb::python_error();
    return *static_cast<SerialLine *>(p);
}

std::optional<std::chrono::microseconds> timeout_of(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    double secs = nb::cast<double>(nb::float_(value));
    // Written as a negated comparison so that NaN fails along with negative values; 0 passes, and
    // 0.25 becomes 250000 microseconds.
    if (!(secs >= 0) || std::isinf(secs))
        raise(PyExc_ValueError, percent_format(nb::str("Not a valid timeout: %r"), nb::make_tuple(value)));
    // beyond the clock's range: OverflowError, as the host's own time-outs
    return std::chrono::duration_cast<std::chrono::microseconds>(velkor::proto::span_of(velkor::host::checked_seconds(secs)));
}

// The engine's errors carry an errno (their message is strerror's).
[[noreturn]] void raise_errno(const std::system_error &e, nb::handle path = nb::handle()) {
    const int err = e.code().value();
    if (path.is_valid() && !path.is_none()) raise(types().SerialException, err, error_message(err), to_str(path));
    raise_port_error(err);
}

// A line that hung up (the device was unplugged) is closed: the port object
// then reports itself not open, as a port the system took away.
void drop_if_lost(SerialLine &line, const std::system_error &e) {
    // With any other errno the line stays open and the port object can be used again.
    if (e.code().value() != EIO) return;
    velkor::host::ReleasedGil release;
    line.close();
}

void port_init(nb::handle self, nb::handle port, nb::handle baudrate, nb::handle timeout,
               nb::handle dropRtsDtr) {
    // The result is dropped: the call only rejects a bad time-out before anything is allocated or
    // stored.
    timeout_of(timeout);
    auto *line = new SerialLine();
    // Once created, the capsule owns the engine and deletes it when it dies; if creation fails,
    // ownership is still here and the engine is deleted by hand.
    nb::object cap = nb::steal(PyCapsule_New(line, "velkor.SerialLine", [](PyObject *c) {
        delete static_cast<SerialLine *>(PyCapsule_GetPointer(c, "velkor.SerialLine"));
    }));
    if (!cap.is_valid()) {
        delete line;
        throw nb::python_error();
    }
    set_attr(self, ID("_line"), cap);
    set_attr(self, ID("port"), port);
    set_attr(self, ID("baudrate"), baudrate);
    set_attr(self, ID("_timeout"), timeout);
    set_attr(self, ID("_dropRtsDtr"), nb::bool_(truthy(dropRtsDtr)));
    // Must come last, since open reads the attributes set above.
    if (!port.is_none()) self.attr(ID("open"))();
}

void port_open(nb::handle self) {
    nb::object port = get_attr(self, ID("port"));
    if (port.is_none()) raise(PyExc_ValueError, "Port must be configured before it can be used.");
    SerialLine &line = line_of(self);
    if (line.is_open()) raise_port_error(0, "Port is already open.");
    // Path and settings are copied into C++ values first, because Python attributes cannot be read
    // once the GIL is released.
    std::string path = velkor::host::fs_bytes(to_str(port));
    velkor::transport::SerialSettings settings;
    // Read at each open, so a changed `baudrate` attribute reaches the line with the next open,
    // not while it is open.
    settings.baudrate = velkor::host::as_uint(get_attr(self, ID("baudrate")));
    settings.dropRtsDtr = truthy(get_attr(self, ID("_dropRtsDtr")));
    try {
        // Declared inside the try block so that unwinding takes the GIL back before the handler
        // creates Python objects.
        velkor::host::ReleasedGil release;
        line.open(path, settings);
    } catch (const std::system_error &e) {
        raise_errno(e, port);
    }
}

void port_close(nb::handle self) {
    // Fetched before the GIL is released, as line_of reads a Python attribute.
    SerialLine &line = line_of(self);
    velkor::host::ReleasedGil release;
    line.close();
}

nb::object port_read(nb::handle self, nb::handle size) {
    Py_ssize_t n = velkor::host::as_int64(size);
    // Without this check, -1 would turn into a huge count in the cast to size_t below.
    if (n < 0) raise(PyExc_ValueError, "read length must be non-negative");
    // Converted anew for each read, so a time-out set in between applies to the next one.
    auto timeout = timeout_of(get_attr(self, ID("_timeout")));
    SerialLine &line = line_of(self);
    std::vector<std::uint8_t> data;
    try {
        velkor::host::ReleasedGil release;
        data = line.read(std::size_t(n), timeout);
    } catch (const std::system_error &e) {
        drop_if_lost(line, e);
        raise_errno(e);
    }
    // The length is what the engine delivered, not the size asked for.
    return nb::bytes(data.data(), data.size());
}

nb::object port_write(nb::handle self, nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    // Releases the buffer on every way out. It is declared outside the GIL-free scope, so the
    // release runs with the GIL held, and until then the exporter must keep the memory in place.
    std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> held(&view, PyBuffer_Release);
    SerialLine &line = line_of(self);
    try {
        velkor::host::ReleasedGil release;
        line.write(static_cast<const std::uint8_t *>(view.buf), std::size_t(view.len));
    } catch (const std::system_error &e) {
        drop_if_lost(line, e);
        raise_errno(e);
    }
    // No count is taken from the engine; a write that does not throw reports the full length of
    // the data.
    return nb::int_(view.len);
}

nb::object port_in_waiting(nb::handle self) {
    SerialLine &line = line_of(self);
    std::size_t n = 0;
    try {
        // The line's lock is taken without the GIL: a read that holds it may
        // need the GIL to run the host's signal handlers.
        velkor::host::ReleasedGil release;
        n = line.in_waiting();
    } catch (const std::system_error &e) {
        // The line is left as it is here, even on EIO; only read and write drop a lost line.
        raise_errno(e);
    }
    return nb::int_(n);
}

nb::object port_repr(nb::handle self) {
    return percent_format(nb::str("SerialPort(port=%r, open=%s, timeout=%r)"),
                          nb::make_tuple(get_attr(self, ID("port")), nb::bool_(line_of(self).is_open()),
                                         get_attr(self, ID("_timeout"))));
}

// ---- the port list

// A list (or a callable giving one per enumeration) installed by the tests.
PyObject *fake_ports = nullptr;

nb::object set_serial_ports(nb::handle entries) {
    // The global's reference passes to the caller, and a new one is taken for the new entries. No
    // hook and None stand for each other: the first call returns None, and passing that None back
    // removes the hook.
    nb::object previous = fake_ports ? nb::steal(fake_ports) : nb::none();
    fake_ports = entries.is_none() ? nullptr : nb::borrow(entries).release().ptr();
    return previous;
}

template <typename T>
nb::object opt(const std::optional<T> &v) {
    if (!v) return nb::none();
    // Strings go through fs_text, like the device paths; numbers take the plain cast.
    if constexpr (std::is_same_v<T, std::string>)
        return velkor::host::fs_text(*v);
    else
        return nb::cast(*v);
}

}  // namespace

nb::list list_ports() {
    if (fake_ports) {
        // An own reference keeps the callable alive even if it installs another hook while it
        // runs.
        nb::object entries = nb::borrow(fake_ports);
        if (PyCallable_Check(entries.ptr())) entries = entries();
        return nb::list(entries);
    }
    std::vector<velkor::transport::SerialPortEntry> found;
    {
        velkor::host::ReleasedGil release;
        found = velkor::transport::list_serial_ports();
    }
    nb::list out;
    for (const auto &p : found) {
        nb::dict d;
        d["device"] = velkor::host::fs_text(p.device);
        d["name"] = velkor::host::fs_text(p.name);
        d["description"] = velkor::host::fs_text(p.description);
        d["vid"] = opt(p.vid);
        d["pid"] = opt(p.pid);
        d["serial_number"] = opt(p.serial_number);
        d["manufacturer"] = opt(p.manufacturer);
        d["product"] = opt(p.product);
        out.append(d);
    }
    return out;
}

SerialLine *serial_line_of(nb::handle port, std::optional<std::chrono::microseconds> &timeout) {
    // The type must match exactly, so an instance of a subclass gives nullptr too; `timeout` is
    // then left untouched.
    if (!port_cls.is_valid() || Py_TYPE(port.ptr()) != (PyTypeObject *) port_cls.ptr()) return nullptr;
    timeout = timeout_of(get_attr(port, ID("_timeout")));
    // The pointer is borrowed from the port's capsule, so the caller must keep the port object
    // alive while using it.
    return &line_of(port);
}

void mark_late_answer(nb::handle port) {
    std::optional<std::chrono::microseconds> timeout;
    SerialLine *line = serial_line_of(port, timeout);
    // A port without a read time-out gives no span to mark the line for, so nothing is done.
    if (line && timeout) line->mark_late_answer(*timeout);
}

nb::object make_port(nb::handle port, unsigned baudrate, nb::handle timeout, bool dropRtsDtr) {
    // Runs port_init with its arguments in order; define_serial_port must have set port_cls
    // before.
    return nb::handle(port_cls)(port, baudrate, timeout, nb::bool_(dropRtsDtr));
}

void define_serial_port(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "SerialPort", {}, "Serial port of a USB master.");
    c.def("__init__", &port_init, nb::arg("port") = none, nb::arg("baudrate") = 115200,
          nb::arg("timeout") = none, nb::arg("dropRtsDtr") = true);
    c.def("open", &port_open);
    c.def("close", &port_close);
    c.def("read", &port_read, nb::arg("size") = 1);
    c.def("write", &port_write, nb::arg("data"));
    c.def("__repr__", &port_repr);
    c.def_property("is_open", [](nb::handle self) { return nb::bool_(line_of(self).is_open()); });
    c.def_property("in_waiting", &port_in_waiting);
    c.def_property(
        "timeout", [](nb::handle self) { return get_attr(self, ID("_timeout")); },
        [](nb::handle self, nb::handle value) {
            // Checked before it is stored: setting -1 raises ValueError and the old time-out stays
            // in force.
            timeout_of(value);
            set_attr(self, ID("_timeout"), value);
        });
    // Taken before the module's name is deleted below, so the class outlives that name.
    port_cls = c.type().release();
    // Reached through the masters' `handle`, not as a name of the module.
    if (PyObject_DelAttrString(m.ptr(), "SerialPort") != 0) throw nb::python_error();
    m.attr("_setSerialPorts") = def_function(m, "_setSerialPorts", &set_serial_ports, nb::arg("entries"));
}

}  // namespace velkor::framework::serial
