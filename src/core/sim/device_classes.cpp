// The device side of the simulator (SimData, SimCommon, SimCore, Sim), built
// after the master classes; see sim/device/.
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "sim/sim.hpp"

namespace velkor::sim {

void define_sim_device_classes(nb::module_ &m) {
    device::define_sim_device_classes(m.ptr());
    device::Types &d = device::types();
    Types &t = types();
    t.SimData = d.SimData;
    t.SimCommon = d.SimCommon;
    t.SimCore = d.SimCore;
    t.Sim = d.Sim;
}

}  // namespace velkor::sim
