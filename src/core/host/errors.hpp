// Raising the system's and the host's errors from C++, and matching them.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <utility>

#include "transport/interrupt.hpp"

namespace velkor::host {

namespace nb = nanobind;

// Makes `cls(args...)` and raises it: the C++ exception carries the very
// error object, so Python sees it unchanged.
template <typename... Args>
[[noreturn]] void raise(nb::handle cls, Args &&...args) {
    nb::object err = cls(std::forward<Args>(args)...);
    PyErr_SetObject((PyObject *) Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

// Raises an existing error object.
[[noreturn]] void raise_object(nb::handle err);

// The error that `coroutine.throw(typ, val, tb)` raises, made as the host's
// own coroutines make it: a class is called with `val` (none, a tuple of
// arguments, or one value; an instance of the class is taken as it is), an
// instance is taken alone; anything else, a separate value beside an
// instance, or a `tb` that is not a traceback raises TypeError.
nb::object thrown_error(nb::handle typ, nb::handle val, nb::handle tb);

// The steps of a teardown, run one after another whatever each raises, so
// that every step runs: the first error is kept and raised by `finish` once
// the last step ran; each later one is added to it as a note (its type and
// text), so nothing is lost.  Made with `keepGoing` false (a removal that is
// not forced) the first error leaves `run` at once instead.
class FirstError {
public:
    explicit FirstError(bool keepGoing = true) : keepGoing_(keepGoing) {}
    template <typename Step>
    void run(Step &&step) {
        if (!keepGoing_) return (void) step();
        try {
            step();
        } catch (nb::python_error &e) {
            keep(e);
        }
    }
    bool failed() const { return first_.is_valid(); }
    // Raises the kept error, if any.
    void finish();

private:
    void keep(nb::python_error &e);
    bool keepGoing_;
    nb::object first_;  // the exception object
};

// The RuntimeError of a lock of this system that the calling thread holds
// already (a signal handler or a callback inside the call that holds it
// asks for it again): raised at once instead of a wait for itself; with
// `message`, the same refusal of a busy lock that a signal handler may not
// wait for (transport/interrupt.hpp).  It is marked, so that a removal can
// tell it from a failure of what it removes.
[[noreturn]] void raise_held_by_this_thread(const char *message = velkor::transport::kHeldByThisThread);
// Whether the error is that refusal.
bool held_by_this_thread(const nb::python_error &e);

// A step of a removal or teardown run through `errors`, save that Ctrl-C
// (any error that is no Exception) or the refusal of a lock the calling
// thread holds inside it stops the whole removal there and then, raised at
// once: the caller's later steps (which take the entries of what it cut
// short away) do not run, so what is still to be taken down stays listed
// for the next close or removal to finish.
template <typename Step>
void removal_step(FirstError &errors, Step &&step) {
    std::optional<nb::python_error> cut;
    errors.run([&] {
        try {
            step();
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_Exception) && !held_by_this_thread(e)) throw;
            cut.emplace(std::move(e));
        }
    });
    if (cut) throw std::move(*cut);
}

// A message of the C library (strerror, gai_strerror, the message of a
// system error code), which comes in the locale's language and encoding, as
// the host decodes its own (os.strerror): in the locale's encoding, bytes
// that do not decode kept as lone surrogates.  Never fails on the bytes.
nb::str system_message(const char *text);
// strerror(err) so decoded.
nb::str error_message(int err);
// A file name of the system (bytes) as the host decodes one: the file
// system's encoding, undecodable bytes kept as lone surrogates.
nb::str file_name(const char *name);

// Raises the host's OSError subclass for errno `err` (as OSError(err, text)
// does: ConnectionRefusedError for ECONNREFUSED, TimeoutError for
// ETIMEDOUT, ...), optionally with a file name.  `text` is a message of the
// C library (or ASCII), decoded as system_message; none: strerror(err).
[[noreturn]] void raise_os_error(int err, const char *text = nullptr, const char *filename = nullptr);

// True when the error object (or the class of a caught error) is an instance
// (subclass) of `cls`, which may be a tuple of classes.
bool is_instance(nb::handle obj, nb::handle cls);
inline bool matches(const nb::python_error &e, nb::handle cls) { return e.matches(cls); }

// For an exception translator: rethrows the exception `p` holds, or (when
// it holds none: the binding layer caught an exception of another kind) the
// exception being handled, unchanged.
[[noreturn]] void rethrow_caught(const std::exception_ptr &p);

// Registers the translator that runs before every other: it lets no
// exception without a C++ object reach the others, and parks a thread that
// the host ends by an unwind while the interpreter exits.  Call after
// registering the others.
void install_foreign_translator();

// Lets a blocking engine wait of the main thread that a signal interrupts
// run the host's signal handlers (with the GIL), wherever the wait is: when
// one raises (KeyboardInterrupt for Ctrl-C), the wait ends with its error
// as the host's error; when none raises, the wait goes on, as a wait of the
// host's own sockets does.  A lock of this system that its own thread asks
// for again raises RuntimeError at once (transport/interrupt.hpp).
// Installed once.
void install_interrupt_check();

// The host's plain sleep (`time.sleep`, as replaced by a program or a
// test), called with the GIL from a wait of this system's own, then the
// handlers of signals still pending: one that another thread took, or that
// came while this thread waited for the GIL, runs before the wait goes on,
// as it would at the next step of a Python loop of the same sleeps.
void host_sleep(double secs);

}  // namespace velkor::host
