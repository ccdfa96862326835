// Small host operations with the host's own errors.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace velkor::host {

namespace nb = nanobind;

// A new reference from the host's C API, or its error raised.
inline nb::object check(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// a + b as the host computes it (text joining included).
inline nb::object concat(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }

// The interned host text of a string of static storage (a literal), made on
// first use and kept for the process.  Attribute look-ups by an interned name
// hit the host's per-class cache; a fresh text each time walks the class's
// whole order.
nb::handle interned(const char *literal);

// mapping.get(key): None when the key is missing (a plain dict is read
// directly; anything else goes through its own `get`).
nb::object dict_get(nb::handle mapping, nb::handle key);

// self.name(*args) in one vectorcall.  With `kwnames` (a tuple of names,
// made once), the last len(kwnames) of `args` are passed by those names.
nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args,
                       nb::handle kwnames = nb::handle());

// True when the weak reference `ref` still refers to `obj`.
bool referent_is(nb::handle ref, nb::handle obj);

// `from module import name`, as the import statement does it: a submodule
// not imported yet is imported; the host's ImportError when the name is missing.
nb::object import_from(const char *module, const char *name);

// Fails with the host's import error when `module` cannot be imported; a
// module that can is only looked up on the path, not imported (that is left
// to its first use).
void require_module(const char *module);

}  // namespace velkor::host
