// The wall-clock stamp that keeps its monotonic reading: a float subclass of
// C, so it is read, compared, formatted and stored as a float.
#include "toolkin/clock_stamps.hpp"

#include <time.h>

#include <chrono>

#include "host/classes.hpp"
#include "host/ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

struct WallTimeObject {
    PyFloatObject value;
    double monotonic;
};

PyTypeObject *wall_time_type = nullptr;

// A copy or a pickle is the plain float: the monotonic reading means
// nothing in another process and is not kept by arithmetic either.
PyObject *wall_time_reduce(PyObject *self, PyObject *) {
    return Py_BuildValue("(O(d))", (PyObject *) &PyFloat_Type, PyFloat_AS_DOUBLE(self));
}

PyMethodDef wall_time_methods[] = {
    {"__reduce__", (PyCFunction) wall_time_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

double wall_seconds() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    // As the host's time.time() turns its nanosecond reading into seconds.
    long long ns = (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return ns % 1000000000LL == 0 ? double(ns / 1000000000LL) : double(ns) / 1e9;
}

}  // namespace

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object wall_time_now() {
    double mono = monotonic_seconds();
    double wall = wall_seconds();
    if (!wall_time_type) return nb::float_(wall);  // the utility module did not load
    PyObject *o = wall_time_type->tp_alloc(wall_time_type, 0);
    if (!o) throw nb::python_error();
    reinterpret_cast<WallTimeObject *>(o)->value.ob_fval = wall;
    reinterpret_cast<WallTimeObject *>(o)->monotonic = mono;
    return nb::steal(o);
}

nb::object seconds_since(nb::handle stamp) {
    if (wall_time_type && Py_TYPE(stamp.ptr()) == wall_time_type)
        return nb::float_(monotonic_seconds() - reinterpret_cast<WallTimeObject *>(stamp.ptr())->monotonic);
    nb::object now = nb::float_(wall_seconds());
    return check(PyNumber_Subtract(now.ptr(), stamp.ptr()));
}

void define_clock_stamps() {
    if (wall_time_type) return;
    static PyType_Slot slots[] = {
        {Py_tp_doc, (void *) "Wall-clock time in seconds since the epoch, taken by the driver."},
        {Py_tp_methods, wall_time_methods},
        {0, nullptr},
    };
    static PyType_Spec wallTimeType = {"velkor.base.Toolkin.WallTime", (int) sizeof(WallTimeObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    nb::object bases = nb::make_tuple(nb::handle((PyObject *) &PyFloat_Type));
    wall_time_type = (PyTypeObject *) check(PyType_FromSpecWithBases(&wallTimeType, bases.ptr())).release().ptr();
}

}  // namespace velkor::toolkin
