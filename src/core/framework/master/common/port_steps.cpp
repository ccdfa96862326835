// CommonMasterDriver: the port configuration steps.  Three steps of the port
// activation, which a family may override (reading every port's mode,
// setting ports with one repeat, switching ports off), and the bookkeeping
// that a family's setPortConfig runs after every port change.  All of them
// reach the master through its own operations and hand `noLock` on.
#include "framework/master/common/master.hpp"
#include "framework/master/events/internal.hpp"

#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::common_master {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

// Keyword names of the calls below, made while the module loads.
nb::handle kwSetPortConfig;  // dsCfg, lastPort, noLock
// Both handles are empty until fill_port_steps sets them, which happens before the functions using
// them are bound to the class.
nb::handle kwNoLock;         // noLock

// Refreshes the recorded mode of ports 0 to n - 1. The list is fetched anew after each getPortMode
// call, so the write goes to the current list even if that call has replaced it.
void read_port_modes(nb::handle self, nb::handle noLock) {
    Py_ssize_t n = events::num_ports(self);
    for (Py_ssize_t port = 0; port < n; ++port) {
        nb::object p = nb::int_(port);
        nb::object mode = call_method(self, ID("getPortMode"), {p, noLock});
        set_index(get_attr(self, ID("_portModes")), port, mode);
    }
}

// Sets each port and reads the mode back, with at most two attempts. A port that still differs
// after the second one is logged as a warning and the loop goes on, so callers learn of a failure
// from the port modes, not from an exception.
void set_port_configs(nb::handle self, nb::handle ports, nb::handle portMode, nb::handle dscfg,
                      nb::handle logger, nb::handle noLock) {
    bool any = false;
    for (nb::handle port : ports) {
        any = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The last three values go by keyword as dsCfg, lastPort and noLock. With lastPort
            // false, _updatePortCfg returns before its wait, so the group shares the single pause
            // at the end: 0.7 seconds for 8 ports instead of one wait per port.
            call_method(self, ID("setPortConfig"), {port, portMode, dscfg, Py_False, noLock},
                        kwSetPortConfig);
            nb::object mode = call_method(self, ID("getPortMode"), {port, noLock});
            if (master_core::equal(mode, portMode)) break;
            nb::object address = get_attr(self, ID("address"));
            if (attempt == 0)
                log(logger, LogOp::debug, "%s, port %s: repeat port mode setting", address, port);
            else
                log(logger, LogOp::warning, "%s, port %s: failed setting port mode", address, port);
        }
    }
    // The flag is set inside the loop, so `ports` may be any iterable, even one without a length.
    // An empty one costs no pause.
    if (any) master_core::sleep_seconds(kGroupPause);
}

void deactivate_ports(nb::handle self, nb::handle ports, nb::handle noLock) {
    nb::handle none = Py_None;
    nb::object inactive = nb::getattr(types().Mode, "INACTIVE");
    nb::object bytes = nb::int_(32);
    bool any = false;
    for (nb::handle port : ports) {
        any = true;
        // All twelve arguments go by position, with lastPort (false) and noLock at the end. A
        // family's setPortConfig has to keep this order. Unlike the setting step, the mode is not
        // read back here.
        call_method(self, ID("setPortConfig"),
                    {port, inactive, none, bytes, bytes, none, none, none, none, none, Py_False, noLock});
    }
    if (any) master_core::sleep_seconds(kGroupPause);
}

// After the last port of a configuration: waits until the device at the
// port answers its page 1 again (a device that never answers is no error).
void wait_for_device(nb::handle self, nb::handle port, nb::handle noLock, Py_ssize_t attempts) {
    velkor::toolkin::Types &tk = velkor::toolkin::types();
    nb::object zero = nb::int_(0);
    for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
        // The pause comes before the read, so the device has time to start even ahead of the first
        // attempt.
        master_core::sleep_seconds(kCheckPause);
        try {
            nb::object data = call_method(self, ID("read"), {port, zero, noLock}, kwNoLock);
            // An empty answer counts as no answer and leads to the next attempt.
            if (truthy(data)) return;
        } catch (nb::python_error &e) {
            // Only these two kinds of error mean that the device is not ready yet; anything else
            // ends the wait and reaches the caller.
            if (!e.matches(tk.IOLinkException) && !e.matches(tk.RequestException)) throw;
            // Earlier failures are expected while the device starts, so only one on the final
            // attempt is logged.
            if (attempt == attempts - 1)
                log(master_core::frontend_logger(), LogOp::warning,
                    "%s, port %s: set port mode failed reading device: %s", get_attr(self, ID("address")),
                    port, velkor::toolkin::peer_text(e.value()));
        }
    }
}

// Records the new pin modes, then waits if this was the last port of the group. None for a pin
// means that its mode was not changed and the record stays as it is.
void update_port_cfg(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO,
                     nb::handle lastPort, nb::handle noLock, nb::handle checkDevice) {
    bool activated;
    if (!pinCQ.is_none()) {
        activated = mode_activated(pinCQ);
        set_index(get_attr(self, ID("_portModes")), port, pinCQ);
        set_index(get_attr(self, ID("_portsActivated")), port, activated ? Py_True : Py_False);
        // A port that has just left the activated modes must not keep its old status; an activated
        // port keeps it.
        if (!activated) self.attr(ID("clearStatus"))(port);
    } else {
        // Without a new C/Q mode, the flag recorded earlier decides whether there is a device to
        // wait for.
        activated = truthy(check(PyObject_GetItem(get_attr(self, ID("_portsActivated")).ptr(), port.ptr())));
    }
    if (!pinDIO.is_none()) set_index(get_attr(self, ID("_dioModes")), port, pinDIO);
    // The records above are updated for every port, but the waiting below is spent once per group.
    if (!truthy(lastPort)) return;

    // Stays 0 when the port is not activated or the check is switched off, which selects the fixed
    // pause below.
    Py_ssize_t attempts = 0;
    if (activated && truthy(checkDevice)) {
        nb::object repeats = get_attr(self, ID("_checkDevSetPortRepeats"));
        // A count too large for Py_ssize_t raises OverflowError instead of being clipped.
        attempts = PyNumber_AsSsize_t(repeats.ptr(), PyExc_OverflowError);
        if (attempts == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    // One of the two waits takes place in any case: polling, which ends as soon as the device
    // answers, or the fixed 0.7 seconds.
    if (attempts > 0)
        wait_for_device(self, port, noLock, attempts);
    else
        master_core::sleep_seconds(kGroupPause);
}

}  // namespace

void fill_port_steps(ClassBuilder &c) {
    // The tuples are released into the file's handles and never freed. Their names must follow the
    // order of the trailing arguments in the calls above.
    kwSetPortConfig = kwnames({"dsCfg", "lastPort", "noLock"}).release();
    kwNoLock = kwnames({"noLock"}).release();
    c.def("_activateReadPortModes", &read_port_modes, nb::arg("noLock"));
    c.def("_activateSetPortConfigs", &set_port_configs, nb::arg("ports"), nb::arg("portMode"),
          nb::arg("dscfg"), nb::arg("logger"), nb::arg("noLock"));
    c.def("_activateDeactivatePorts", &deactivate_ports, nb::arg("ports"), nb::arg("noLock"));
    c.def("_updatePortCfg", &update_port_cfg, nb::arg("port"), nb::arg("pinCQ"), nb::arg("pinDIO"),
          nb::arg("lastPort"), nb::arg("noLock"), nb::arg("check") = true);
}

}  // namespace velkor::framework::common_master
