// RepeatTimer: a timer thread that calls its function once per period until
// it is cancelled, subtracting each call's duration from the next wait.
#include "toolkin/repeat_timer.hpp"

#include <chrono>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;
constexpr const char *kOverrunWarning =
    "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs";

nb::handle timer_base() { return host_class("threading", "Timer"); }

bool less_than_zero(nb::handle value) {
    static PyObject *zero = PyLong_FromLong(0);
    return compare(value, zero, Py_LT);
}

// function(*args, **kwargs), with the fields as they are now.
void call_function(nb::handle self) {
    nb::object function = get_attr(self, ID("function"));
    nb::object args = get_attr(self, ID("args"));
    nb::object kwargs = get_attr(self, ID("kwargs"));
    if (!PyTuple_Check(args.ptr())) {
        PyObject *t = PySequence_Tuple(args.ptr());
        if (!t) throw nb::python_error();
        args = nb::steal(t);
    }
    if (!PyDict_Check(kwargs.ptr())) kwargs = host_class("builtins", "dict")(kwargs);
    PyObject *kw = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *r = PyObject_Call(function.ptr(), args.ptr(), kw);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

void timer_init(nb::handle self, nb::handle name, nb::handle interval, nb::handle function,
                nb::handle logger, nb::args args, nb::kwargs kwargs) {
    set_attr(self, ID("_logger"), logger);
    nb::getattr(timer_base(), "__init__")(self, interval, function, args, kwargs);
    if (truthy(name)) set_attr(self, ID("name"), name);
    set_attr(self, ID("cancelled"), nb::bool_(false));
}

void timer_run(nb::handle self) {
    using clock = std::chrono::steady_clock;
    nb::object wait = get_attr(self, ID("interval"));
    for (;;) {
        // Event.wait releases the GIL; it returns true once cancel has set it.
        nb::object finished = get_attr(self, ID("finished"));
        if (truthy(finished.attr(ID("wait"))(wait))) return;
        if (truthy(get_attr(self, ID("cancelled")))) return;

        clock::time_point start = clock::now();
        call_function(self);
        nb::object took = nb::float_(std::chrono::duration<double>(clock::now() - start).count());

        nb::object interval = get_attr(self, ID("interval"));
        PyObject *rest = PyNumber_Subtract(interval.ptr(), took.ptr());
        if (!rest) throw nb::python_error();
        wait = nb::steal(rest);
        if (less_than_zero(wait)) {
            wait = nb::float_(kOverrunWait);
            log(get_attr(self, ID("_logger")), LogOp::debugPeriodic, kOverrunWarning,
                get_attr(self, ID("name")), interval, took);
        }
    }
}

void timer_cancel(nb::handle self) {
    // `cancelled` first: a wait that times out after this still stops the run.
    set_attr(self, ID("cancelled"), nb::bool_(true));
    nb::getattr(timer_base(), "cancel")(self);
}

}  // namespace

nb::object make_repeat_timer(nb::handle name, nb::handle interval, nb::handle function,
                             nb::handle logger, nb::handle args, nb::handle kwargs) {
    nb::object call_args = nb::make_tuple(name, interval, function, logger);
    if (args.is_valid()) {
        PyObject *joined = PySequence_Concat(call_args.ptr(), args.ptr());
        if (!joined) throw nb::python_error();
        call_args = nb::steal(joined);
    }
    PyObject *kw = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    PyObject *timer = PyObject_Call(types().RepeatTimer.ptr(), call_args.ptr(), kw);
    if (!timer) throw nb::python_error();
    return nb::steal(timer);
}

void start_timer(nb::handle timer) { timer.attr(ID("start"))(); }
void cancel_timer(nb::handle timer) { timer.attr(ID("cancel"))(); }
bool timer_alive(nb::handle timer) { return truthy(timer.attr(ID("is_alive"))()); }

void define_repeat_timer(nb::module_ &m) {
    ClassBuilder c(m, "RepeatTimer", {timer_base()}, "Repeat timer class.");
    c.def("__init__", &timer_init, nb::arg("name").none(), nb::arg("interval").none(),
          nb::arg("function").none(),
          nb::arg("logger") = nb::none(), nb::arg("args"), nb::arg("kwargs"));
    c.def("run", &timer_run, "Run method calling callback repeatedly");
    c.def("cancel", &timer_cancel);
    types().RepeatTimer = c.type().release();
}

}  // namespace velkor::toolkin
