// UsbSerial: the device driver of one port of a USB master.  It connects the
// device (bringing the port into the requested mode first), registers the
// port, and forwards parameter access to its master with its port number.
#include "framework/device/behaviour.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/serial/transport.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::serial {

using namespace velkor::host;
using master_core::equal;
using master_core::HeldLock;
using master_core::register_port;
using master_core::registry;
using master_core::unregister_port;

namespace {

// Each device drives one port of a master and passes its transfers on with its port number, `stat`
// and `iodd`. connect brings the port into its mode, reads the first page, registers the port and
// sets `_connected` last; disconnect undoes the registration and clears the flag. read and write
// refuse to run unless `connected` holds. That needs both the flag and a master whose `handle` is
// not None, so a master that gives up its serial port makes its devices report unconnected without
// a call on them.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

void init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    // Set before the base __init__, so the attribute already exists while that runs.
    set_attr(self, ID("_devIdent"), Py_None);
    get_attr(types().Portdev, ID("__init__"))(self, master, port, iodd);
}

bool is_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) return false;
    return !get_attr(master_of(self), ID("handle")).is_none();
}

nb::object connected(nb::handle self) { return nb::bool_(is_connected(self)); }

void disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    // A repeated call ends here, as does one made after the master gave up its handle; neither
    // reaches the master.
    if (!truthy(self.attr(ID("connected"))())) return;
    nb::object master = master_of(self);
    nb::object port = get_attr(self, ID("port"));
    // Comes before the local state is cleared: if it throws, the device is still registered and
    // marked connected.
    master.attr(ID("_disconnectDefault"))(port, options, false, iodd);
    unregister_port(get_attr(master, ID("address")), port, self, nb::none());
    set_attr(self, ID("_connectediodd"), Py_None);
    set_attr(self, ID("_connected"), Py_False);
}

nb::object connect(nb::handle self, nb::handle optionsArg, nb::handle iodd) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    // A connected device is first disconnected with the same options, so the steps below start
    // from an unregistered port.
    if (truthy(self.attr(ID("connected"))())) self.attr(ID("disconnect"))(options);
    // Started after that disconnect, so the recorded duration covers the mode change, its 0.1 s
    // pause, the page read and the registration, but not the disconnect.
    double start = velkor::toolkin::monotonic_seconds();
    nb::object master = master_of(self);
    nb::object port = get_attr(self, ID("port"));
    nb::object get = options.attr(ID("get"));
    // A missing "activatePorts" counts as "on" and a missing "portMode" as "operate". With any
    // other value, such as "off", the port's mode is neither checked nor changed.
    if (equal(get(nb::str("activatePorts"), nb::str("on")), nb::str("on"))) {
        nb::object mode = get_attr(types().Mode, ID("fromStr"))(get(nb::str("portMode"), nb::str("operate")));
        // A port already in the wanted mode skips both the configuration and the pause.
        if (!equal(master.attr(ID("getPortMode"))(port), mode)) {
            master.attr(ID("setPortConfig"))(port, mode);
            sleep_seconds(0.1);
        }
    }
    // Done before registering, so a device whose page cannot be read leaves no registration
    // behind.
    self.attr(ID("_connectReadPage1"))();
    register_port(get_attr(master, ID("address")), port, self);
    set_attr(self, ID("_connectediodd"), iodd);
    {
        // `stat` is also handed to the master's read and write, so it is updated under the
        // master's lock, held for this block only.
        HeldLock held(get_attr(master, ID("_threadLock")));
        nb::object dt = nb::float_(velkor::toolkin::monotonic_seconds() - start);
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(dt);
    }
    set_attr(self, ID("_connected"), Py_True);
    // Asked again rather than returned as true: the answer is false if the master's handle has
    // gone meanwhile.
    return self.attr(ID("connected"))();
}

void require_connected(nb::handle self) {
    if (!truthy(self.attr(ID("connected"))())) raise(tk().NotConnectedException);
}

nb::object read(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("read"))(get_attr(self, ID("port")), index, subIdx, get_attr(self, ID("stat")),
                                            get_attr(self, ID("iodd")));
}

nb::object write(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle, nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("write"))(get_attr(self, ID("port")), index, subIdx, data,
                                             get_attr(self, ID("stat")), get_attr(self, ID("iodd")));
}

void update_timeout(nb::handle self, nb::handle minTimeout) {
    // The time-out is the master's own, not this port's, so a change to it also concerns the
    // master's other ports.
    nb::object master = master_of(self);
    raise_timeout(master, get_attr(master, ID("_timeout")), minTimeout);
}

nb::object undef(nb::handle value) {
    return get_attr(types().Toolkin, ID("undefIfNone"))(value);
}

nb::object repr(nb::handle self) {
    nb::object master = master_of(self);
    // A snapshot, as the lock may change hands right after. When it is taken, getMasterInfo and
    // getDeviceInfo are not called and their fields are built from None.
    bool busy = truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["Portdev"] = "invalid";
        return json_dumps(outer);
    }
    nb::object info = nb::none();
    if (!busy) {
        try {
            info = master.attr(ID("getMasterInfo"))();
        } catch (nb::python_error &e) {
            // An ordinary exception becomes the text of "masterInfo", so the object can still be
            // printed; KeyboardInterrupt and SystemExit are not under Exception and pass through.
            if (!e.matches(PyExc_Exception)) throw;
            info = to_str(e.value());
        }
    }
    nb::object port = get_attr(self, ID("port"));
    nb::object modes = get_attr(master, ID("_portModes"));
    nb::object mode = nb::none();
    Py_ssize_t index = velkor::host::as_int64(port);
    // A port number outside the list leaves the mode None: with four modes, 3 picks the last,
    // while 4 and -1 pick nothing.
    if (index >= 0 && Py_ssize_t(nb::len(modes)) > index) mode = master_core::item(modes, index);
    nb::dict value;
    value["address"] = undef(get_attr(master, ID("address")));
    value["port"] = port;
    value["driverInfo"] = undef(master.attr(ID("getDriverInfo"))());
    value["masterInfo"] = undef(info);
    value["mode"] = to_str(mode.is_none() ? nb::object(nb::none()) : nb::object(get_attr(mode, ID("name"))));
    value["connected"] = self.attr(ID("connected"))();
    value["deviceInfo"] = undef(busy ? nb::object(nb::none()) : nb::object(master.attr(ID("getDeviceInfo"))(port)));
    outer["Portdev"] = value;
    return json_dumps(outer);
}

}  // namespace

void fill_device(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object t = nb::bool_(true);
    c.def("__init__", &init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    c.def("connected", &connected);
    c.def("disconnect", &disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("connect", &connect, nb::arg("options") = none, nb::arg("iodd") = none);
    // `simAccessRightsCheck` and `data` are accepted from callers, but read ignores them.
    c.def("read", &read, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = t,
          nb::arg("data") = none);
    // The two `sim` flags are likewise accepted and not passed on to the master.
    c.def("write", &write, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("simAccessRightsCheck") = t, nb::arg("simWriteValueCheck") = t);
    c.def("_updateTimeout", &update_timeout, nb::arg("minTimeout"));
    c.def("__repr__", &repr, "Returns the object data in JSON format");
}

}  // namespace velkor::framework::serial
