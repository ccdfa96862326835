// The simulator module `_Mimicor`: what its parts reach from C++.
#pragma once

#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace velkor::sim {

namespace nb = nanobind;

// The maker's IO-Link vendor ID: the simulated master's and that of a
// simulated device without description data.
inline constexpr long kMakerVendorId = 1460;

// Module, imported names and classes of `_Mimicor`, filled while it loads.
struct Types {
    nb::handle module;
    // taken from _PortdevBase
    nb::handle Toolkin, MultiDataFunc, SubAccMode, IoddBaseDriver, CommonMasterDriver, PortmastDriver,
        Portdev;
    // master side
    nb::handle SimBaseDriver, SimMasterCommon, SimMasterCore, SimMasterDriver;
    // the per-port list views of a master's state (no module-level name)
    nb::handle PortList, PortFlags, SampleQueue;
    // device side
    nb::handle SimData, SimCommon, SimCore, Sim;
};
Types &types();

// Builds the whole module in its documented order (the module's entry point).
VELKOR_API void build_mimicor(PyObject *module);

// Builders, in build order; one per class group.
void define_imports(nb::module_ &m);             // the seven names from _PortdevBase
void define_sim_base_driver(nb::module_ &m);     // SimBaseDriver
void define_sim_master_classes(nb::module_ &m);  // SimMasterCommon, SimMasterCore, SimMasterDriver
void define_sim_device_classes(nb::module_ &m);  // SimData, SimCommon, SimCore, Sim

}  // namespace velkor::sim
