// CommonDriverManager: the one registry of open base drivers, master drivers,
// active masters with their ports, the front-end's master objects and its
// connected devices.
//
// The registry creates nothing and owns no connection.  Its eight maps are
// plain dictionaries in the instance's attributes, keyed by the family (the
// exact base-driver class), the master address, or (address, port); several
// queries hand out those very maps (or live views of them), never copies.
// It takes no lock: its removals call into drivers, and their disconnects
// call back into the registry, possibly from another thread.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// ---- map helpers (generic mapping protocol, so errors are the host's own)

// map[key], removed from the map.
nb::object pop_item(nb::handle map, nb::handle key) {
    nb::object value = get_item(map, key);
    del_item(map, key);
    return value;
}

nb::object get_or_none(nb::handle map, nb::handle key) { return velkor::host::dict_get(map, key); }

// map.get(key) or a new `fallback` when the key is missing.
template <typename Fallback>
nb::object get_or_new(nb::handle map, nb::handle key) {
    nb::object value = get_or_none(map, key);
    return value.is_none() ? nb::object(Fallback()) : value;
}

nb::list values_of(nb::handle map) { return nb::list(map.attr(ID("values"))()); }

void extend(nb::list &out, nb::handle iterable) {
    for (nb::handle v : iterable) out.append(v);
}

nb::object call(nb::handle obj, nb::handle name) { return obj.attr(name)(); }

// ---- the registry's maps, read from the instance each time

nb::object drivers(nb::handle self) { return get_attr(self, ID("_drivers")); }
nb::object addresses(nb::handle self) { return get_attr(self, ID("_addresses")); }
nb::object masters(nb::handle self) { return get_attr(self, ID("_masters")); }
nb::object open_addresses(nb::handle self) { return get_attr(self, ID("_openAddresses")); }
nb::object open_masters(nb::handle self) { return get_attr(self, ID("_openMasters")); }
nb::object ports_map(nb::handle self) { return get_attr(self, ID("_ports")); }
nb::object portmasts(nb::handle self) { return get_attr(self, ID("_portmasts")); }
nb::object open_devs(nb::handle self) { return get_attr(self, ID("_openDevs")); }

nb::object family_of(nb::handle drv) { return call(drv, ID("getBaseDriverType")); }
nb::object name_of(nb::handle drv) { return call(drv, ID("driverName")); }

// Takes the master at `address` out of `map` and the address out of its
// family's list in `family_lists`; returns the master taken out.
nb::object take_master(nb::handle map, nb::handle family_lists, nb::handle address) {
    nb::object drv = pop_item(map, address);
    get_item(family_lists, family_of(drv)).attr(ID("remove"))(address);
    return drv;
}

// ---- errors and debug lines

nb::object text_of(const char *text) { return nb::str(text); }
nb::object text_of(nb::handle value) { return to_str(value); }

// The concatenated text forms of `parts`, raised as a DriverException.
template <typename... Parts>
[[noreturn]] void fail(const Parts &...parts) {
    nb::object text = nb::str("");
    auto append = [&text](nb::object part) {
        text = nb::steal(PyUnicode_Concat(text.ptr(), part.ptr()));
        if (!text.is_valid()) throw nb::python_error();
    };
    (append(text_of(parts)), ...);
    raise(types().DriverException, text);
}

// The front-end's logger when a debug line would be written now: the
// front-end is attached (CommonDriverManager.iodd is true) and its logger
// lets debug lines through.  Empty otherwise; then nothing is read for the
// line.
nb::object debug_logger() {
    nb::object iodd = get_attr(types().CommonDriverManager, ID("iodd"));
    if (!truthy(iodd)) return {};
    nb::object logger = get_attr(iodd, ID("_logger"));
    if (!log_wanted(logger, LogOp::debug)) return {};
    return logger;
}

template <typename... Args>
void debug_line(nb::handle logger, const char *fmt, Args &&...args) {
    log_call(logger, LogOp::debug, nb::str(fmt), nb::make_tuple(std::forward<Args>(args)...));
}

// Writes the debug line that `write(logger)` builds, when one would be
// written, after a change of the registry took effect: a failing logger (or
// a failing text form of the line's argument) must not turn the change into
// a reported failure.  Errors that are no ordinary exceptions pass.
template <typename Write>
void debug_after_change(Write &&write) {
    try {
        if (nb::object logger = debug_logger()) write(logger);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// ---- construction and base drivers

void manager_init(nb::handle self) {
    for (nb::handle name : {ID("_drivers"), ID("_addresses"), ID("_masters"), ID("_openAddresses"),
                            ID("_openMasters"), ID("_ports"), ID("_portmasts"), ID("_openDevs")})
        set_attr(self, name, nb::dict());
}

bool check_base_driver_active(nb::handle self, nb::handle drvType) {
    return contains(drivers(self), drvType);
}

nb::object get_base_drivers(nb::handle self) { return call(drivers(self), ID("values")); }

nb::object get_base_driver(nb::handle self, nb::handle drvType) {
    nb::object map = drivers(self);
    if (!contains(map, drvType)) fail("No driver registered for ", name_of(drvType), ".");
    return get_item(map, drvType);
}

void add_base_driver(nb::handle self, nb::handle drv) {
    nb::handle family((PyObject *) Py_TYPE(drv.ptr()));
    nb::object map = drivers(self);
    if (contains(map, family)) fail("Driver already registered: ", name_of(drv), ".");
    set_item(map, family, drv);
    set_item(addresses(self), family, nb::list());
    set_item(open_addresses(self), family, nb::list());
    set_item(portmasts(self), family, nb::dict());
    // Registered from here on: the base driver's constructor, which calls
    // this last, must not fail with its family left registered.
    debug_after_change([&](nb::handle logger) {
        debug_line(logger, "Opened base driver \"%s\".", name_of(drv));
    });
}

void remove_base_driver(nb::handle self, nb::handle drvType, nb::handle force) {
    nb::object drv = self.attr(ID("getBaseDriver"))(drvType);
    nb::object registered = self.attr(ID("getDriverAddresses"))(drvType);
    nb::object active = self.attr(ID("getActiveDriverAddresses"))(drvType);
    if (truthy(active) && !truthy(force)) fail("Cannot remove active driver ", name_of(drv), ".");
    // removeMasterDriver takes each address out of the family's list.  A
    // forced removal finishes whatever a master's removal raises (raised
    // once the family is gone).
    FirstError errors(truthy(force));
    nb::list snapshot(registered);
    for (nb::handle address : snapshot)
        removal_step(errors, [&] { self.attr(ID("removeMasterDriver"))(address, force); });
    del_item(addresses(self), drvType);
    del_item(open_addresses(self), drvType);
    del_item(portmasts(self), drvType);
    drv = pop_item(drivers(self), drvType);
    // The family is gone now, so the driver's close does not come back here.
    errors.run([&] {
        if (truthy(get_attr(drv, ID("_active")))) call(drv, ID("close"));
    });
    debug_after_change([&](nb::handle logger) {
        debug_line(logger, "Closed base driver \"%s\".", name_of(drv));
    });
    errors.finish();
}

// ---- registered masters

nb::object get_driver_addresses(nb::handle self, nb::handle drvType) {
    return get_or_new<nb::list>(addresses(self), drvType);
}

nb::list get_master_addresses(nb::handle self) { return nb::list(masters(self)); }

nb::list get_master_drivers(nb::handle self) { return values_of(masters(self)); }

nb::object get_master_driver(nb::handle self, nb::handle address) {
    nb::object map = masters(self);
    if (!contains(map, address)) fail("No master registered for ", address, ".");
    return get_item(map, address);
}

bool check_master_driver(nb::handle self, nb::handle address) { return contains(masters(self), address); }

void add_master_driver(nb::handle self, nb::handle address, nb::handle drv) {
    nb::object map = masters(self);
    if (contains(map, address)) fail("Master already registered for ", address, ".");
    nb::object family_list = get_item(addresses(self), family_of(drv));
    family_list.attr(ID("append"))(address);
    set_item(map, address, drv);
}

void remove_master_driver(nb::handle self, nb::handle address, nb::handle force) {
    nb::object drv = self.attr(ID("getMasterDriver"))(address);
    // A master registered as active is deactivated whether or not it still
    // reports a connection: one that lost its connection would otherwise
    // stay active and block its address for good.  Its disconnect is called
    // only while it is connected (removeActiveMasterDriver decides).
    // Forced, it is removed also when its disconnect fails (raised after).
    FirstError errors(truthy(force));
    removal_step(errors, [&] {
        if (contains(open_masters(self), address)) self.attr(ID("removeActiveMasterDriver"))(address, force);
    });
    drv = take_master(masters(self), addresses(self), address);
    debug_after_change([&](nb::handle logger) {
        debug_line(logger, "%s master \"%s\" removed", name_of(drv), address);
    });
    errors.finish();
}

// ---- active masters

nb::object get_active_driver_addresses(nb::handle self, nb::handle drvType) {
    return get_or_new<nb::list>(open_addresses(self), drvType);
}

nb::list get_active_master_addresses(nb::handle self) { return nb::list(open_masters(self)); }

nb::list get_inactive_master_addresses(nb::handle self) {
    nb::object active = self.attr(ID("getActiveMasterAddresses"))();
    nb::object all = self.attr(ID("getMasterAddresses"))();
    nb::list out;
    for (nb::handle address : all)
        if (!contains(active, address)) out.append(address);
    return out;
}

nb::list get_active_master_drivers(nb::handle self) { return values_of(open_masters(self)); }

nb::object get_active_master_driver(nb::handle self, nb::handle address) {
    nb::object map = open_masters(self);
    if (!contains(map, address)) fail("No active master registered for ", address, ".");
    return get_item(map, address);
}

bool check_active_master_driver(nb::handle self, nb::handle address) {
    return contains(open_masters(self), address);
}

// The connection line names the product and the serial number from the
// master's cached information only: asking the master here could fail
// after the registration took effect.  A missing name shows as "undefined";
// the name and the number are the master's own text, shown as peer text.
void log_master_connected(nb::handle logger, nb::handle address, nb::handle drv) {
    nb::object info = get_attr_opt(drv, ID("_masterInfo"));
    nb::object name = nb::none();
    nb::object suffix = nb::str("");
    if (info.is_valid() && truthy(info)) {
        nb::object get = info.attr(ID("get"));
        name = get("Product Name");
        if (!truthy(name)) name = get("Product Code");
        nb::object serial = get("Serial Number");
        if (truthy(serial)) suffix = percent_format(nb::str(", S/N: %s"), nb::make_tuple(peer_text(serial)));
    }
    if (name.is_none()) name = nb::str("undefined");
    debug_line(logger, "%s master connected to \"%s\": %s%s", name_of(drv), address, peer_text(name), suffix);
}

void add_active_master_driver(nb::handle self, nb::handle address, nb::handle drv) {
    nb::object map = open_masters(self);
    if (contains(map, address)) fail("Active master already registered for ", address, ".");
    nb::object family_list = get_item(open_addresses(self), family_of(drv));
    family_list.attr(ID("append"))(address);
    set_item(map, address, drv);
    set_item(ports_map(self), address, nb::dict());
    // The master is active from here on.
    debug_after_change([&](nb::handle logger) { log_master_connected(logger, address, drv); });
}

void remove_active_master_driver(nb::handle self, nb::handle address, nb::handle force) {
    nb::object drv = self.attr(ID("getActiveMasterDriver"))(address);
    nb::object ports = get_or_none(ports_map(self), address);
    bool forced = truthy(force);
    if (truthy(ports) && !forced) fail("Cannot remove active master ", address, ".");
    if (!forced && truthy(call(drv, ID("connected")))) fail("Cannot remove active master ", address, ".");
    // Forced, every device and the master are taken down and the entries go
    // whatever a disconnect raises; the first error is raised after.
    FirstError errors(forced);
    if (truthy(ports)) {
        // Each forced removal disconnects the device, which removes its own
        // entry: walk a copy of the port numbers.
        nb::list numbers(ports);
        for (nb::handle port : numbers) removal_step(errors, [&] { self.attr(ID("removePort"))(address, port, force); });
    }
    removal_step(errors, [&] {
        // The registry deactivates it: the master's disconnect must not call back.
        if (truthy(call(drv, ID("connected"))))
            drv.attr(ID("disconnect"))(nb::none(), force, nb::arg("removeDriverOrigin") = true);
    });
    // A disconnect that failed leaves nothing of the master running.
    if (errors.failed()) {
        nb::object end = get_attr_opt(drv, ID("_endSession"));
        if (end.is_valid()) errors.run([&] { end(); });
    }
    del_item(ports_map(self), address);
    drv = take_master(open_masters(self), open_addresses(self), address);
    debug_after_change([&](nb::handle logger) {
        debug_line(logger, "%s master \"%s\" disconnected", name_of(drv), address);
    });
    errors.finish();
}

// ---- ports of active masters

nb::object get_ports(nb::handle self, nb::handle address) {
    return get_or_new<nb::dict>(ports_map(self), address);
}

// `ports and port in ports`: None without a port map, the empty map itself,
// or whether the port is registered.
nb::object check_active_ports(nb::handle self, nb::handle address, nb::handle port) {
    nb::object ports = get_or_none(ports_map(self), address);
    if (!truthy(ports)) return ports;
    return nb::bool_(contains(ports, port));
}

nb::tuple get_port(nb::handle self, nb::handle address, nb::handle port) {
    nb::object ports = get_or_none(ports_map(self), address);
    if (!truthy(ports)) fail("Cannot access port for inactive ", address, ".");
    if (!contains(ports, port)) fail("Port ", port, " not available for ", address, ".");
    return nb::make_tuple(ports, get_item(ports, port));
}

nb::object get_port_driver(nb::handle self, nb::handle address, nb::handle port) {
    return get_item(self.attr(ID("_getPort"))(address, port), nb::int_(1));
}

nb::list get_port_drivers(nb::handle self, nb::handle address) {
    nb::list out;
    if (truthy(address)) {
        extend(out, values_of(self.attr(ID("getPorts"))(address)));
    } else {
        for (nb::handle ports : values_of(ports_map(self))) extend(out, values_of(ports));
    }
    return out;
}

void add_port(nb::handle self, nb::handle address, nb::handle port, nb::handle drv) {
    if (truthy(self.attr(ID("checkActivePorts"))(address, port)))
        fail("Master ", address, " has already active port ", port, ".");
    set_item(get_item(ports_map(self), address), port, drv);
}

// force None: the device driver's own disconnect removing its entry; the
// device is neither asked nor disconnected.
void remove_port(nb::handle self, nb::handle address, nb::handle port, nb::handle force) {
    nb::object found = self.attr(ID("_getPort"))(address, port);
    nb::object ports = get_item(found, nb::int_(0));
    nb::object drv = get_item(found, nb::int_(1));
    // Forced, the entry goes also when the device's disconnect fails.
    FirstError errors(!force.is_none() && truthy(force));
    if (!force.is_none() && truthy(call(drv, ID("connected")))) {
        if (!truthy(force)) fail("Cannot remove active master ", address, ".");
        removal_step(errors, [&] { call(drv, ID("disconnect")); });  // removes the entry itself
    }
    if (contains(ports, port)) del_item(ports, port);
    errors.finish();
}

// ---- front-end master objects and connected devices

nb::object get_portmast(nb::handle self, nb::handle baseType, nb::handle address) {
    nb::object family = get_or_none(portmasts(self), baseType);
    if (!truthy(family)) return nb::none();
    return get_or_none(family, address);
}

nb::list get_portmasts(nb::handle self) {
    nb::list out;
    for (nb::handle family : values_of(portmasts(self))) extend(out, values_of(family));
    return out;
}

void add_portmast(nb::handle self, nb::handle master) {
    nb::object family = family_of(get_attr(master, ID("_master")));
    nb::object address = get_attr(master, ID("address"));
    if (!self.attr(ID("getPortmast"))(family, address).is_none())
        fail("Master already registered for ", address, ".");
    set_item(get_item(portmasts(self), family), address, master);
}

void remove_portmast(nb::handle self, nb::handle master) {
    nb::object family = family_of(get_attr(master, ID("_master")));
    nb::object address = get_attr(master, ID("address"));
    if (self.attr(ID("getPortmast"))(family, address).is_none())
        fail("No master registered for ", address, ".");
    del_item(get_item(portmasts(self), family), address);
}

void add_connected_dev(nb::handle self, nb::handle aName, nb::handle aDev) {
    set_item(open_devs(self), aName, aDev);
}

nb::object get_connected_dev(nb::handle self, nb::handle aName) {
    return get_or_none(open_devs(self), aName);
}

nb::list get_connected_devs(nb::handle self) { return values_of(open_devs(self)); }

nb::list get_connected_dev_ports(nb::handle self, nb::handle address) {
    nb::object devs = open_devs(self);
    if (!truthy(address)) return nb::list(devs);
    nb::list out;
    nb::object first = nb::int_(0), second = nb::int_(1);
    for (nb::handle key : devs)
        if (get_item(key, first).equal(address)) out.append(get_item(key, second));
    return out;
}

nb::object remove_connected_dev(nb::handle self, nb::handle aName) {
    return pop_item(open_devs(self), aName);
}

// ---- renaming a master address

// The entry of `old` moves to `new` and takes the last place; an entry
// already under `new` is replaced.  Equal keys leave the map as it is.
void rename_key(nb::handle adict, nb::handle old_key, nb::handle new_key) {
    if (!contains(adict, old_key) || old_key.equal(new_key)) return;
    nb::object value = get_item(adict, old_key);
    if (contains(adict, new_key)) del_item(adict, new_key);
    set_item(adict, new_key, value);
    del_item(adict, old_key);
}

void rename_address(nb::handle self, nb::handle oldAddr, nb::handle newAddr) {
    nb::object ports = get_item(ports_map(self), oldAddr);
    if (oldAddr.equal(newAddr)) return;
    nb::object second = nb::int_(1);
    for (nb::handle drv : values_of(ports)) {
        nb::object handle = get_attr(drv, ID("_connectediodd"));
        if (!truthy(handle)) continue;
        nb::object port = get_item(get_attr(handle, ID("_port")), second);
        set_attr(handle, ID("_port"), nb::make_tuple(newAddr, port));
        set_attr(get_attr(handle, ID("_device")), ID("_address"), newAddr);
    }
    rename_key(masters(self), oldAddr, newAddr);
    rename_key(open_masters(self), oldAddr, newAddr);
    rename_key(ports_map(self), oldAddr, newAddr);
    for (nb::handle family : values_of(portmasts(self))) rename_key(family, oldAddr, newAddr);
    nb::object devs = open_devs(self);
    for (nb::handle key : nb::list(devs)) {
        if (!get_item(key, nb::int_(0)).equal(oldAddr)) continue;
        rename_key(devs, key, nb::make_tuple(newAddr, get_item(key, second)));
    }
    for (nb::object map : {addresses(self), open_addresses(self)}) {
        for (nb::handle list : values_of(map)) {
            if (!contains(list, oldAddr)) continue;
            list.attr(ID("remove"))(oldAddr);
            if (!contains(list, newAddr)) list.attr(ID("append"))(newAddr);
        }
    }
}

}  // namespace

void define_driver_manager(nb::module_ &m) {
    ClassBuilder c(m, "CommonDriverManager", {}, "Manager for commonly used drivers.");
    c.attr("iodd", nb::none());
    c.def("__init__", &manager_init);
    // base drivers
    c.def("checkBaseDriverActive", &check_base_driver_active, nb::arg("drvType").none());
    c.def("getBaseDrivers", &get_base_drivers);
    c.def("getBaseDriver", &get_base_driver, nb::arg("drvType").none());
    c.def("addBaseDriver", &add_base_driver, nb::arg("drv").none());
    c.def("removeBaseDriver", &remove_base_driver, nb::arg("drvType").none(), nb::arg("force").none() = false);
    // registered masters
    c.def("getDriverAddresses", &get_driver_addresses, nb::arg("drvType").none());
    c.def("getMasterAddresses", &get_master_addresses);
    c.def("getMasterDrivers", &get_master_drivers);
    c.def("getMasterDriver", &get_master_driver, nb::arg("address").none());
    c.def("checkMasterDriver", &check_master_driver, nb::arg("address").none());
    c.def("addMasterDriver", &add_master_driver, nb::arg("address").none(), nb::arg("drv").none());
    c.def("removeMasterDriver", &remove_master_driver, nb::arg("address").none(), nb::arg("force").none() = false);
    // active masters
    c.def("getActiveDriverAddresses", &get_active_driver_addresses, nb::arg("drvType").none());
    c.def("getActiveMasterAddresses", &get_active_master_addresses);
    c.def("getInactiveMasterAddresses", &get_inactive_master_addresses);
    c.def("getActiveMasterDrivers", &get_active_master_drivers);
    c.def("getActiveMasterDriver", &get_active_master_driver, nb::arg("address").none());
    c.def("checkActiveMasterDriver", &check_active_master_driver, nb::arg("address").none());
    c.def("addActiveMasterDriver", &add_active_master_driver, nb::arg("address").none(), nb::arg("drv").none());
    c.def("removeActiveMasterDriver", &remove_active_master_driver, nb::arg("address").none(),
          nb::arg("force").none() = false);
    // ports
    c.def("getPorts", &get_ports, nb::arg("address").none());
    c.def("checkActivePorts", &check_active_ports, nb::arg("address").none(), nb::arg("port").none());
    c.def("_getPort", &get_port, nb::arg("address").none(), nb::arg("port").none());
    c.def("getPortDriver", &get_port_driver, nb::arg("address").none(), nb::arg("port").none());
    c.def("getPortDrivers", &get_port_drivers, nb::arg("address").none() = nb::none());
    c.def("addPort", &add_port, nb::arg("address").none(), nb::arg("port").none(), nb::arg("drv").none());
    c.def("removePort", &remove_port, nb::arg("address").none(), nb::arg("port").none(), nb::arg("force").none() = false);
    // front-end master objects and connected devices
    c.def("getPortmast", &get_portmast, nb::arg("baseType").none(), nb::arg("address").none());
    c.def("getPortmasts", &get_portmasts);
    c.def("addPortmast", &add_portmast, nb::arg("master").none());
    c.def("removePortmast", &remove_portmast, nb::arg("master").none());
    c.def("addConnectedDev", &add_connected_dev, nb::arg("aName").none(), nb::arg("aDev").none());
    c.def("getConnectedDev", &get_connected_dev, nb::arg("aName").none());
    c.def("getConnectedDevs", &get_connected_devs);
    c.def("getConnectedDevPorts", &get_connected_dev_ports, nb::arg("address").none() = nb::none());
    c.def("removeConnectedDev", &remove_connected_dev, nb::arg("aName").none());
    // renaming
    c.def_static("_renameKey", &rename_key, nb::arg("adict").none(), nb::arg("old").none(), nb::arg("new").none());
    c.def("renameAddress", &rename_address, nb::arg("oldAddr").none(), nb::arg("newAddr").none());
    types().CommonDriverManager = c.type().release();
}

}  // namespace velkor::toolkin
