// What a process forked from a running driver makes anew.  The child keeps
// only the thread that forked: whatever the parent's other threads held at
// the fork (a stream tick or an exchange holding a master's or base
// driver's lock, the shared loop's thread) is held there for good, and a
// flag such a thread keeps set while it runs stays set.  The child's first
// step (os.register_at_fork) forgets the shared loop and goes through the
// drivers' fork-time state below, so that its close, or a use, of what it
// inherited never waits for a thread that is not there, and its close tells
// no master anything about the parent's sessions.  The engines' locks are
// made anew by the C++ side (transport/fork_child.hpp).
#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// ---- the drivers' fork-time state, in one list
//
//  - locks: every lock the drivers keep for themselves (noted as it is
//    made, see own_lock: a base driver's and a master's own, those kept per
//    master in dictionaries such as `_masterThreadLocks` and `_eventLocks`)
//    is made anew, unlocked, wherever it is kept.  A lock of the program's,
//    even one kept among a driver's attributes, stays as it is: its owner
//    may hold it across the fork and let it go in the child;
//  - every object the registry holds (the registry itself, its base drivers
//    and its masters) is gone through: the flags below, which a thread of
//    the parent keeps set while it runs, are cleared (no thread of the
//    child will clear them), and a master connected at the fork is marked
//    as the parent's session (`inherited_session`).
constexpr const char *kThreadFlags[] = {
    "_eventTimerCbActive",  // an event-timer tick runs (a disconnect waits for it)
    "_plotCbAct",           // a plot refresh runs
    "_reconnectRunning",    // a reconnection thread runs (a disconnect waits for it)
};
constexpr const char *kInheritedMark = "_inheritedSession";

// The drivers' own locks, held weakly: a lock goes from here with its owner.
// Made as the module loads (never freed: a child may fork at any time).
nb::handle own_locks;

// A host lock (or the debug lock around one) made anew, unlocked.
void renew_lock(nb::handle value) {
    static nb::handle plain = nb::handle((PyObject *) Py_TYPE(host_class("_thread", "allocate_lock")().ptr())).inc_ref();
    static nb::handle reentrant = host_class("_thread", "RLock");
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type == (PyTypeObject *) plain.ptr() || type == (PyTypeObject *) reentrant.ptr()) {
        value.attr("_at_fork_reinit")();
    } else if (is_instance(value, types().DbgThreadingLock)) {
        nb::object inner = get_attr_opt(value, ID("_lock"));
        if (inner.is_valid()) renew_lock(inner);
    }
}

void renew_own_locks() {
    if (!own_locks) return;
    // A copy: the set is not walked while a renewal could change it.
    nb::object locks = check(PySequence_List(own_locks.ptr()));
    for (nb::handle lock : locks) renew_lock(lock);
}

void clear_thread_flags(nb::handle obj, nb::handle members) {
    for (const char *name : kThreadFlags) {
        nb::object flag = velkor::host::dict_get(members, nb::str(name));
        if (!flag.is_none() && flag.ptr() != Py_False) set_attr(obj, nb::str(name), nb::bool_(false));
    }
}

void renew_object(nb::handle obj, bool master) {
    nb::object members = nb::getattr(obj, "__dict__", nb::none());
    if (!PyDict_CheckExact(members.ptr())) return;
    clear_thread_flags(obj, members);
    if (master) set_attr(obj, nb::str(kInheritedMark), nb::bool_(true));
}

template <typename Each>
void each_value(nb::handle registry, const char *name, Each each) {
    nb::object held = get_attr_opt(registry, nb::str(name));
    if (held.is_valid() && PyDict_CheckExact(held.ptr()))
        for (auto [key, value] : nb::borrow<nb::dict>(held)) each(value);
}

}  // namespace

bool inherited_session(nb::handle master) {
    nb::object members = nb::getattr(master, "__dict__", nb::none());
    if (!PyDict_CheckExact(members.ptr())) return false;
    return velkor::host::dict_get(members, nb::str(kInheritedMark)).ptr() == Py_True;
}

nb::object own_lock(nb::object lock) {
    if (!own_locks) return lock;  // before the module's load: nothing forks into a driver yet
    try {
        own_locks.attr(ID("add"))(lock);
    } catch (nb::python_error &err) {
        // a lock factory of the program's whose locks take no weak
        // reference: such a lock is left as it is in a child
        if (!err.matches(PyExc_TypeError)) throw;
    }
    return lock;
}

namespace {

void renew_driver_state() {
    nb::object registry = get_attr_opt(base_class(), ID("commonDrivers"));
    if (!registry.is_valid() || registry.is_none()) return;
    renew_object(registry, false);
    each_value(registry, "_drivers", [](nb::handle drv) { renew_object(drv, false); });
    each_value(registry, "_masters", [](nb::handle master) { renew_object(master, false); });
    // The masters connected at the fork: their sessions are the parent's.
    each_value(registry, "_openMasters", [](nb::handle master) {
        if (!inherited_session(master)) renew_object(master, true);
    });
}

void after_fork_in_child() {
    // Reported nowhere: the child goes on as it would have (a failure here
    // leaves it as it was before).
    try {
        forget_loop_in_child();
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    try {
        renew_own_locks();
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    try {
        renew_driver_state();
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    try {
        release_held_signals_in_child();
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
}

}  // namespace

void define_fork_child() {
    own_locks = host_class("weakref", "WeakSet")().release();
    host_module("os").attr("register_at_fork")(
        nb::arg("after_in_child") = host_function(&after_fork_in_child, nb::name("_afterForkInChild")));
}

}  // namespace velkor::framework
