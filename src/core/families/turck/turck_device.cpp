// TurckIp: the device driver of one port of a Turck IP master; it checks its
// own state and forwards to the master driver with its port number.
#include "families/turck/turck_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;

namespace {

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

void require_master(nb::handle master) {
    if (!truthy(master.attr(ID("connected"))())) raise(tk().MasterNotConnectedException);
}

void require_connected(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) raise(tk().NotConnectedException);
}

void device_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    require_master(master);
    set_attr(self, ID("_devIdent"), Py_None);
    get_attr(fw().Portdev, ID("__init__"))(self, master, port, iodd);
}

nb::object device_connect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    require_master(master);
    double start = velkor::framework::net::wall_time();
    self.attr(ID("_connectReadPage1"))();
    nb::object port = get_attr(self, ID("port"));
    registry().attr(ID("addPort"))(get_attr(master, ID("address")), port, self);
    set_attr(self, ID("_connectediodd"), iodd);
    double elapsed = velkor::framework::net::wall_time() - start;
    {
        HeldLock held(get_attr(master, ID("_threadLock")));
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(elapsed);
    }
    set_attr(self, ID("_connected"), Py_True);
    return get_attr(self, ID("_connected"));
}

void device_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    nb::object port = get_attr(self, ID("port"));
    master.attr(ID("_disconnectDefault"))(port, options, false, iodd);
    registry().attr(ID("removePort"))(get_attr(master, ID("address")), port, nb::arg("force") = nb::none());
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_connectediodd"), Py_None);
}

nb::object device_read(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("read"))(get_attr(self, ID("port")), index, subIdx, get_attr(self, ID("stat")),
                                            get_attr(self, ID("iodd")));
}

nb::object device_write(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle,
                        nb::handle) {
    require_connected(self);
    return master_of(self).attr(ID("write"))(get_attr(self, ID("port")), index, subIdx, data,
                                             get_attr(self, ID("stat")), get_attr(self, ID("iodd")));
}

nb::object has_iolink(nb::handle self, nb::handle diag) {
    nb::object r = get_attr(fw().CommonDrv, ID("hasIolink"))(self, diag);
    if (truthy(diag) && truthy(master_of(self).attr(ID("_readStatisticsStatusPreop"))(get_attr(self, ID("port")))))
        return nb::int_(1);
    return r;
}

// A longer time-out merges into the base driver's options in force, so its
// other settings (interfaces, event-timer debugging) stay as they are.
void update_timeout(nb::handle self, nb::handle minTimeout) {
    nb::object base = get_attr(self, ID("baseDrv"));
    velkor::framework::raise_timeout(base, get_attr(base, ID("_httpTimeout")), minTimeout);
}

nb::object device_repr(nb::handle self) {
    nb::object master = master_of(self);
    bool locked = truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["Portdev"] = nb::str("invalid");
        return json_dumps(outer);
    }
    nb::object port = get_attr(self, ID("port"));
    if (!locked) {
        if (!truthy(get_attr(master, ID("_masterInfo")))) master.attr(ID("getMasterInfo"))();
        if (!truthy(get_attr(self, ID("_devIdent")))) set_attr(self, ID("_devIdent"), master.attr(ID("getDeviceInfo"))(port));
    }
    nb::object undef = get_attr(tk().module, ID("undefIfNone"));
    nb::object modes = get_attr(master, ID("_portModes"));
    nb::object mode = check(PyObject_GetItem(modes.ptr(), port.ptr()));
    nb::dict d;
    d["address"] = get_attr(master, ID("address"));
    d["port"] = port;
    d["driverInfo"] = undef(get_attr(self, ID("baseDrv")).attr(ID("getDriverInfo"))());
    d["masterInfo"] = undef(get_attr(master, ID("_masterInfo")));
    d["mode"] = mode.is_none() ? nb::object(nb::str("None")) : get_attr(mode, ID("name"));
    d["connected"] = self.attr(ID("connected"))();
    d["deviceInfo"] = undef(get_attr(self, ID("_devIdent")));
    outer["Portdev"] = d;
    return json_dumps(outer);
}

}  // namespace

void fill_device_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object t = nb::bool_(true);
    c.def("__init__", &device_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("connect", &device_connect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("disconnect", &device_disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("read", &device_read, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = t,
          nb::arg("data") = none);
    c.def("write", &device_write, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("simAccessRightsCheck") = t, nb::arg("simWriteValueCheck") = t);
    c.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    c.def("hasIolink", &has_iolink, nb::arg("diag") = false);
    c.def("_updateTimeout", &update_timeout, nb::arg("minTimeout"));
    c.def("__repr__", &device_repr, "Returns the object data in JSON format");
    c.def_static("getBaseDriverType", [] { return nb::borrow(turck_types().TurckIpBaseDriver); });
    c.def_static("getMasterDriverType", [] { return nb::borrow(turck_types().TurckIpMasterDriver); });
}

}  // namespace velkor::families::turck
