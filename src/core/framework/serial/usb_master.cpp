// UsbSerialMasterDriver: the mixin that gives a master driver its serial
// port.  It opens the port with fixed line settings, reads the master
// information, registers the master as active and starts its event timer;
// closes the port on disconnect; applies the serial time-out and receive
// retries; and keeps the status and event-buffer state the family transports
// share.  Reconnection lives in reconnect.cpp.
#include "framework/master/core/internal.hpp"
#include "framework/serial/transport.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::serial {

using namespace velkor::host;
using master_core::HeldLock;
using master_core::registry;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object now() { return velkor::toolkin::wall_time_now(); }

nb::object handle_of(nb::handle self) { return get_attr(self, ID("handle")); }

// The address goes in as a one-item tuple, so the format must hold exactly one placeholder, and an
// address that is itself a tuple still fills just that one.
nb::object address_text(nb::handle self, const char *fmt) {
    return percent_format(nb::str(fmt), nb::make_tuple(get_attr(self, ID("address"))));
}

// An empty dictionary counts as no answer, just like None. The retry loop in bring_up and the
// early return in usb_master_info both rest on this.
bool empty_info(nb::handle info) { return info.is_none() || !truthy(info); }

// Sets the state the other methods read, then lets the options change it. The handle is None by
// the time refreshOptions runs, so a time-out among the options is only stored here, with no port
// to apply it to and no lock to take.
void init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect,
          nb::handle defTimeout, nb::handle defRecvRetries) {
    set_attr(self, ID("handle"), Py_None);
    set_attr(self, ID("_commThreadLock"), own_lock(get_attr(types().IoddBaseDriver, ID("getThreadingLock"))()));
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    // A count rather than a flag: disableEventChecking adds one and enableEventChecking takes one
    // away, so nested uses can overlap.
    set_attr(self, ID("_eventCheckDisabled"), nb::int_(0));
    set_attr(self, ID("_lastEventCheckTime"), now());
    set_attr(self, ID("_hasConnErr"), Py_False);
    // The defaults must be stored before refreshOptions below, or they would overwrite what the
    // options had set.
    set_attr(self, ID("_timeout"), defTimeout);
    set_attr(self, ID("_recvRetries"), defRecvRetries);
    self.attr(ID("refreshOptions"))(options);
}

// Needs both the _connected flag and an open port. A master whose port was lost therefore answers
// false while its flag is still set, and disconnect tells the two states apart by this.
bool is_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) return false;
    // One reference serves both tests, so a close that sets the attribute to None in between
    // cannot turn the second test into a look-up on None.
    nb::object handle = handle_of(self);
    return !handle.is_none() && truthy(get_attr(handle, ID("is_open")));
}

// The master's port, opened as every USB master opens it.  A port that
// cannot be opened (missing, busy, no permission) is a master that cannot be
// opened.
nb::object open_port(nb::handle self) {
    try {
        return open_master_port(get_attr(self, ID("address")), get_attr(self, ID("_timeout")));
    } catch (nb::python_error &e) {
        // OSError and its subclasses become the driver's own exception, carrying the same text.
        // Any other Python error passes through unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

// After a failed connect: a reader that took the new port meanwhile ends
// its exchange before the port closes.
void close_port_quietly(nb::handle self) {
    PyObject *type, *value, *tb;
    // Sets aside an error that may be pending, since the Python calls below must not run with one
    // set. The three pointers are null if there was none.
    PyErr_Fetch(&type, &value, &tb);
    try {
        master_core::beside_exchanges(self, [&] {
            nb::object handle = handle_of(self);
            // The attribute is cleared before the close, so the master no longer refers to this
            // port even when closing it fails.
            set_attr(self, ID("handle"), Py_None);
            if (handle.is_none()) return;
            PyObject *r =
                velkor::host::host_call([&] { return PyObject_CallMethodNoArgs(handle.ptr(), ID("close").ptr()); });
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        });
    } catch (nb::python_error &) {
        // the connect's own failure is what the caller sees
    }
    // Takes back the three references and replaces whatever error is set by now; with null
    // pointers it simply clears it.
    PyErr_Restore(type, value, tb);
}

// With 10 attempts and a sleep of 0.1 s after each empty answer, the last included, a silent
// master costs about 1 s of sleep plus the time of the reads themselves.
constexpr int kInfoAttempts = 10;
constexpr double kInfoRetrySleep = 0.1;

// Works on a port that is already open and leaves cleaning up to connect. Registration comes last,
// so a master that gives no information, or whose ports cannot be read, is never registered from
// here. A check skips the port steps but still registers.
void bring_up(nb::handle self, nb::handle options, bool check, bool activatePorts) {
    set_attr(self, ID("nextdata"), nb::bytes("", 0));
    for (int attempt = 0; attempt < kInfoAttempts; ++attempt) {
        // Only empty answers are tried again; an exception ends the loop at once and fails the
        // connect.
        nb::object info = self.attr(ID("getUsbMasterInfo"))(options);
        set_attr(self, ID("_masterInfo"), info);
        if (!empty_info(info)) break;
        sleep_seconds(kInfoRetrySleep);
    }
    if (empty_info(get_attr(self, ID("_masterInfo"))))
        raise(tk().DriverException, address_text(self, "Failed to connect to %s"));
    if (!check) {
        // A port count already known from before is kept, and then the port modes are not read
        // again either.
        if (!truthy(get_attr(self, ID("numPorts")))) {
            self.attr(ID("_getNumPorts"))(options);
            self.attr(ID("_readPortModes"))();
        }
        if (activatePorts) self.attr(ID("_activatePorts"))(nb::none(), options);
    }
    // A refused registration leaves nothing open behind it either.
    if (!truthy(get_attr(self, ID("_connected"))))
        registry().attr(ID("addActiveMasterDriver"))(get_attr(self, ID("address")), self);
}

// Opens the port, brings the master up, marks it connected and then starts the event timer. A
// failure after the port is open is undone and thrown again. A failed open needs no undo call,
// because the handle has not been assigned yet.
void connect(nb::handle self, nb::handle optionsArg, nb::handle checkArg, nb::handle activateArg) {
    // A master whose port was lost answers false here and may connect again; its _connected flag
    // is then still set, so bring_up does not register it a second time.
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, address_text(self, "Master %s already connected."));
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    bool check = truthy(checkArg);
    // Taken before the port opens, so the reported duration covers opening as well as bring-up.
    // The monotonic clock keeps it right if the wall time is changed meanwhile.
    double start = velkor::toolkin::monotonic_seconds();
    master_core::ConnectUndo undo(self);
    set_attr(self, ID("handle"), open_port(self));
    try {
        bring_up(self, options, check, truthy(activateArg));
        if (!check) self.attr(ID("_connectStat"))(nb::float_(velkor::toolkin::monotonic_seconds() - start));
        set_attr(self, ID("_connected"), Py_True);
        if (!check) {
            // The timer is set up under _threadLock, which read_event_buffer also holds while it
            // takes events, and only once _connected is true. A check starts no timer.
            HeldLock held(get_attr(self, ID("_threadLock")));
            self.attr(ID("_setupEventTimer"))();
        }
    } catch (nb::python_error &) {
        undo([self] { close_port_quietly(self); });
        throw;
    }
}

void disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                nb::handle check) {
    // A master whose port was lost is still connected: it is taken down
    // without writing to the port, and its port object is closed.
    if (!truthy(get_attr(self, ID("_connected"))))
        raise(tk().DriverException, address_text(self, "Master %s already disconnected."));
    // Must be read before _connected is cleared below; after that, connected() would answer false
    // for a healthy port too.
    bool portLost = !truthy(self.attr(ID("connected"))());
    // Fetched from the class and called with self passed by hand, so an override of the method in
    // a subclass is not the one that runs.
    nb::object frameworkDisconnect = get_attr(types().PortmastDriver, ID("_disconnectMaster"));
    // If this first pass throws, nothing below has run: the master is still marked connected and
    // its port has not been closed.
    frameworkDisconnect(self, options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, nb::bool_(portLost || truthy(check)));
    set_attr(self, ID("_connected"), Py_False);
    frameworkDisconnect(self, options, force, removeDriverOrigin);
    // Closed last, so that the steps above still find the port object in place.
    close_master_port(self);
}

void refresh_options(nb::handle self, nb::handle options) {
    if (options.is_none() || !truthy(options)) return;
    // A function outside a class body has no implicit super(), so the class and the instance are
    // named; the call goes on to the next class in the method resolution order.
    nb::object next = host_class("builtins", "super")(types().UsbSerialMasterDriver, self);
    next.attr(ID("refreshOptions"))(options);
    nb::object retries = options.attr(ID("get"))(nb::str("receiveRetries"));
    if (!retries.is_none()) {
        nb::object n = master_core::to_int(retries);
        // At least one receive attempt is kept: 0 or -3 is stored as 1, while 5 stays 5.
        set_attr(self, ID("_recvRetries"), master_core::less(n, nb::int_(1)) ? nb::object(nb::int_(1)) : n);
    }
    nb::object timeout = options.attr(ID("get"))(nb::str("timeout"));
    if (!timeout.is_none()) {
        // Stored even without an open port, since open_port reads it at the next connect. Only
        // None means not given, so a time-out of 0 is accepted.
        set_attr(self, ID("_timeout"), timeout);
        nb::object handle = handle_of(self);
        if (!handle.is_none()) {
            HeldLock held(get_attr(self, ID("_threadLock")));
            set_attr(handle, ID("timeout"), timeout);
        }
    }
}

// Completes the master's own information with its USB attributes, changing that dictionary in
// place. The serial number and attributes come from the options when both keys are there,
// otherwise from a discovery of this address.
nb::object usb_master_info(nb::handle self, nb::handle optionsArg, nb::handle noLock) {
    if (handle_of(self).is_none()) return nb::none();
    nb::object info = self.attr(ID("getMasterInfo"))(nb::arg("noLock") = noLock);
    // A master that gave nothing has nothing to complete: merged, its USB
    // attributes would make it look found.
    if (empty_info(info)) return info;
    nb::object options = (optionsArg.is_none() || !truthy(optionsArg)) ? nb::object(nb::dict())
                                                                       : nb::borrow(optionsArg);
    nb::object serial = options.attr(ID("get"))(nb::str("serial"));
    nb::object special = options.attr(ID("get"))(nb::str("special"));
    // Discovery hands both keys over (serial None for a port without one);
    // asking it again from inside its own scan would wait for its lock.
    if (!truthy(options.attr(ID("__contains__"))(nb::str("serial"))) ||
        !truthy(options.attr(ID("__contains__"))(nb::str("special")))) {
        nb::object bridge = get_attr(self, ID("baseDrv"))
                                .attr(ID("discover"))(nb::arg("address") = get_attr(self, ID("address")),
                                                      nb::arg("options") = options, nb::arg("match") = nb::none(),
                                                      nb::arg("info") = info, nb::arg("noLock") = noLock);
        // Any other result leaves the values taken from the options. A bridge replaces both, even
        // when only one key was missing.
        if (is_instance(bridge, types().PortmastBridge)) {
            serial = get_attr(bridge, ID("serial"));
            special = get_attr(bridge, ID("special"));
        }
    }
    info[nb::str("Serial Number")] = serial;
    if (!special.is_none() && truthy(special)) {
        // Values from the USB attributes win over those the master gave under the same key. The
        // product code is looked at only afterwards, so one from either source prevents the
        // look-up by VID and PID.
        info.attr(ID("update"))(special);
        nb::object code = info.attr(ID("get"))(nb::str("Product Code"));
        if (code.is_none() || !truthy(code)) {
            nb::object pair = get_attr(types().SerialBaseDriver, ID("_usbToNameCode"))(
                special[nb::str("USB VID")], special[nb::str("USB PID")]);
            info[nb::str("Product Name")] = pair[0];
            info[nb::str("Product Code")] = pair[1];
        }
    }
    return info;
}

void clear_status(nb::handle self, nb::handle port) {
    for (nb::handle name : {ID("_lostDevice"), ID("_wrongDevice")}) {
        nb::object status = get_attr(self, name);
        nb::object value = status.attr(ID("get"))(port);
        // Only a flag that is set gets written, so a port without an entry does not gain one.
        if (!value.is_none() && truthy(value)) status[port] = nb::bool_(false);
    }
}

void add_to_counter(nb::handle self, long delta) {
    nb::object n = get_attr(self, ID("_eventCheckDisabled"));
    set_attr(self, ID("_eventCheckDisabled"), check(PyNumber_Add(n.ptr(), nb::int_(delta).ptr())));
}

// Takes one event and returns it with the key it was queued under, or a pair of None when there is
// nothing to take. New events are fetched first, before the lock is taken.
nb::object read_event_buffer(nb::handle self, nb::handle port) {
    self.attr(ID("_checkUpdateEvents"))();
    nb::object none_pair = nb::make_tuple(nb::none(), nb::none());
    // Held over both the removal from the order and the popleft, so no other holder of the lock
    // sees one done without the other.
    HeldLock held(get_attr(self, ID("_threadLock")));
    nb::object taken;
    try {
        taken = self.attr(ID("_removeEventOrder"))(port);
    } catch (nb::python_error &e) {
        // Either error from the order look-up is taken to mean that no event is waiting.
        if (e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError)) return none_pair;
        throw;
    }
    // Looked up by the key the order gave back, not by the port argument, which may be None.
    nb::object queue = get_attr(self, ID("events")).attr(ID("get"))(taken);
    if (queue.is_none() || !truthy(queue)) return none_pair;
    return nb::make_tuple(taken, queue.attr(ID("popleft"))());
}

}  // namespace

void close_master_port(nb::handle self) {
    // An exchange in flight (a reader beside the disconnect) gets its answer
    // before the port closes: cut, its answer would wait on the line for
    // whoever opens it next.
    master_core::beside_exchanges(self, [&] {
        // Read inside the callback rather than before it, so the port closed is the one held at
        // that moment. A second call finds None and does nothing.
        nb::object handle = handle_of(self);
        if (handle.is_none()) return;
        try {
            handle.attr(ID("close"))();
        } catch (nb::python_error &e) {
            // An ordinary close error is at most logged, and the handle is dropped all the same.
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on to
            // the caller.
            if (!e.matches(PyExc_Exception)) throw;
            if (!get_attr(tk().CommonDriverManager, ID("iodd")).is_none())
                velkor::toolkin::log(master_core::frontend_logger(), LogOp::debug, "%s: failed to disconnect: %s",
                                     self.attr(ID("driverName"))(), velkor::toolkin::peer_text(e.value()));
        }
        set_attr(self, ID("handle"), Py_None);
    });
}

nb::object check_sub(nb::handle a, nb::handle b) { return check(PyNumber_Subtract(a.ptr(), b.ptr())); }

void fill_master(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    // Without options a driver starts with a time-out of 2.3 and 3 receive retries; options passed
    // here override both through refreshOptions.
    c.def("__init__", &init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f, nb::arg("defTimeout") = 2.3, nb::arg("defRecvRetries") = 3);
    c.def("connect", &connect, nb::arg("options") = none, nb::arg("check") = f,
          nb::arg("activatePorts") = true);
    c.def("connected", [](nb::handle self) { return nb::bool_(is_connected(self)); });
    c.def("disconnect", &disconnect, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("check") = f);
    c.def("refreshOptions", &refresh_options, nb::arg("options"));
    c.def("getUsbMasterInfo", &usb_master_info, nb::arg("options") = none, nb::arg("noLock") = f,
          "Retrieve USB master information.\n\n"
          "Returns:\n"
          "    None if not connected, otherwise the master information (dict) with\n"
          "    \"Firmware Version\" and \"Stack Version\"");
    c.def("clearStatus", &clear_status, nb::arg("port"));
    c.def("disableEventChecking", [](nb::handle self) { add_to_counter(self, 1); });
    c.def("enableEventChecking", [](nb::handle self) { add_to_counter(self, -1); });
    c.def("hasConnectionError", [](nb::handle self) { return get_attr(self, ID("_hasConnErr")); });
    // Gives None for a port that has no entry, rather than raising.
    c.def("_getWrongDeviceInfo",
          [](nb::handle self, nb::handle port) { return get_attr(self, ID("_wrongDevice")).attr(ID("get"))(port); },
          nb::arg("port"));
    c.def("_readEventBuffer", &read_event_buffer, nb::arg("port") = none, "Read event from buffer.");
}

}  // namespace velkor::framework::serial
