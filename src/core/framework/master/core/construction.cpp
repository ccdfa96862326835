// PortmastDriver: construction with the initial state of every master driver,
// its identity and information operations and its connection state.  The
// other parts of the interface core live beside it in this folder.
#include <cxxabi.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "framework/master/core/internal.hpp"
#include "framework/device/behaviour.hpp"

#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/host_lock.hpp"
#include "host/ops.hpp"
#include "toolkin/statistics.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/interrupt.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace master_core {

nb::object registry() { return get_attr(types().IoddBaseDriver, ID("commonDrivers")); }

void register_port(nb::handle address, nb::handle port, nb::handle drv) {
    nb::object reg = registry();
    if (!truthy(reg.attr(ID("checkActiveMasterDriver"))(address))) reg.attr(ID("getActiveMasterDriver"))(address);
    reg.attr(ID("addPort"))(address, port, drv);
}

void unregister_port(nb::handle address, nb::handle port, nb::handle drv, nb::handle force) {
    nb::object reg = registry();
    if (truthy(reg.attr(ID("checkActivePorts"))(address, port)) &&
        !reg.attr(ID("getPortDriver"))(address, port).is(drv))
        return;
    reg.attr(ID("removePort"))(address, port, force);
}

nb::object frontend_logger(nb::handle iodd, velkor::host::AttrWatch *watch) {
    nb::object holder = iodd.is_valid() ? nb::borrow(iodd) : nb::none();
    if (!truthy(holder)) {
        nb::handle manager = velkor::toolkin::types().CommonDriverManager;
        if (watch) watch->watch_class_value(manager, ID("iodd"));
        holder = get_attr(manager, ID("iodd"));
    }
    if (holder.is_none()) return nb::none();
    if (watch) watch->watch_value(holder, ID("_logger"));
    nb::object logger = get_attr(holder, ID("_logger"));
    if (watch && !logger.is_none()) watch->watch_object(logger);
    return logger;
}

bool less(nb::handle a, nb::handle b) { return velkor::host::compare(a, b, Py_LT); }

nb::object bit_and(nb::handle a, nb::handle b) { return check(PyNumber_And(a.ptr(), b.ptr())); }
nb::object to_int(nb::handle value) { return check(PyNumber_Long(value.ptr())); }
nb::object item(nb::handle seq, Py_ssize_t i) { return check(PySequence_GetItem(seq.ptr(), i)); }

namespace {

// The locks the calling thread holds through HeldLock that it cannot take
// again: the host's plain locks and the debug locks around one.
thread_local std::vector<PyObject *> heldHere;

bool held_by_this_thread(nb::handle lock) {
    return std::find(heldHere.begin(), heldHere.end(), lock.ptr()) != heldHere.end();
}

// A lock its holder would wait for if it took it again: what the lock
// factory makes, plain or debug.  Any other lock (a program's own, maybe
// re-entrant) is left to its own acquire.
bool not_reentrant(nb::handle lock) {
    return velkor::host::is_plain_lock_type(lock) ||
           Py_TYPE(lock.ptr()) == (PyTypeObject *) types().DbgThreadingLock.ptr();
}

}  // namespace

// A lock the thread holds already would wait for the thread itself:
// code the host runs inside the call that holds it (a signal handler that a
// wait runs, a callback, the front-end's logger) gets an error instead
// (transport/interrupt.hpp).
HeldLock::HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    bool once = not_reentrant(lock_);
    if (once && held_by_this_thread(lock_))
        velkor::host::raise_held_by_this_thread();
    // The lock is taken in turn (host_lock.hpp), then waited for with the
    // GIL released; a signal handler run inside a wait of a thread that
    // holds a lock takes it only when it is free at once
    // (transport/interrupt.hpp).
    if (velkor::transport::must_not_wait()) {
        if (!velkor::host::take_turn(lock_, false))
            velkor::host::raise_held_by_this_thread(velkor::transport::kBusyInHandler);
        if (!velkor::host::lock_acquire(lock_, 0)) {
            velkor::host::pass_turn(lock_);
            velkor::host::raise_held_by_this_thread(velkor::transport::kBusyInHandler);
        }
    } else {
        // The thread's place in the line, and its turn while it waits for
        // the lock, count as a lock held here: a handler that the wait runs
        // waits for no lock of the system, so none waits behind its own
        // thread (nor for a thread that waits behind it).
        struct Place {
            bool kept = false;
            Place() noexcept { velkor::transport::lock_taken_here(); }
            ~Place() {
                if (!kept) velkor::transport::lock_released_here();
            }
        } place;
        velkor::host::take_turn(lock_, true);
        try {
            velkor::host::lock_acquire(lock_);
        } catch (abi::__forced_unwind &) {
            velkor::host::pass_turn(lock_);
            throw;
        } catch (...) {
            velkor::host::pass_turn(lock_);
            throw;
        }
        place.kept = true;
        turn_ = true;
        if (once) heldHere.push_back(lock_.ptr());
        return;
    }
    turn_ = true;
    taken(once);
}

HeldLock::HeldLock(nb::handle lock, double timeout) : lock_(nb::borrow(lock)) {
    if (!velkor::host::lock_acquire(lock_, velkor::transport::must_not_wait() ? 0 : timeout)) {
        lock_.reset();
        return;
    }
    taken(not_reentrant(lock_));
}

void HeldLock::taken(bool once) {
    if (once) heldHere.push_back(lock_.ptr());
    velkor::transport::lock_taken_here();
}

HeldLock::~HeldLock() {
    if (!lock_.is_valid()) return;
    velkor::transport::lock_released_here();
    auto it = std::find(heldHere.rbegin(), heldHere.rend(), lock_.ptr());
    if (it != heldHere.rend()) heldHere.erase(std::next(it).base());
    struct Turn {
        nb::handle lock;
        bool mine;
        ~Turn() {
            if (mine) velkor::host::pass_turn(lock);
        }
    } turn{lock_, turn_};
    if (velkor::host::release_held_plain(lock_)) return;
    // Runs also while an error leaves the scope: that error stays the one
    // the caller sees, so a failing release is reported as unraisable.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        velkor::host::lock_release(lock_);
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_WriteUnraisable(lock_.ptr());
    }
    PyErr_Restore(type, value, tb);
}

namespace {
PyObject *own_entry(nb::handle cls, nb::handle name) {
    PyObject *f = PyDict_GetItemWithError(((PyTypeObject *) cls.ptr())->tp_dict, name.ptr());
    if (!f && PyErr_Occurred()) throw nb::python_error();
    Py_XINCREF(f);
    return f;
}

// C++ steps by the class entry (function object) they stand for.
template <typename Step>
class DirectSteps {
public:
    void add(nb::handle cls, nb::handle name, Step step) {
        if (PyObject *f = own_entry(cls, name)) steps_.emplace_back(f, step);
    }
    Step of(nb::handle function) const {
        for (const auto &s : steps_)
            if (s.first == function.ptr()) return s.second;
        return nullptr;
    }
    // The step `obj.name` resolves to, or null.
    Step of_method(nb::handle obj, nb::handle name) const {
        if (steps_.empty()) return nullptr;
        nb::object f = velkor::host::method_function(obj, name);
        return f.is_valid() ? of(f) : nullptr;
    }

private:
    std::vector<std::pair<PyObject *, Step>> steps_;
};

// Never destroyed: the entries live as long as their classes.
DirectSteps<ProcessDataReader> &readers() {
    static auto *r = new DirectSteps<ProcessDataReader>();
    return *r;
}
DirectSteps<EventReader> &event_readers() {
    static auto *r = new DirectSteps<EventReader>();
    return *r;
}
DirectSteps<ConnectionErrorCheck> &connection_error_checks() {
    static auto *r = new DirectSteps<ConnectionErrorCheck>();
    return *r;
}
std::vector<PyObject *> &idle_polls() {
    static auto *p = new std::vector<PyObject *>();
    return *p;
}
}  // namespace

void register_process_data_reader(nb::handle cls, ProcessDataReader reader) {
    readers().add(cls, ID("readProcessData"), reader);
}

void register_event_reader(nb::handle cls, EventReader reader) {
    event_readers().add(cls, ID("readEvent"), reader);
}

void register_connection_error_check(nb::handle cls, ConnectionErrorCheck check) {
    connection_error_checks().add(cls, ID("hasConnectionError"), check);
}

nb::object read_event(nb::handle obj, nb::handle timeout) {
    if (EventReader direct = event_readers().of_method(obj, ID("readEvent"))) return direct(obj, timeout);
    nb::object method = obj.attr(ID("readEvent"));
    return timeout.is_valid() ? method(nb::arg("timeout") = timeout) : method();
}

nb::object has_connection_error(nb::handle obj) {
    if (ConnectionErrorCheck direct = connection_error_checks().of_method(obj, ID("hasConnectionError")))
        return direct(obj);
    return obj.attr(ID("hasConnectionError"))();
}

void register_idle_event_poll(nb::handle cls) {
    if (PyObject *f = own_entry(cls, ID("_checkUpdateEvents"))) idle_polls().push_back(f);
}

bool is_idle_event_poll(nb::handle function) {
    for (PyObject *f : idle_polls())
        if (f == function.ptr()) return true;
    return false;
}

ProcessDataReader process_data_reader(nb::handle function) { return readers().of(function); }

namespace {
std::vector<std::pair<ProcessDataReader, PlainReadCheck>> &plain_read_checks() {
    static auto *c = new std::vector<std::pair<ProcessDataReader, PlainReadCheck>>();
    return *c;
}
}  // namespace

void register_plain_read_check(ProcessDataReader reader, PlainReadCheck check) {
    plain_read_checks().emplace_back(reader, check);
}

bool read_runs_no_program_code(ProcessDataReader reader, nb::handle self, nb::handle port) {
    for (const auto &c : plain_read_checks())
        if (c.first == reader) return c.second(self, port);
    return false;
}

nb::object get_stat(nb::handle self, nb::handle port) {
    nb::object store = get_attr(types().IoddBaseDriver, ID("globalStat"));
    return velkor::toolkin::dev_statistics(store, self, port);
}

namespace {

nb::object new_lock() {
    return own_lock(get_attr(types().IoddBaseDriver, ID("getThreadingLock"))());
}

// The event check period the constructor settles on: the option (or the
// family default) raised to the family minimum; a minimum of 0 means the
// master has no polled events, and then the period is 0 whatever was asked.
nb::object initial_event_check_period(nb::handle self, nb::handle options) {
    nb::object minimum = self.attr(ID("getMinEventCheckPeriod"))();
    nb::object fallback = self.attr(ID("getDefaultEventCheckPeriod"))();
    nb::object period = options.attr(ID("get"))(nb::str("eventCheckPeriod"), fallback);
    if (!truthy(minimum)) return minimum;
    if (truthy(period) && less(period, minimum)) return minimum;
    return period;
}

void master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                 nb::handle connect) {
    nb::object addr = nb::borrow(address), bridge = nb::none(), mac = nb::none();
    if (is_instance(address, types().PortmastBridge)) {
        bridge = nb::borrow(address);
        addr = get_attr(address, ID("address"));
        mac = get_attr(address, ID("mac"));
    }
    if (truthy(addr) && truthy(registry().attr(ID("checkMasterDriver"))(addr))) {
        nb::object name = self.attr(ID("driverName"))();
        raise(velkor::toolkin::types().DriverException,
              percent_format(nb::str("%s master already active for \"%s\""),
                             nb::make_tuple(name, addr)));
    }

    nb::object none = nb::none();
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_cachedBridge"), bridge);
    set_attr(self, ID("baseDrv"), baseDrv);
    set_attr(self, ID("address"), addr);
    set_attr(self, ID("mac"), mac);
    set_attr(self, ID("numPorts"), nb::int_(0));
    set_attr(self, ID("_masterInfo"), none);
    set_attr(self, ID("_inspLevels"), nb::list());
    set_attr(self, ID("_portModes"), nb::list());
    set_attr(self, ID("_dioModes"), nb::list());
    set_attr(self, ID("_dioPorts"), nb::list());
    set_attr(self, ID("_nConnErr"), nb::int_(0));
    set_attr(self, ID("_reconnectRunning"), Py_False);
    set_attr(self, ID("commands"), none);
    set_attr(self, ID("_threadLock"), new_lock());
    set_attr(self, ID("_commThreadLock"), none);

    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::handle deque = host_class("collections", "deque");
    set_attr(self, ID("_eventCallback"), none);
    set_attr(self, ID("_eventCallbacks"), none);
    set_attr(self, ID("_eventCollectionSizes"),
             opts.attr(ID("get"))(nb::str("eventCollectionSize"), nb::int_(10)));
    set_attr(self, ID("_eventCollections"), none);
    set_attr(self, ID("eventCollectionOrder"), deque());
    set_attr(self, ID("eventCollectionFifo"), none);
    set_attr(self, ID("_eventTimer"), none);
    set_attr(self, ID("_eventTimerCbActive"), Py_False);
    set_attr(self, ID("_waitEvents"), nb::dict());
    set_attr(self, ID("_waitEventRets"), nb::dict());
    set_attr(self, ID("eventOrder"), deque());
    set_attr(self, ID("_lastEventCheckTime"), velkor::toolkin::wall_time_now());
    set_attr(self, ID("_eventCheckPeriod"), initial_event_check_period(self, opts));

    for (nb::handle name : {ID("_pdTimer"), ID("_pdIodd"), ID("_pdFile")}) set_attr(self, name, none);
    set_attr(self, ID("_pdTimeFormat"), nb::str(""));
    for (nb::handle name : {ID("_pdWriter"), ID("_pdInitialTime"), ID("_pdStartTime"), ID("_pdSampleTimeMs")})
        set_attr(self, name, none);
    set_attr(self, ID("_pdTimedReading"), Py_False);
    for (nb::handle name : {ID("_pdStreamReadNamedValues"), ID("_pdPlot"), ID("_pdCallback")})
        set_attr(self, name, none);
    set_attr(self, ID("_pdErrors"), nb::int_(0));
    for (nb::handle name : {ID("_pdPort"), ID("_pdDelta"), ID("_pdTable")}) set_attr(self, name, none);
    set_attr(self, ID("_pdMaxNum"), nb::int_(0));
    set_attr(self, ID("_plotCanvas"), nb::dict());
    set_attr(self, ID("_plotRoot"), none);
    set_attr(self, ID("_plotUpdateTimer"), none);
    set_attr(self, ID("_plotDataAvail"), Py_False);
    set_attr(self, ID("_plotQueues"), nb::dict());
    set_attr(self, ID("_plotCategories"), nb::dict());
    set_attr(self, ID("_plotMutex"), new_lock());
    set_attr(self, ID("_plotCbAct"), Py_False);
    set_attr(self, ID("stat"), none);
}

nb::object base_driver(nb::handle self) { return get_attr(self, ID("baseDrv")); }

nb::object get_driver_info(nb::handle self) {
    return base_driver(self).attr(ID("getDriverInfo"))();
}

nb::object get_driver_version(nb::handle self) {
    nb::object info = self.attr(ID("getDriverInfo"))();
    return info[nb::str("version")];
}

nb::object get_cached_master_info(nb::handle self) {
    nb::object info = get_attr(self, ID("_masterInfo"));
    if (PyDict_Check(info.ptr()) && PyDict_GET_SIZE(info.ptr()) > 0) return info;
    return self.attr(ID("getMasterInfo"))();
}

nb::object is_valid(nb::handle self) { return base_driver(self).attr(ID("isValid"))(); }

nb::object connected(nb::handle self) { return get_attr(self, ID("_connected")); }

}  // namespace

void fill_identity(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"),
          nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getDriverInfo", &get_driver_info);
    c.def("getDriverVersion", &get_driver_version);
    c.def("connected", &connected);
    c.def("getCachedMasterInfo", &get_cached_master_info);
    c.def("isValid", &is_valid);
    // Nothing to re-read here; the options are kept as the ones in force, which
    // a raised time-out is merged into.
    c.def("refreshOptions", &remember_options, nb::arg("options"));
    c.def("_getStat", &get_stat, nb::arg("port"));
}

}  // namespace master_core

void fill_master_core(nb::module_ &m) {
    ClassBuilder c(types().PortmastDriver);
    master_core::fill_identity(c);
    master_core::fill_lifecycle(c);
    master_core::fill_ports(c);
    master_core::fill_access(c);
    master_core::fill_vendors(c);
    master_core::define_pinger_hook(m);
}

}  // namespace velkor::framework
