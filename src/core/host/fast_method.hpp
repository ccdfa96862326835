// Plain host methods: a method entry (METH_FASTCALL | METH_KEYWORDS) of a
// class, for the few operations whose work costs less than a call through
// the binding layer.  The entry binds its parameters with bind_arguments(),
// as the host binds those of a function: by position or by name, defaults
// filled in, and the host's TypeError for a missing, repeated, unknown or
// extra argument.  Its text signature ("name($self, a, b=None)\n--\n\n")
// gives inspect, help() and the stubs the parameters.
#pragma once

#include <nanobind/nanobind.h>

#include <typeinfo>
#include <utility>

#include "host/errors.hpp"
#include "host/thread_exit.hpp"

namespace velkor::host {

namespace nb = nanobind;

// Binds the call's arguments to `count` parameters, the first `required` of
// them without default.  `out` holds the defaults on entry and borrowed
// arguments on return.  False with TypeError set when the call does not fit.
// `function` names the operation in messages; the receiver counts as a
// positional parameter there, as in a method's own messages.
bool bind_arguments(const char *function, const char *const *names, Py_ssize_t count, Py_ssize_t required,
                    PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames, PyObject **out);

// Runs `body` (returning nb::object) for a plain entry, in a WorkerScope as
// the builder's functions run: the host error it raises, or a C++ failure as
// MemoryError / TypeError (a failed conversion) / SystemError, is set and
// null returned.  Neither noexcept nor with a catch-all, so an unwind by
// which the host ends a thread during interpreter exit passes through to
// the thread's start.
template <typename Body>
PyObject *run_entry(Body &&body) {
    WorkerScope inside;
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "a value of unsuitable type or range could not be converted");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// Puts the method entry `def` (static storage) on the class, replacing an
// attribute of that name in place.
void def_fast_method(nb::handle cls, PyMethodDef *def);

}  // namespace velkor::host
