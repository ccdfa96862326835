// TmgIp: the device at one port of a TMG network master (the network
// device operations of the framework), with the base driver's shared UDP
// time-out raised to fit the device and a rendering that never waits for a
// busy master.
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "host/ops.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;

namespace {

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }
nb::object port_of(nb::handle self) { return get_attr(self, ID("port")); }

}  // namespace

void define_tmg_ip_device(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "TmgIp", {types().CommonDrv}, "TMG IP driver.");
    tmg_ip_types().TmgIp = c.type().release();
    velkor::framework::fill_network_device(c);
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle pdValid) {
        return master_of(self).attr(ID("setWriteProcessDataValid"))(port_of(self), pdValid);
    }, nb::arg("pdValid"));
    c.def("_updateTimeout", [](nb::handle self, nb::handle minTimeout) {
        // merged into the base driver's options in force: its interfaces and
        // other options keep their values
        nb::object base = get_attr(self, ID("baseDrv"));
        velkor::framework::raise_timeout(base, get_attr(base, ID("_udpTimeout")), minTimeout);
        return nb::none();
    }, nb::arg("minTimeout"));
    c.def("__repr__", [](nb::handle self) { return velkor::framework::network_device_repr(self, true); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(tmg_types().TmgIpBaseDriver); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(tmg_ip_types().TmgIpMasterDriver); });
}

}  // namespace velkor::families::tmg
