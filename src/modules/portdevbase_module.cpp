// velkor.base._PortdevBase: the driver framework.
#include <nanobind/nanobind.h>

#include "single_load.hpp"

#include "framework/framework.hpp"

// The binding library's entry point, reached through the one below.
#define PyInit__PortdevBase velkor_binding_init__PortdevBase
NB_MODULE(_PortdevBase, m) {
    CollectorPaused paused;
    m.doc() = "Velkor driver framework: base, master and device drivers and the transports.";
    velkor::framework::build_portdevbase(m.ptr());
}
#undef PyInit__PortdevBase

VELKOR_SINGLE_LOAD_ENTRY(_PortdevBase, "velkor.base._PortdevBase")
