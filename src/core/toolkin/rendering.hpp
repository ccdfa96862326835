// Value rendering and type tests of the utility module, for C++ callers.
// Each gives exactly what the module function of the same name gives.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::toolkin {

namespace nb = nanobind;

// The list-kind test.  Lists, tuples, sets (not frozen sets), ranges, typed
// arrays and memory views are list-like; an n-dimensional array of the
// numeric-array package is too while that package is loaded.  When nothing
// matched and the package is absent the host result is None rather than
// False: `unknown` here.
enum class ListTest { no, yes, unknown };
ListTest list_test(nb::handle obj);

// True only for list-like values; the falsy None result counts as false.
inline bool is_list(nb::handle obj) { return list_test(obj) == ListTest::yes; }

// The host value of the test: True, False or None.
nb::object is_list_value(nb::handle obj);

// Upper-case hex digits of every element of `arr`, joined by `delim`
// (`delim.join(format(x, "02X") for x in arr)`, host errors included).
nb::object to_hex_delim(nb::handle arr, nb::handle delim);
nb::object to_hex_delim(nb::handle arr, const char *delim = "");

// `obj`, or the text "undefined" when it is None.
nb::object undef_if_none(nb::handle obj);

// The text of the exception being handled on this thread, as a traceback
// that starts with the current stack.  `drop_frames` entries are removed from
// the end of that stack: 1 drops the Python caller of the C++ function that
// asks, which is what a Python helper dropping itself and its caller shows.
nb::object format_exception(int drop_frames = 1);

}  // namespace velkor::toolkin
