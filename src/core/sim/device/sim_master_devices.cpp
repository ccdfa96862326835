// SimMasterDriver.createSimDevice: a new simulated device attached at a port
// of this master in one call.
#include "framework/master_core.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;

namespace {

// Calls checkValid on the master before core or address is read, and runs both port checks before
// the Sim constructor, so a rejected port constructs nothing. The address and port texts serve
// only the error messages; the checks compare the port object itself.
nb::object create_sim_device(nb::handle self, nb::handle port, nb::handle iodd) {
    self.attr(ID("checkValid"))();
    nb::object core = get_attr(self, ID("core"));
    nb::object address = to_str(get_attr(self, ID("address")));
    nb::object portText = to_str(port);
    if (PySequence_Contains(get_attr(core, ID("_simDeviceDrivers")).ptr(), port.ptr()) == 1)
        raise(tk::types().DriverException,
              concat(concat(concat(nb::str("Simulation master already connected: "), address), nb::str(" port ")),
                     portText));
    // The bound is exclusive: with numPorts 4, port 3 passes and port 4 raises.
    if (PyObject_RichCompareBool(port.ptr(), get_attr(core, ID("numPorts")).ptr(), Py_GE) == 1)
        raise(tk::types().DriverException,
              concat(concat(concat(nb::str("Simulation master has no port "), portText), nb::str(": ")), address));
    return types().Sim(self, port, iodd);
}

}  // namespace

void fill_master_devices(nb::handle simMasterDriver) {
    ClassBuilder c(simMasterDriver);
    c.def("createSimDevice", &create_sim_device, nb::arg("port"), nb::arg("iodd"));
}

}  // namespace velkor::sim::device
