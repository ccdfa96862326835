// PortmastDriver events: the event timer's tick and the event log line.
//
// One tick reads the master's pending events as a burst.  Each event is
// matched against the port's wait event, logged and collected while the
// master's `_threadLock` is held; the callbacks registered at that moment are
// then called with the lock released, so that a slow callback holds up no
// other user of the lock and may itself use the master's operations.  An
// error inside a tick ends that tick only: it is logged, and the timer goes
// on with its next period.
#include <cxxabi.h>

#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/thread_exit.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::events {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::log_call;
using velkor::toolkin::log_wanted;
using velkor::toolkin::LogOp;
using velkor::toolkin::peer_text;

namespace {

constexpr const char *kReadFailed = "Failed to read event: %s";

// ---- transport time-outs

// The error classes that count as a time-out of the transport: the host's
// TimeoutError (socket time-outs and the system's own transports) and the
// HTTP client's connect and read time-outs, which a pool that gives up on its
// first attempt reports as the reason of its retry error.
bool is_timeout(nb::python_error &err) {
    nb::handle timeout = PyExc_TimeoutError;
    if (err.matches(timeout)) return true;
    nb::handle http_timeout = host_class("urllib3.exceptions", "TimeoutError");
    if (err.matches(http_timeout)) return true;
    if (!err.matches(host_class("urllib3.exceptions", "MaxRetryError"))) return false;
    nb::object reason = get_attr_opt(err.value(), ID("reason"));
    return reason.is_valid() && (is_instance(reason, timeout) || is_instance(reason, http_timeout));
}

// The trace that follows a warning: the formatted error at the debug level
// and above, nothing below it.
nb::object trace_suffix(nb::handle logger, nb::python_error &err) {
    static PyObject *debug_level = PyLong_FromLong(9);
    nb::object level = get_attr_opt(logger, ID("_logLevel"));
    if (!level.is_valid() || compare(level, debug_level, Py_LT)) return nb::str("");
    return logged_trace_of(err);
}

// ---- the event log line

// The event as the log line shows it.
nb::object reduced_event(nb::handle event) {
    if (!PyTuple_Check(event.ptr())) return nb::borrow(event);
    Py_ssize_t n = PyTuple_GET_SIZE(event.ptr());
    if (n == 6 && PyLong_Check(at(event, 0).ptr())) {
        return nb::make_tuple(at(event, 0), to_str(at(event, 1)), to_str(at(event, 2)),
                              to_str(at(event, 3)), at(event, 4));
    }
    if (n == 7) return check(PyTuple_GetSlice(event.ptr(), 0, 6));
    return nb::borrow(event);
}

void log_event(nb::handle self, nb::handle port, nb::handle event, nb::handle description,
               nb::handle logger) {
    nb::object target = truthy(logger) ? nb::borrow(logger) : frontend_logger();
    if (!log_wanted(target, LogOp::info)) return;
    nb::object suffix = nb::str("");
    if (truthy(description)) suffix = check(PyUnicode_Concat(nb::str(": ").ptr(), to_str(description).ptr()));
    log_call(target, LogOp::info, nb::str("%s port %s: Read event %s%s"),
             nb::make_tuple(get_attr(self, ID("address")), port, reduced_event(event), suffix));
}

// ---- delivery to the callbacks

// Parameter counts already read, by callback; a callback that cannot be a
// weak key (not hashable or not weakly referable) is read at every call.
PyObject *g_arity_cache = nullptr;

// The number of parameters the callback declares, as the host's
// introspection counts them.
Py_ssize_t parameter_count(nb::handle callback) {
    nb::handle cache = g_arity_cache;
    bool cacheable = true;
    try {
        nb::object known = cache.attr(ID("get"))(callback);
        if (!known.is_none()) return Py_ssize_t(velkor::host::as_int64(known));
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_TypeError)) throw;
        cacheable = false;
    }
    nb::object signature = host_class("inspect", "signature")(callback);
    Py_ssize_t n = length(get_attr(signature, ID("parameters")));
    if (cacheable) set_item(cache, callback, nb::int_(n));
    return n;
}

void call_with(nb::handle callback, nb::handle shaped, Py_ssize_t n) {
    PyObject *r;
    if (!PyTuple_Check(shaped.ptr())) {
        r = velkor::host::host_call([&] { return PyObject_CallOneArg(callback.ptr(), shaped.ptr()); });
    } else if (n == 6) {
        nb::object args = check(PyTuple_GetSlice(shaped.ptr(), 0, PyTuple_GET_SIZE(shaped.ptr()) - 1));
        r = velkor::host::host_call([&] { return PyObject_Call(callback.ptr(), args.ptr(), nullptr); });
    } else {
        r = velkor::host::host_call([&] { return PyObject_Call(callback.ptr(), shaped.ptr(), nullptr); });
    }
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// One event, as read, with what the locked step made of it.
struct ReadEvent {
    nb::object port, event, dioEvent;
    nb::object named;                      // the rendered event, as logged
    nb::object globalEntry, portEntry;     // the callbacks registered when it was processed
};

// Hands the event to one registered (callback, iodd) entry.  The device
// description shapes the event; a callback registered without one receives
// the event as it was logged.
void deliver(const ReadEvent &ev, nb::handle entry) {
    if (entry.is_none()) return;
    nb::object pair = unpack(entry, 2);
    nb::handle callback = at(pair, 0), iodd = at(pair, 1);
    Py_ssize_t n = parameter_count(callback);
    nb::object shaped;
    if (iodd.is_none()) {
        shaped = ev.named;
    } else {
        if (!truthy(get_attr(iodd, ID("connected")))) return;
        nb::object parsed = unpack(iodd.attr(ID("_parseEvent"))(ev.event, ev.port, ev.dioEvent, n), 2);
        shaped = nb::borrow(at(parsed, 0));
    }
    call_with(callback, shaped, n);
}

[[noreturn]] void refuse_out_of_range(nb::handle self, const ReadEvent &ev) {
    nb::object parts = nb::make_tuple(get_attr(self, ID("address")), ev.port, ev.named);
    raise(velkor::toolkin::types().DriverException,
          percent_format(nb::str("Event out of range: %s, port %s, event %s"), parts));
}

// The locked step for one event: wait-event matching, log line, collecting,
// and the callbacks to call.
void process_event(nb::handle self, ReadEvent &ev) {
    HeldLock held(self);
    nb::object size = self.attr(ID("_getEventCollectionSize"))(ev.port);
    nb::object result = unpack(self.attr(ID("_processWaitEvent"))(ev.port, ev.event, ev.dioEvent), 2);
    ev.named = nb::borrow(at(result, 0));
    self.attr(ID("logEvent"))(ev.port, ev.named, at(result, 1));
    if (above_zero(size) && !collect_event(self, ev.port, ev.event, ev.dioEvent, size))
        refuse_out_of_range(self, ev);
    ev.globalEntry = get_attr(self, ID("_eventCallback"));
    nb::object callbacks = get_attr(self, ID("_eventCallbacks"));
    ev.portEntry = truthy(callbacks) ? item(callbacks, ev.port) : nb::none();
}

// ---- the tick

// readEvent(...) as (port, event, dioEvent).
// The first read of a tick waits up to 2 s; the burst's further reads take
// the reader's default.
bool read_event(nb::handle self, ReadEvent &ev, bool first) {
    static PyObject *firstTimeout = PyFloat_FromDouble(2.0);
    nb::object r = master_core::read_event(self, first ? nb::handle(firstTimeout) : nb::handle());
    nb::object t = unpack(r, 3);
    ev = ReadEvent{nb::borrow(at(t, 0)), nb::borrow(at(t, 1)),
                   nb::borrow(at(t, 2)), {}, {}, {}};
    return !ev.event.is_none();
}

// True when some flag is set; a single flag stands for itself.
bool any_flag(nb::handle flags) {
    if (PyLong_Check(flags.ptr()) || flags.is_none()) return truthy(flags);
    for (nb::handle f : flags)
        if (truthy(f)) return true;
    return false;
}

// `_nConnErr` back to 0 after a good read; left alone when it is 0 already.
void clear_connection_errors(nb::handle self) {
    nb::object count = get_attr_opt(self, ID("_nConnErr"));
    if (count.is_valid() && PyLong_CheckExact(count.ptr())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(count.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (value == 0 && !overflow) return;
    }
    static PyObject *zero = PyLong_FromLong(0);
    set_attr(self, ID("_nConnErr"), zero);
}

// The first read of a tick; false when there is nothing to process.
bool first_read(nb::handle self, nb::handle logger, ReadEvent &ev) {
    static PyObject *three = PyLong_FromLong(3);
    bool connErr = truthy(master_core::has_connection_error(self));
    try {
        bool got = read_event(self, ev, true);
        clear_connection_errors(self);
        return got;
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        if (is_timeout(err)) {
            log(logger, LogOp::debug, kReadFailed, peer_text(err.value()));
            return false;
        }
        nb::object count = get_attr(self, ID("_nConnErr"));
        if (connErr || compare(count, three, Py_LT)) {
            log(logger, LogOp::debug, kReadFailed, peer_text(err.value()));
            set_attr(self, ID("_nConnErr"), check(PyNumber_Add(count.ptr(), nb::int_(1).ptr())));
        } else if (log_wanted(logger, LogOp::warning)) {
            log(logger, LogOp::warning, "Failed to read event: %s%s", peer_text(err.value()),
                trace_suffix(logger, err));
        }
        return false;
    }
}

void run_tick(nb::handle self, nb::handle logger) {
    log(logger, LogOp::debugPeriodic, "Event callback triggered: %s", get_attr(self, ID("address")));
    if (!truthy(get_attr(self, ID("_connected")))) return;
    ReadEvent ev;
    if (!first_read(self, logger, ev)) return;
    while (truthy(get_attr(self, ID("_connected")))) {
        process_event(self, ev);
        deliver(ev, ev.globalEntry);
        deliver(ev, ev.portEntry);

        if (truthy(self.attr(ID("isSpeedSlow"))())) return;
        if (!any_flag(self.attr(ID("getStatusEventAvailable"))())) return;
        if (!truthy(get_attr(self, ID("_connected")))) return;
        try {
            if (!read_event(self, ev, false)) return;
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_Exception)) throw;
            log(logger, LogOp::warning, kReadFailed, peer_text(err.value()));
            return;
        }
    }
}

void set_tick_active(nb::handle self, bool active) {
    HeldLock held(self);
    set_attr(self, ID("_eventTimerCbActive"), nb::bool_(active));
}

// An error that ended the tick: logged, so that the timer can go on.
void report_tick_error(nb::handle logger, nb::python_error &err) {
    if (!log_wanted(logger, LogOp::error)) return;
    nb::object trace = trace_suffix(logger, err);
    if (truthy(trace)) trace = check(PyUnicode_Concat(nb::str("\n").ptr(), trace.ptr()));
    log(logger, LogOp::error, "Event processing failed: %s%s", peer_text(err.value()), trace);
}

void event_timer_callback(nb::handle self) {
    set_tick_active(self, true);
    nb::object logger = nb::none();
    try {
        logger = frontend_logger();
        run_tick(self, logger);
    } catch (nb::python_error &err) {
        set_tick_active(self, false);
        if (!err.matches(PyExc_Exception)) throw;
        try {
            report_tick_error(logger, err);
        } catch (nb::python_error &) {
            // The logger itself failed: nothing is left to report to.
        }
        return;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_tick_active(self, false);
        throw;
    }
    set_tick_active(self, false);
}

}  // namespace

void fill_event_tick(ClassBuilderRef c) {
    if (!g_arity_cache) g_arity_cache = host_class("weakref", "WeakKeyDictionary")().release().ptr();
    nb::object none = nb::none();
    c.def("logEvent", &log_event, nb::arg("port"), nb::arg("event"), nb::arg("description") = none,
          nb::arg("logger") = none);
    c.def("_eventTimerCallback", &event_timer_callback);
}

}  // namespace velkor::framework::events
