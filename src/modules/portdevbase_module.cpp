// velkor.base._PortdevBase: the driver framework.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_PortdevBase, m) {
    m.doc() = "Velkor driver framework: base, master and device drivers and the transports.";
    // The framework builds on the utility module and re-exports it.
    m.attr("Toolkin") = nb::module_::import_("velkor.base.Toolkin");
}
