// Shared steps of the master driver's process-data streaming
// (framework/master/streaming_*.cpp).
//
// The stream and plot state lives in the master's attributes (`_pdTimer`,
// `_pdTable`, `_plotQueues`, ...) so that the families' hooks, a Python
// subclass and the front-end see the same objects.  Start and stop change it
// under the master's `_threadLock`; the stream timer's thread reads it while
// it holds `_commThreadLock` only.
#pragma once

#include <nanobind/nanobind.h>

#include "framework/framework.hpp"
#include "framework/master_core.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::streaming {

using velkor::host::check;
using ClassBuilderRef = velkor::host::ClassBuilder &;
using master_core::frontend_logger;

// Host arithmetic and comparison, with the host's errors.
inline nb::object mul(nb::handle a, nb::handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object div(nb::handle a, nb::handle b) { return check(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object add(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return check(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline Py_ssize_t size_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
inline nb::object item(nb::handle obj, Py_ssize_t i) { return check(PySequence_GetItem(obj.ptr(), i)); }

// Builders, one per topic, called by fill_master_streaming.
void fill_stream_setup(ClassBuilderRef c);

}  // namespace velkor::framework::streaming
