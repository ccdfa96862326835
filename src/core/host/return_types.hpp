// The return types of the system's main operations, for inspect.signature
// (its return_annotation) and the type stubs the build writes from it.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// The return annotation of a function of this package (a text naming
// classes by module and qualified name, "velkor.base._Mimicor.Sim"), or an
// empty object when the table has none for it.
nb::object return_annotation(nb::handle fn);

}  // namespace velkor::host
