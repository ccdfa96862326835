// SimMasterDriver: events the simulated master raises itself (queued per
// port, counted, ordered and flagged for the framework's event timer, with
// the wrong- and lost-device state of master events), delayed events on the
// simulator's one sleeper thread, master-event names, and the data-storage
// commands with their events.
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "host/checked.hpp"
#include "host/own_operation.hpp"
#include "proto/seconds.hpp"
#include "sim/engine/scheduler.hpp"
#include "sim/master_internal.hpp"
#include "host/thread_exit.hpp"

namespace velkor::sim {

namespace {

nb::object core_of(nb::handle self) { return get_attr(self, ID("core")); }

// ---------------------------------------------------------------- delayed events

DelayScheduler *scheduler_ = nullptr;

DelayScheduler &scheduler() {
    // Lives for the process; its sleeper is stopped when the interpreter
    // exits.  A forked child starts with no sleeper and no pending event.
    static const bool made = [] {
        scheduler_ = new DelayScheduler();
        pthread_atfork([] { scheduler_->beforeFork(); }, [] { scheduler_->afterForkParent(); },
                       [] { scheduler_->afterForkChild(); });
        return true;
    }();
    (void) made;
    return *scheduler_;
}

// The host objects of one delayed event, released with the GIL held.
struct DelayedEvent {
    PyObject *master = nullptr, *args = nullptr;
    void release() {
        Py_CLEAR(master);
        Py_CLEAR(args);
    }
};

void release_tasks(std::vector<DelayScheduler::Task> tasks) {
    // Each task releases its objects when it is destroyed without running
    // (see make_task); that needs the GIL, which the caller holds.
    tasks.clear();
}

DelayScheduler::Task make_task(nb::handle self, nb::object args) {
    auto ev = std::make_shared<DelayedEvent>();
    ev->master = nb::borrow(self).release().ptr();
    ev->args = args.release().ptr();
    struct Guard {
        std::shared_ptr<DelayedEvent> ev;
        // A task dropped unrun is destroyed where the GIL is held (cancel,
        // interpreter exit); one that ran has released its objects already.
        ~Guard() {
            if (ev && ev.use_count() == 1 && ev->master) ev->release();
        }
    };
    auto guard = std::make_shared<Guard>(Guard{ev});
    return [guard]() {
        // The exit waits for this thread (stop_scheduler_at_exit), so it
        // does not park: once the interpreter exits the event is dropped,
        // its objects left to the process's end.
        velkor::host::HeldGil gil(velkor::host::HeldGil::kSkipAtExit);
        DelayedEvent &e = *guard->ev;
        if (!gil.held()) {
            e.master = e.args = nullptr;
            return;
        }
        if (!e.master) return;
        PyObject *fn = PyObject_GetAttrString(e.master, "_triggerEvent");
        PyObject *r = fn ? velkor::host::host_call([&] { return PyObject_Call(fn, e.args, nullptr); }) : nullptr;
        Py_XDECREF(fn);
        Py_XDECREF(r);
        // A delayed event that cannot be queued (the master was removed in
        // the meantime) is dropped, as its own thread would end.
        if (!r) PyErr_Clear();
        e.release();
    };
}

void stop_scheduler_at_exit() {
    std::vector<DelayScheduler::Task> dropped = scheduler().cancelAll();
    release_tasks(std::move(dropped));
    velkor::host::ReleasedGil release;
    scheduler().waitIdle();
}

// ---------------------------------------------------------------- events

// The seconds to wait before an event is queued: none for a delay of 0 or
// less.  NaN, which compares false with 0 and would queue at once, and a
// delay the clock cannot count are refused as the host's sleep refuses them.
std::optional<double> delay_seconds(nb::handle delay) {
    if (velkor::framework::master_core::less(nb::int_(0), delay)) return velkor::host::as_seconds(delay);
    if (PyFloat_Check(delay.ptr()) && std::isnan(PyFloat_AS_DOUBLE(delay.ptr())))
        velkor::host::checked_seconds(PyFloat_AS_DOUBLE(delay.ptr()));
    return std::nullopt;
}

void trigger_event(nb::handle self, nb::handle port, nb::handle code, nb::handle evtype, nb::handle mode,
                   nb::handle source, nb::handle delay) {
    std::optional<double> secs = delay_seconds(delay);
    if (!secs) {
        self.attr(ID("_triggerEvent"))(port, code, evtype, mode, source, delay);
        return;
    }
    auto when = velkor::proto::deadline_after(DelayScheduler::Clock::now(), *secs);
    nb::object args = nb::make_tuple(port, code, evtype, mode, source, 0);
    HostMaster &h = host_master(self);
    try {
        scheduler().schedule(when, h.owner, make_task(self, std::move(args)));
    } catch (const std::system_error &) {
        // No sleeper thread: the event is not queued, and the host's own
        // error for a thread that cannot start says why.
        raise(PyExc_RuntimeError, "can't start new thread");
    }
}

// Removes the port's oldest entry from the order record; an order record
// without one (emptied by hand) is left as it is.
void forget_oldest_order(nb::handle self, nb::handle port) {
    try {
        self.attr(ID("_removeEventOrder"))(port);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
    }
}

void trigger_event_now(nb::handle self, nb::handle port, nb::handle code, nb::handle evtype, nb::handle mode,
                       nb::handle source, nb::handle delay) {
    if (std::optional<double> secs = delay_seconds(delay)) {
        velkor::host::ReleasedGil release;
        std::this_thread::sleep_for(velkor::proto::span_of(*secs));
    }
    self.attr(ID("checkValid"))();
    nb::object core = core_of(self);
    HostMaster &h = host_master(core);
    double now = nb::cast<double>(host_module("time").attr(ID("time"))());
    HeldLock held(get_attr(self, ID("_threadLock")));
    std::size_t p = port_index(h, port);
    int t = static_cast<int>(int_of(evtype)), m = static_cast<int>(int_of(mode)), s = static_cast<int>(int_of(source));
    bool full = h.state.queue(p).size() >= MasterState::kEventQueueSize;
    h.state.trigger(p, int_of(code), t, m, s, now);
    self.attr(ID("_addEventOrder"))(port);
    // One order entry per queued event: the record a full queue dropped
    // takes the oldest entry of its port along.
    if (full) forget_oldest_order(self, port);
    if (!equal(source, member(fw().EventSource, "MASTER"))) return;
    bool tmg = equal(get_attr(core, ID("_masterEventMode")), nb::str("TMG"));
    nb::object update = nb::handle(fw().PortmastDriver)
                            .attr(tmg ? ID("_processMasterTmgEventsState") : ID("_processMasterStdEventsState"));
    update(mode, code, nb::none(), get_attr(self, ID("address")), port, get_attr(self, ID("_wrongDevice")),
           get_attr(self, ID("_lostDevice")));
}

// (None, None, False): one tuple, as it cannot change.
nb::object no_event() {
    static PyObject *none = nb::make_tuple(nb::none(), nb::none(), false).release().ptr();
    return nb::borrow(none);
}

// True when the framework's own _removeEventOrder would find nothing to take
// from the order (a deque): the idle poll then answers without raising and
// catching that error.  An overridden step, or another kind of order, is
// asked as before.
bool nothing_ordered(nb::handle self, nb::handle port) {
    static OwnOperation own(fw().PortmastDriver, "_removeEventOrder");
    if (!own(self)) return false;
    static nb::handle deque = host_class("collections", "deque");
    nb::object order = get_attr(self, ID("eventOrder"));
    if (Py_TYPE(order.ptr()) != reinterpret_cast<PyTypeObject *>(deque.ptr())) return false;
    return port.is_none() ? length(order) == 0 : !contains(order, port);
}

nb::object read_event(nb::handle self, nb::handle port, nb::handle timeout) {
    if (!truthy(get_attr(self, ID("_connected")))) raise(tk().MasterNotConnectedException);
    nb::object core = core_of(self);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise(tk().CommunicationFailedError);
    HostMaster &h = host_master(core);
    HeldLock held(get_attr(self, ID("_threadLock")));
    if (nothing_ordered(self, port)) return no_event();
    nb::object p;
    try {
        p = self.attr(ID("_removeEventOrder"))(port);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError)) return no_event();
        throw;
    }
    auto record = h.state.pop(port_index(h, p));
    if (!record) return no_event();
    return nb::make_tuple(p, event_tuple(*record), false);
}

// readEvent for any port, as the event timer's tick calls it.
nb::object read_any_event(nb::handle self, nb::handle timeout) {
    static PyObject *byDefault = PyLong_FromLong(0);
    return read_event(self, nb::none(), timeout.is_valid() ? timeout : nb::handle(byDefault));
}

nb::object driver_has_connection_error(nb::handle self) {
    return velkor::framework::master_core::has_connection_error(core_of(self));
}

nb::object master_event_def(nb::handle self) {
    nb::object tables = get_attr(fw().CommonMasterDriver, ID("_masterEvents"));
    return tables[get_attr(core_of(self), ID("_masterEventMode"))];
}

// ---------------------------------------------------------------- data storage

void data_storage_command(nb::handle self, nb::handle port, nb::handle cmd, nb::handle iodd) {
    nb::object core = core_of(self);
    nb::object device = dict_get(get_attr(core, ID("_simDevices")), port);
    nb::object cfg = core.attr(ID("_getDsConfig"))(port);
    nb::handle dsCmd = fw().DataStorageCmd;
    nb::object command = nb::borrow(cmd);
    if (truthy(core.attr(ID("_isDsInvalid"))(cfg, port))) command = member(dsCmd, "UPLOAD");
    bool tmg = truthy(core.attr(ID("_useTmgEvents"))());
    HostMaster &h = host_master(core);
    nb::object code = nb::none();
    auto enabled = [&] { return truthy(core.attr(ID("_isDsEnabled"))(port)); };
    if (equal(command, member(dsCmd, "CLEAR"))) {
        h.dataStorage.at(port_index(h, port)) = nb::none();
        if (tmg) code = nb::int_(40);
    } else if (equal(command, member(dsCmd, "UPLOAD")) && !device.is_none() && enabled()) {
        nb::object content = get_attr(device, ID("dataStorage")).attr(ID("readDevice"))();
        h.dataStorage.at(port_index(h, port)) =
            nb::make_tuple(get_attr(content, ID("vendorId")), get_attr(content, ID("deviceId")),
                           get_attr(content, ID("checksum")), get_attr(content, ID("indexList")),
                           get_attr(content, ID("_data")), get_attr(content, ID("_ds0")));
        nb::object mode = get_attr(core, ID("_masterEventMode"));
        if (equal(mode, nb::str("TMG"))) code = nb::int_(51);
        else if (equal(mode, nb::str("STD"))) code = nb::int_(0xFF27);
    } else if (equal(command, member(dsCmd, "DOWNLOAD")) && !device.is_none() && enabled()) {
        nb::object checksum = get_attr(get_attr(device, ID("dataStorage")), ID("checksum"));
        nb::object image = h.dataStorage.at(port_index(h, port));
        if (image.is_none()) return;
        if (equal(image[2], checksum)) {
            if (tmg) code = nb::int_(40);
        } else {
            nb::object generated = get_attr(get_attr(device, ID("master")), ID("dataStorage"))
                                       .attr(ID("_genDs"))(image[4], iodd, image[3], image[2], image[0], image[1],
                                                           port, nb::none(), image[5]);
            get_attr(device, ID("dataStorage")).attr(ID("writeDevice"))(generated);
            if (tmg) code = nb::int_(50);
        }
    }
    if (!device.is_none() && !code.is_none())
        self.attr(ID("triggerEvent"))(port, code, member(fw().EventType, "NOTIFICATION"),
                                      member(fw().EventMode, "SINGLE_SHOT"));
}

nb::object guarded_core(nb::handle self) {
    if (!truthy(get_attr(self, ID("_connected")))) raise(tk().MasterNotConnectedException);
    nb::object core = core_of(self);
    if (!truthy(get_attr(core, ID("_pluggedin")))) raise(tk().CommunicationFailedError);
    return core;
}

}  // namespace

void cancel_delayed_events(HostMaster &h) {
    release_tasks(scheduler().cancelOwner(h.owner));
    // Nothing left to wait for: the sleeper ends, and is joined here so that
    // a closed simulator keeps no thread.
    if (scheduler().pending() > 0) return;
    velkor::host::ReleasedGil release;
    scheduler().waitIdle();
}

void fill_driver_events(ClassBuilderRef c) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n); };
    c.def("triggerEvent", &trigger_event, a("port"), a("code"), a("evtype"), a("mode"),
          a("source") = member(fw().EventSource, "MASTER"), a("delay") = 0);
    c.def("_triggerEvent", &trigger_event_now, a("port"), a("code"), a("evtype"), a("mode"), a("source"), a("delay"));
    c.def("readEvent", &read_event, a("port") = none, a("timeout") = 0);
    velkor::framework::master_core::register_event_reader(c.type(), &read_any_event);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle port) {
        return guarded_core(self).attr(ID("getStatusEventAvailable"))(port);
    }, a("port") = none);
    c.def("disableEventChecking", [](nb::handle) {});
    c.def("enableEventChecking", [](nb::handle) {});
    c.def("getMasterEventDef", &master_event_def);
    c.def("isMasterEventCode", [](nb::handle self, nb::handle code) {
        return contains(self.attr(ID("getMasterEventDef"))(), code);
    }, a("code"));
    c.def("getMasterEventName", [](nb::handle self, nb::handle code, nb::handle mode) {
        nb::object def = self.attr(ID("getMasterEventDef"))();
        return nb::handle(fw().PortmastDriver).attr(ID("getMasterEventNameEx"))(def, code, mode);
    }, a("code"), a("mode") = none);
    c.def("dataStorageCommand", &data_storage_command, a("port"), a("cmd"), a("iodd") = none);
    c.def("getDataStorage", [](nb::handle self, nb::handle port, nb::handle iodd) {
        return guarded_core(self).attr(ID("getDataStorage"))(port, iodd);
    }, a("port"), a("iodd") = none);
    c.def("setDataStorage", [](nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                               nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
        return guarded_core(self).attr(ID("setDataStorage"))(port, vid, did, chksum, indexList, dsdata, ds0, iodd);
    }, a("port"), a("vid"), a("did"), a("chksum"), a("indexList"), a("dsdata"), a("ds0"), a("iodd") = none);
    c.def("hasConnectionError", &driver_has_connection_error);
    velkor::framework::master_core::register_connection_error_check(c.type(), &driver_has_connection_error);

    static bool atexitRegistered = false;
    if (!atexitRegistered) {
        atexitRegistered = true;
        host_module("atexit").attr(ID("register"))(
            host_function([]() { stop_scheduler_at_exit(); }, nb::name("_stopDelayedEvents")));
    }
}

}  // namespace velkor::sim
