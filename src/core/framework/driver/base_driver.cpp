// IoddBaseDriver: the root of every base driver, and the state that all
// driver families share in one process (registry, statistics store, master
// IP registry, event loop, lock switch and plot backend).
//
// Class-wide state is always reached through IoddBaseDriver itself, so every
// family sees one copy; operations a family may override are called through
// the object.
#include "framework/driver/base_driver.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/gil.hpp"
#include "toolkin/toolkin.hpp"
#include "framework/net/common.hpp"
#include "framework/net/failures.hpp"
#include "framework/serial/port.hpp"
#include "proto/seconds.hpp"
#include "transport/fork_child.hpp"
#include "transport/serial_line.hpp"
#include "transport/tcp_socket.hpp"
#include "transport/udp_socket.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// A class attribute (the driver registry, the statistics store) as the
// class's own dictionaries hold it now.  Read past the host's attribute
// cache: replacing the attribute drops the old value before the cache
// forgets it, so a driver that the old registry's end finalises (and that
// closes itself) would otherwise be handed the registry being destroyed.
nb::object cls_attr(nb::handle name) {
    nb::handle cls = base_class();
    PyObject *mro = ((PyTypeObject *) cls.ptr())->tp_mro;
    if (mro && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *dict = ((PyTypeObject *) PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!dict) continue;
            if (!PyDict_CheckExact(dict)) break;  // not the host's own kind: the ordinary lookup
            PyObject *v = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
            if (v && !Py_TYPE(v)->tp_descr_get) return nb::borrow(v);
            if (v) break;  // a descriptor: the ordinary lookup binds it
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return get_attr(cls, name);
}

[[noreturn]] void abstract() { raise(tk().NotImplementedAbstract); }

using velkor::host::contains;
using velkor::host::equal;

// "<head>" + text + "<tail>", the text in its ordinary form.
nb::object quoted(const char *head, nb::handle value, const char *tail) {
    return concat(concat(nb::str(head), to_str(value)), nb::str(tail));
}

// A driver entry of an option call: a text is the name itself, anything else
// is asked for its driverName.
nb::object driver_name_of(nb::handle drv) {
    if (PyUnicode_Check(drv.ptr())) return nb::borrow(drv);
    return drv.attr(ID("driverName"))();
}

nb::object lower(nb::handle text) { return text.attr(ID("lower"))(); }

nb::list as_list(nb::handle value) {
    if (PyList_Check(value.ptr())) return nb::borrow<nb::list>(value);
    nb::list one;
    one.append(value);
    return one;
}

// ---- construction, identity, options

void init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    (void) driverPaths;  // accepted for the families; nothing reads it
    (void) options;      // applied by the concrete constructor through refreshOptions
    set_attr(self, ID("_threadLock"), nb::none());
    set_attr(self, ID("_active"), nb::bool_(false));
    set_attr(self, ID("portNumbering"), portNumbering);
    set_attr(self, ID("_version"), nb::none());
    set_attr(self, ID("_build"), nb::none());
    set_attr(self, ID("_datum"), nb::none());
    set_attr(self, ID("_threadLock"), own_lock(self.attr(ID("getThreadingLock"))()));
    set_attr(self, ID("debugEventTimer"), nb::int_(0));
}

nb::dict get_driver_info(nb::handle self) {
    nb::object name = self.attr(ID("driverName"))();
    nb::object version = get_attr(self, ID("_version"));
    if (version.is_none()) raise(PyExc_RuntimeError, quoted("No info for driver: ", name, ""));
    nb::dict info;
    info["name"] = name;
    info["version"] = version;
    info["build"] = get_attr(self, ID("_build"));
    info["date"] = get_attr(self, ID("_datum"));
    return info;
}

nb::object get_driver_version(nb::handle self) {
    nb::object info = self.attr(ID("getDriverInfo"))();
    PyObject *r = PyObject_GetItem(info.ptr(), ID("version").ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object get_master(nb::handle, nb::handle, nb::handle, nb::handle) { abstract(); }

nb::object connect(nb::handle self, nb::handle target, nb::handle options) {
    nb::object get = self.attr(ID("getMaster"));
    return get(target, options, nb::arg("connect") = true);
}

nb::object discover(nb::handle, nb::handle, nb::handle, nb::handle) { abstract(); }
void discovery_blink(nb::handle, nb::handle) { abstract(); }

void refresh_options(nb::handle self, nb::handle options) {
    if (!truthy(options)) return;
    remember_options(self, options);  // what a raised time-out is merged into
    set_attr(self, ID("debugEventTimer"), options.attr(ID("get"))(ID("debugEventTimer"), 0));
}

nb::object is_valid(nb::handle self) { return get_attr(self, ID("_active")); }

// ---- the prompt close

using steady = std::chrono::steady_clock;

// One attempt of an exchange on a link whose waits last `timeout` each, in
// `reads` reads: how long the close waits for a peer that does not answer.
steady::time_point attempt_end(velkor::transport::Timeout timeout, nb::handle owner) {
    if (!timeout) return steady::time_point::max();
    long reads = 1;
    nb::object r = get_attr_opt(owner, ID("_recvRetries"));
    if (r.is_valid() && PyLong_CheckExact(r.ptr())) reads = std::max(1L, std::min(long(as_int64(r)), 16L));
    return velkor::proto::deadline_after(steady::now(), *timeout * double(reads));
}

// The engine socket an attribute holds, none for anything else (closed,
// never opened, a stand-in of the caller's).
template <typename Socket, typename Of>
std::shared_ptr<Socket> socket_in(nb::handle owner, nb::handle name, Of of) {
    nb::object sock = get_attr_opt(owner, name);
    if (!sock.is_valid() || sock.is_none()) return nullptr;
    try {
        return of(sock);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

// The exchange attempts of a driver or master while the close talks to its
// peers: one, the setting given back afterwards; and the driver's HTTP
// requests, cut while the close runs.
class OneAttempt {
public:
    void hold_requests(nb::handle owner) {
        nb::object pool = get_attr_opt(owner, ID("_http"));
        if (!pool.is_valid()) return;
        if (auto gate = velkor::framework::net::close_pool_requests(pool)) {
            gates_.push_back(std::move(gate));
            pools_.push_back(std::move(pool));
        }
    }

    void hold(nb::handle owner) {
        nb::object n = get_attr_opt(owner, ID("_sendRetries"));
        if (!n.is_valid() || !PyLong_CheckExact(n.ptr())) return;
        set_attr(owner, ID("_sendRetries"), nb::int_(1));
        kept_.emplace_back(nb::borrow(owner), std::move(n));
    }
    ~OneAttempt() {
        for (auto &[owner, n] : kept_) {
            if (PyObject_SetAttr(owner.ptr(), ID("_sendRetries").ptr(), n.ptr()) != 0) PyErr_Clear();
        }
    }

private:
    std::vector<std::pair<nb::object, nb::object>> kept_;
    std::vector<nb::object> pools_;  // kept while their gates hold
    std::vector<std::unique_ptr<velkor::transport::ClosingGroup>> gates_;
};

// The start of a close: every wait in flight on the links of the driver
// and of its family's active masters (the base driver's UDP socket, each
// master's TCP socket or serial line, the driver's HTTP requests) ends at
// once with an error, and so does every later one of other threads; the
// close's own requests make one attempt each, and their waits all end at
// one attempt's time from now, so that peers that do not answer cost that
// time once, however many they are.
void end_link_waits(nb::handle self, nb::handle registry, nb::handle family, OneAttempt &attempts) {
    using velkor::framework::net::tcp_of;
    using velkor::framework::net::udp_of;
    attempts.hold(self);
    attempts.hold_requests(self);
    if (auto udp = socket_in<velkor::transport::UdpSocket>(self, ID("_udp"), udp_of))
        udp->end_waits(attempt_end(udp->timeout(), self));
    nb::object addresses = registry.attr(ID("getActiveDriverAddresses"))(family);
    for (nb::handle address : nb::list(addresses)) {
        nb::object master = registry.attr(ID("getActiveMasterDriver"))(address);
        attempts.hold(master);
        if (auto tcp = socket_in<velkor::transport::TcpSocket>(master, ID("sock"), tcp_of))
            tcp->end_waits(attempt_end(tcp->timeout(), master));
        nb::object handle = get_attr_opt(master, ID("handle"));
        if (!handle.is_valid() || handle.is_none()) continue;
        std::optional<std::chrono::microseconds> timeout;
        if (auto *line = velkor::framework::serial::serial_line_of(handle, timeout)) {
            velkor::transport::Timeout secs;
            if (timeout) secs = std::chrono::duration<double>(*timeout).count();
            line->end_waits(attempt_end(secs, master));
        }
    }
}

// Unregisters the family only when the driver registered for it is this
// very object: closing a stale driver must not tear down a newer live one of
// the same family.
//
// A removal cut short by Ctrl-C, or refused where a step needs a lock the
// calling thread holds (a close from a signal handler that runs inside a
// driver call), leaves the family registered with what it has not taken
// down yet, and the driver valid again: the next close (or the driver's
// end) finishes it, never returning with a master of the family still
// connected.
void close(nb::handle self) {
    set_attr(self, ID("_active"), nb::bool_(false));
    nb::object registry = cls_attr(ID("commonDrivers"));
    nb::handle family((PyObject *) Py_TYPE(self.ptr()));
    if (!truthy(registry.attr(ID("checkBaseDriverActive"))(family))) return;
    nb::object registered = registry.attr(ID("getBaseDriver"))(family);
    if (!registered.is(self)) return;
    velkor::transport::ClosingThread closing;
    OneAttempt attempts;
    {
        FirstError errors;
        errors.run([&] { end_link_waits(self, registry, family, attempts); });
        try {
            removal_step(errors, [&] { registry.attr(ID("removeBaseDriver"))(family, nb::arg("force") = true); });
        } catch (nb::python_error &e) {
            // Cut short (Ctrl-C) or refused: what is still registered stays
            // for the next close to finish.
            if (truthy(registry.attr(ID("checkBaseDriverActive"))(family)) &&
                registry.attr(ID("getBaseDriver"))(family).is(self))
                set_attr(self, ID("_active"), nb::bool_(true));
            throw;
        }
        errors.finish();
    }
}

}  // namespace

void close_masters_then_links(nb::handle self, const std::function<void()> &closeLinks) {
    velkor::host::FirstError errors;
    // A close of the masters cut short (Ctrl-C) or refused leaves the links
    // open with them, for the next close to finish.
    velkor::host::removal_step(errors, [&] { close(self); });
    errors.run(closeLinks);
    errors.finish();
}

namespace {

nb::object get_driver_options(nb::handle optionslist, nb::handle drvs);

nb::object get_options(nb::handle self, nb::handle optionslist, nb::handle drvs) {
    (void) drvs;  // the family's own name is what counts
    nb::list names;
    names.append(self.attr(ID("driverName"))());
    return get_driver_options(optionslist, names);
}

// ---- master lookup and the master IP registry

nb::object get_stat(nb::handle self, nb::handle address, nb::handle port) {
    nb::object store = cls_attr(ID("globalStat"));
    if (port.is_none()) return store.attr(ID("getMasterStatistics"))(self, address);
    return store.attr(ID("getDevStatistics"))(self, port, address);
}

nb::object gen_master_bridge(nb::handle self, nb::handle address, nb::handle mac, nb::handle vendorId,
                             nb::handle deviceId, nb::handle name, nb::handle vendor,
                             nb::handle productName, nb::handle productCode, nb::handle fwVersion,
                             nb::handle serialNumber, nb::handle special, nb::handle masterDrv) {
    return types().PortmastBridge(self, address, mac, vendorId, deviceId, name, vendor, productName,
                                  productCode, fwVersion, serialNumber, special, masterDrv);
}

void register_master_ip(nb::handle self, nb::handle address) {
    nb::object name = self.attr(ID("driverName"))();
    nb::object ips = cls_attr(ID("_masterIps"));
    nb::object list = ips.attr(ID("get"))(name);
    if (list.is_none()) {
        nb::list fresh;
        fresh.append(address);
        if (PyObject_SetItem(ips.ptr(), name.ptr(), fresh.ptr()) != 0) throw nb::python_error();
    } else if (!contains(list, address)) {
        list.attr(ID("append"))(address);
    }
}

bool has_master_ip(nb::handle address, nb::handle ignoreDriver) {
    nb::object ips = cls_attr(ID("_masterIps"));
    for (nb::handle entry : ips.attr(ID("items"))()) {
        nb::object name = entry[0], list = entry[1];
        if (contains(list, address) && !equal(name, ignoreDriver)) return true;
    }
    return false;
}

void clear_master_ips() { cls_attr(ID("_masterIps")).attr(ID("clear"))(); }

// A base driver destroyed while still valid closes itself; an error of that
// close stays in the destructor.
void destroy(nb::handle self) {
    try {
        nb::object active = get_attr_opt(self, ID("_active"));
        if (active.is_valid() && truthy(active)) self.attr(ID("close"))();
    } catch (nb::python_error &) {
    }
}

nb::str render(nb::handle self) {
    nb::dict outer;
    if (!truthy(get_attr(self, ID("_active")))) {
        outer["IoddBaseDriver"] = "invalid";
        return json_dumps(outer);
    }
    nb::dict inner;
    inner["libaryName"] = self.attr(ID("driverName"))();
    nb::object info = self.attr(ID("getDriverInfo"))();
    inner["driverInfo"] = info.is_none() ? nb::object(nb::str("undefined")) : info;
    outer["IoddBaseDriver"] = inner;
    return json_dumps(outer);
}

// ---- class operations

bool is_async() { return false; }
nb::object driver_name() { abstract(); }
nb::object get_master_driver_type() { abstract(); }
nb::object exist(nb::handle) { abstract(); }

nb::object get_gui() {
    nb::object modules = nb::borrow(PySys_GetObject("modules"));
    for (const char *name : {"PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter", "wx"})
        if (contains(modules, nb::str(name))) return nb::str(name);
    return nb::none();
}

nb::object options_copy(nb::handle options, nb::kwargs extra) {
    if (options.is_none()) return nb::dict(extra);
    nb::object copy = options.attr(ID("copy"))();
    copy.attr(ID("update"))(extra);
    return copy;
}

// Merges "general", the driver's name and its lower-case name from every
// option set, for each driver in turn: later updates win.
nb::object get_driver_options(nb::handle optionslist, nb::handle drvs) {
    nb::list sets = as_list(optionslist), drivers = as_list(drvs);
    nb::dict result;
    nb::object update = result.attr(ID("update"));
    for (nb::handle options : sets) {
        if (!truthy(options)) continue;
        for (nb::handle drv : drivers) {
            nb::object name = driver_name_of(drv);
            nb::object lname = lower(name);
            nb::object get = options.attr(ID("get"));
            for (nb::handle section : {nb::handle(ID("general")), nb::handle(name), nb::handle(lname)})
                update(get(section, nb::dict()));
        }
    }
    return result;
}

// Made once for the process: concurrent first callers share one object.
nb::object get_base_master() {
    struct BaseMasterLock;
    GilSafeLock<std::recursive_mutex> guard(velkor::transport::process_lock<BaseMasterLock, std::recursive_mutex>());
    nb::object master = cls_attr(ID("_basemaster"));
    if (master.is_none()) {
        master = nb::getattr(types().module, "BaseMaster")();
        set_attr(base_class(), ID("_basemaster"), master);
    }
    return master;
}

void update_driver_options(nb::handle options, nb::handle drv, nb::handle newoptions) {
    nb::object name = driver_name_of(drv);
    nb::object lname = lower(name);
    nb::object target;
    if (contains(options, name)) {
        target = options.attr(ID("get"))(name);
    } else if (contains(options, lname)) {
        target = options.attr(ID("get"))(lname);
    } else {
        target = nb::dict();
        if (PyObject_SetItem(options.ptr(), name.ptr(), target.ptr()) != 0) throw nb::python_error();
    }
    target.attr(ID("update"))(newoptions);
}

// The version report of the libraries the drivers lean on.  ICMP echo, MAC
// lookup and host interfaces are this system's own, so those three are named
// as texts (their version shows "unknown" unless the package is installed).
nb::object get_module_versions() {
    nb::handle m = types().module;
    nb::list entries;
    entries.append(nb::str("psutil"));
    entries.append(nb::getattr(m, "bitstring"));
    entries.append(nb::getattr(m, "urllib3"));
    entries.append(nb::str("getmac"));
    entries.append(nb::str("icmplib"));
    entries.append(nb::getattr(m, "matplotlib", nb::none()));
    for (const char *name : {"pillow", "PySide6", "PyQt6"}) entries.append(nb::str(name));
    return nb::getattr(types().Toolkin, "getModuleVersions")(entries);
}

bool is_ip_address(nb::handle addr) {
    try {
        nb::getattr(host_module("ipaddress"), "ip_address")(addr);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

nb::object target_to_address(nb::handle target) {
    if (PyUnicode_Check(target.ptr())) return nb::borrow(target);
    if (is_instance(target, types().PortmastBridge)) return get_attr(target, ID("address"));
    return nb::none();
}

nb::object vid_to_str(nb::handle vid, nb::handle fallback) {
    nb::handle pm = types().PortmastDriver;
    pm.attr(ID("_readVendorList"))();
    nb::object vendors = get_attr(pm, ID("_vendors"));
    if (!vendors.is_none() && truthy(vendors)) {
        nb::object name = vendors.attr(ID("get"))(vid);
        if (truthy(name)) return name;
    }
    if (truthy(fallback)) return nb::borrow(fallback);
    return concat(nb::str("vid "), to_str(vid));
}

// Looks a value up by its name, ignoring case: an exact match wins unless a
// second partial match came before it.
nb::object get_set_value(nb::handle values, nb::handle value, nb::handle getStr) {
    if (PyUnicode_Check(value.ptr()) && equal(value, nb::str("?"))) {
        nb::list lines;
        for (nb::handle entry : values.attr(ID("items"))())
            lines.append(concat(concat(to_str(entry[0]), nb::str(": ")), to_str(entry[1])));
        nb::object text = nb::str("\n").attr(ID("join"))(lines);
        if (truthy(getStr)) return text;
        nb::getattr(host_module("builtins"), "print")(text);
        return nb::none();
    }
    if (PyUnicode_Check(value.ptr())) {
        nb::object wanted = lower(value);
        nb::object found;
        for (nb::handle entry : values.attr(ID("items"))()) {
            nb::object key = entry[0];
            nb::object name = lower(entry[1]);
            if (equal(name, wanted)) return key;
            if (contains(name, wanted)) {
                if (found.is_valid())
                    raise(tk().DriverException, quoted("Value not unique: '", value, "'"));
                found = key;
            }
        }
        if (found.is_valid()) return found;
    } else if (contains(values, value)) {
        return nb::borrow(value);
    }
    raise(PyExc_ValueError, quoted("Value not found: '", value, "'"));
}

}  // namespace

// What a family's getMaster hands its master driver: the family's merged
// driver options. Besides option sets, a user writes the options themselves
// ({"eventCheckPeriod": 0.2}), as the simulator and the USB families read
// them: an entry whose value is not a dictionary cannot be a section, so it
// is read as an option of the general section, below every section.
nb::object master_options(nb::handle self, nb::handle options, nb::handle drvs) {
    bool own = !drvs.is_valid() || drvs.is_none();
    nb::object merged = own ? self.attr(ID("getOptions"))(options) : get_driver_options(options, drvs);
    if (options.is_none() || !PyDict_Check(options.ptr())) return merged;
    nb::dict flat;
    for (nb::handle entry : options.attr(ID("items"))()) {
        nb::object value = entry[1];
        if (!PyDict_Check(value.ptr())) flat[entry[0]] = value;
    }
    if (flat.size() == 0) return merged;
    flat.attr(ID("update"))(merged);
    return std::move(flat);
}

// The families that read the options themselves (the simulator, the USB
// families) read the family's sections too: an option set given to them
// ({"general": {...}}, a DriverOptions) gives its "general" section and the
// family's own, over the entries that are no section of this family. A
// dictionary without such a section is handed on as it is.
nb::object flat_master_options(nb::handle self, nb::handle options) {
    if (options.is_none() || !PyDict_Check(options.ptr())) return nb::borrow(options);
    nb::object name = self.attr(ID("driverName"))();
    nb::object sections[] = {nb::str("general"), name, lower(name)};
    auto own_section = [&](nb::handle key, nb::handle value) {
        if (!PyDict_Check(value.ptr())) return false;
        for (const nb::object &section : sections)
            if (equal(key, section)) return true;
        return false;
    };
    nb::dict flat;
    bool found = false;
    for (nb::handle entry : options.attr(ID("items"))()) {
        nb::object key = entry[0], value = entry[1];
        if (own_section(key, value))
            found = true;
        else
            flat[key] = value;
    }
    if (!found) return nb::borrow(options);
    flat.attr(ID("update"))(self.attr(ID("getOptions"))(options));
    return std::move(flat);
}

nb::handle base_class() { return types().IoddBaseDriver; }

void define_iodd_base_driver(nb::module_ &m) {
    ClassBuilder c(m, "IoddBaseDriver", {}, "Abstract IODD base driver.");
    types().IoddBaseDriver = c.type().release();

    // Class-wide state, one value per process.
    c.attr("commonDrivers", tk().CommonDriverManager());
    c.attr("globalStat", nb::none());
    c.attr("_basemaster", nb::none());
    c.attr("_masterIps", nb::dict());
    c.attr("_loop", nb::none());
    c.attr("_thread", nb::none());
    c.attr("_loop_uses", nb::int_(0));
    c.attr("dbgLocks", nb::bool_(false));
    c.attr("_plotBackend", nb::getattr(types().PlotBackendEnum, "AUTO"));
    c.attr("_numPlotApps", nb::int_(0));
    c.attr("_numStreamingActive", nb::int_(0));
    c.attr("_numStreamPlottingActive", nb::int_(0));
    c.attr("FigureCanvas", nb::none());
    c.attr("QtCore", nb::none());

    c.def("__init__", &init, nb::arg("driverPaths") = nb::none(), nb::arg("options") = nb::none(),
          nb::arg("portNumbering") = 0);
    c.def("getDriverInfo", &get_driver_info, "Get driver information.");
    c.def("getDriverVersion", &get_driver_version, "Get driver version.");
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = nb::none(),
          nb::arg("connect") = false, "Get master at the specified target.");
    c.def("connect", &connect, nb::arg("target"), nb::arg("options") = nb::none(),
          "Connect to the specified master.");
    c.def("discover", &discover, nb::arg("address") = nb::none(), nb::arg("options") = nb::none(),
          nb::arg("match") = nb::none(), "Discover masters.");
    c.def("discoveryBlink", &discovery_blink, nb::arg("target"),
          "Activate discovery blinking for the specified master");
    c.def("refreshOptions", &refresh_options, nb::arg("options"), "Refresh driver options.");
    c.def("isValid", &is_valid, "Return True, iff the driver is valid.");
    c.def("close", &close, "Close the driver.");
    c.def("getOptions", &get_options, nb::arg("optionslist"), nb::arg("drvs") = nb::none(),
          "Get the driver options of this driver.");
    c.def("_getStat", &get_stat, nb::arg("address"), nb::arg("port") = nb::none(), "Get statistics");
    c.def("_genMasterBridge", &gen_master_bridge, nb::arg("address"), nb::arg("mac"),
          nb::arg("vendorId"), nb::arg("deviceId"), nb::arg("name"), nb::arg("vendor"),
          nb::arg("productName"), nb::arg("productCode"), nb::arg("fwVersion"),
          nb::arg("serialNumber"), nb::arg("special") = nb::none(), nb::arg("masterDrv") = nb::none());
    c.def("_registerMasterIp", &register_master_ip, nb::arg("address"),
          "Register master IP address by master driver");
    c.def_static("registerLoop", &register_loop, "Register a user of the shared async event loop.");
    c.def_static("unregisterLoop", &unregister_loop,
                 "Unregister a user of the shared async event loop.");
    c.def_static("_run_event_loop", &run_event_loop);
    c.def_static("_hasMasterIp", &has_master_ip, nb::arg("address"),
                 nb::arg("ignoreDriver") = nb::none(), "Check if IP was found as valid master");
    c.def_static("clearMasterIps", &clear_master_ips, "Clear valid master lists for discovery");
    c.def("__del__", &destroy);
    c.def("__repr__", &render);
    c.def_static("isAsync", &is_async, "Return True, iff async driver");
    c.def_static("driverName", &driver_name, "Get driver name.");
    c.def_static("getMasterDriverType", &get_master_driver_type, "Get master driver type.");
    c.def_static("getGui", &get_gui, "Get active GUI");
    c.def_static("exist", &exist, nb::arg("searchPaths") = nb::none(),
                 "Check if the driver can be used on this machine.");
    c.def_static("optionsCopy", &options_copy, nb::arg("options"), nb::arg("kwargs"),
                 "Copy options and add keyword options.");
    c.def_static("getDriverOptions", &get_driver_options, nb::arg("optionslist"), nb::arg("drvs"),
                 "Get driver options merged from option sets.");
    c.def_static("getBaseMaster", &get_base_master);
    c.def_static("updateDriverOptions", &update_driver_options, nb::arg("options"), nb::arg("drv"),
                 nb::arg("newoptions"), "Update driver options.");
    c.def_static("getModuleVersions", &get_module_versions);
    c.def_static("isIpAddress", &is_ip_address, nb::arg("addr"));
    c.def_static("numStreamingActive", &num_streaming_active);
    c.def_static("numStreamPlottingActive", &num_stream_plotting_active);
    c.def_static("sleep", &plot_sleep, nb::arg("secs"));
    c.def_static("_isTkType", &is_tk_type, nb::arg("btype"));
    c.def_static("_isPySide6Type", &is_pyside6_type, nb::arg("btype"));
    c.def_static("_isQt6Type", &is_qt6_type, nb::arg("btype"));
    c.def_static("_isQtType", &is_qt_type, nb::arg("btype"));
    c.def_static("isPlotFrame", &is_plot_frame, nb::arg("obj"));
    c.def_static("isPlotCanvas", &is_plot_canvas, nb::arg("obj"));
    c.def_static("setPlotBackend", &set_plot_backend, nb::arg("backend"), nb::arg("init") = false,
                 "Set the plot backend.");
    c.def_static("getPlotBackend", &get_plot_backend);
    c.def_static("getThreadingLock", &get_threading_lock);
    c.def_static("_targetToAddress", &target_to_address, nb::arg("target"));
    c.def_static("_vidToStr", &vid_to_str, nb::arg("vid"), nb::arg("default") = "");
    c.def_static("_getSetValue", &get_set_value, nb::arg("values"), nb::arg("value") = "?",
                 nb::arg("getStr") = false, "Get set value (case insensitive)");
}

}  // namespace velkor::framework
