// PortmastDriver events: the event timer's life (set-up, stop, the hooks
// around them, the polling period and its limits), and the shared steps of
// the event machinery.  The tick, the collections, the callbacks, the
// rendering and the wait events are in the other master_events_*.cpp files.
#include <cxxabi.h>
#include <cmath>

#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/repeat_timer.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

namespace events {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

// ---- shared steps

void check_lock(nb::handle master) {
    nb::object lock = get_attr(master, ID("_threadLock"));
    if (!truthy(lock.attr(ID("locked"))()))
        raise(velkor::toolkin::types().DriverException,
              "Application error. Please send report to support team.");
}

nb::object dict_get(nb::handle d, nb::handle key) { return velkor::host::dict_get(d, key); }

nb::object dict_pop(nb::handle d, nb::handle key) { return d.attr(ID("pop"))(key, nb::none()); }

nb::object unpack(nb::handle seq, Py_ssize_t n) {
    if (PyTuple_CheckExact(seq.ptr()) && PyTuple_GET_SIZE(seq.ptr()) == n) return nb::borrow(seq);
    if (!Py_TYPE(seq.ptr())->tp_iter && !PySequence_Check(seq.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                     Py_TYPE(seq.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object t = check(PySequence_Tuple(seq.ptr()));
    Py_ssize_t got = PyTuple_GET_SIZE(t.ptr());
    if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
        throw nb::python_error();
    }
    if (got > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw nb::python_error();
    }
    return t;
}

nb::object repeated(nb::handle value, Py_ssize_t n) {
    nb::object list = check(PyList_New(n < 0 ? 0 : n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(value.ptr());
        PyList_SET_ITEM(list.ptr(), i, value.ptr());
    }
    return list;
}

Py_ssize_t num_ports(nb::handle master) {
    nb::object n = get_attr(master, ID("numPorts"));
    Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

Py_ssize_t port_index(nb::handle port, Py_ssize_t limit) {
    if (!PyIndex_Check(port.ptr())) return -1;
    Py_ssize_t v = PyNumber_AsSsize_t(port.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) {
        clear_expected({PyExc_TypeError});  // an __index__ that gives no int
        return -1;
    }
    return v >= 0 && v < limit ? v : -1;
}

nb::object trace_of(nb::python_error &err) {
    // format_exception renders the exception being handled: make `err` that
    // exception for the call, then put the previous one back.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    nb::object v = nb::borrow(err.value());
    nb::object t = nb::borrow(err.type());
    nb::object trace = get_attr(v, ID("__traceback__"));
    PyErr_SetExcInfo(t.release().ptr(), v.release().ptr(), trace.release().ptr());
    nb::object text;
    try {
        text = velkor::toolkin::format_exception(0);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        PyErr_SetExcInfo(type, value, tb);
        throw;
    }
    PyErr_SetExcInfo(type, value, tb);
    return text;
}

nb::object logged_trace_of(nb::python_error &err) {
    nb::object trace = trace_of(err);
    nb::object text = to_str(err.value());
    nb::object shown = velkor::toolkin::peer_text(text);
    if (!PyUnicode_Check(trace.ptr()) || equal(text, shown)) return trace;
    nb::object parts = trace.attr(ID("rpartition"))(text);
    if (!truthy(at(parts, 1))) return trace;
    return concat(concat(nb::borrow(at(parts, 0)), shown), nb::borrow(at(parts, 2)));
}

namespace {

// ---- the event timer

bool is_event_collection_enabled(nb::handle self) {
    if (!above_zero(get_attr(self, ID("_eventCheckPeriod")))) return false;
    static PyObject *zero = PyLong_FromLong(0);
    nb::object sizes = get_attr(self, ID("_eventCollectionSizes"));
    if (PyList_Check(sizes.ptr())) {
        for (nb::handle size : sizes)
            if (compare(size, zero, Py_NE)) return true;
    } else if (compare(sizes, zero, Py_NE)) {
        return true;
    }
    nb::object callbacks = get_attr(self, ID("_eventCallbacks"));
    if (callbacks.is_none()) return false;
    for (nb::handle entry : callbacks)
        if (!entry.is_none()) return true;
    return false;
}

nb::object timer_name(nb::handle self) {
    nb::object parts = nb::make_tuple(self.attr(ID("driverName"))(), get_attr(self, ID("address")));
    return percent_format(nb::str("EventTimer (%s: %s)"), parts);
}

// The timer a stop ended, while its thread may still be running its last
// tick (a period of 0 written from a callback or beside one): taken back
// into service when checking resumes before that thread has ended, so that
// a master never runs two event timers, nor their callbacks side by side.
// A thread that ends anyway is let end (it runs no tick any more) before a
// new timer starts.  Null when no such timer is left.  A revival cut by an
// error (a signal handler's) keeps the timer for the next set-up.
nb::object resumed_timer(nb::handle self) {
    nb::object last = get_attr_opt(self, ID("_endingEventTimer"));
    if (!last.is_valid() || last.is_none()) return nb::object();
    bool revived = velkor::toolkin::revive_timer(last, get_attr(self, ID("_eventCheckPeriod")));
    set_attr(self, ID("_endingEventTimer"), nb::none());
    return revived ? last : nb::object();
}

void setup_event_timer(nb::handle self) {
    self.attr(ID("_checkLock"))();
    bool enabled = truthy(self.attr(ID("_isEventCollectionEnabled"))());
    nb::object timer = get_attr(self, ID("_eventTimer"));
    if (enabled && timer.is_none()) {
        nb::object logger = frontend_logger();
        log(logger, LogOp::info, "Starting event checking timer: %s", get_attr(self, ID("address")));
        timer = resumed_timer(self);
        if (timer.is_valid()) {
            set_attr(self, ID("_eventTimer"), timer);
            self.attr(ID("_startEventCallback"))();
            return;
        }
        timer = velkor::toolkin::make_repeat_timer(timer_name(self), get_attr(self, ID("_eventCheckPeriod")),
                                                   get_attr(self, ID("_eventTimerCallback")), logger);
        set_attr(self, ID("_eventTimer"), timer);
        try {
            if (!truthy(get_attr(get_attr(self, ID("baseDrv")), ID("debugEventTimer"))))
                velkor::toolkin::start_timer(timer);
        } catch (nb::python_error &) {
            // No timer is kept whose thread did not start: the next set-up tries again.
            set_attr(self, ID("_eventTimer"), nb::none());
            throw;
        }
        self.attr(ID("_startEventCallback"))();
    } else if (!enabled && !timer.is_none()) {
        self.attr(ID("_stopEventTimer"))(false);
    }
}

void stop_event_timer(nb::handle self, nb::handle disconnect) {
    self.attr(ID("_checkLock"))();
    nb::object timer = get_attr(self, ID("_eventTimer"));
    if (timer.is_none()) return;
    // Kept, also when an error cuts its cancel, for as long as its thread may
    // run a tick: the next set-up takes it back or lets it end (see
    // resumed_timer), which looks at the thread itself.
    auto stopped = [&] {
        set_attr(self, ID("_eventTimer"), nb::none());
        set_attr(self, ID("_endingEventTimer"), timer);
    };
    try {
        velkor::toolkin::cancel_timer(timer);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        stopped();
        throw;
    }
    stopped();
    log(frontend_logger(), LogOp::info, "Stopped event checking timer: %s", get_attr(self, ID("address")));
    self.attr(ID("_stopEventCallback"))(disconnect);
}

// ---- the polling period

nb::object set_event_check_period(nb::handle self, nb::handle value) {
    nb::object minimum = self.attr(ID("getMinEventCheckPeriod"))();
    bool positive = above_zero(value);
    if (positive && !truthy(minimum))
        raise(velkor::toolkin::types().NotSupportedError, "Events not supported by this master");
    if (positive && compare(value, minimum, Py_LT)) {
        log(frontend_logger(), LogOp::warning, "Increasing event check period %s to %ss.", value, minimum);
        return minimum;
    }
    return nb::borrow(value);
}

// A new period goes to the running event timer itself, which keeps its
// schedule: the next tick one new period after the last one began (at once
// when that has passed), so that writes more frequent than the period hold
// back no tick, and the period it has already changes nothing.  A second
// timer beside a running tick would run callbacks at once and out of order.
// Set-up then starts a timer where none runs, or stops it where events are
// no longer checked.
void give_period(nb::handle self) {
    nb::object timer = get_attr(self, ID("_eventTimer"));
    if (timer.is_none() || !truthy(self.attr(ID("_isEventCollectionEnabled"))())) return;
    velkor::toolkin::retime_timer(timer, get_attr(self, ID("_eventCheckPeriod")));
}

void write_event_check_period(nb::handle self, nb::handle value) {
    HeldLock held(self);
    nb::object period = self.attr(ID("_setEventCheckPeriod"))(value);
    set_attr(self, ID("_eventCheckPeriod"), period);
    give_period(self);
    self.attr(ID("_setupEventTimer"))();
}

void update_event_settings(nb::handle self, nb::handle port, nb::handle period,
                           nb::handle collectionSize, nb::handle callback, nb::handle iodd) {
    HeldLock held(self);
    if (!period.is_none()) {
        set_attr(self, ID("_eventCheckPeriod"), self.attr(ID("_setEventCheckPeriod"))(period));
        give_period(self);
    }
    if (!collectionSize.is_none()) self.attr(ID("_setEventCollectionSize"))(port, collectionSize);
    if (!callback.is_none()) self.attr(ID("_setEventCallback"))(port, callback, iodd);
    self.attr(ID("_setupEventTimer"))();
}

}  // namespace

void fill_event_timer(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("_checkLock", [](nb::handle self) { check_lock(self); });
    c.def("_isEventCollectionEnabled", &is_event_collection_enabled);
    c.def("_setupEventTimer", &setup_event_timer);
    c.def("_stopEventTimer", &stop_event_timer, nb::arg("disconnect") = false);
    c.def("_startEventCallback", [](nb::handle) {});
    c.def("_stopEventCallback", [](nb::handle, nb::handle) {}, nb::arg("disconnect") = false);
    c.def_static("getDefaultEventCheckPeriod", []() { return 0.5; });
    c.def_static("getMinEventCheckPeriod", []() { return 0.1; });
    c.def_static("isSpeedSlow", []() { return false; });
    c.def_property(
        "eventCheckPeriod", [](nb::handle self) { return get_attr(self, ID("_eventCheckPeriod")); },
        &write_event_check_period);
    c.def("_setEventCheckPeriod", &set_event_check_period, nb::arg("value"));
    c.def("updateEventSettings", &update_event_settings, nb::arg("port"), nb::arg("period"),
          nb::arg("collectionSize"), nb::arg("callback"), nb::arg("iodd"));
}

}  // namespace events

void fill_master_events(nb::module_ &) {
    velkor::host::ClassBuilder c(types().PortmastDriver);
    events::fill_event_timer(c);
    events::fill_event_tick(c);
    events::fill_event_collections(c);
    events::fill_event_callbacks(c);
    events::fill_event_rendering(c);
    events::fill_wait_events(c);
    events::fill_event_state_tracking(c);
}

}  // namespace velkor::framework
