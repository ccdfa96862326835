// RepeatTimer: a timer thread that calls its function once per period until
// it is cancelled, subtracting each call's duration from the next wait.  A
// new period (retime_timer) keeps the schedule: the next call comes one new
// period after the last one began.  A cancelled timer whose thread has not
// ended yet can be taken back into service (revive_timer), so that its owner
// never runs a second thread beside it.
//
// The thread waits in C++ with the GIL released and takes it once per period
// to run the function.  Its `finished` is an event of the host's kind whose
// set and clear also move a flag the waiting thread sleeps on, so cancel (or
// anyone setting the event) wakes it at once.  A `finished` replaced by
// another object, or a period the fast wait does not cover, is waited for
// through the object's own `wait`, as the host's timer would.
#include "toolkin/repeat_timer.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/fast_method.hpp"
#include "host/thread_exit.hpp"
#include "proto/seconds.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/wake_event.hpp"

namespace velkor::toolkin {

using namespace velkor::host;
using velkor::transport::WakeEvent;

namespace {

using clock = std::chrono::steady_clock;

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;
constexpr const char *kOverrunWarning =
    "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs";
// Longer waits (and ones that are not numbers) go through the event's own
// wait, which also gives the host's errors for them.
constexpr double kLongestFastWait = 1e7;

nb::handle timer_base() { return host_class("threading", "Timer"); }

// ---- the timer's event

#if PY_VERSION_HEX < 0x030D0000
int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(obj, name, result);
}
#endif


nb::handle event_class = nullptr;

using SharedWake = std::shared_ptr<WakeEvent>;

void destroy_wake(PyObject *capsule) { delete static_cast<SharedWake *>(PyCapsule_GetPointer(capsule, nullptr)); }

// The flag behind one of our events, or null for any other object (or one
// whose `_engine` was replaced).
SharedWake wake_of(nb::handle event) {
    if (Py_TYPE(event.ptr()) != reinterpret_cast<PyTypeObject *>(event_class.ptr())) return nullptr;
    PyObject *capsule = nullptr;
    if (PyObject_GetOptionalAttr(event.ptr(), ID("_engine").ptr(), &capsule) < 0) throw nb::python_error();
    nb::object held = nb::steal(capsule);
    if (!capsule || !PyCapsule_CheckExact(capsule) || PyCapsule_GetDestructor(capsule) != &destroy_wake)
        return nullptr;
    return *static_cast<SharedWake *>(PyCapsule_GetPointer(capsule, nullptr));
}

// Keeps a new shared T on `self` as the attribute `attr`: a capsule that
// `destroy` (which deletes the shared pointer) tells from any other.
template <typename T>
void keep_shared(nb::handle self, nb::handle attr, void (*destroy)(PyObject *)) {
    auto *shared = new std::shared_ptr<T>(std::make_shared<T>());
    PyObject *capsule = PyCapsule_New(shared, nullptr, destroy);
    if (!capsule) {
        delete shared;
        throw nb::python_error();
    }
    set_attr(self, attr, nb::steal(capsule));
}

void event_init(nb::handle self) {
    nb::getattr(host_class("threading", "Event"), "__init__")(self);
    keep_shared<WakeEvent>(self, ID("_engine"), &destroy_wake);
}

void event_set(nb::handle self) {
    nb::getattr(host_class("threading", "Event"), "set")(self);
    if (SharedWake wake = wake_of(self)) wake->set();
}

void event_clear(nb::handle self) {
    nb::getattr(host_class("threading", "Event"), "clear")(self);
    if (SharedWake wake = wake_of(self)) wake->clear();
}

// ---- the run's end

// What the thread and a revival agree on.  The thread ends only through
// `end_now`, which a revival since the last cancel turns into going on; a
// revival finds out there whether the thread has decided to end.  The lock
// is held for these flags alone, never across host code.
struct RunControl {
    std::mutex m;
    bool revived = false;
    bool ending = false;
};

using SharedControl = std::shared_ptr<RunControl>;

void destroy_control(PyObject *capsule) {
    delete static_cast<SharedControl *>(PyCapsule_GetPointer(capsule, nullptr));
}

// The control of a timer, or null for one whose `_control` was replaced.
SharedControl control_of(nb::handle timer) {
    nb::object capsule = get_attr_opt(timer, ID("_control"));
    if (!capsule.is_valid() || !PyCapsule_CheckExact(capsule.ptr()) ||
        PyCapsule_GetDestructor(capsule.ptr()) != &destroy_control)
        return nullptr;
    return *static_cast<SharedControl *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
}

// Marks the run's end however it ends (an error of the function included),
// so that no revival counts on the thread any more.
class RunEnd {
public:
    explicit RunEnd(SharedControl control) : control_(std::move(control)) {}
    ~RunEnd() { mark(); }
    RunEnd(const RunEnd &) = delete;
    RunEnd &operator=(const RunEnd &) = delete;

    // True when the run ends now; false when a revival since the last cancel
    // keeps it going (the revival is used up).
    bool end_now() {
        if (!control_) return true;
        std::lock_guard<std::mutex> lock(control_->m);
        if (control_->revived) {
            control_->revived = false;
            return false;
        }
        control_->ending = true;
        return true;
    }

private:
    void mark() {
        if (!control_) return;
        std::lock_guard<std::mutex> lock(control_->m);
        control_->ending = true;
    }
    SharedControl control_;
};

// ---- the run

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
    PyObject *r = velkor::host::host_call([&] { return PyObject_Call(function.ptr(), args.ptr(), kw); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// Seconds the fast wait covers: no NaN, no more than kLongestFastWait and
// no span beyond the clock's range the other way (-1e300); the event's own
// wait takes the rest as the host takes it.
bool fast_wait(double secs) {
    return velkor::proto::span_fault(secs) == velkor::proto::NumberFault::none && secs <= kLongestFastWait;
}

// The next wait: a number of seconds the fast wait covers (an int or float
// within range), no end (None), or any other object, handed to the event's
// own wait.  Only the last holds a host object.
struct NextWait {
    double secs = 0;
    bool forever = false;
    nb::object other;

    void assign(nb::handle value) {
        other = nb::object();
        forever = value.is_none();
        if (forever) return;
        if (PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) {
            double v = as_double(value);
            if (fast_wait(v)) {
                secs = v;
                return;
            }
        }
        other = nb::borrow(value);
    }
    void assign(double value) {
        forever = false;
        if (!fast_wait(value)) {
            other = nb::float_(value);
            return;
        }
        other = nb::object();
        secs = value;
    }
    nb::object object() const {
        if (other.is_valid()) return other;
        return forever ? nb::none() : nb::object(nb::float_(secs));
    }
};

// Waits on `finished` for the next wait; true when it is set.  The GIL is
// released for the wait; while it is, no frame of the run holds a host object
// (a fast wait holds none), so a thread the host ends at exit unwinds through
// them untouched.
bool wait_finished(nb::handle self, const NextWait &wait) {
    SharedWake wake;
    {
        nb::object finished = get_attr(self, ID("finished"));
        wake = wake_of(finished);
        if (!wake || wait.other.is_valid()) return is_true(finished.attr(ID("wait"))(wait.object()));
    }
    bool set;
    PyThreadState *ts = leave_gil();
    if (wait.forever) {
        wake->wait();
        set = true;
    } else {
        set = wake->wait_until(velkor::proto::deadline_after(clock::now(), wait.secs));
    }
    rejoin_gil(ts);
    return set;
}

void timer_init(nb::handle self, nb::handle name, nb::handle interval, nb::handle function,
                nb::handle logger, nb::args args, nb::kwargs kwargs) {
    set_attr(self, ID("_logger"), logger);
    nb::getattr(timer_base(), "__init__")(self, interval, function, args, kwargs);
    set_attr(self, ID("finished"), nb::handle(event_class)());
    if (is_true(name)) set_attr(self, ID("name"), name);
    set_attr(self, ID("cancelled"), nb::bool_(false));
    keep_shared<RunControl>(self, ID("_control"), &destroy_control);
}

// A wake-up of the flag alone (retime_timer), with the event itself clear
// and the timer not cancelled, asks for a new period: the flag is cleared
// and the wait is made again for the new period.  Event and cancel mark are looked at again after
// the clear, so that a cancel coming in between is never lost.
bool retimed(nb::handle self) {
    if (is_true(get_attr(self, ID("cancelled")))) return false;
    nb::object finished = get_attr(self, ID("finished"));
    SharedWake wake = wake_of(finished);
    if (!wake || is_true(finished.attr(ID("is_set"))())) return false;
    wake->clear();
    return !is_true(finished.attr(ID("is_set"))()) && !is_true(get_attr(self, ID("cancelled")));
}

// The wait for the moment one `interval` after a start `elapsed` seconds
// ago: the host's own arithmetic for an int or float (less a float), the
// object's subtraction for any other.  True when that moment has passed.
bool wait_rest(NextWait &wait, nb::handle interval, double elapsed) {
    if (PyFloat_CheckExact(interval.ptr()) || PyLong_CheckExact(interval.ptr())) {
        double rest = as_double(interval) - elapsed;
        wait.assign(rest);
        return rest < 0;
    }
    PyObject *rest = PyNumber_Subtract(interval.ptr(), nb::float_(elapsed).ptr());
    if (!rest) throw nb::python_error();
    nb::object left = nb::steal(rest);
    static PyObject *zero = PyLong_FromLong(0);
    wait.assign(left);
    return compare(left, zero, Py_LT);
}

double seconds_since(clock::time_point since) {
    return std::chrono::duration<double>(clock::now() - since).count();
}

void timer_run(nb::handle self) {
    WorkerScope worker;
    RunEnd end(control_of(self));
    NextWait wait;
    // The start of the last call, or of the run before the first: the next
    // call is due one period after it.
    clock::time_point since = clock::now();
    wait.assign(get_attr(self, ID("interval")));
    for (;;) {
        bool woken = wait_finished(self, wait);
        bool ends = woken ? !retimed(self) : is_true(get_attr(self, ID("cancelled")));
        // A timer revived since its cancel goes on as one given a new period.
        if (ends && end.end_now()) return;
        if (woken || ends) {
            // A new period: the next call one new period after the last
            // began, at once when that has passed.
            nb::object interval = get_attr(self, ID("interval"));
            if (interval.is_none())
                wait.assign(interval);
            else if (wait_rest(wait, interval, seconds_since(since)))
                wait.assign(kOverrunWait);
            continue;
        }

        since = clock::now();
        try {
            call_function(self);
        } catch (nb::python_error &err) {
            // A warning that a warnings filter raised as an error (from the
            // function or from its own error report) never ends the timer:
            // it goes to the unraisable hook, and the timer goes on.
            if (!err.matches(PyExc_Warning)) throw;
            err.discard_as_unraisable(get_attr(self, ID("function")));
        }
        double took = seconds_since(since);
        nb::object interval = get_attr(self, ID("interval"));
        if (wait_rest(wait, interval, took)) {
            wait.assign(kOverrunWait);
            log(get_attr(self, ID("_logger")), LogOp::debugPeriodic, kOverrunWarning,
                get_attr(self, ID("name")), interval, nb::float_(took));
        }
    }
}

// The run as a plain method entry, through which the host's unwind of a
// thread it ends at exit passes.
PyObject *timer_run_entry(PyObject *self, PyObject *) {
    return run_entry([&] {
        timer_run(self);
        return nb::none();
    });
}

PyMethodDef timer_run_def = {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&timer_run_entry)),
                             METH_NOARGS, "run($self)\n--\n\nRun method calling callback repeatedly"};

void timer_cancel(nb::handle self) {
    // A revival before this cancel no longer keeps the run going.
    if (SharedControl control = control_of(self)) {
        std::lock_guard<std::mutex> lock(control->m);
        control->revived = false;
    }
    // `cancelled` first: a wait that times out after this still stops the run.
    set_attr(self, ID("cancelled"), nb::bool_(true));
    nb::getattr(timer_base(), "cancel")(self);
}

void define_timer_event(nb::module_ &m) {
    // The class of `finished`; not a name of the module.
    ClassBuilder c(m, "_TimerEvent", {host_class("threading", "Event")}, nullptr);
    c.def("__init__", &event_init);
    c.def("set", &event_set);
    c.def("clear", &event_clear);
    event_class = c.type().release();
    if (PyObject_DelAttrString(m.ptr(), "_TimerEvent") != 0) throw nb::python_error();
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
    PyObject *timer = velkor::host::host_call([&] {
        return PyObject_Call(types().RepeatTimer.ptr(), call_args.ptr(), kw);
    });
    if (!timer) throw nb::python_error();
    return nb::steal(timer);
}

namespace {

// How long a start that raised is given to tell whether its thread runs,
// and a timer cancelled after such a start to end.
constexpr auto kSpawnWait = std::chrono::seconds(5);
constexpr auto kSpawnPoll = std::chrono::milliseconds(1);
constexpr double kEndWait = 5.0;

// Both read as plain attributes and items: no host code runs here, so no
// signal handler of the main thread either.
bool started_flag(nb::handle thread) {
    nb::object started = get_attr_opt(thread, ID("_started"));
    if (!started.is_valid()) return false;
    nb::object flag = get_attr_opt(started, ID("_flag"));
    return flag.is_valid() && flag.ptr() == Py_True;
}

bool in_limbo(nb::handle thread) {
    nb::object limbo = get_attr_opt(host_module("threading"), ID("_limbo"));
    if (!limbo.is_valid() || !PyDict_CheckExact(limbo.ptr())) return false;
    int r = PyDict_Contains(limbo.ptr(), thread.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

bool runs_after_failed_start(nb::handle thread) {
    // The host's start puts the thread in `_limbo`, spawns it and waits for
    // it to set `_started`; a refused spawn takes it out of `_limbo` again.
    // An error inside that wait leaves a spawned thread in `_limbo` until it
    // has begun.
    auto deadline = std::chrono::steady_clock::now() + kSpawnWait;
    for (;;) {
        if (started_flag(thread)) return true;
        if (!in_limbo(thread)) return false;
        // Still in `_limbo` this long: the error came before the spawn.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ReleasedGil release;
        std::this_thread::sleep_for(kSpawnPoll);
    }
}

void start_timer(nb::handle timer) {
    try {
        timer.attr(ID("start"))();
    } catch (nb::python_error &) {
        // An error that reached start() after the thread was spawned (a
        // signal handler's, in its wait for the thread to begin) leaves no
        // timer running that nobody owns: it is cancelled and joined before
        // the error goes on.  A second error on the way (another Ctrl-C)
        // leaves it cancelled, to end by itself; the first one goes on.
        try {
            if (runs_after_failed_start(timer)) {
                cancel_timer(timer);
                timer.attr(ID("join"))(kEndWait);
            }
        } catch (nb::python_error &) {
        }
        throw;
    }
}

void join_timer(nb::handle timer) {
    if (timer.is_none() || !started_flag(timer)) return;
    if (host_class("threading", "current_thread")().is(timer)) return;
    // A signal handler inside a call that holds locks waits for no thread
    // that may wait for one of them: the thread's end is refused, not awaited.
    if (velkor::transport::must_not_wait()) {
        if (timer_alive(timer)) velkor::host::raise_held_by_this_thread(velkor::transport::kBusyInHandler);
        return;
    }
    timer.attr(ID("join"))(kEndWait);
}

void retime_timer(nb::handle timer, nb::handle interval) {
    set_attr(timer, ID("interval"), interval);
    nb::object finished = get_attr(timer, ID("finished"));
    // Only the flag the thread sleeps on: the event itself stays clear, so
    // the thread takes the wake-up for a new period, not for its end.
    if (SharedWake wake = wake_of(finished)) wake->set();
}

bool revive_timer(nb::handle timer, nb::handle interval) {
    if (!PyObject_TypeCheck(timer.ptr(), reinterpret_cast<PyTypeObject *>(types().RepeatTimer.ptr()))) return false;
    SharedControl control = control_of(timer);
    if (!control || !started_flag(timer) || !timer_alive(timer)) return false;
    nb::object finished = get_attr(timer, ID("finished"));
    SharedWake wake = wake_of(finished);
    if (!wake) return false;
    auto ending = [&] {
        std::lock_guard<std::mutex> lock(control->m);
        return control->ending;
    };
    if (ending()) {
        join_timer(timer);
        return false;
    }
    // Back in service first, then the revival is offered to the thread: one
    // that takes it finds the timer as it was before its cancel.  The cancel
    // undone in its own reverse order (the event cleared before the cancel
    // mark), so that no thread ever finds the timer finished and not
    // cancelled.
    set_attr(timer, ID("interval"), interval);
    finished.attr(ID("clear"))();
    set_attr(timer, ID("cancelled"), nb::bool_(false));
    bool taken;
    {
        std::lock_guard<std::mutex> lock(control->m);
        taken = !control->ending;
        if (taken) control->revived = true;
    }
    if (!taken) {
        // The thread decided to end meanwhile: the timer stays cancelled.
        set_attr(timer, ID("cancelled"), nb::bool_(true));
        finished.attr(ID("set"))();
        join_timer(timer);
        return false;
    }
    // A waiting thread takes the new period at once.
    wake->set();
    return true;
}

void cancel_timer(nb::handle timer) { timer.attr(ID("cancel"))(); }
bool timer_alive(nb::handle timer) { return is_true(timer.attr(ID("is_alive"))()); }

void define_repeat_timer(nb::module_ &m) {
    note_main_thread();
    define_timer_event(m);
    ClassBuilder c(m, "RepeatTimer", {timer_base()}, "Repeat timer class.");
    c.def("__init__", &timer_init, nb::arg("name").none(), nb::arg("interval").none(),
          nb::arg("function").none(),
          nb::arg("logger") = nb::none(), nb::arg("args"), nb::arg("kwargs"));
    def_fast_method(c.type(), &timer_run_def);
    c.def("cancel", &timer_cancel);
    types().RepeatTimer = c.type().release();
}

}  // namespace velkor::toolkin
