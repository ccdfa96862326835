// velkor.base._PortdevBase: the driver framework.
#include <nanobind/nanobind.h>

#include "framework/framework.hpp"

NB_MODULE(_PortdevBase, m) {
    m.doc() = "Velkor driver framework: base, master and device drivers and the transports.";
    velkor::framework::build_portdevbase(m.ptr());
}
