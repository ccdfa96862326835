/*
 * Binds a vectorcall argument list to named parameters without the binding layer, and installs
 * method entries on classes. Positional arguments fill the first slots of the output, keywords are
 * matched by name, and then required slots still unfilled are reported together. Each failure sets
 * a host error and returns false, by which time the output may be partly overwritten.
 */
#include "host/fast_method.hpp"

#include <string>

#include "host/classes.hpp"

namespace velkor::host {

namespace {

bool named(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// 'a', 'a' and 'b', 'a', 'b' and 'c'.
std::string listed(const std::string *items, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += i + 1 == n ? " and " : ", ";
        out += "'" + items[i] + "'";
    }
    return out;
}

}  // namespace

bool bind_arguments(const char *function, const char *const *names, Py_ssize_t count, Py_ssize_t required,
                    PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames, PyObject **out) {
    constexpr Py_ssize_t kMaxParams = 16;
    // The arrays below have kMaxParams slots, so a larger count must be refused before they are
    // indexed.
    if (count > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s() has more parameters than a plain entry binds", function);
        return false;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > count) {
        // The added one is the receiver: with count 2, required 1 and four arguments passed, the
        // message says "from 2 to 3" and "5 were given".
        if (required == count)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", function,
                         count + 1, nargs + 1);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                         function, required + 1, count + 1, nargs + 1);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    bool given[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = true;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && !named(key, names[i])) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, key);
            return false;
        }
        if (given[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
            return false;
        }
        given[i] = true;
        // Keyword values follow the positional ones in args: after one positional argument, the
        // first keyword's value is args[1].
        out[i] = args[nargs + k];
    }
    std::string missing[kMaxParams];
    size_t nmissing = 0;
    // Only required parameters are checked; an optional one not given keeps the default the caller
    // put in its slot.
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!given[i]) missing[nmissing++] = names[i];
    if (nmissing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function, nmissing,
                     nmissing == 1 ? "" : "s", listed(missing, nmissing).c_str());
        return false;
    }
    return true;
}

void def_fast_method(nb::handle cls, PyMethodDef *def) {
    // The descriptor keeps the pointer to def and does not copy it, so def must outlive the class.
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    if (!descr.is_valid()) throw nb::python_error();
    set_attr(cls, nb::str(def->ml_name), descr);
}

}  // namespace velkor::host
