/*
 * Resolves module attributes on first access from a table of entries. Binding first looks up the
 * required modules, then installs a __getattr__ and a __dir__ that share the table. Python calls a
 * module's __getattr__ only after the ordinary lookup fails, so a name once stored in the module's
 * dictionary no longer comes through here.
 */
#include "host/lazy_globals.hpp"

#include <cstring>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"

namespace velkor::host {

namespace {

nb::object module_getattr(nb::handle module, std::span<const LazyGlobal> table, nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw nb::python_error();
        for (const LazyGlobal &g : table) {
            if (std::strcmp(g.global, text) != 0) continue;
            nb::object value;
            if (g.make) {
                value = g.make(module);
            } else {
                try {
                    value = nb::module_::import_(g.import);
                    // The first import still runs for its effects and errors: with import "a" and
                    // bound "a.b", the name ends up as the submodule a.b.
                    if (g.bound) value = nb::module_::import_(g.bound);
                } catch (nb::python_error &e) {
                    // The None set here is stored below like a real module, so later reads do not
                    // try the missing optional package again.
                    if (!g.optional || !e.matches(PyExc_ImportError)) throw;
                    value = nb::none();
                }
            }
            // Another thread may have bound the name meanwhile: the first
            // binding stays (a made object is made once for everyone).
            nb::dict globals = nb::borrow<nb::dict>(nb::getattr(module, "__dict__"));
            PyObject *bound = PyDict_GetItemWithError(globals.ptr(), name.ptr());
            // Also serves a maker that bound the names itself and returned no object.
            if (bound) return nb::borrow(bound);
            if (PyErr_Occurred()) throw nb::python_error();
            if (!value.is_valid()) break;  // left unbound by its maker
            if (PyDict_SetItem(globals.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
            return value;
        }
    }
    PyErr_Format(PyExc_AttributeError, "module '%S' has no attribute '%S'",
                 nb::getattr(module, "__name__").ptr(), name.ptr());
    throw nb::python_error();
}

nb::list module_dir(nb::handle module, std::span<const LazyGlobal> table) {
    nb::list names(nb::getattr(module, "__dict__").attr("keys")());
    for (const LazyGlobal &g : table) {
        nb::str name(g.global);
        if (!contains(names, name)) names.append(name);
    }
    names.sort();
    return names;
}

}  // namespace

void bind_lazy_globals(nb::module_ &m, std::span<const LazyGlobal> table) {
    for (const LazyGlobal &g : table)
        if (g.required) require_module(g.import);
    // Borrowed on purpose of lifetime: an owned reference in the closures would tie the module to
    // itself in a cycle.
    nb::handle self = m;
    module_def(m, "__getattr__", [self, table](nb::handle name) { return module_getattr(self, table, name); },
                 nb::arg("name").none());
    module_def(m, "__dir__", [self, table]() { return module_dir(self, table); });
}

}  // namespace velkor::host
