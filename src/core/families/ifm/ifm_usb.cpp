// The ifm masters on USB: IfmUsbSerialBaseDriver (serial port discovery by
// the USB IDs 0x2630/0x1060), IfmUsbCommDriver, IfmUsbSerialMasterDriver with
// the framed exchange of the ifm JSON requests on its serial line, and the
// device driver IfmUsbSerial.
#include <cxxabi.h>
#include <chrono>
#include <mutex>
#include <thread>

#include "families/ifm/engine/ifm_usb_frame.hpp"
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/serial/port.hpp"
#include "host/checked.hpp"
#include "proto/seconds.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/serial_line.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object attr(nb::handle self, const char *name) { return get_attr(self, nb::str(name)); }

// ---------------------------------------------------------------- the line

// The engine of a port object of this system; null for any other object.
velkor::transport::SerialLine *line_of(nb::handle handle) {
    // The capsule name has to equal the one given at creation, or the pointer is not handed out.
    // The result is not owned: it is usable only while the port object lives, which
    // `send_rcv_no_lock` ensures by holding a reference throughout the exchange.
    nb::object cap = get_attr_opt(handle, ID("_line"));
    if (!cap.is_valid() || !PyCapsule_CheckExact(cap.ptr())) return nullptr;
    return static_cast<velkor::transport::SerialLine *>(PyCapsule_GetPointer(cap.ptr(), "velkor.SerialLine"));
}

std::optional<std::chrono::microseconds> read_timeout(nb::handle handle) {
    // A missing attribute and None both mean no limit. Otherwise seconds become whole
    // microseconds, 0.5 giving 500000, with any finer fraction cut off.
    nb::object t = get_attr_opt(handle, ID("_timeout"));
    if (!t.is_valid() || t.is_none()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(velkor::proto::span_of(velkor::host::as_seconds(t)));
}

// Used while the GIL is released, so no method here may touch a Python object; the timeout is
// therefore read beforehand. It limits each single read, not the exchange as a whole. The line
// pointer may be null as long as no method is called.
struct EngineLine : FrameLine {
    velkor::transport::SerialLine *line;
    std::optional<std::chrono::microseconds> timeout;
    EngineLine(velkor::transport::SerialLine *l, std::optional<std::chrono::microseconds> t) : line(l), timeout(t) {}
    std::string read(std::size_t n) override {
        auto v = line->read(n, timeout);
        return std::string(v.begin(), v.end());
    }
    void write(std::string_view d) override {
        line->write(reinterpret_cast<const std::uint8_t *>(d.data()), d.size());
    }
    void discard_input() override {
        line->settle();
        // Takes just the bytes reported as waiting, with a zero time limit, and asks again until
        // none are left, so bytes arriving during the loop are dropped too.
        for (std::size_t n; (n = line->in_waiting()) > 0;) line->read(n, std::chrono::microseconds(0));
    }
    void pause(double s) override { std::this_thread::sleep_for(velkor::proto::span_of(s)); }
    void answer_may_come_late() override {
        // Without a timeout there is no span to mark the line with, so nothing is recorded.
        if (timeout) line->mark_late_answer(*timeout);
    }
};

// Any other port object (a test double): its own read, write and input reset.
struct HostLine : FrameLine {
    // A borrowed handle: the caller must keep the port object alive. Each method that calls Python
    // takes the GIL back first, because the exchange runs without it; `pause` stays without it so
    // that other threads can run.
    nb::handle handle;
    explicit HostLine(nb::handle h) : handle(h) {}
    std::string read(std::size_t n) override {
        velkor::host::HeldGil gil;
        nb::object b = handle.attr("read")(n);
        // Copied by length, so zero bytes survive, and copied before the bytes object goes away.
        return std::string(PyBytes_AsString(b.ptr()), size_t(PyBytes_Size(b.ptr())));
    }
    void write(std::string_view d) override {
        velkor::host::HeldGil gil;
        handle.attr("write")(nb::bytes(d.data(), d.size()));
    }
    void discard_input() override {
        velkor::host::HeldGil gil;
        // The reset is optional; a port object without it keeps whatever input it has.
        nb::object reset = get_attr_opt(handle, ID("reset_input_buffer"));
        if (reset.is_valid()) reset();
    }
    void pause(double s) override { std::this_thread::sleep_for(velkor::proto::span_of(s)); }
};

// ---------------------------------------------------------------- the exchange

nb::object send_rcv_no_lock(nb::handle self, nb::handle, nb::handle data, nb::handle stat, nb::handle wait) {
    // Stamped before anything can fail, so a failed exchange also counts as activity.
    // `usb_check_master_comm` measures its idle time from this value.
    set_attr(self, ID("_lastEventCheckTime"), velkor::toolkin::wall_time_now());
    nb::object logger = net::required_logger();
    nb::object address = attr(self, "address");
    // The log gets the masked form of the request, the line gets the data itself. Keep the two
    // apart when changing either.
    log(logger, LogOp::debugSendRecv, "ifm-USB %s: send %s", address, masked_request(data, nb::bool_(true)));
    // A character outside ASCII raises here, before the line is touched.
    nb::object ascii = data.attr("encode")("ascii");
    std::string request(PyBytes_AsString(ascii.ptr()), size_t(PyBytes_Size(ascii.ptr())));
    nb::object handle = attr(self, "handle");
    // Raised outside the try block, so `_hasConnErr` keeps its former value when the port is not
    // open.
    if (handle.is_none()) fw::serial::raise_port_error(EBADF, "Port is not open.");
    int retries = velkor::host::as_int(nb::int_(attr(self, "_recvRetries")));
    double pauseSecs = wait.is_none() ? 0.0 : velkor::host::as_seconds(wait);
    velkor::transport::SerialLine *engine = line_of(handle);
    EngineLine engineLine(engine, read_timeout(handle));
    HostLine hostLine(handle);
    // Both wrappers are built, but only the one chosen here is used. With a null engine the first
    // is never called.
    FrameLine &line = engine ? static_cast<FrameLine &>(engineLine) : static_cast<FrameLine &>(hostLine);
    // Tells the handlers how far the exchange came, since a time-out after a good write means
    // something else than one after a failed write.
    int written = -1;  // -1 not tried, 0 failed, 1 written
    double seconds = 0;
    FrameReply reply;
    try {
        // From here to the end of the block no Python object may be used directly, which is why
        // all inputs were converted above. Leaving the block, also by an exception, takes the GIL
        // back before a handler runs. The exchange lock is declared after this one, so it is
        // waited for without the GIL and freed before the GIL is taken again.
        velkor::host::ReleasedGil release;
        // One exchange at a time on the line, whichever of the master's
        // locks the caller holds (the timed stream reads under another one);
        // an exchange asked from inside this thread's own goes on under it.
        std::unique_lock<velkor::transport::ExchangeLock> whole;
        // Only the engine has an exchange mutex; for any other port object nothing is locked here.
        if (engine && !engine->exchange_mutex().held_here())
            whole = std::unique_lock<velkor::transport::ExchangeLock>(engine->exchange_mutex());
        reply = exchange_frame(line, request, retries, pauseSecs, [&](bool ok) { written = ok ? 1 : 0; }, &seconds);
    } catch (const FrameTimeout &) {
        // After a good write (1) a silent device is no connection error, so the flag becomes
        // False; after a failed write (0) it becomes True; with no write tried (-1) it stays as it
        // was.
        if (written >= 0) set_attr(self, ID("_hasConnErr"), nb::bool_(written == 0));
        fw::serial::raise_timeout();
    } catch (const InvalidHeader &e) {
        // A wrong header or length still means that bytes came in, so the connection counts as
        // working.
        set_attr(self, ID("_hasConnErr"), Py_False);
        raise(tk().DriverException, e.what());
    } catch (const BadLength &e) {
        set_attr(self, ID("_hasConnErr"), Py_False);
        raise(PyExc_ValueError, e.what());
    } catch (const std::system_error &e) {
        // A port error in any step (the input dropped before the write
        // meets a dead line first) is a lost connection.
        set_attr(self, ID("_hasConnErr"), Py_True);
        fw::serial::raise_port_error(e.code().value());
    } catch (nb::python_error &e) {
        // Errors raised by the Python port object arrive here. A failed write counts as a lost
        // connection whatever its type, a failure elsewhere only if it is a port error.
        if (written == 0 || fw::serial::is_port_error(e)) set_attr(self, ID("_hasConnErr"), Py_True);
        throw;
    }
    set_attr(self, ID("_hasConnErr"), Py_False);
    // Recorded only if the caller passed a statistics object and the reply asks for it.
    if (!stat.is_none() && reply.statistics) {
        attr(stat, "receiveDuration").attr("add")(seconds);
        attr(stat, "receiveRepeats").attr("add")(reply.repeats);
    }
    // An empty body is reported as a time-out, but only after the connection flag was cleared and
    // the statistics were added.
    if (reply.body.empty()) fw::serial::raise_timeout();
    nb::bytes body(reply.body.data(), reply.body.size());
    log(logger, LogOp::debugSendRecv, "ifm-USB %s: recv %s", address, body);
    return body;
}

nb::object send_rcv_lock(nb::handle self, nb::handle address, nb::handle data, nb::handle stat, nb::handle wait) {
    // Held until the call returns, including the pauses and repeats inside the exchange.
    HeldLock held(attr(self, "_threadLock"));
    return self.attr("_sendRcvNoLock")(address, data, stat, wait);
}

nb::object send_rcv(nb::handle self, nb::handle address, nb::handle data, nb::handle stat, nb::handle,
                    nb::handle noLock, nb::handle, nb::handle wait) {
    // noLock skips only `_threadLock`; the engine's exchange mutex is still taken further down.
    // The unnamed auth and timeout arguments are accepted but not used, so the read limit comes
    // from the port object's `_timeout`.
    if (truthy(noLock)) return self.attr("_sendRcvNoLock")(address, data, stat, wait);
    return self.attr("_sendRcvLock")(address, data, stat, wait);
}

// ---------------------------------------------------------------- classes

nb::object usb_base_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    // Each of the two bases is initialised explicitly with its own arguments. Registration comes
    // last, so the registry receives an object whose fields are all set.
    get_attr(fw::types().SerialBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    get_attr(types().IfmBaseDriver, ID("__init__"))(self);
    set_attr(self, ID("_version"), nb::str("1.6.13"));
    set_attr(self, ID("_build"), nb::str("0004"));
    set_attr(self, ID("_datum"), nb::str("2024/11/21"));
    set_attr(self, ID("_active"), Py_True);
    registry().attr("addBaseDriver")(self);
    return nb::none();
}

nb::object usb_master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle optionsArg,
                           nb::handle connect) {
    // One dict serves all the calls below, so an option changed by one of them is seen by the
    // next. A dict passed by the caller is used itself, not a copy.
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(types().IfmUsbCommDriver, ID("__init__"))(self);
    get_attr(types().IfmMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    // This is the address the functions of IfmCommDriver are given. It is read from the instance,
    // so it has to follow an initialiser that received the address.
    set_attr(self, ID("_commAddr"), attr(self, "address"));
    get_attr(fw::types().UsbSerialMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    set_attr(self, ID("commands"), types().IfmMasterCommands(self));
    // With connect false the constructor still connects once, with check set, as a trial, and
    // disconnects again below.
    bool stay = truthy(connect);
    try {
        self.attr("connect")(options, nb::arg("check") = !stay);
    } catch (abi::__forced_unwind &) {
        // Forced unwinding is how glibc ends a cancelled or exiting thread. It must be passed on
        // at once, as the general handler below would run Python calls in the middle of it.
        throw;
    } catch (...) {
        // Closes a trial connection that was opened before the failure. A Python error from the
        // disconnect is swallowed, so the caller sees the original exception.
        if (!stay && truthy(self.attr("connected")())) {
            try {
                self.attr("disconnect")(options, nb::arg("check") = true);
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
    if (!stay && truthy(self.attr("connected")())) self.attr("disconnect")(options, nb::arg("check") = true);
    // Reached only after a successful connect, so a master that failed is never registered here.
    registry().attr("addMasterDriver")(attr(self, "address"), self);
    return nb::none();
}

nb::object usb_master_info(nb::handle self, nb::handle noLock) {
    nb::object tree = self.attr("_getTree")();
    // Called on the class, so the instance's `_sendRcv` is passed along to carry the request.
    return get_attr(types().IfmCommDriver, ID("_getMasterInfo"))(attr(self, "address"), tree, nb::none(),
                                                                 attr(self, "_sendRcv"), self.attr("_getStat")(-1),
                                                                 noLock);
}

nb::object usb_check_master_comm(nb::handle self, nb::handle stat) {
    if (truthy(attr(self, "_eventCheckDisabled"))) return nb::none();
    double idle = nb::cast<double>(nb::float_(velkor::toolkin::seconds_since(attr(self, "_lastEventCheckTime"))));
    // The comparison is strict: with a minimum of 0.15 s, an idle time of 0.1 s returns here and
    // one of exactly 0.15 s goes on to send.
    if (idle < nb::cast<double>(nb::float_(attr(self, "minEventcheckTime")))) return nb::none();
    // The value read is thrown away. The request matters for its side effects: passing through
    // `_sendRcvNoLock`, it renews `_lastEventCheckTime` and updates `_hasConnErr`.
    self.attr("_getTlg")("/deviceinfo/serialnumber/getdata", stat, nb::arg("timeout") = 2.0);
    return nb::none();
}

}  // namespace

// The order of the classes counts: the master class names IfmUsbCommDriver as a base, so that type
// has to be stored in `types()` first. The framework and common ifm types must be in place before
// the call.
void define_usb(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    ClassBuilder b(m, "IfmUsbSerialBaseDriver", {fw::types().SerialBaseDriver, types().IfmBaseDriver},
                   "ifm USB base driver.");
    types().IfmUsbSerialBaseDriver = b.type().release();
    b.def("__init__", &usb_base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    b.def("discover",
          [](nb::handle self, nb::handle address, nb::handle options, nb::handle match, nb::handle info,
             nb::handle noLock) {
              return self.attr("_getSerialMasters")(nb::make_tuple(0x2630), 0x1060, address, options, match, info,
                                                    noLock);
          },
          nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none, nb::arg("info") = none,
          nb::arg("noLock") = f);
    b.def("discoveryBlink", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("target"));
    b.def_static("driverName", []() { return nb::str("ifm-USB"); });
    // The type is looked up when the method is called, so it may name a class that is only defined
    // further down.
    b.def_static("getMasterDriverType", []() { return nb::borrow(types().IfmUsbSerialMasterDriver); });

    ClassBuilder c(m, "IfmUsbCommDriver", {fw::types().UsbCommDriver, types().IfmCommDriver}, "ifm USB comm driver.");
    types().IfmUsbCommDriver = c.type().release();
    c.def("__init__", [](nb::handle self) {
        get_attr(fw::types().UsbCommDriver, ID("__init__"))(self);
        return nb::none();
    });

    // Python searches the bases in this order, so where two of them define a method,
    // UsbSerialMasterDriver comes before IfmMasterDriver. Methods defined on the class itself
    // precede both.
    ClassBuilder d(m, "IfmUsbSerialMasterDriver",
                   {fw::types().UsbSerialMasterDriver, types().IfmMasterDriver, types().IfmUsbCommDriver},
                   "ifm USB master driver.");
    types().IfmUsbSerialMasterDriver = d.type().release();
    d.def("__init__", &usb_master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    // The default wait of 0.0001 is in seconds, that is 0.1 ms.
    d.def("_sendRcv", &send_rcv, nb::arg("address"), nb::arg("data"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("noLock") = f, nb::arg("timeout") = 0, nb::arg("wait") = 0.0001);
    d.def("_sendRcvLock", &send_rcv_lock, nb::arg("address"), nb::arg("data"), nb::arg("stat"),
          nb::arg("wait") = 0.0001);
    d.def("_sendRcvNoLock", &send_rcv_no_lock, nb::arg("address"), nb::arg("data"), nb::arg("stat"),
          nb::arg("wait") = 0.0001);
    d.def("getMasterInfo", &usb_master_info, nb::arg("noLock") = f);
    d.def("getStatusEventAvailable",
          [](nb::handle self, nb::handle port) { return self.attr("_getStatusEventAvailableDirect")(port); },
          nb::arg("port") = none);
    d.def("getLostDeviceInfo",
          [](nb::handle self, nb::handle port) {
              // A port without an entry, or with None stored, gives False, so callers can test the
              // result directly.
              nb::object v = dict_get(attr(self, "_lostDevice"), port);
              return v.is_none() ? nb::object(nb::bool_(false)) : v;
          },
          nb::arg("port"));
    d.def("getStatusPdInvalid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("port"));
    d.def("_checkMasterComm", &usb_check_master_comm, nb::arg("stat"));
    d.def_static("getDefaultEventCheckPeriod", []() { return 0.25; });
    d.def_static("getMinEventCheckPeriod", []() { return 0.15; });
    d.def_static("driverName", []() { return nb::str("ifm-USB"); });
    d.def_static("getBaseDriverType", []() { return nb::borrow(types().IfmUsbSerialBaseDriver); });
    d.def_static("getDriverType", []() { return nb::borrow(types().IfmUsbSerial); });
    // Pushed data needs the network: a USB master has no subscriptions.
    for (const char *name : {"_getTimerSubscriptionInfo", "_subscribeTimer", "_unsubscribeTimer",
                             "_getIolEventsSubscriptionInfo", "_subscribeIolEvents", "_unsubscribeIolEvents",
                             "_setSmobAddr"})
        d.def(name, [](nb::handle, nb::args, nb::kwargs) { raise(tk().NotSupportedError); });

    ClassBuilder e(m, "IfmUsbSerial", {fw::types().UsbSerial}, "ifm USB IO-Link driver.");
    types().IfmUsbSerial = e.type().release();
    e.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    e.def_static("getBaseDriverType", []() { return nb::borrow(types().IfmUsbSerialBaseDriver); });
    e.def_static("getMasterDriverType", []() { return nb::borrow(types().IfmUsbSerialMasterDriver); });
}

}  // namespace velkor::families::ifm
