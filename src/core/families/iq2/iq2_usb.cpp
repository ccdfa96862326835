// The IQ2 masters on USB serial lines: the base driver "IQ2-USB" with its
// vendor filter, the comm mixin with the per-port event buffers, the master
// driver that carries IQI telegrams over the line, and the device driver.
//
// Each attempt of a telegram exchange empties the line before it writes, so
// the reply of an earlier attempt that came too late never answers this
// one; after a read that ran out of time, the next exchange first lets the
// line fall quiet, so a reply that comes within one time-out of the failure
// is dropped too.  A port error in any step (emptying, writing, reading) sets
// the connection-error flag and is raised; an exchange that wrote clears it.
#include "families/iq2/engine/iq2_link.hpp"
#include "families/iq2/iq2_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/serial/port.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/serial_line.hpp"
#include "transport/socket_base.hpp"
#include "host/thread_exit.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;
using fw::master_core::registry;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Error codes and their texts, copied into the class attribute _errors of the USB master below.
// Different codes may share a text, such as 0x1602 and 0x1702, so the text alone does not identify
// the code.
const std::pair<int, const char *> kErrors[] = {
    {0x1201, "RS232 interbyte timeout"},
    {0x1202, "SSP interbyte timeout"},
    {0x1203, "checksum error"},
    {0x1204, "unknown command"},
    {0x1205, "illegal command data"},
    {0x1301, "bootloader error (no details)"},
    {0x1401, "fast download answer interbyte timeout (1 msec)"},
    {0x1402, "fast download answer in process"},
    {0x1501, "iq parameter does not exist"},
    {0x1502, "iq parameter access denied"},
    {0x1503, "iq parameter value out of range"},
    {0x1601, "master appl state conflict"},
    {0x1602, "wrong data length"},
    {0x1603, "no such master iq command"},
    {0x1701, "device appl state conflict"},
    {0x1702, "wrong data length"},
    {0x1703, "no such device iq command"},
    {0x1704, "ISDU internal error"},
    {0x1705, "ISDU does not exist"},
    {0x1706, "ISDU is locked"},
    {0x1707, "ISDU access denied"},
    {0x1708, "ISDU subindex is not available"},
    {0x1709, "ISDU value out of range"},
    {0x170A, "ISDU length underrun"},
    {0x170B, "ISDU length overrun"},
    {0x170C, "ISDU value underrun"},
    {0x170D, "ISDU value overrun"},
    {0x170E, "ISDU is unavaliable"},
    {0x170F, "ISDU is temporary unavaliable"},
    {0x1710, "ISDU inconsistent set"},
    {0x1801, "service mode common test error"},
    {0x1802, "no such service mode command"},
    {0x1803, "wrong RAM/ROM address"},
    {0x1804, "ZMD access error"},
};

// ---- base driver

void base_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    // The serial base is set up first and registration comes last, so the registry receives an
    // object whose fields are all in place.
    get_attr(fw::types().SerialBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    set_attr(self, ID("_version"), nb::str("1.7.1"));
    set_attr(self, ID("_build"), nb::str("0001"));
    set_attr(self, ID("_datum"), nb::str("2025/05/05"));
    set_attr(self, ID("_active"), Py_True);
    registry().attr(ID("addBaseDriver"))(self);
}

nb::object base_discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match, nb::handle info,
                         nb::handle noLock) {
    return self.attr(ID("_getSerialMasters"))(nb::make_tuple(0, -10307, -9776), 0, address, options, match, info,
                                              noLock);
}

// ---- master

void master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    // The three base classes are initialised one by one with explicit calls, each given self,
    // because their constructors take different arguments. The port count passed to the IQ2 master
    // part is 0.
    get_attr(types().Iq2UsbCommDriver, ID("__init__"))(self);
    get_attr(types().Iq2MasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(fw::types().UsbSerialMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    set_attr(self, ID("commands"), types().Iq2MasterCommands(self));
    // With connect true the line stays open after construction. Otherwise the connection is only a
    // probe: it is opened with the second argument True and closed again before the constructor
    // returns.
    bool full = truthy(connect);
    auto probe_done = [&] {
        // Also runs after a failed connect, which may have stopped before or after the line was
        // opened, so _connected decides whether there is anything to close.
        if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, false, false, true);
    };
    try {
        self.attr(ID("connect"))(options, nb::bool_(!full));
    } catch (nb::python_error &) {
        // The caught exception object holds the Python error itself, so disconnect can run Python
        // code here before the error is passed on. The rethrow skips the registration below, and a
        // master that could not be reached is not registered.
        probe_done();
        throw;
    }
    probe_done();
    // Reached only after a successful connect, for a lasting connection and a probe alike. The
    // address is read from the object, so the registry key is the one the object itself reports.
    registry().attr(ID("addMasterDriver"))(get_attr(self, ID("address")), self);
}

// Carries one telegram out and its reply back: Python values are turned into C++ ones first, the
// exchange runs without the GIL, and the outcome then becomes a reply or an exception. Retries
// happen inside serial_exchange, so this method returns or raises once for all attempts.
nb::object send_rcv_nolock(nb::handle self, nb::handle data, nb::handle stat, nb::handle waitArg) {
    // Taken before anything else, so the duration recorded at the end includes waiting for the
    // line and any repeated attempts.
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object logger = net::optional_logger();
    nb::object address = get_attr(self, ID("address"));
    nb::object handle = get_attr(self, ID("handle"));
    // A master that is not connected has None as its handle; this is answered with a
    // DriverException naming the address before the handle is used.
    if (handle.is_none())
        raise(tk().DriverException, percent_format(nb::str("IQ2-USB %s: port not open"), nb::make_tuple(address)));
    std::optional<std::chrono::microseconds> portTimeout;
    velkor::transport::SerialLine *line = fw::serial::serial_line_of(handle, portTimeout);
    if (!line) raise(nb::handle(PyExc_TypeError), "the master's handle is no serial port");
    // The bytes are copied into C++ memory, and the time-out, retry count and wait are converted
    // below, while the GIL is still held; the exchange itself then needs no Python object except
    // in the trace.
    std::string telegram = net::bytes_of(data);
    double timeout = velkor::host::as_seconds(get_attr(self, ID("_timeout")));
    long attempts = velkor::host::as_int64(nb::int_(get_attr(self, ID("_recvRetries"))));
    double wait = velkor::host::as_seconds(waitArg);
    std::function<void()> trace;
    // With logging off the function stays empty. With it on, the trace is called from inside the
    // exchange, where the GIL is released, and so must take it back before touching the logger or
    // the Python data.
    if (velkor::toolkin::log_wanted(logger, LogOp::debugSendRecv)) {
        trace = [&] {
            velkor::host::HeldGil gil;
            log(logger, LogOp::debugSendRecv, "IQ2-USB %s: send %s", address, data);
        };
    }
    velkor::iq2::SerialExchange r;
    try {
        // The GIL must be released before waiting for the exchange mutex: the thread that holds
        // the mutex may need the GIL for its trace, and each would wait for the other. Declared
        // first, it is also restored last, after the mutex has been given up.
        velkor::host::ReleasedGil release;
        // An exchange asked from inside this thread's own (its trace's
        // logger) goes on under it.
        std::unique_lock<velkor::transport::ExchangeLock> whole;
        // When this thread already holds the mutex, the lock object stays empty and unlocks
        // nothing at the end, leaving the outer exchange in charge.
        if (!line->exchange_mutex().held_here())
            whole = std::unique_lock<velkor::transport::ExchangeLock>(line->exchange_mutex());
        r = velkor::iq2::serial_exchange(*line, reinterpret_cast<const std::uint8_t *>(telegram.data()),
                                         telegram.size(), int(attempts), timeout, wait, trace);
    } catch (const std::system_error &e) {
        // A read failed after a write that went through: the line is lost
        // as much as by a failed write.  A line that hung up (the master was
        // unplugged) is closed, as the port object does.
        set_attr(self, ID("_hasConnErr"), Py_True);
        // Only EIO closes the line; other error codes leave it open for the next attempt. The GIL
        // is released just around the close and is held again when the Python error is raised
        // below.
        if (e.code().value() == EIO) {
            velkor::host::ReleasedGil release;
            line->close();
        }
        fw::serial::raise_port_error(e.code().value());
    }
    using velkor::iq2::SerialExchange;
    // The flag is stored before the checks that raise, so it is up to date on each way out. A
    // time-out or an invalid size leaves it False; a failed write leaves it True and is raised as
    // a port error.
    set_attr(self, ID("_hasConnErr"), nb::bool_(r.status == SerialExchange::WriteFailed));
    if (r.status == SerialExchange::WriteFailed) fw::serial::raise_port_error(r.error);
    if (r.status == SerialExchange::InvalidSize) raise(tk().DriverException, "Invalid message size");
    if (r.status == SerialExchange::TimedOut) fw::serial::raise_timeout();
    nb::object reply = nb::bytes(r.reply.data(), r.reply.size());
    log(logger, LogOp::debugSendRecv, "IQ2-USB %s: recv %s", address, reply);
    // Statistics are added only for an exchange that brought a reply; the raising paths above skip
    // this.
    add_receive_stat(stat, velkor::toolkin::monotonic_seconds() - t0, r.failures);
    return reply;
}

// Passes the event on to _processEvent and inserts this driver's own
// _processUsbMasterStdEventsState as the handler, looked up on the object so that an override
// takes effect.
nb::object process_event(nb::handle self, nb::handle port, nb::handle ret, nb::handle address,
                         nb::handle parseRawEvent, nb::handle store) {
    return self.attr(ID("_processEvent"))(port, ret, address, parseRawEvent,
                                          get_attr(self, ID("_processUsbMasterStdEventsState")), store);
}

nb::object lost_device(nb::handle self, nb::handle port) {
    // The entry itself is not returned: None and a falsy entry both become False, anything else
    // True.
    nb::object entry = dict_get(get_attr(self, ID("_lostDevice")), port);
    return nb::bool_(!entry.is_none() && truthy(entry));
}

}  // namespace

// The order matters: each class is stored in types() as soon as it is created, and the master
// class names the comm class as a base, so the comm class must come first. The general IQ2 base,
// comm and master classes must exist before this function is called.
void define_usb_classes(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    ClassBuilder b(m, "Iq2UsbSerialBaseDriver", {fw::types().SerialBaseDriver, types().Iq2BaseDriver},
                   "IQ2 USB base driver.");
    // release() hands the reference over to the types() slot without dropping it, so the class
    // stays alive for later lookups.
    types().Iq2UsbSerialBaseDriver = b.type().release();
    b.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    b.def("discover", &base_discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none,
          nb::arg("info") = none, nb::arg("noLock") = f);
    b.def("discoveryBlink", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("target"));
    b.def_static("driverName", []() { return nb::str("IQ2-USB"); });
    // The lambda reads the slot when it is called, not now, which is why it can name the master
    // class that is created further down.
    b.def_static("getMasterDriverType", []() { return nb::borrow(types().Iq2UsbSerialMasterDriver); });

    ClassBuilder cd(m, "Iq2UsbCommDriver", {fw::types().UsbCommDriver, types().Iq2CommDriver},
                    "IQ2 USB comm driver.");
    types().Iq2UsbCommDriver = cd.type().release();
    cd.def("__init__", [](nb::handle self) { get_attr(fw::types().UsbCommDriver, ID("__init__"))(self); });

    // The order of the bases is Python's lookup order: where the USB serial master and the IQ2
    // master both define a method, the USB one wins unless this class defines its own.
    ClassBuilder c(m, "Iq2UsbSerialMasterDriver",
                   {fw::types().UsbSerialMasterDriver, types().Iq2MasterDriver, types().Iq2UsbCommDriver},
                   "IQ2 USB master driver.");
    types().Iq2UsbSerialMasterDriver = c.type().release();
    nb::dict errors;
    // Built once and placed on the class, so all instances share the same table.
    for (auto &[code, text] : kErrors) errors[nb::int_(code)] = nb::str(text);
    c.attr("_errors", errors);
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    // The default wait is in seconds, so 0.0001 means 100 microseconds.
    c.def("_iq2sendRcvNoLock", &send_rcv_nolock, nb::arg("data"), nb::arg("stat"), nb::arg("wait") = 0.0001);
    c.def("_iq2processEvent", &process_event, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
          nb::arg("parseRawEvent"), nb::arg("store") = true);
    c.def("getLostDeviceInfo", &lost_device, nb::arg("port"));
    c.def_static("getDefaultEventCheckPeriod", []() { return 0.25; });
    c.def_static("getMinEventCheckPeriod", []() { return 0.15; });
    c.def_static("driverName", []() { return nb::str("IQ2-USB"); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(types().Iq2UsbSerialBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(types().Iq2UsbSerial); });

    ClassBuilder d(m, "Iq2UsbSerial", {fw::types().UsbSerial}, "IQ2 USB IO-Link driver.");
    types().Iq2UsbSerial = d.type().release();
    // Overrides the inherited method to refuse the request, whatever value is passed.
    d.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    d.def_static("getBaseDriverType", []() { return nb::borrow(types().Iq2UsbSerialBaseDriver); });
    d.def_static("getMasterDriverType", []() { return nb::borrow(types().Iq2UsbSerialMasterDriver); });
}

}  // namespace velkor::families::iq2
