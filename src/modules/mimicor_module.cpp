// velkor.base._Mimicor: simulated masters and devices.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_Mimicor, m) {
    m.doc() = "Velkor simulator: simulated masters and devices.";
    m.attr("_PortdevBase") = nb::module_::import_("velkor.base._PortdevBase");
}
