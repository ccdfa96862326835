// Raising a communication time-out when a device connects.
//
// A driver's refreshOptions applies a whole set of driver options: keys that
// the set does not name go back to their defaults.  So a time-out raised for
// a slow device must be merged into the options the owner runs with (its
// options in force), never applied as a set of its own, which would reset
// the owner's other options (its event-timer debugging, retries, interfaces).
// The options in force are recorded where refreshOptions applies them and
// kept beside the drivers, weakly, so a driver's own attributes stay as its
// interface names them.
#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// weakref.WeakKeyDictionary: driver -> its options in force (a dict).
nb::handle options_in_force;

}  // namespace

void remember_options(nb::handle drv, nb::handle options) {
    if (!options_in_force || options.is_none() || !truthy(options)) return;
    nb::object copy = host_class("builtins", "dict")(options);
    if (PyObject_SetItem(options_in_force.ptr(), drv.ptr(), copy.ptr()) != 0) throw nb::python_error();
}

bool raise_timeout(nb::handle owner, nb::handle timeoutInForce, nb::handle minTimeout) {
    bool greater = velkor::host::compare(minTimeout, timeoutInForce, Py_GT);
    if (!greater) return false;
    nb::object recorded = options_in_force.attr(ID("get"))(owner);
    nb::dict options;
    if (!recorded.is_none()) options.update(recorded);
    options[ID("timeout")] = minTimeout;
    owner.attr(ID("refreshOptions"))(options);
    return true;
}

void fill_timeout_helpers(nb::module_ &m) {
    options_in_force = host_class("weakref", "WeakKeyDictionary")().release();
    m.attr("_raiseTimeout") = def_function(
        m, "_raiseTimeout",
        [](nb::handle owner, nb::handle timeoutInForce, nb::handle minTimeout) {
            return raise_timeout(owner, timeoutInForce, minTimeout);
        },
        nb::arg("owner"), nb::arg("timeoutInForce"), nb::arg("minTimeout"),
        "Raise the time-out of a device's exchanges to at least minTimeout, keeping the other "
        "options in force.");
}

}  // namespace velkor::framework
