#include "host/errors.hpp"

#include <pythread.h>

#include <cstring>

#include "transport/interrupt.hpp"

namespace velkor::host {

void raise_object(nb::handle err) {
    PyErr_SetObject((PyObject *) Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

nb::object thrown_error(nb::handle typ, nb::handle val, nb::handle tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr()))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    nb::object err;
    if (PyExceptionClass_Check(typ.ptr())) {
        if (PyObject_TypeCheck(val.ptr(), (PyTypeObject *) typ.ptr())) {
            err = nb::borrow(val);
        } else {
            PyObject *r = val.is_none()          ? PyObject_CallNoArgs(typ.ptr())
                          : PyTuple_Check(val.ptr()) ? PyObject_Call(typ.ptr(), val.ptr(), nullptr)
                                                     : PyObject_CallOneArg(typ.ptr(), val.ptr());
            if (!r) throw nb::python_error();
            err = nb::steal(r);
            if (!PyExceptionInstance_Check(err.ptr())) {
                PyErr_Format(PyExc_TypeError,
                             "calling %R should have returned an instance of BaseException, not %s", typ.ptr(),
                             Py_TYPE(err.ptr())->tp_name);
                throw nb::python_error();
            }
        }
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        err = nb::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!tb.is_none() && PyException_SetTraceback(err.ptr(), tb.ptr()) != 0) throw nb::python_error();
    return err;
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

namespace {

unsigned long mainThread = 0;

// The host runs signal handlers in its main thread only; other threads'
// waits go on, as the host's own do.
void check_host_signals() {
    if (PyThread_get_thread_ident() != mainThread || !Py_IsInitialized()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    int r = PyErr_CheckSignals();
    PyGILState_Release(state);
    // The handler's error stays pending in this thread's state for the
    // caller, who has the GIL again when the exception reaches it.
    if (r < 0) throw velkor::transport::Interrupted();
}

// An interrupted wait that reaches a binding: its error is already pending.
void translate_interrupted(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const velkor::transport::Interrupted &) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

void install_interrupt_check() {
    if (velkor::transport::interruptCheck.load()) return;
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    mainThread = nb::cast<unsigned long>(main.attr("ident"));
    nb::register_exception_translator(&translate_interrupted, nullptr);
    velkor::transport::set_interrupt_check(&check_host_signals);
}

}  // namespace velkor::host
