// Field-name conversion of the utility module, for C++ callers.  Each gives
// exactly what the module function of the same name gives.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::toolkin {

namespace nb = nanobind;

// Validates a record field naming ("original" or "matlab", any letter case)
// and tells whether it is the Matlab one; raises LinquoException otherwise.
bool is_matlab_naming(nb::handle recordFieldNaming);

// A Matlab-style field name for `name` (text, a number, an (index, subindex)
// tuple or any other value): ASCII letters, digits and "_" ("." too with
// `dot`), runs of "_" merged and stripped at both ends; a name of digits
// alone gets "index_" (with `index`) or "subIdx_" in front.
nb::object convert_matlab_field_name(nb::handle name, bool index = false, bool dot = false);

// A new dictionary with every key converted as above, nested dictionaries
// rebuilt the same way; values are shared with `d`.
nb::object dict_matlab_replace(nb::handle d, bool index = false, bool dot = false);

}  // namespace velkor::toolkin
