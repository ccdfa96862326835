// The device drivers of the one port of an Aerwin master: AerwinIp over UDP
// and AerwinBle over Bluetooth LE.  They connect by reading page 1 through
// the master, register the port, forward parameter and process-data access
// with their port, raise the master's time-out by merging it into the
// options in force, and disconnect the master with its only port.  The
// Bluetooth LE driver's operations are coroutines on the shared loop.
#include "families/aerwin/aerwin_internal.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/classes.hpp"
#include "host/coroutine.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::aerwin {

using namespace velkor::host;
namespace fw = velkor::framework;
using fw::master_core::HeldLock;
using fw::master_core::less;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }
nb::object port_of(nb::handle self) { return get_attr(self, ID("port")); }
nb::object registry() { return get_attr(fw::types().IoddBaseDriver, ID("commonDrivers")); }

// Asks the master itself by calling connected(), so the answer is current at each use and a master
// class can override it. A false answer raises MasterNotConnectedException.
void require_master(nb::handle master) {
    if (!truthy(master.attr(ID("connected"))())) raise(tk().MasterNotConnectedException);
}

// Reads the stored _connected flag rather than calling connected(). finish_connect sets the flag
// and dev_disconnect clears it, so an operation on a closed driver fails with
// NotConnectedException before it touches the master.
void require_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) raise(tk().NotConnectedException);
}

// The master is checked before Portdev.__init__ runs, so a driver for an unconnected master raises
// with none of the base state set up.
void dev_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    require_master(master);
    get_attr(fw::types().Portdev, ID("__init__"))(self, master, port, iodd);
}

// The steps of connect after page 1 was read.
nb::object finish_connect(nb::handle self, nb::handle iodd, double t0) {
    nb::object master = master_of(self);
    // Registration comes before _connected is set at the end: if it raises, the flag stays as it
    // was and a new driver keeps refusing reads and writes.
    fw::master_core::register_port(get_attr(master, ID("address")), port_of(self), self);
    set_attr(self, ID("_connectediodd"), iodd);
    double dt = velkor::toolkin::monotonic_seconds() - t0;
    {
        // The statistics are updated under the master's _threadLock, like other work done under
        // that lock. dt was taken beforehand, so waiting for the lock is not counted.
        HeldLock held(get_attr(master, ID("_threadLock")));
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(dt);
    }
    set_attr(self, ID("_connected"), Py_True);
    return nb::bool_(true);
}

// t0 is taken after the master check, so the recorded duration covers the page read and the port
// registration. If _connectReadPage1 raises, finish_connect is not reached and the port is not
// registered here.
nb::object ip_connect(nb::handle self, nb::handle options, nb::handle iodd) {
    require_master(master_of(self));
    double t0 = velkor::toolkin::monotonic_seconds();
    self.attr(ID("_connectReadPage1"))();
    return finish_connect(self, iodd, t0);
}

// Serves both drivers and is a plain call in both. The port's own disconnect and its unregistering
// come before master.disconnect(), and the two state fields are cleared last, so an exception in
// an earlier step leaves _connected set.
void dev_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    master.attr(ID("_disconnectDefault"))(port_of(self), options, false, iodd);
    fw::master_core::unregister_port(get_attr(master, ID("address")), port_of(self), self, nb::none());
    master.attr(ID("disconnect"))();
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_connectediodd"), Py_None);
}

// The two unnamed parameters, simAccessRightsCheck and data, are accepted and ignored. The driver
// puts its port in front and its own stat and iodd behind, so read(5) becomes master.read(port, 5,
// 0, stat, iodd).
nb::object ip_read(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("read"))(port_of(self), index, subIdx, get_attr(self, ID("stat")),
                                            get_attr(self, ID("iodd")));
}

nb::object ip_write(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle, nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("write"))(port_of(self), index, subIdx, data, get_attr(self, ID("stat")),
                                             get_attr(self, ID("iodd")));
}

nb::object ip_pd_valid(nb::handle self, nb::handle pdValid) {
    require_connected(self);
    return master_of(self).attr(ID("setWriteProcessDataValid"))(port_of(self), pdValid);
}

// The base driver's time-out in force, raised by merging it into its options.
void update_timeout(nb::handle self, nb::handle minTimeout, const char *timeoutAttr) {
    // The time-out lives in the base driver, so raising it reaches beyond this one port.
    // timeoutAttr names the attribute that holds the current value: _udpTimeout for AerwinIp,
    // _bleTimeout for AerwinBle.
    nb::object base = get_attr(self, ID("baseDrv"));
    fw::raise_timeout(base, get_attr(base, nb::str(timeoutAttr)), minTimeout);
}

nb::object undef(nb::handle v) { return get_attr(fw::types().Toolkin, ID("undefIfNone"))(v); }

// The state of _threadLock is sampled once. While it is held, the two information requests below
// are skipped and the text shows what is already stored, so printing a driver during an exchange
// adds no request of its own.
nb::object dev_repr(nb::handle self) {
    nb::object master = master_of(self);
    bool locked = truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["Portdev"] = "invalid";
        return json_dumps(outer);
    }
    nb::object port = port_of(self);
    if (!locked) {
        // A stored value that is truthy is used as it stands. The device information is kept on
        // the driver, so a later repr need not ask for it again.
        if (!truthy(get_attr(master, ID("_masterInfo")))) master.attr(ID("getMasterInfo"))();
        if (!truthy(get_attr(self, ID("_devIdent"))))
            set_attr(self, ID("_devIdent"), master.attr(ID("getDeviceInfo"))(port));
    }
    // A port without an entry in _portModes raises here; there is no default mode.
    nb::object mode = check(PyObject_GetItem(get_attr(master, ID("_portModes")).ptr(), port.ptr()));
    nb::object name = get_attr_opt(mode, ID("name"));
    nb::dict value;
    value["address"] = get_attr(master, ID("address"));
    value["port"] = port;
    value["driverInfo"] = undef(get_attr(self, ID("baseDrv")).attr(ID("getDriverInfo"))());
    value["masterInfo"] = undef(get_attr(master, ID("_masterInfo")));
    // A mode with a name attribute, such as an enum member, prints that name; a plain value prints
    // its str() form, for example 3 as "3".
    value["mode"] = name.is_valid() ? to_str(name) : to_str(mode);
    value["connected"] = self.attr(ID("connected"))();
    value["deviceInfo"] = undef(get_attr(self, ID("_devIdent")));
    outer["Portdev"] = value;
    return json_dumps(outer);
}

// ---------------------------------------------------------------- Bluetooth LE coroutines

CoTask ble_connect_task(nb::object self, nb::object iodd) {
    // self and iodd are owned objects, not handles, because the coroutine frame outlives the call
    // that created it and must keep them alive across the co_await.
    nb::object master = master_of(self);
    require_master(master);
    double t0 = velkor::toolkin::monotonic_seconds();
    // The page is awaited here and then unpacked into the positional arguments of
    // _connectReadPage1, which ip_connect calls with none. Time spent suspended counts towards the
    // connect duration, since t0 was taken before.
    nb::object page = co_await master.attr(ID("readPage1"))(port_of(self), get_attr(self, ID("iodd")));
    self.attr(ID("_connectReadPage1"))(*nb::tuple(page));
    co_return finish_connect(self, iodd, t0);
}

// master.<op>(port, extra...) awaited, after the driver's own checks.
enum class Check { None, Connected, ConnectedFlag };

// Connected calls self.connected(), so an override counts, while ConnectedFlag looks at the stored
// flag; None checks nothing. The Python arguments are owned because they must survive suspension.
// lengthTest is kept as a bare pointer, so it has to be a string literal or otherwise outlive the
// coroutine.
CoTask forward_task(nb::object self, nb::object op, nb::tuple extra, Check checkKind, const char *lengthTest) {
    if (checkKind == Check::ConnectedFlag) require_connected(self);
    if (checkKind == Check::Connected && !truthy(self.attr(ID("connected"))())) raise(tk().NotConnectedException);
    if (lengthTest) {
        std::string test = lengthTest;
        // None, zero and negative lengths all count as no process data; a length of 1 is enough to
        // pass.
        auto noLength = [&](const char *attr) {
            nb::object v = get_attr(self, nb::str(attr));
            return v.is_none() || !less(nb::int_(0), v);
        };
        // Asked first in the "in" and "out" tests: when hasIolink gives 0, the length is not
        // looked at and the transfer goes ahead.
        auto iolink = [&] { return less(nb::int_(0), self.attr(ID("hasIolink"))(port_of(self))); };
        if (test == "in" && iolink() && noLength("pdInByteLength"))
            raise(tk().DriverException, "Process data in is not available.");
        if (test == "out" && iolink() && noLength("pdOutByteLength"))
            raise(tk().DriverException, "Process data out is not available.");
        // A combined transfer needs both directions and does not ask for hasIolink: with an input
        // length of 2 and an output length of 0 it is refused.
        if (test == "inout" && (noLength("pdInByteLength") || noLength("pdOutByteLength")))
            raise(tk().DriverException, "Process data in/out is not available.");
    }
    // The port goes first and the extra values follow in their order, so the tuples built in
    // define_devices must match the master's parameter order after the port.
    nb::list args;
    args.append(port_of(self));
    for (nb::handle e : extra) args.append(e);
    nb::object r = master_of(self).attr(op)(*nb::tuple(args));
    // The master may answer with a coroutine, another awaitable or a plain value; a plain value is
    // returned as it is.
    if (PyCoro_CheckExact(r.ptr()) || get_attr_opt(r, ID("__await__")).is_valid()) r = co_await r;
    co_return r;
}

// Takes references to self and op before handing the task to the host. The extra tuple was built
// by the caller, so stat and iodd are those in place when the method was called, not when the
// coroutine resumes.
nb::object forward(nb::handle self, const char *op, nb::tuple extra, Check c, const char *lengthTest = nullptr) {
    return host_coroutine(forward_task(nb::borrow(self), nb::str(op), extra, c, lengthTest));
}

}  // namespace

// Called once per transport. Both classes share construction, disconnect and repr; the branch
// below gives AerwinIp direct calls and AerwinBle coroutines.
void define_devices(nb::module_ &m, bool ble) {
    nb::object none = nb::none();
    nb::object t = nb::bool_(true);
    const char *name = ble ? "AerwinBle" : "AerwinIp";
    ClassBuilder c(m, name, {fw::types().CommonDrv}, ble ? "aer-win Bluetooth LE driver." : "aer-win IP driver.");
    (ble ? classes().AerwinBle : classes().AerwinIp) = c.type().release();
    c.def("__init__", &dev_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("disconnect", &dev_disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    if (!ble) {
        c.def("connect", &ip_connect, nb::arg("options") = none, nb::arg("iodd") = none);
        c.def("read", &ip_read, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = t,
              nb::arg("data") = none);
        c.def("write", &ip_write, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
              nb::arg("simAccessRightsCheck") = t, nb::arg("simWriteValueCheck") = t);
        c.def("setWriteProcessDataValid", &ip_pd_valid, nb::arg("pdValid"));
        c.def("_updateTimeout", [](nb::handle self, nb::handle minTimeout) { update_timeout(self, minTimeout, "_udpTimeout"); },
              nb::arg("minTimeout"));
    } else {
        c.def("connect", [](nb::handle self, nb::handle options, nb::handle iodd) {
            return host_coroutine(ble_connect_task(nb::borrow(self), nb::borrow(iodd)));
        }, nb::arg("options") = none, nb::arg("iodd") = none);
        c.def("read", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
            return forward(self, "read", nb::make_tuple(index, subIdx, get_attr(self, ID("stat")), get_attr(self, ID("iodd"))),
                           Check::ConnectedFlag);
        }, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = t, nb::arg("data") = none);
        c.def("write", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle, nb::handle) {
            return forward(self, "write",
                           nb::make_tuple(index, subIdx, data, get_attr(self, ID("stat")), get_attr(self, ID("iodd"))),
                           Check::ConnectedFlag);
        }, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("simAccessRightsCheck") = t,
              nb::arg("simWriteValueCheck") = t);
        c.def("readProcessData", [](nb::handle self) {
            return forward(self, "readProcessData", nb::make_tuple(get_attr(self, ID("stat"))), Check::Connected, "in");
        });
        c.def("writeProcessData", [](nb::handle self, nb::handle pdOut) {
            return forward(self, "writeProcessData", nb::make_tuple(pdOut, get_attr(self, ID("stat"))), Check::Connected,
                           "out");
        }, nb::arg("pdOut"));
        c.def("transferProcessData", [](nb::handle self, nb::handle pdOut) {
            return forward(self, "transferProcessData", nb::make_tuple(pdOut, get_attr(self, ID("stat"))),
                           Check::Connected, "inout");
        }, nb::arg("pdOut"));
        c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle pdValid) {
            return forward(self, "setWriteProcessDataValid", nb::make_tuple(pdValid), Check::ConnectedFlag);
        }, nb::arg("pdValid"));
        // Needs no connected driver: the request goes to the master with just the port.
        c.def("readEvent", [](nb::handle self) { return forward(self, "readEvent", nb::tuple(), Check::None); });
        c.def("_updateTimeout", [](nb::handle self, nb::handle minTimeout) { update_timeout(self, minTimeout, "_bleTimeout"); },
              nb::arg("minTimeout"));
        // Wrapping looks the operations up by name, so it follows their definitions. A coroutine
        // operation added above needs its name in this list to be wrapped likewise; disconnect and
        // _updateTimeout are plain calls and stay out.
        for (const char *op : {"connect", "read", "write", "readProcessData", "writeProcessData", "transferProcessData",
                               "setWriteProcessDataValid", "readEvent"})
            fw::wrap_hybrid(c, op);
    }
    c.def("__repr__", &dev_repr, "Returns the object data in JSON format");
    // The lambdas read classes() when called, so the driver classes need not exist yet when these
    // methods are defined.
    if (ble) {
        c.def_static("getBaseDriverType", [] { return nb::borrow(classes().AerwinBleBaseDriver); });
        c.def_static("getMasterDriverType", [] { return nb::borrow(classes().AerwinBleMasterDriver); });
    } else {
        c.def_static("getBaseDriverType", [] { return nb::borrow(classes().AerwinIpBaseDriver); });
        c.def_static("getMasterDriverType", [] { return nb::borrow(classes().AerwinIpMasterDriver); });
    }
}

}  // namespace velkor::families::aerwin
