// Host value conversions that the device driver's operations share.
#include <string>

#include "framework/device/behaviour.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"

namespace velkor::framework {

using namespace velkor::host;

std::int64_t as_int64(nb::handle value) {
    nb::object index = check(PyNumber_Index(value.ptr()));
    long long r = PyLong_AsLongLong(index.ptr());
    // -1 is a valid value as well as the error mark, so only a pending error tells them apart: an
    // input of -1 is returned normally.
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

std::vector<nb::object> unpack_exact(nb::handle value, std::size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError is reworded; other errors raised while getting the iterator pass
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                   " object");
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> values;
    values.reserve(n);
    // Takes at most n + 1 items, enough to prove there are too many: for n = 2 it stops after the
    // third, so an endless iterator ends too.
    while (values.size() <= n) {
        PyObject *item = PyIter_Next(it);
        if (!item) break;
        values.push_back(nb::steal(item));
    }
    // PyIter_Next returns null at the end and on failure alike; checked before the counts, so a
    // failure is not reported as too few values.
    if (PyErr_Occurred()) throw nb::python_error();
    if (values.size() > n)
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (values.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(values.size()) + ")");
    return values;
}

}  // namespace velkor::framework
