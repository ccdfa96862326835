// velkor.base._Mimicor: simulated masters and devices.
#include <nanobind/nanobind.h>

#include "single_load.hpp"

#include "sim/sim.hpp"

// The binding library's entry point, reached through the one below.
#define PyInit__Mimicor velkor_binding_init__Mimicor
NB_MODULE(_Mimicor, m) {
    CollectorPaused paused;
    m.doc() = "Velkor simulator: simulated masters and devices.";
    velkor::sim::build_mimicor(m.ptr());
}
#undef PyInit__Mimicor

VELKOR_SINGLE_LOAD_ENTRY(_Mimicor, "velkor.base._Mimicor")
