// What a process forked from a running driver makes anew.  The child keeps
// only the thread that forked: whatever the parent's other threads held at
// the fork (a stream tick or an exchange holding a master's or base
// driver's lock, the shared loop's thread) is held there for good.  The
// child's first step (os.register_at_fork) forgets the shared loop and makes
// the locks of the drivers it inherited anew, so that its close, or a use,
// of what it inherited never waits for a thread that is not there.  The C++
// side does the same for its own locks (transport/fork_child.hpp).
#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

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

void renew_locks_of(nb::handle obj) {
    nb::object members = nb::getattr(obj, "__dict__", nb::none());
    if (!PyDict_CheckExact(members.ptr())) return;
    PyObject *values = PyDict_Values(members.ptr());
    if (!values) throw nb::python_error();
    for (nb::handle v : nb::steal<nb::list>(values)) renew_lock(v);
}

void renew_driver_locks() {
    nb::object registry = get_attr_opt(base_class(), ID("commonDrivers"));
    if (!registry.is_valid() || registry.is_none()) return;
    renew_locks_of(registry);
    nb::object drivers = get_attr_opt(registry, ID("_drivers"));
    if (drivers.is_valid() && PyDict_CheckExact(drivers.ptr()))
        for (auto [family, drv] : nb::borrow<nb::dict>(drivers)) renew_locks_of(drv);
    nb::object masters = get_attr_opt(registry, ID("_masters"));
    if (masters.is_valid() && PyDict_CheckExact(masters.ptr()))
        for (auto [address, master] : nb::borrow<nb::dict>(masters)) renew_locks_of(master);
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
        renew_driver_locks();
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
}

}  // namespace

void define_fork_child() {
    host_module("os").attr("register_at_fork")(
        nb::arg("after_in_child") = host_function(&after_fork_in_child, nb::name("_afterForkInChild")));
}

}  // namespace velkor::framework
