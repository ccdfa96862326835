// SimBaseDriver: the base driver of the simulator family.  It keeps the
// simulated masters by address and the simulated devices plugged into no
// master, answers discovery with its masters' identity records and hands
// masters out by address.
#include <cxxabi.h>

#include "sim/master_internal.hpp"

namespace velkor::sim {

namespace {

constexpr const char *kInvalid =
    "Simulation base and its components are invalid. Please create new simulation components!";

nb::object masters(nb::handle self) { return get_attr(self, ID("_simMasterDrivers")); }

void base_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    set_attr(self, ID("_active"), Py_False);
    nb::handle cls((PyObject *) Py_TYPE(self.ptr()));
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(cls)))
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    set_attr(self, ID("_simMasterDrivers"), nb::dict());
    set_attr(self, ID("_simUnassignedDeviceDrivers"), nb::list());
    set_attr(self, ID("_simUnassignedDevices"), nb::list());
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object initMaster = opts.attr(ID("get"))(nb::str("initMaster"), nb::str("sim"));
    nb::object eventMode = opts.attr(ID("get"))(nb::str("masterEventMode"), nb::str("TMG"));
    nb::handle(types().SimMasterCore).attr(ID("checkMasterEventMode"))(eventMode);
    nb::handle(types().IoddBaseDriver).attr(ID("__init__"))(self, driverPaths, opts, portNumbering);
    set_attr(self, ID("_version"), nb::str("1.8.0"));
    set_attr(self, ID("_build"), nb::str("0010"));
    set_attr(self, ID("_datum"), nb::str("2025/09/05"));
    set_attr(self, ID("_active"), Py_True);
    registry().attr(ID("addBaseDriver"))(self);
    if (!truthy(initMaster)) return;
    try {
        self.attr(ID("createSimMasterDriver"))(initMaster, 16, eventMode, opts);
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            self.attr(ID("close"))();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
        PyErr_Restore(type, value, tb);
        throw nb::python_error();
    }
}

void check_valid(nb::handle self) {
    if (!truthy(get_attr(self, ID("_active")))) raise(tk().DriverException, kInvalid);
}

nb::object get_sim_master_drivers(nb::handle self, nb::handle address) {
    nb::object table = masters(self);
    if (address.is_none()) return values_of(table);
    nb::list addresses;
    if (PyUnicode_Check(address.ptr()))
        addresses.append(address);
    else
        for (nb::handle a : address) addresses.append(a);
    nb::list found;
    for (nb::handle a : addresses) {
        nb::object m = find_item(table, a);
        if (!m.is_valid()) raise(tk().LinquoException, fmt("Simulation master \"%s\" not found.", a));
        found.append(m);
    }
    // No address at all selects no master: refused like an unknown one.
    if (nb::len(found) == 0) raise(tk().LinquoException, "Simulation master \"\" not found.");
    if (nb::len(found) == 1) return found[0];
    return std::move(found);
}

nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object address = nb::handle(types().IoddBaseDriver).attr(ID("_targetToAddress"))(target);
    nb::object master;
    try {
        master = self.attr(ID("getSimMasterDrivers"))(address);
    } catch (nb::python_error &e) {
        if (!e.matches(tk().LinquoException)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
    if (truthy(connect)) {
        // A target that selects several masters has no one master to connect.
        if (PyList_Check(master.ptr()))
            raise(tk().CouldNotOpenMasterException, "Cannot connect to several simulation masters at once.");
        master.attr(ID("connect"))(velkor::framework::flat_master_options(self, options));
    }
    return master;
}

nb::object discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    double t0 = velkor::toolkin::monotonic_seconds();
    bool one = truthy(address);
    nb::list selected;
    if (one) {
        if (truthy(self.attr(ID("isSimMasterDriver"))(address))) selected.append(get_item(masters(self), address));
    } else {
        selected = values_of(masters(self));
    }
    nb::list records;
    for (nb::handle m : selected) records.append(m.attr(ID("getPortmastBridge"))());
    nb::object elapsed = nb::float_(velkor::toolkin::monotonic_seconds() - t0);
    {
        HeldLock held(get_attr(self, ID("_threadLock")));
        nb::object stat = self.attr(ID("_getStat"))(self.attr(ID("driverName"))());
        get_attr(stat, one ? ID("discoveryAddrDuration") : ID("discoveryAllDuration")).attr(ID("add"))(elapsed);
    }
    if (one && nb::len(records) == 1) return records[0];
    return std::move(records);
}

void check_address(nb::handle self, nb::handle address) {
    if (contains(masters(self), address))
        raise(tk().LinquoException, concat(nb::str("Simulation master is already existing: "), to_str(address)));
}

nb::object create_sim_master_driver(nb::handle self, nb::handle address, nb::handle numPorts,
                                    nb::handle masterEventMode, nb::handle options) {
    self.attr(ID("_checkAddress"))(address);
    nb::object cls = get_attr(types().module, ID("SimMasterDriver"));
    nb::object master = masterEventMode.is_none()
                            ? nb::handle(cls)(self, address, options, false, numPorts)
                            : nb::handle(cls)(self, address, options, false, numPorts, masterEventMode);
    self.attr(ID("addSimMasterDriver"))(master);
    return master;
}

void add_sim_master_driver(nb::handle self, nb::handle master) {
    nb::object address = get_attr(master, ID("address"));
    self.attr(ID("_checkAddress"))(address);
    masters(self)[address] = master;
}

// The devices attached to a master, from its own port table (not through
// the description objects' back-references).
nb::list attached_drivers(nb::handle core) {
    return values_of(get_attr(core, ID("_simDeviceDrivers")));
}

// A device the removal could not take down is still made unusable.
void invalidate_device(nb::handle simdrv) {
    nb::object simCore = get_attr(simdrv, ID("core"));
    if (truthy(get_attr(simCore, ID("_valid")))) set_attr(simCore, ID("_valid"), Py_False);
}

// Without force a failing step ends the removal at once.  With force the
// removal always finishes: every step runs, an error met on the way (a
// device's or the master's disconnect) is raised after the last one, the
// master is gone from the base driver and the registry, and none of its
// threads is left running.
void remove_sim_master_driver(nb::handle self, nb::handle address, nb::handle force) {
    nb::object table = masters(self);
    if (!contains(table, address))
        raise(tk().LinquoException, concat(nb::str("Simulation master not found: "), to_str(address)));
    nb::object master = table[address];
    nb::object core = get_attr(master, ID("core"));
    nb::list devices = attached_drivers(core);
    const bool forced = truthy(force);
    if (nb::len(devices) > 0 && !forced)
        raise(tk().LinquoException,
              fmt("Simulation master has attached devices: %s. Use force to remove also the devices.", address));
    FirstError errors(forced);
    for (nb::handle simdrv : devices) errors.run([&] { master.attr(ID("removeSimDevice"))(simdrv, force); });
    if (truthy(master.attr(ID("connected"))())) {
        removal_step(errors, [&] { master.attr(ID("disconnect"))(nb::none(), force); });
        // A disconnect that failed half-way still leaves no timer running.
        if (errors.failed()) errors.run([&] { master.attr(ID("_endSession"))(); });
    }
    // Also after a disconnect cut short between the master and its core.
    set_attr(core, ID("_connected"), Py_False);
    if (truthy(master.attr(ID("pluggedin"))())) errors.run([&] { master.attr(ID("unplug"))(); });
    nb::object masterAddress = get_attr(master, ID("address"));
    if (PyObject_DelItem(table.ptr(), masterAddress.ptr()) != 0) throw nb::python_error();
    nb::handle cls((PyObject *) Py_TYPE(self.ptr()));
    errors.run([&] {
        nb::object portmast = registry().attr(ID("getPortmast"))(cls, masterAddress);
        if (truthy(portmast)) registry().attr(ID("removePortmast"))(portmast);
    });
    set_attr(core, ID("_valid"), Py_False);
    // What the master still had pending can no longer happen: its delayed
    // events are dropped and a stream it ran directly ends.
    cancel_delayed_events(host_master(core));
    if (!get_attr(core, ID("_pdStreamTimer")).is_none()) {
        nb::object timer = get_attr(core, ID("_pdStreamTimer"));
        timer.attr(ID("cancel"))();
        set_attr(core, ID("_pdStreamTimer"), nb::none());
        set_attr(core, ID("_pdPort"), nb::none());
    }
    // The registry's entry at the address only while it is this master: a
    // stale base driver (closed by its finaliser after the registry was
    // replaced) leaves a newer master at the same address registered.
    errors.run([&] {
        nb::object reg = registry();
        if (truthy(reg.attr(ID("checkMasterDriver"))(address)) &&
            reg.attr(ID("getMasterDriver"))(address).is(master))
            reg.attr(ID("removeMasterDriver"))(address, force);
    });
    if (errors.failed())
        for (nb::handle simdrv : attached_drivers(core)) errors.run([&] { invalidate_device(simdrv); });
    log_info("Removed simulation master \"%s\".", masterAddress);
    errors.finish();
}

// ---------------------------------------------------------------- unplugged devices

nb::object unassigned_drivers(nb::handle self) { return get_attr(self, ID("_simUnassignedDeviceDrivers")); }

void add_unplugged(nb::handle self, nb::handle simdrv) {
    nb::object drivers = unassigned_drivers(self);
    if (contains(drivers, simdrv)) raise(tk().DriverException, "Simulation device already registered");
    drivers.attr(ID("append"))(simdrv);
    get_attr(self, ID("_simUnassignedDevices")).attr(ID("append"))(get_attr(simdrv, ID("iodd")));
}

void delete_unplugged(nb::handle self, nb::handle sim) {
    nb::object drivers = unassigned_drivers(self);
    if (!contains(drivers, sim)) raise(tk().DriverException, "Simulation device not found");
    get_attr(self, ID("_simUnassignedDevices")).attr(ID("remove"))(get_attr(sim, ID("iodd")));
    drivers.attr(ID("remove"))(sim);
}

nb::object get_unplugged(nb::handle self, nb::handle onlyConnected) {
    nb::list out;
    for (nb::handle obj : get_attr(self, ID("_simUnassignedDevices")))
        if (onlyConnected.is_none() ||
            truthy(get_attr(obj, ID("_simdrv")).attr(ID("connected"))()) == truthy(onlyConnected))
            out.append(obj);
    return std::move(out);
}

void remove_unplugged(nb::handle self, nb::handle simdrv, nb::handle force) {
    nb::object simCore = get_attr(simdrv, ID("core"));
    simCore.attr(ID("_checkActiveConnection"))(force);
    if (truthy(simdrv.attr(ID("connected"))())) simdrv.attr(ID("disconnect"))();
    self.attr(ID("_deleteUnpluggedSimDevice"))(simdrv);
    set_attr(simCore, ID("_valid"), Py_False);
}

// Always finishes: every master and every unplugged device is taken down
// and the driver ends inactive even when one of them fails; the first error
// is raised afterwards (the later ones noted on it).  Ctrl-C stops it where
// it is, with the driver still valid and what is left still listed, for the
// next close to finish.
void base_close(nb::handle self) {
    FirstError errors;
    nb::list snapshot = values_of(masters(self));
    for (nb::handle master : snapshot) {
        removal_step(errors, [&] { self.attr(ID("removeSimMasterDriver"))(get_attr(master, ID("address")), true); });
        nb::object core = get_attr(master, ID("core"));
        set_attr(core, ID("_simDeviceDrivers"), nb::dict());
        set_attr(core, ID("_simDevices"), nb::dict());
    }
    nb::object devices = check(PySequence_List(unassigned_drivers(self).ptr()));
    for (nb::handle simdrv : devices) {
        FirstError device;
        removal_step(device, [&] { self.attr(ID("removeUnpluggedSimDevice"))(simdrv, true); });
        if (device.failed()) errors.run([&] { invalidate_device(simdrv); });
        errors.run([&] { device.finish(); });
    }
    set_attr(self, ID("_simUnassignedDeviceDrivers"), nb::list());
    set_attr(self, ID("_simUnassignedDevices"), nb::list());
    errors.run([&] { nb::handle(types().IoddBaseDriver).attr(ID("close"))(self); });
    errors.finish();
}

}  // namespace

void define_sim_base_driver(nb::module_ &m) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n); };
    ClassBuilder c(m, "SimBaseDriver", {types().IoddBaseDriver}, "IODD simulation base driver.");
    c.attr("_masterSerial", nb::int_(0));
    c.def("__init__", &base_init, a("driverPaths") = none, a("options") = none, a("portNumbering") = 0);
    c.def("checkValid", &check_valid);
    c.def("close", &base_close);
    c.def("getMaster", &get_master, a("target"), a("options") = none, a("connect") = false);
    c.def("discover", &discover, a("address") = none, a("options") = none, a("match") = none);
    c.def("discoveryBlink", [](nb::handle, nb::handle) {
        raise(tk().DriverException, "Simulator does not support discovery blinking");
    }, a("target"));
    c.def("isSimMasterDriver", [](nb::handle self, nb::handle address) { return contains(masters(self), address); },
          a("address"));
    c.def("addUnpluggedSimDevice", &add_unplugged, a("simdrv"));
    c.def("getUnpluggedSimDevices", &get_unplugged, a("onlyConnected") = none);
    c.def("removeUnpluggedSimDevice", &remove_unplugged, a("simdrv"), a("force") = false);
    c.def("getSimMasterAddresses", [](nb::handle self) { return check(PySequence_List(masters(self).ptr())); });
    c.def("getSimMasterDrivers", &get_sim_master_drivers, a("address") = none);
    c.def("createSimMasterDriver", &create_sim_master_driver, a("address"), a("numPorts"),
          a("masterEventMode") = none, a("options") = none);
    c.def("addSimMasterDriver", &add_sim_master_driver, a("master"));
    c.def("removeSimMasterDriver", &remove_sim_master_driver, a("address"), a("force") = false);
    c.def("_checkAddress", &check_address, a("address"));
    c.def("_deleteUnpluggedSimDevice", &delete_unplugged, a("sim"));
    c.def_static("driverName", []() { return nb::str("Sim"); });
    c.def_static("getMasterDriverType", []() { return get_attr(types().module, ID("SimMasterDriver")); });
    c.def_static("exist", [](nb::handle) { return nb::make_tuple("sim", nb::none(), nb::none()); },
                 a("searchPaths") = none);
    types().SimBaseDriver = c.type().release();
}

}  // namespace velkor::sim
