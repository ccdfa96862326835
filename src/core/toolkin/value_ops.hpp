// Small host operations shared by the utility functions of this module.
#pragma once

#include <nanobind/nanobind.h>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"

namespace velkor::toolkin {

namespace nb = nanobind;

using velkor::host::check;

// A built-in type as a handle, for isinstance tests.
inline nb::handle builtin(PyTypeObject &t) { return nb::handle((PyObject *) &t); }

// Guards a recursion over nested values with the host's recursion limit.
using velkor::host::RecursionGuard;

// `for k, v in d.items(): f(k, v)`, with the host's errors.
template <typename F>
void for_items(nb::handle d, F &&f) {
    nb::object items = d.attr(ID("items"))();
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
            f(nb::handle(PyTuple_GET_ITEM(raw, 0)), nb::handle(PyTuple_GET_ITEM(raw, 1)));
            continue;
        }
        if (!Py_TYPE(raw)->tp_iter && !PySequence_Check(raw)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(raw)->tp_name);
            throw nb::python_error();
        }
        nb::object pair = check(PySequence_Tuple(raw));
        Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
        if (n != 2) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw nb::python_error();
        }
        f(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace velkor::toolkin
