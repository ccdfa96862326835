/*
 * Wraps host operations so that a null result becomes a thrown python_error and a new reference an
 * owned object. Method calls made here go through host_call, while plain dict reads and imports
 * call the C API directly. The weak reference test is the exception to the error rule: it clears a
 * failure and answers false.
 */
#include "host/ops.hpp"

#include "host/classes.hpp"
#include "host/thread_exit.hpp"

#include <string>
#include <unordered_map>

namespace velkor::host {

nb::handle interned(const char *literal) {
    // Read and filled with the GIL held.
    static auto *known = new std::unordered_map<const char *, PyObject *>();
    // The key is the pointer, not the text, so a reused buffer would get the text it held first.
    // Equal literals at two addresses take two entries that share one interned string.
    auto it = known->find(literal);
    if (it != known->end()) return it->second;
    PyObject *s = PyUnicode_InternFromString(literal);
    if (!s) throw nb::python_error();
    known->emplace(literal, s);
    return s;
}

nb::object dict_get(nb::handle mapping, nb::handle key) {
    // Exact dicts only: a subclass may override get, so it takes the method call below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (r) return nb::borrow(r);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return check(host_call([&] { return PyObject_CallMethodOneArg(mapping.ptr(), ID("get").ptr(), key.ptr()); }));
}

bool referent_is(nb::handle ref, nb::handle obj) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *r = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &r) < 0) {
        PyErr_Clear();
        return false;
    }
    // Only the address is compared after this drop; the object is not read again. A dead reference
    // leaves r null.
    Py_XDECREF(r);
    return r == obj.ptr();
#else
    return PyWeakref_GET_OBJECT(ref.ptr()) == obj.ptr();
#endif
}

nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args,
                       nb::handle kwnames) {
    constexpr size_t kMaxArgs = 16;
    PyObject *argv[kMaxArgs + 1];
    if (args.size() > kMaxArgs) {
        PyErr_SetString(PyExc_TypeError, "too many arguments");
        throw nb::python_error();
    }
    argv[0] = self.ptr();
    size_t n = 1;
    for (nb::handle a : args) argv[n++] = a.ptr();
    size_t nkw = kwnames.is_valid() ? size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return check(host_call([&] {
        // The count covers self and the positional arguments only. With args {a, b} and kwnames
        // ("x",), n is 3 and nkw is 1, so 2 is passed and b arrives as x.
        return PyObject_VectorcallMethod(name.ptr(), argv, n - nkw, kwnames.is_valid() ? kwnames.ptr() : nullptr);
    }));
}

nb::object import_from(const char *module, const char *name) {
    // The import statement's own steps: importing with a from-list loads
    // the submodule `module.name` when the package has no such attribute yet.
    nb::object fromlist = nb::make_tuple(nb::str(name));
    PyObject *m = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m) throw nb::python_error();
    nb::object mod = nb::steal(m);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute leads to the sys.modules fallback; an error raised by the module's
    // own attribute hook passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // A submodule still being imported is in sys.modules before it is an
    // attribute of its package.
    std::string full = std::string(module) + "." + name;
    nb::object fullName = nb::str(full.c_str());
    PyObject *sub = PyImport_GetModule(fullName.ptr());
    if (sub) return nb::steal(sub);
    if (PyErr_Occurred()) throw nb::python_error();
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
}

void require_module(const char *module) {
    nb::object found;
    try {
        // For a dotted name, find_spec imports the parent packages to search their paths, so only
        // the last part stays unimported.
        found = nb::getattr(host_module("importlib.util"), "find_spec")(module);
    } catch (nb::python_error &e) {
        // A module already imported without import metadata: it is there.
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (found.is_none()) nb::module_::import_(module);  // raises the host's own error
}

}  // namespace velkor::host
