// The device driver of a network master family (RestIp, TmgIp, TurckIp,
// Iq2Ip): it owns no connection; connecting reads page 1 through its master,
// registers its port and records the connect duration; parameter access is
// forwarded to the master with its port, statistics view and device object.
#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;
using master_core::HeldLock;
using master_core::register_port;
using master_core::registry;
using master_core::unregister_port;

namespace {

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }
nb::object port_of(nb::handle self) { return get_attr(self, ID("port")); }

void require_connected_master(nb::handle master) {
    if (!truthy(nb::borrow(master).attr(ID("connected"))())) raise(velkor::toolkin::types().MasterNotConnectedException);
}

// Looks only at the device's own flag, which dev_connect sets and dev_disconnect clears; the
// master is not asked.
void require_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) raise(velkor::toolkin::types().NotConnectedException);
}

// The master is checked first, so a refused construction has not run the base constructor. That
// one is called through Portdev, because self.__init__ would find this function again and recurse.
nb::object dev_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    require_connected_master(master);
    get_attr(types().Portdev, ID("__init__"))(self, master, port, iodd);
    return nb::none();
}

// The options argument is accepted but not used. There is no early return for a device already
// connected: a second call reads page 1 and registers the port again.
nb::object dev_connect(nb::handle self, nb::handle, nb::handle iodd) {
    nb::object master = master_of(self);
    require_connected_master(master);
    // The clock starts after the master check and is read again before the lock is taken, so
    // waiting for the lock is not counted: a start at 10.0 and an end at 10.25 add 0.25.
    double start = velkor::toolkin::monotonic_seconds();
    // Reading comes before registering, so a device that fails here leaves the port registration
    // untouched.
    self.attr(ID("_connectReadPage1"))();
    register_port(get_attr(master, ID("address")), port_of(self), self);
    set_attr(self, ID("_connectediodd"), iodd);
    nb::object dt = nb::float_(velkor::toolkin::monotonic_seconds() - start);
    {
        HeldLock held(get_attr(master, ID("_threadLock")));
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(dt);
    }
    // Set last, so that a first connect that throws at an earlier step leaves read and write
    // refused.
    set_attr(self, ID("_connected"), Py_True);
    return get_attr(self, ID("_connected"));
}

// Works without a connected check. If the master's _disconnectDefault throws, the port stays
// registered and _connected keeps its value, so the call can be repeated.
nb::object dev_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    nb::object port = port_of(self);
    master.attr(ID("_disconnectDefault"))(port, options, false, iodd);
    unregister_port(get_attr(master, ID("address")), port, self, nb::none());
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_connectediodd"), Py_None);
    return nb::none();
}

}  // namespace

nb::str network_device_repr(nb::handle self, bool spareBusyMaster) {
    nb::dict out;
    if (!truthy(self.attr(ID("isValid"))())) {
        out["Portdev"] = "invalid";
        return json_dumps(out);
    }
    nb::object master = master_of(self);
    nb::object port = port_of(self);
    // Without spareBusyMaster the lock is not looked at. With it, a held lock skips both reads,
    // and the rendering below shows whatever is cached.
    if (!spareBusyMaster || !truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))())) {
        nb::object info = get_attr(master, ID("_masterInfo"));
        // An empty record counts as not cached, just like None. The result is dropped here because
        // the rendering takes _masterInfo from the master again, whereas the identification below
        // is stored on the device itself.
        if (info.is_none() || !truthy(info)) master.attr(ID("getMasterInfo"))();
        nb::object ident = get_attr(self, ID("_devIdent"));
        if (ident.is_none() || !truthy(ident)) set_attr(self, ID("_devIdent"), master.attr(ID("getDeviceInfo"))(port));
    }
    nb::object mode = nb::none();
    nb::object modes = get_attr(master, ID("_portModes"));
    if (!modes.is_none()) {
        // _portModes may be a mapping or a sequence: LookupError covers both KeyError and
        // IndexError. After such a miss mode stays None and is still rendered as text.
        PyObject *m = PyObject_GetItem(modes.ptr(), port.ptr());
        if (m)
            mode = nb::steal(m);
        else
            clear_expected({PyExc_LookupError, PyExc_TypeError});  // no mode kept for this port
    }
    nb::object undefIfNone = get_attr(velkor::toolkin::types().module, ID("undefIfNone"));
    nb::dict inner;
    inner["address"] = get_attr(master, ID("address"));
    inner["port"] = port;
    inner["driverInfo"] = undefIfNone(get_attr(master, ID("baseDrv")).attr(ID("getDriverInfo"))());
    inner["masterInfo"] = undefIfNone(get_attr(master, ID("_masterInfo")));
    inner["mode"] = to_str(mode);
    inner["connected"] = self.attr(ID("connected"))();
    inner["deviceInfo"] = undefIfNone(get_attr(self, ID("_devIdent")));
    out["Portdev"] = inner;
    return json_dumps(out);
}

// Argument names and defaults follow the declarations of Portdev, so callers can use the same
// keywords for this family.
void fill_network_device(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &dev_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("disconnect", &dev_disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("connect", &dev_connect, nb::arg("options") = none, nb::arg("iodd") = none);
    // The last two arguments, simAccessRightsCheck and data, are taken for the common signature
    // and ignored. The iodd passed on is the one given at construction, not the _connectediodd of
    // the last connect.
    c.def("read", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
        require_connected(self);
        return master_of(self).attr(ID("read"))(port_of(self), index, subIdx, get_attr(self, ID("stat")),
                                                get_attr(self, ID("iodd")));
    }, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = true, nb::arg("data") = none);
    // Unlike read, subIdx has no default here; both simulation checks are ignored.
    c.def("write", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle, nb::handle) {
        require_connected(self);
        return master_of(self).attr(ID("write"))(port_of(self), index, subIdx, data, get_attr(self, ID("stat")),
                                                 get_attr(self, ID("iodd")));
    }, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("simAccessRightsCheck") = true,
          nb::arg("simWriteValueCheck") = true);
}

}  // namespace velkor::framework
