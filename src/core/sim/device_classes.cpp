// The device side of the simulator (SimData, SimCommon, SimCore, Sim) is
// built here; until it exists the module holds the master side only.
#include "sim/sim.hpp"

namespace velkor::sim {

void define_sim_device_classes(nb::module_ &) {}

}  // namespace velkor::sim
