// Signatures and documentation of the system's functions for inspect, help()
// and the stub generator.
//
// nanobind functions keep their parameter names and default values (the
// nb::arg lists given to the class builder and to def_function), but offer
// them only as the annotated text of __nb_signature__; inspect.signature
// refuses them and help() shows nothing.  install_signatures() teaches
// nanobind's function and bound-method types two attributes, for functions
// of this package only (module velkor.*):
//
//   __signature__  an inspect.Signature made from that declaration: the
//                  declared names, kinds (*args, keyword-only, **kwargs) and
//                  the default objects themselves; no annotations
//   __doc__        the documentation text alone, without nanobind's
//                  annotated signature line (None when undocumented)
//
// Both are made when asked for, so loading the modules pays nothing.  Every
// other attribute, and every function of other nanobind modules, is served
// by nanobind unchanged.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// Once per process, from the first module that loads.
void install_signatures();

}  // namespace velkor::host
