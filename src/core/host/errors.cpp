#include "host/errors.hpp"

#include <cstring>

namespace velkor::host {

void raise_object(nb::handle err) {
    PyErr_SetObject((PyObject *) Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

void raise_os_error(int err, const char *text, const char *filename) {
    nb::object msg = nb::str(text ? text : std::strerror(err));
    nb::object e = filename ? nb::handle(PyExc_OSError)(err, msg, nb::str(filename))
                            : nb::handle(PyExc_OSError)(err, msg);
    raise_object(e);
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace velkor::host
