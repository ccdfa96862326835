// SimMasterCore: identity, validity, plug state and the simulated devices
// attached at its ports; the device listing, master information and
// rendering.
#include "host/own_operation.hpp"
#include "host/checked.hpp"
#include "framework/driver/declarations.hpp"
#include "sim/master_internal.hpp"
#include "toolkin/rendering.hpp"

namespace velkor::sim {

namespace {

nb::object t_str(const char *s) { return nb::str(s); }

}  // namespace

// ---------------------------------------------------------------- shared steps

void core_check_valid(nb::handle core) {
    // The master's own flag is tested before the base driver, so a master marked invalid raises
    // its own message whatever state the base is in.
    if (!truthy(get_attr(core, ID("_valid"))))
        raise(tk().DriverException, "Simulation master instance is invalid");
    nb::object base = get_attr(core, ID("baseDrv"));
    static velkor::host::OwnOperation ownCheck(types().SimBaseDriver, "checkValid");
    // The short path needs the exact type SimBaseDriver. An instance of a subclass takes the
    // Python call at the end, so its own checkValid is honoured.
    if (Py_TYPE(base.ptr()) == (PyTypeObject *) types().SimBaseDriver.ptr() && ownCheck(base)) {
        if (!truthy(get_attr(base, ID("_active"))))
            raise(tk().DriverException,
                  "Simulation base and its components are invalid. Please create new simulation components!");
        return;
    }
    base.attr(ID("checkValid"))();
}

nb::object shaped(nb::list results, nb::handle ports) {
    // The shape follows the argument as well as the count: one result for port 3 comes back bare,
    // but for [3] or None it stays in a list of one.
    if (nb::len(results) == 1 && (PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr())))
        return results[0];
    return std::move(results);
}

nb::list parse_ports(nb::handle self, nb::handle ports, nb::handle data) {
    // An invalid handle means that no data argument was given, and _parsePorts is then called with
    // the ports alone. None is a valid handle and is passed on as data.
    nb::object r = data.is_valid() ? self.attr(ID("_parsePorts"))(ports, data)
                                   : self.attr(ID("_parsePorts"))(ports);
    return nb::list(r);
}

namespace {

// ---------------------------------------------------------------- construction

void check_master_event_mode(nb::handle mode) {
    // Case does not matter: "tmg" is compared as "TMG". A value that is not a string skips the
    // comparison and ends in the same ValueError as an unknown name.
    if (PyUnicode_Check(mode.ptr())) {
        nb::object up = mode.attr(ID("upper"))();
        for (const char *m : {"IFM", "TMG", "STD"})
            if (equal(up, nb::str(m))) return;
    }
    raise(PyExc_ValueError, concat(nb::str("Invalid simulation master event mode: "), to_str(mode)));
}

void core_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
               nb::handle connect, nb::handle numPorts, nb::handle masterEventMode) {
    // Runs before the base initialiser, so an unknown event mode fails before anything is set on
    // the object.
    check_master_event_mode(masterEventMode);
    nb::handle(fw().PortmastDriver).attr(ID("__init__"))(self, baseDrv, address, options, connect);
    // With None as address the construction ends here: the object has what the base initialiser
    // gave it, but this function adds no _valid, _sim or views. Any other falsy address raises,
    // and so does one that is not a string.
    if (address.is_none()) return;
    if (!truthy(address)) raise(tk().LinquoException, "Missing simulation master address.");
    if (!PyUnicode_Check(address.ptr())) raise(tk().LinquoException, "Simulation master address has to be a string.");

    nb::object none = nb::none();
    set_attr(self, ID("_commThreadLock"), velkor::framework::own_lock(host_class("threading", "Lock")()));
    set_attr(self, ID("_valid"), Py_True);
    set_attr(self, ID("_simDeviceDrivers"), nb::dict());
    set_attr(self, ID("_simDevices"), nb::dict());
    // Stored in upper case, because check_master_event_mode accepts any case but does not hand
    // back the converted text.
    set_attr(self, ID("_masterEventMode"), masterEventMode.attr(ID("upper"))());
    set_attr(self, ID("numPorts"), nb::int_(0));

    // The views below are all made over this one capsule, so it has to exist first. The per-port
    // lists seen from Python and the native code that uses host_master thus work on the same
    // state.
    nb::object capsule = new_host_master();
    set_attr(self, ID("_sim"), capsule);
    // Pairs each Python attribute with its native column. digitalOutput gets its view further
    // down, and eventAvailable and pdOutValid have no list of their own here, being the two
    // elements of evPdOutStatus.
    const std::pair<const char *, Column> columns[] = {
        {"_iolMode", Column::iolMode},           {"_cfgPortMode", Column::cfgPortMode},
        {"_cfgDioMode", Column::cfgDioMode},     {"_cfgDsMode", Column::cfgDsMode},
        {"_cfgIolRev", Column::cfgIolRev},       {"_cfgInspLevel", Column::cfgInspLevel},
        {"_cfgVid", Column::cfgVid},             {"_cfgDid", Column::cfgDid},
        {"_cfgPdInBytes", Column::cfgPdInBytes}, {"_cfgPdOutBytes", Column::cfgPdOutBytes}};
    for (auto &[name, col] : columns) set_attr(self, nb::str(name), make_view(capsule, ViewKind::column, col));
    set_attr(self, ID("_dataStorage"), make_view(capsule, ViewKind::dataStorage));
    set_attr(self, ID("evPdOutStatus"), make_view(capsule, ViewKind::evPdOutStatus));
    set_attr(self, ID("pdOut"), make_view(capsule, ViewKind::pdOut));
    set_attr(self, ID("_digitalOutput"), make_view(capsule, ViewKind::column, Column::digitalOutput));
    set_attr(self, ID("_pdStreamTimer"), none);
    set_attr(self, ID("_pdStreamData"), none);
    set_attr(self, ID("_pluggedin"), Py_False);
    set_attr(self, ID("name"), t_str("Simulation"));
    set_attr(self, ID("mac"), none);
    set_attr(self, ID("vendorId"), nb::int_(kMakerVendorId));
    set_attr(self, ID("deviceId"), nb::int_(1));
    set_attr(self, ID("vendor"), t_str("Velkor"));
    set_attr(self, ID("productName"), t_str("Simulator"));
    set_attr(self, ID("productCode"), t_str("Echoport"));

    // One counter for the process, on the class; the GIL makes the step atomic.
    nb::handle base = types().SimBaseDriver;
    // Reached only after the address checks, so a refused construction uses up no serial number.
    nb::object next = concat(get_attr(base, ID("_masterSerial")), nb::int_(1));
    set_attr(base, ID("_masterSerial"), next);
    // Pads with zeros to eight digits: a count of 42 becomes 00000042.
    set_attr(self, ID("serial"), fmt("%.8d", next));
}

// ---------------------------------------------------------------- validity, plug state

nb::object core_is_valid(nb::handle self) {
    // Answers where checkValid raises: a falsy flag is returned as it is, and otherwise the base
    // driver decides.
    nb::object valid = get_attr(self, ID("_valid"));
    if (!truthy(valid)) return valid;
    return get_attr(self, ID("baseDrv")).attr(ID("isValid"))();
}

void core_plugin(nb::handle self) {
    // Validity is checked before the plug state, so an invalid master is reported as invalid even
    // when it is also plugged in already.
    self.attr(ID("checkValid"))();
    nb::object address = get_attr(self, ID("address"));
    if (truthy(get_attr(self, ID("_pluggedin"))))
        raise(tk().LinquoException, concat(nb::str("Simulation master already plugged in: "), to_str(address)));
    log_info("Attached simulation master \"%s\".", address);
    set_attr(self, ID("_pluggedin"), Py_True);
}

void check_active_connection(nb::handle self, nb::handle force) {
    // A truthy force ends the check before _connected is read. Without it, only a master with no
    // active connection passes.
    if (truthy(force) || !truthy(get_attr(self, ID("_connected")))) return;
    raise(tk().DriverException, fmt("Simulation master has active connection: %s. Use force to unplug anyway.",
                                    get_attr(self, ID("address"))));
}

void core_unplug(nb::handle self, nb::handle force) {
    nb::object address = get_attr(self, ID("address"));
    if (!truthy(get_attr(self, ID("_pluggedin"))))
        raise(tk().LinquoException, concat(nb::str("Simulation master already unplugged: "), to_str(address)));
    // Raises when a connection is active and force is not set. The flag is cleared after this
    // call, so a refused unplug leaves the master plugged in. Attached devices stay in their
    // dictionaries either way.
    self.attr(ID("_checkActiveConnection"))(force);
    log_info("Detached simulation master \"%s\".", address);
    set_attr(self, ID("_pluggedin"), Py_False);
}

// ---------------------------------------------------------------- attached devices

nb::object sim_devices(nb::handle self) { return get_attr(self, ID("_simDevices")); }

bool has_device(nb::handle self, nb::handle port) { return has_key(sim_devices(self), port); }

int core_has_iolink(nb::handle self, nb::handle port) {
    // Three kinds of answer: -1 for a port without a device, otherwise the result of _hasIolink
    // for the current port mode as an integer. Callers must compare the value, since -1 counts as
    // true in a plain test.
    if (!has_device(self, port)) return -1;
    nb::object mode = self.attr(ID("getPortMode"))(port);
    return velkor::host::as_int(nb::handle(fw().PortmastDriver).attr(ID("_hasIolink"))(mode));
}

bool device_connected(nb::handle obj) { return truthy(get_attr(obj, ID("_dev")).attr(ID("connected"))()); }

nb::list get_sim_device_ports(nb::handle self, nb::handle onlyConnected) {
    nb::list out;
    nb::object devices = sim_devices(self);
    // onlyConnected has three states: None lists the ports of all attached devices, a true value
    // those with a connected device, a false value those whose device is not connected. With None
    // no device is asked for its connection.
    bool want = onlyConnected.is_none() ? false : truthy(onlyConnected);
    for (auto &[port, obj] : items_of(devices))
        if (onlyConnected.is_none() || device_connected(obj) == want) out.append(port);
    return out;
}

bool passes(nb::handle obj, nb::handle onlyConnected, nb::handle onlyActive) {
    // Both filters have to agree, and None switches one off: onlyConnected false with onlyActive
    // None passes exactly the devices that are not connected. The port mode is queried only when
    // the connection test has passed.
    if (!onlyConnected.is_none() && device_connected(obj) != truthy(onlyConnected)) return false;
    if (onlyActive.is_none()) return true;
    nb::object port = get_attr(get_attr(obj, ID("_simdrv")), ID("port"));
    // The mode comes from the device object's own _mastercore, so this function needs no master
    // argument.
    nb::object mode = get_attr(obj, ID("_mastercore")).attr(ID("getPortMode"))(port);
    return truthy(mode.attr(ID("activated"))()) == truthy(onlyActive);
}

nb::object get_sim_devices(nb::handle self, nb::handle ports, nb::handle onlyConnected, nb::handle onlyActive,
                           nb::handle unlist, nb::handle raiseException) {
    nb::object devices = sim_devices(self);
    bool noFilter = onlyConnected.is_none() && onlyActive.is_none();
    nb::list out;
    if (ports.is_none()) {
        // Without ports the attached devices themselves are walked, so empty ports cannot raise
        // here and the result is a list even for one device.
        for (auto &[port, obj] : items_of(devices))
            if (noFilter || passes(obj, onlyConnected, onlyActive)) out.append(obj);
        return std::move(out);
    }
    // Brings a single port and a list of ports into one form; isList is kept because the shape of
    // the result depends on it.
    bool isList = velkor::toolkin::is_list(ports);
    nb::list selected;
    if (isList) {
        for (nb::handle p : ports) selected.append(p);
    } else {
        selected.append(ports);
    }
    for (nb::handle p : selected) {
        nb::object port = to_int(p);
        nb::object obj = find_item(devices, port);
        // raiseException concerns only ports without a device. A device that is there but fails a
        // filter is left out silently, and a port named twice yields its device twice.
        if (obj.is_valid()) {
            if (passes(obj, onlyConnected, onlyActive)) out.append(obj);
        } else if (truthy(raiseException)) {
            raise(tk().DriverException, fmt("No simulation device available at port %s", port));
        }
    }
    // A bare device is returned only for a single port without filters: 3 gives the object, while
    // [3], or 3 with onlyActive set, gives a list. A single port without a device, when
    // raiseException is false, gives an empty list, which get_sim_drv relies on.
    if (nb::len(out) > 0 && truthy(unlist) && !PyList_Check(ports.ptr()) && !isList && noFilter) return out[0];
    return std::move(out);
}

nb::object get_sim_new_port(nb::handle self) {
    // Collects the ports that count as taken: those with an attached device and those the registry
    // names for this address, even when no device is attached there yet.
    nb::object taken = nb::set(self.attr(ID("getSimDevicePorts"))());
    nb::object regPorts = registry().attr(ID("getPorts"))(get_attr(self, ID("address")));
    for (nb::handle p : regPorts) checked(PySet_Add(taken.ptr(), p.ptr()));
    nb::object n = get_attr(self, ID("numPorts"));
    Py_ssize_t count = velkor::host::as_int64(n);
    // Finds the lowest free port. With ports 0 and 1 attached, port 3 in the registry and 8 ports
    // in all, the result is 2. With a port count of 0 the loop does not run and the exception
    // below follows.
    for (Py_ssize_t p = 0; p < count; ++p) {
        nb::int_ port(p);
        int r = PySet_Contains(taken.ptr(), port.ptr());
        // A negative result means that a Python error is already set; python_error picks it up and
        // carries it through the C++ frames.
        if (r < 0) throw nb::python_error();
        if (!r) return std::move(port);
    }
    raise(tk().DriverException, fmt("Maximum number of ports exceeded: %s", n));
}

nb::object get_sim_dev(nb::handle self, nb::handle port) {
    // Needs no test of the result: with its default arguments getSimDevices returns the bare
    // object for a single port or raises when the port has no device.
    return get_attr(self.attr(ID("getSimDevices"))(port), ID("_dev"));
}

nb::object get_sim_drv(nb::handle self, nb::handle port) {
    // Unlike _getSimDev this turns an empty port into None: with raiseException false the lookup
    // gives an empty list, which the test below catches.
    nb::object r = self.attr(ID("getSimDevices"))(port, nb::arg("raiseException") = false);
    if (!truthy(r)) return nb::none();
    return get_attr(r, ID("_simdrv"));
}

void unplug_sim_device(nb::handle self, nb::handle sim) {
    nb::object port = get_attr(sim, ID("port"));
    nb::object drivers = get_attr(self, ID("_simDeviceDrivers"));
    // Checked before anything is changed, so a call for a port without a driver leaves both
    // dictionaries and the port state untouched.
    if (!has_key(drivers, port)) raise(tk().DriverException, fmt("No simulation device available at port %s", port));
    // Drivers and device objects sit in two dictionaries under the same port key. Both entries
    // have to go, because has_device and the listings read _simDevices while the check above reads
    // _simDeviceDrivers.
    del_item(drivers, port);
    del_item(sim_devices(self), port);
    HostMaster &h = host_master(self);
    std::size_t p = port_index(h, port);
    // One zero byte in a mutable byte string and a digital output of 0 are also the values a new
    // port starts with, so the next device at this port does not meet the outputs written for the
    // last one.
    set_pd_out(h, p, check(PyByteArray_FromStringAndSize("\0", 1)));
    h.state.set(Column::digitalOutput, p, 0);
    // Cuts the links from the driver and its core back to this master, then marks the core as
    // unplugged. The driver's own port attribute is not changed.
    set_attr(sim, ID("master"), nb::none());
    nb::object simCore = get_attr(sim, ID("core"));
    set_attr(simCore, ID("master"), nb::none());
    set_attr(simCore, ID("_pluggedin"), Py_False);
}

// ---------------------------------------------------------------- listing, information

nb::object option(nb::handle options, const char *key, nb::handle def) {
    // The default stands in for a missing key only. A key that is present with the value None
    // yields None, which for the filter options means no filtering.
    return options.attr(ID("get"))(nb::str(key), def);
}

nb::object get_devices(nb::handle self, nb::handle maxNum, nb::handle ports, nb::handle options) {
    nb::list out;
    // An unplugged master yields an empty list instead of an exception, and its ports are not
    // configured.
    if (!truthy(get_attr(self, ID("_pluggedin")))) return std::move(out);
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object none = nb::none();
    nb::object onlyConnected = option(opts, "onlyConnected", none);
    // Active ports only, unless the caller says otherwise. This default is why the activation step
    // below affects what gets listed.
    nb::object onlyActive = option(opts, "onlyActive", Py_True);
    nb::object identIndexes = option(opts, "identIndexes", none);
    nb::object newPort = option(opts, "newPort", Py_False);
    nb::object activate = option(opts, "activatePorts", nb::str("on"));
    nb::object portMode = nb::handle(fw().Mode).attr(ID("fromStr"))(option(opts, "portMode", nb::str("operate")));

    nb::object address = get_attr(self, ID("address"));
    nb::object productName = get_attr(self, ID("productName")), productCode = get_attr(self, ID("productCode"));
    if (truthy(newPort)) {
        bool useNew = ports.is_none();
        if (!useNew) {
            // A given port that already has a device is not new, and the call goes on to the
            // normal listing below.
            useNew = !contains(self.attr(ID("getSimDevicePorts"))(), ports);
        }
        if (useNew) {
            nb::object port = ports.is_none() ? self.attr(ID("getSimNewPort"))() : nb::borrow(ports);
            // An entry for a new port has five fields; entries of attached devices have seven,
            // with the identification and page 1 at the end. The function returns here, so no port
            // is activated for it.
            out.append(nb::make_tuple(self, address, port, productName, productCode));
            return std::move(out);
        }
    }
    // Has to come before the selection: with onlyActive at its default, a device at a deactivated
    // port would otherwise be filtered out. Any value except "off" activates, and ports that are
    // active already keep their configuration.
    if (!equal(activate, nb::str("off"))) {
        for (nb::handle port : parse_ports(self, ports)) {
            nb::object mode = self.attr(ID("getPortMode"))(port);
            if (!truthy(mode.attr(ID("activated"))())) self.attr(ID("setPortConfig"))(port, portMode);
        }
    }
    // The last two arguments switch off unlist and raiseException: the loop below gets a list even
    // for a single port, and ports without a device drop out quietly.
    nb::object selected = self.attr(ID("getSimDevices"))(ports, onlyConnected, onlyActive, false, false);
    for (nb::handle obj : selected) {
        nb::object port = get_attr(get_attr(obj, ID("_simdrv")), ID("port"));
        nb::object ident = obj.attr(ID("_readDeviceIdentification"))(identIndexes);
        nb::object page1 = obj.attr(ID("_readPage1"))();
        out.append(nb::make_tuple(self, address, port, productName, productCode, ident, page1));
    }
    return std::move(out);
}

nb::object get_device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle logger) {
    nb::list out;
    nb::object devices = sim_devices(self);
    for (nb::handle port : parse_ports(self, ports)) {
        // Each parsed port adds one entry, with an empty dictionary where no device is attached,
        // so positions match the ports: for [0, 1] with a device at 1 only, the result is an empty
        // dictionary followed by the information of port 1.
        nb::object obj = find_item(devices, port);
        if (obj.is_valid())
            out.append(get_attr(obj, ID("_dev")).attr(ID("getDeviceInfo"))(identIndexes));
        else
            out.append(nb::dict());
    }
    // Only a Python list keeps a single result wrapped. Unlike in shaped, None as ports gives the
    // bare entry when just one port was parsed.
    if (nb::len(out) == 1 && !PyList_Check(ports.ptr())) return out[0];
    return std::move(out);
}

nb::object get_master_info(nb::handle self) {
    // The dictionary keeps the order of insertion, so the order of these lines is the order in
    // which a reader of the result sees the entries. The firmware version is the version of the
    // base driver.
    nb::dict info;
    info["Address"] = get_attr(self, ID("address"));
    info["Name"] = get_attr(self, ID("name"));
    info["Vendor ID"] = get_attr(self, ID("vendorId"));
    info["Device ID"] = get_attr(self, ID("deviceId"));
    info["Vendor"] = get_attr(self, ID("vendor"));
    info["Product Name"] = get_attr(self, ID("productName"));
    info["Firmware Version"] = get_attr(self, ID("baseDrv")).attr(ID("getDriverVersion"))();
    info["Product Code"] = get_attr(self, ID("productCode"));
    info["Serial Number"] = get_attr(self, ID("serial"));
    info["Number Of Ports"] = get_attr(self, ID("numPorts"));
    info["Event Mode"] = get_attr(self, ID("_masterEventMode"));
    return std::move(info);
}

nb::object get_portmast_bridge(nb::handle self) {
    nb::object address = get_attr(self, ID("address")), mac = get_attr(self, ID("mac"));
    nb::object vid = get_attr(self, ID("vendorId")), did = get_attr(self, ID("deviceId"));
    nb::object name = get_attr(self, ID("name")), vendor = get_attr(self, ID("vendor"));
    nb::object product = get_attr(self, ID("productName")), code = get_attr(self, ID("productCode"));
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object fwVersion = base.attr(ID("getDriverVersion"))();
    nb::object serial = get_attr(self, ID("serial"));
    // The arguments go by position, so their order has to match _genMasterBridge; the firmware
    // version stands between product code and serial number.
    return base.attr(ID("_genMasterBridge"))(address, mac, vid, did, name, vendor, product, code, fwVersion, serial);
}

nb::object get_info(nb::handle self, nb::handle name) {
    nb::dict top;
    // An invalid master is rendered without calling any of the information methods, so __repr__
    // still gives a text for it.
    if (!truthy(get_attr(self, ID("_valid")))) {
        top[name] = nb::str("invalid");
        return json_dumps(top);
    }
    nb::object info;
    try {
        info = self.attr(ID("getMasterInfo"))();
    } catch (nb::python_error &e) {
        // An ordinary exception from getMasterInfo becomes text in the masterInfo entry, so the
        // rest is still rendered. Exceptions outside Exception, such as KeyboardInterrupt, go on
        // to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        info = to_str(e.value());
    }
    nb::dict body;
    body["address"] = get_attr(self, ID("address"));
    body["driverInfo"] = velkor::toolkin::undef_if_none(self.attr(ID("getDriverInfo"))());
    body["masterInfo"] = velkor::toolkin::undef_if_none(info);
    body["mode"] = nb::str("Simulation");
    body["connected"] = get_attr(self, ID("_connected"));
    body["pluggedin"] = get_attr(self, ID("_pluggedin"));
    top[name] = body;
    return json_dumps(top);
}

}  // namespace

void fill_core_identity(ClassBuilderRef c) {
    nb::object none = nb::none();
    // The functions above mostly reach each other through the Python names bound here, so that
    // overrides in subclasses take effect. A renamed method therefore has to be renamed in those
    // calls too.
    c.def("__init__", &core_init, nb::arg("baseDrv"), nb::arg("address") = none, nb::arg("options") = none,
          nb::arg("connect") = false, nb::arg("numPorts") = 16, nb::arg("masterEventMode") = "TMG");
    c.def("isValid", &core_is_valid);
    c.def("checkValid", [](nb::handle self) { core_check_valid(self); });
    c.def("plugin", &core_plugin);
    c.def("pluggedin", [](nb::handle self) { return get_attr(self, ID("_pluggedin")); });
    c.def("unplug", &core_unplug, nb::arg("force") = false);
    c.def("_checkActiveConnection", &check_active_connection, nb::arg("force"));
    c.def("hasIolink", &core_has_iolink, nb::arg("port"));
    c.def("getSimDevicePorts", &get_sim_device_ports, nb::arg("onlyConnected") = none);
    // These defaults make getSimDevices(3) return the device itself or raise, which _getSimDev
    // builds on.
    c.def("getSimDevices", &get_sim_devices, nb::arg("ports") = none, nb::arg("onlyConnected") = none,
          nb::arg("onlyActive") = none, nb::arg("unlist") = true, nb::arg("raiseException") = true);
    c.def("getSimNewPort", &get_sim_new_port);
    c.def("_getSimDev", &get_sim_dev, nb::arg("port"));
    c.def("_getSimDrv", &get_sim_drv, nb::arg("port"));
    c.def("_unplugSimDevice", &unplug_sim_device, nb::arg("sim"));
    // Static, so a mode can be checked before any master exists.
    c.def_static("checkMasterEventMode", &check_master_event_mode, nb::arg("mode"));
}

void fill_core_info(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("getDevices", &get_devices, nb::arg("maxNum") = 0, nb::arg("ports") = none, nb::arg("options") = none);
    // The default for identIndexes is computed once, when the class is built, and that object
    // serves each call that omits the argument.
    c.def("getDeviceInfo", &get_device_info, nb::arg("ports") = none,
          nb::arg("identIndexes") = velkor::framework::ident_indexes(), nb::arg("logger") = none);
    c.def("getMasterInfo", &get_master_info);
    c.def("getPortmastBridge", &get_portmast_bridge);
    c.def("_getInfo", &get_info, nb::arg("name"));
    // Calls _getInfo as a method, so a subclass that replaces it also changes this text. The name
    // passed becomes the single outer key of the JSON.
    c.def("__repr__", [](nb::handle self) { return self.attr(ID("_getInfo"))(nb::str("SimMasterCore")); });
}

}  // namespace velkor::sim
