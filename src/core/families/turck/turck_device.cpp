// TurckIp: the device driver of one port of a Turck IP master.  Connecting
// and parameter access are the network device's (framework/device/); what is
// Turck's own: no process-data validity, the pre-operate status in hasIolink,
// its time-out and its text form.
#include "families/turck/turck_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::turck {

using namespace velkor::host;

namespace {

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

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
    velkor::framework::fill_network_device(c);
    c.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    c.def("hasIolink", &has_iolink, nb::arg("diag") = false);
    c.def("_updateTimeout", &update_timeout, nb::arg("minTimeout"));
    c.def("__repr__", &device_repr, "Returns the object data in JSON format");
    c.def_static("getBaseDriverType", [] { return nb::borrow(turck_types().TurckIpBaseDriver); });
    c.def_static("getMasterDriverType", [] { return nb::borrow(turck_types().TurckIpMasterDriver); });
}

}  // namespace velkor::families::turck
