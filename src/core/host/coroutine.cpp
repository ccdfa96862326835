/*
 * Lets a C++ coroutine body be awaited from Python as a coroutine object with send, throw and
 * close. Each call from the event loop enters step, which drives the awaitable the body is waiting
 * on and resumes the body once that awaitable ends. The two sides meet in the promise: the awaiter
 * leaves an iterator in inner, and step leaves the outcome in sent or thrown.
 * define_host_coroutine has to run before host_coroutine, which instantiates the class it makes.
 */
#include "host/coroutine.hpp"

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/thread_exit.hpp"

namespace velkor::host {

namespace {

// Holds the reference released by define_host_coroutine, which is never dropped.
nb::handle coroutine_cls;

struct Frame {
    CoTask::handle_t h;
    bool done = false;
};

// The reference stays valid only while self keeps its _frame capsule, which owns the Frame.
Frame &frame_of(nb::handle self) {
    void *p = PyCapsule_GetPointer(get_attr(self, ID("_frame")).ptr(), "velkor.CoTask");
    if (!p) throw nb::python_error();
    return *static_cast<Frame *>(p);
}

void finish(Frame &f) {
    // Set before destroy(), because destructors of the body's locals may run Python code that
    // calls back in; step then refuses it.
    f.done = true;
    if (f.h) {
        f.h.destroy();
        f.h = {};
    }
}

// The error now set, taken as an object (the StopIteration value for a
// finished awaitable is read by the caller).
nb::object fetch_error() {
    // PyErr_Fetch hands over three references: value passes to the returned object, the other two
    // are dropped here. Normalising first makes value a real exception instance.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// Runs the body until it awaits something that yields (returned to the loop)
// or ends (StopIteration with its result, or its error).
nb::object step(nb::handle self, nb::object value, nb::object error) {
    Frame &f = frame_of(self);
    if (f.done) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    CoTask::promise_type &p = f.h.promise();
    // One call may pass several awaits: an awaitable that ends without yielding resumes the body
    // at once, and only a yielded value or the body's end leaves the loop.
    for (;;) {
        if (p.inner.is_valid()) {
            PyObject *r;
            if (error.is_valid()) {
                nb::object thrower = get_attr_opt(p.inner, ID("throw"));
                if (thrower.is_valid()) {
                    r = host_call([&] { return PyObject_CallOneArg(thrower.ptr(), error.ptr()); });
                } else {
                    // An iterator without throw is treated as if it had raised the error itself,
                    // so the shared path below drops it and hands the error to the body.
                    PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
                    r = nullptr;
                }
            } else if (value.is_none()) {
                // tp_iternext itself: PyIter_Next would swallow the
                // StopIteration that carries the awaited result.
                iternextfunc next = Py_TYPE(p.inner.ptr())->tp_iternext;
                if (!next) raise(PyExc_TypeError, "__await__() returned a non-iterator");
                r = next(p.inner.ptr());
                // tp_iternext may end with NULL and no error set; fetch_error needs one, and this
                // gives the await the result None.
                if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            } else {
                r = host_call([&] { return PyObject_CallMethodOneArg(p.inner.ptr(), ID("send").ptr(), value.ptr()); });
            }
            if (r) return nb::steal(r);  // yielded: hand it up to the loop
            nb::object err = fetch_error();
            p.inner = nb::object();
            if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_StopIteration)) {
                // If the awaitable returned 5, value becomes 5, the next pass finds inner empty,
                // and the body's co_await gives 5.
                value = get_attr(err, ID("value"));
                error = nb::object();
            } else {
                value = nb::none();
                error = err;
            }
        } else if (error.is_valid() && get_attr(self, ID("_started")).is(Py_False)) {
            // Thrown into before it started: it ends with that error.
            finish(f);
            raise_object(error);
        }
        set_attr(self, ID("_started"), Py_True);
        p.sent = value;
        p.thrown = error;
        f.h.resume();
        if (f.h.done()) {
            // Failure and result are copied out first because finish destroys the promise holding
            // them.
            std::exception_ptr failure = p.error;
            nb::object result = p.result.is_valid() ? p.result : nb::none();
            finish(f);
            if (failure) std::rethrow_exception(failure);
            // Calling the class with one argument keeps a tuple result whole as the exception's
            // value.
            raise_object(nb::handle(PyExc_StopIteration)(result));
        }
        value = nb::none();
        error = nb::object();
    }
}

}  // namespace

// Returning void keeps the body suspended, so control goes back to step just after resume().
void CoTask::Awaiter::await_suspend(handle_t) const {
    nb::object it = awaitable.attr(ID("__await__"))();
    promise->inner = it;
}

// Both slots are emptied as they are read, so an outcome is delivered once; an error surfaces at
// the co_await, where the body can catch it.
nb::object CoTask::Awaiter::await_resume() const {
    nb::object thrown = promise->thrown;
    promise->thrown = nb::object();
    nb::object sent = promise->sent;
    promise->sent = nb::object();
    if (thrown.is_valid()) {
        PyErr_SetObject((PyObject *) Py_TYPE(thrown.ptr()), thrown.ptr());
        throw nb::python_error();
    }
    return sent.is_valid() ? sent : nb::none();
}

nb::object host_coroutine(CoTask task) {
    auto *f = new Frame{task.release()};
    nb::object cap = nb::steal(PyCapsule_New(f, "velkor.CoTask", [](PyObject *c) {
        auto *fr = static_cast<Frame *>(PyCapsule_GetPointer(c, "velkor.CoTask"));
        if (fr->h) fr->h.destroy();
        delete fr;
    }));
    // Until the capsule exists nothing else owns the frame; afterwards its destructor frees both,
    // even if a later line throws.
    if (!cap.is_valid()) {
        f->h.destroy();
        delete f;
        throw nb::python_error();
    }
    nb::object coro = nb::handle(coroutine_cls)();
    set_attr(coro, ID("_frame"), cap);
    set_attr(coro, ID("_started"), Py_False);
    return coro;
}

void define_host_coroutine(nb::handle module) {
    ClassBuilder c(module, "_CoTask", {}, "Coroutine of an operation written in C++.");
    c.def("__await__", [](nb::handle self) { return nb::borrow(self); });
    c.def("__next__", [](nb::handle self) { return step(self, nb::none(), nb::object()); });
    c.def("send", [](nb::handle self, nb::handle value) { return step(self, nb::borrow(value), nb::object()); },
          nb::arg("value"));
    c.def("throw",
          [](nb::handle self, nb::handle typ, nb::handle val, nb::handle tb) {
              return step(self, nb::none(), thrown_error(typ, val, tb));
          },
          nb::arg("typ"), nb::arg("val") = nb::none(), nb::arg("tb") = nb::none());
    c.def("close", [](nb::handle self) {
        Frame &f = frame_of(self);
        if (f.done) return;
        if (f.h && f.h.promise().inner.is_valid()) {
            nb::object closer = get_attr_opt(f.h.promise().inner, ID("close"));
            if (closer.is_valid()) closer();
        }
        // Destroying the suspended frame runs the destructors of its locals, but none of the
        // body's catch handlers.
        finish(f);
    });
    coroutine_cls = c.type().release();
    if (PyObject_DelAttrString(module.ptr(), "_CoTask") != 0) throw nb::python_error();
}

}  // namespace velkor::host
