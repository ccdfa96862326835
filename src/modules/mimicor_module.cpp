// velkor.base._Mimicor: simulated masters and devices.
#include <nanobind/nanobind.h>

#include "sim/device/sim_device.hpp"

namespace nb = nanobind;

NB_MODULE(_Mimicor, m) {
    m.doc() = "Velkor simulator: simulated masters and devices.";
    m.attr("_PortdevBase") = nb::module_::import_("velkor.base._PortdevBase");
    velkor::sim::device::define_sim_device_classes(m.ptr());
}
