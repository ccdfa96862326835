// velkor.base._Portdev: the drivers of the master families.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_Portdev, m) {
    m.doc() = "Velkor vendor drivers: the master families and the driver list.";
    m.attr("_PortdevBase") = nb::module_::import_("velkor.base._PortdevBase");
    m.attr("_Mimicor") = nb::module_::import_("velkor.base._Mimicor");
}
