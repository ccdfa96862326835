#include "host/errors.hpp"

#include <pthread.h>
#include <pythread.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/thread_exit.hpp"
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
            PyObject *r = host_call([&] {
                return val.is_none()                ? PyObject_CallNoArgs(typ.ptr())
                       : PyTuple_Check(val.ptr()) ? PyObject_Call(typ.ptr(), val.ptr(), nullptr)
                                                  : PyObject_CallOneArg(typ.ptr(), val.ptr());
            });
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

namespace {
// "Type: text" of an error object.
nb::object error_line(nb::handle err) {
    nb::handle cls((PyObject *) Py_TYPE(err.ptr()));
    return nb::str("{}: {}").attr("format")(cls.attr("__name__"), nb::str(err));
}
}  // namespace

void FirstError::keep(nb::python_error &e) {
    nb::object err = nb::borrow(e.value());
    if (!first_.is_valid()) {
        // The traceback stays with the exception object for the raise.
        nb::object tb = nb::borrow(e.traceback());
        if (tb.is_valid() && !tb.is_none() && PyException_SetTraceback(err.ptr(), tb.ptr()) != 0)
            throw nb::python_error();
        first_ = std::move(err);
        return;
    }
    nb::object addNote = get_attr_opt(first_, nb::str("add_note"));
    if (!addNote.is_valid()) return;
    // The same failure met again on the way (a device that will not let go,
    // at its own removal and at its master's disconnect) is noted once.
    nb::object line = error_line(err);
    if (equal(line, error_line(first_))) return;
    nb::object note = nb::str("also: {}").attr("format")(line);
    // A note that cannot be added (`__notes__` replaced by something that is
    // no list) is left out: the first error and the rest of the teardown
    // matter more than the note.
    try {
        nb::object notes = get_attr_opt(first_, nb::str("__notes__"));
        if (notes.is_valid()) {
            int seen = PySequence_Contains(notes.ptr(), note.ptr());
            if (seen < 0) throw nb::python_error();
            if (seen) return;
        }
        addNote(note);
    } catch (nb::python_error &failed) {
        if (!failed.matches(PyExc_Exception)) throw;
    }
}

void FirstError::finish() {
    if (!first_.is_valid()) return;
    nb::object err = std::move(first_);
    first_ = nb::object();
    raise_object(err);
}

namespace {

nb::str decoded(PyObject *text) {
    if (!text) throw nb::python_error();  // no memory
    return nb::steal<nb::str>(text);
}

}  // namespace

nb::str system_message(const char *text) {
    return decoded(PyUnicode_DecodeLocale(text ? text : "", "surrogateescape"));
}

nb::str error_message(int err) { return system_message(std::strerror(err)); }

nb::str file_name(const char *name) { return decoded(PyUnicode_DecodeFSDefault(name ? name : "")); }

void raise_os_error(int err, const char *text, const char *filename) {
    nb::object msg = text ? system_message(text) : error_message(err);
    nb::object e = filename ? nb::handle(PyExc_OSError)(err, msg, file_name(filename))
                            : nb::handle(PyExc_OSError)(err, msg);
    raise_object(e);
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

namespace {

// At each EINTR of an engine wait.  The host runs signal handlers in its
// main thread only: other threads' waits go on, as the host's own do.  In
// the main thread the pending handlers run now, wherever the wait is (as
// the host's own socket and lock waits run them): one that returns lets
// the wait go on; the error of one that raises ends the wait and travels
// as the host's error, so that every clean-up written for an error runs
// for it (transport/interrupt.hpp).
void check_host_signals() {
    if (PyThread_get_thread_ident() != velkor::transport::handlersThread.load() || !Py_IsInitialized()) return;
    std::optional<nb::python_error> raised;
    {
        HeldGil gil;
        velkor::transport::HandlersRun handlers;
        if (PyErr_CheckSignals() < 0) raised.emplace();
    }
    if (raised) throw std::move(*raised);
}

// A lock of this system that the calling thread holds already (a signal
// handler or a callback inside the call that holds it asks for it again),
// or a busy one that a handler may not wait for.
[[noreturn]] void refuse_own_lock_here(const char *message) {
    std::optional<nb::python_error> refused;
    {
        HeldGil gil;
        try {
            raise_held_by_this_thread(message);
        } catch (nb::python_error &e) {
            refused.emplace(std::move(e));
        }
    }
    throw std::move(*refused);
}

// The mark of that refusal on its error object.
constexpr const char *kHeldMark = "_heldByThisThread";

// What the binding layer caught and holds no C++ exception for: the unwind
// by which the host ends a thread while the interpreter exits (the thread
// gave the GIL up in host code a binding called, and the host would not let
// it take the GIL back), or another runtime's exception.  The layer catches
// every exception in a function that may not let one pass, so a forced
// unwind can travel no further: the thread parks here, as a thread of ours
// parks instead of taking the GIL back while the interpreter exits.  It runs
// first, so the translators after it always receive an exception.
void translate_foreign(const std::exception_ptr &p, void *) {
    if (p) std::rethrow_exception(p);
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        park_for_exit();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an exception of another runtime reached a binding");
    }
}

// The engine's refusal of a lock its thread holds, where no host refusal
// was installed for it to raise.
void translate_own_lock(const std::exception_ptr &p, void *) {
    try {
        rethrow_caught(p);
    } catch (const velkor::transport::HeldByThisThread &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void raise_held_by_this_thread(const char *message) {
    nb::object err = nb::handle(PyExc_RuntimeError)(message);
    if (PyObject_SetAttrString(err.ptr(), kHeldMark, Py_True) != 0) PyErr_Clear();
    raise_object(err);
}

bool held_by_this_thread(const nb::python_error &e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    PyObject *mark = PyObject_GetAttrString(e.value().ptr(), kHeldMark);
    if (!mark) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(mark);
    return mark == Py_True;
}

void rethrow_caught(const std::exception_ptr &p) {
    if (p) std::rethrow_exception(p);
    throw;
}

void install_foreign_translator() {
    static std::once_flag once;
    std::call_once(once, [] { nb::register_exception_translator(&translate_foreign, nullptr); });
}

void install_interrupt_check() {
    if (velkor::transport::interruptCheck.load()) return;
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    velkor::transport::set_handlers_thread(nb::cast<unsigned long>(main.attr("ident")));
    // A forked child's main thread is the one that forked, as the host has it.
    ::pthread_atfork(nullptr, nullptr, [] { velkor::transport::set_handlers_thread(PyThread_get_thread_ident()); });
    nb::register_exception_translator(&translate_own_lock, nullptr);
    velkor::transport::set_own_lock_refusal(&refuse_own_lock_here);
    velkor::transport::set_interrupt_check(&check_host_signals);
}

void host_sleep(double secs) {
    host_module("time").attr("sleep")(secs);
    velkor::transport::check_interrupt();
}

}  // namespace velkor::host
