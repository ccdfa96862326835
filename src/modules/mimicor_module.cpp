// velkor.base._Mimicor: simulated masters and devices.
#include <nanobind/nanobind.h>

#include "sim/sim.hpp"

NB_MODULE(_Mimicor, m) {
    m.doc() = "Velkor simulator: simulated masters and devices.";
    velkor::sim::build_mimicor(m.ptr());
}
