// The documentation of the calls a first session makes (factories,
// discovery, connection, parameter and process-data access, events, streams,
// close), for help() and the type stubs the build writes from __doc__.
//
// A text applies to the methods of a class and of its subclasses, as the
// table of return types does, so every family's override of an operation
// shows the same text.  A method whose declaration carries its own text keeps
// that text as its first line, the table's text following it.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// The documentation of a function of this package: `declared` (its
// declaration's text, or None) joined with the table's text for it, or
// `declared` alone when the table has none.
nb::object call_doc(nb::handle fn, nb::handle declared);

}  // namespace velkor::host
