// PortmastDriver: port arguments (one port, a list of ports or None for all),
// the per-port results of operations over them, the ports of multi-data
// collections, and the port modes, configuration caches and device checks
// built on the abstract port-configuration operations.
#include "framework/driver/declarations.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::master_core {

using namespace velkor::host;
using velkor::toolkin::is_list;

namespace {

Py_ssize_t num_ports(nb::handle self) {
    return velkor::host::as_int64(get_attr(self, ID("numPorts")));
}

nb::list range_list(Py_ssize_t n) {
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::int_(i));
    return out;
}

using velkor::host::contains;

// ---------------------------------------------------------------- port arguments

nb::list parse_ports(nb::handle self, nb::handle ports, nb::handle data) {
    // With None the ports are 0 to n-1, where a list in data sets n by its own length: three data
    // items address ports 0, 1 and 2 on an eight-port master too. Any other data, None included,
    // leaves n at the master's port count.
    if (ports.is_none())
        return range_list(PyList_Check(data.ptr()) ? PyList_GET_SIZE(data.ptr()) : num_ports(self));
    nb::list parsed;
    if (is_list(ports)) {
        for (nb::handle p : ports) parsed.append(to_int(p));
    } else {
        parsed.append(to_int(ports));
    }
    // Negative numbers count from the end: -1 is the last port.
    Py_ssize_t n = num_ports(self);
    for (Py_ssize_t i = 0; i < nb::len(parsed); ++i) {
        // A number beyond long long comes back as -1 with overflow set. Without the flag it would
        // be taken for the last port.
        int overflow = 0;
        long long p = PyLong_AsLongLongAndOverflow(nb::object(parsed[i]).ptr(), &overflow);
        // With 8 ports, -1 becomes 7 and -8 becomes 0. Values such as -9 or 8 pass through
        // unchanged; this function does not reject them.
        if (p < 0 && p >= -n && !overflow) parsed[i] = nb::int_(p + n);
    }
    return parsed;
}

// The argument has three states: None gives every port, a true value the connected ones, and a
// false value other than None the rest. With 4 ports and 0 and 2 connected, True gives [0, 2] and
// False gives [1, 3].
nb::list get_ports(nb::handle self, nb::handle onlyConnected) {
    Py_ssize_t n = num_ports(self);
    if (onlyConnected.is_none()) return range_list(n);
    // Connected ports are the keys the registry holds for this master's address, in the order the
    // registry yields them; the list of the others is built in ascending order.
    nb::list connected(registry().attr(ID("getPorts"))(get_attr(self, ID("address"))).attr(ID("keys"))());
    if (truthy(onlyConnected)) return connected;
    nb::list others;
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::int_ port(p);
        if (!contains(connected, port)) others.append(port);
    }
    return others;
}

nb::object is_multi_ports(nb::handle self, nb::handle ports) {
    // On a master with one port nothing counts as multi-port, not even None or a longer list, so
    // this test has to come first.
    if (num_ports(self) <= 1) return nb::bool_(false);
    if (ports.is_none()) return nb::bool_(true);
    if (!is_list(ports)) return velkor::toolkin::is_list_value(ports);
    // A list with a single port counts as one port.
    return nb::bool_(nb::len(ports) > 1);
}

// True when one result came back for a port given as a plain number. A one-element list such as
// [3] gives false, so the form of the argument decides and not just the number of results.
bool is_single_port_ret(nb::handle ret, nb::handle ports) {
    return nb::len(ret) == 1 && (PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()));
}

nb::object extract_data(nb::handle data, nb::handle index, nb::handle islist, nb::handle length) {
    if (!truthy(islist)) return nb::borrow(data);
    // A list shorter than the ports repeats its last item: [a, b] with length 2 yields a, b, b, b
    // for the indexes 0 to 3. Data that is no list is handed out whole for every index.
    if (less(index, length)) return data[index];
    return item(data, -1);
}

// ---------------------------------------------------------------- multi-data entries

nb::object multi_data_flag(const char *name) { return nb::getattr(types().MultiDataFunc, name); }

bool has_device_flag(nb::handle func) { return truthy(bit_and(func, multi_data_flag("DEVICE"))); }

// The port of a device-level entry in the master's numbering.  The device
// object's `port` pair carries the port as users count it (from 1 when the
// base driver's portNumbering is set); the master is the device record's own
// (`_master`) or the one the registry holds at the pair's address.
nb::object device_port_to_master(nb::handle device, nb::handle pair) {
    nb::object port = item(pair, 1);
    nb::object master = get_attr_opt(device, ID("_master"));
    if (!master.is_valid() || master.is_none()) {
        nb::object address = item(pair, 0);
        nb::object reg = registry();
        // Without a master at that address the numbering is unknown, so the port is returned as
        // the pair carries it.
        if (!truthy(reg.attr(ID("checkMasterDriver"))(address))) return port;
        master = reg.attr(ID("getMasterDriver"))(address);
    }
    nb::object numbering = get_attr_opt(get_attr(master, ID("baseDrv")), ID("portNumbering"));
    // A missing or false portNumbering means the port already counts from 0. Otherwise the
    // subtraction below turns port 1 into 0.
    if (!numbering.is_valid() || !truthy(numbering)) return port;
    return check(PyNumber_Subtract(port.ptr(), nb::int_(1).ptr()));
}

// Returns the pair (ports, device). A device-level entry has the device object as its first
// argument, whose port is converted and wrapped in a one-element list; any other entry has the
// port argument itself there, passed on untouched with None as the device.
nb::object get_multi_data_port(nb::handle func, nb::handle args) {
    if (has_device_flag(func)) {
        nb::object device = item(args, 0);
        nb::list ports;
        ports.append(device_port_to_master(device, get_attr(device, ID("port"))));
        return nb::make_tuple(ports, device);
    }
    return nb::make_tuple(item(args, 0), nb::none());
}

// Counts the distinct port arguments among the read and write entries and reports whether there
// are at least two. A READ and a WRITE on port 0 count once and give false; adding an entry on
// port 1 gives true.
bool is_multi_port_var(nb::handle coll) {
    nb::object rwMask = multi_data_flag("RW_MASK");
    nb::object read = multi_data_flag("READ"), write = multi_data_flag("WRITE");
    nb::list ports;
    bool deviceSeen = false;
    for (nb::handle entry : coll) {
        nb::tuple parts(entry);
        if (nb::len(parts) < 2) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)",
                         nb::len(parts));
            throw nb::python_error();
        }
        nb::object func = parts[0];
        nb::object kind = bit_and(func, rwMask);
        // The mask drops the flag bits outside RW_MASK before the comparison, and entries that are
        // neither a read nor a write do not count as ports.
        if (!equal(kind, read) && !equal(kind, write)) continue;
        if (has_device_flag(func)) {
            // All device-level entries together count as one port, for which -1 stands in the
            // list. Two device entries alone therefore give false, while one of them next to an
            // entry on port 0 gives true.
            if (!deviceSeen) ports.append(nb::int_(-1));
            deviceSeen = true;
            continue;
        }
        nb::object first = item(parts, 2);
        if (!contains(ports, first)) ports.append(first);
    }
    return nb::len(ports) >= 2;
}

// ---------------------------------------------------------------- port modes and caches

// PREOPERATE (6) and PREOPERATE_FALLBACK (7) are level 1, OPERATE (8) and
// OPERATE_FALLBACK (9) level 2, by value: members and plain numbers alike.
int has_iolink_level(nb::handle mode) {
    // This branch also takes int subclasses, IntEnum members among them, without a Python-level
    // comparison for each value.
    if (PyLong_Check(mode.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(mode.ptr(), &overflow);
        // A number too large for a long cannot be one of the four modes, and the -1 returned with
        // the flag is no real value.
        if (overflow) return 0;
        return v == 6 || v == 7 ? 1 : v == 8 || v == 9 ? 2 : 0;
    }
    // Modes that are not ints are matched by equality; 6 and 7 lie below 8 and give level 1, 8 and
    // 9 give level 2.
    for (int v : {6, 7, 8, 9})
        if (equal(mode, nb::int_(v))) return v < 8 ? 1 : 2;
    return 0;
}

// Returns -1 while the master is not connected, otherwise 0, 1 or 2 as has_iolink_level gives it.
// As -1 is also nonzero, a plain truth test cannot tell it from an IO-Link level.
int has_iolink(nb::handle self, nb::handle port) {
    if (!truthy(get_attr(self, ID("_connected")))) return -1;
    nb::object mode = get_attr(self, ID("_portModes"))[port];
    // None in the cache means the mode is not known yet, so the master is asked for it.
    if (mode.is_none()) mode = self.attr(ID("getPortMode"))(port);
    return velkor::host::as_int(self.attr(ID("_hasIolink"))(mode));
}

// The cache entry of a port, asking the master for the port's configuration
// once when the entry is not known yet (the concrete getPortConfig fills it).
nb::object cached_entry(nb::handle self, nb::handle cache, nb::handle port) {
    nb::object entry = get_attr(self, cache)[port];
    // Only None means unknown. The empty tuple that stands for "no inspection level" is a known
    // entry and is returned without asking the master again.
    if (!entry.is_none()) return entry;
    self.attr(ID("getPortConfig"))(port);
    // The cache attribute is read again, so a list that getPortConfig replaced is seen as well as
    // one it changed in place.
    return get_attr(self, cache)[port];
}

void set_cached_insp_level(nb::handle self, nb::handle port, nb::handle inspLevel, nb::handle vid,
                           nb::handle did) {
    // With any of the three unknown the earlier entry stays as it is.
    if (inspLevel.is_none() || vid.is_none() || did.is_none()) return;
    nb::object noCheck = nb::getattr(types().InspectionLevel, "NO_CHECK");
    // The empty tuple records that no check is set, which differs from None, the mark of an entry
    // still to be fetched.
    nb::object entry = equal(inspLevel, noCheck) ? nb::object(nb::tuple()) : nb::object(nb::make_tuple(vid, did));
    get_attr(self, ID("_inspLevels"))[port] = entry;
}

void check_validation_cfg(nb::handle inspLevel, nb::handle vid, nb::handle did) {
    nb::object noCheck = nb::getattr(types().InspectionLevel, "NO_CHECK");
    // Every level other than NO_CHECK needs both IDs, and 0, the default in setPortModes, counts
    // as not given: vid 5 with did 0 raises ValueError.
    if (!equal(inspLevel, noCheck) && (!truthy(vid) || !truthy(did)))
        raise(PyExc_ValueError,
              "No vendor and device ID specified along with \"compatible\" inspection level");
}

// Failures of the cache lookup that mean "the master cannot be asked now".
bool unreachable(const nb::python_error &e) {
    nb::handle exc = nb::getattr(host_module("urllib3"), "exceptions");
    // The two urllib3 exceptions do not derive from OSError, so each needs a test of its own.
    return e.matches(PyExc_OSError) || e.matches(nb::getattr(exc, "MaxRetryError")) ||
           e.matches(nb::getattr(exc, "ReadTimeoutError"));
}

nb::object check_wrong_device(nb::handle self, nb::handle port, nb::handle vid, nb::handle did) {
    nb::object byEvent = self.attr(ID("_getWrongDeviceInfo"))(port);
    // Information from an event takes precedence and is returned itself, not as a bool, without a
    // look at the cached level.
    if (truthy(byEvent)) return byEvent;
    try {
        nb::object level = self.attr(ID("getCachedInspectionLevel"))(port);
        if (!truthy(level)) return nb::bool_(false);
        // One differing ID is enough: a cached (10, 20) against vid 10 and did 21 gives true. The
        // empty tuple has returned false above, before its items are read.
        return nb::bool_(!equal(vid, item(level, 0)) || !equal(did, item(level, 1)));
    } catch (nb::python_error &e) {
        // When the master cannot be reached, the device is not reported as wrong; every other
        // error goes on to the caller.
        if (unreachable(e)) return nb::bool_(false);
        throw;
    }
}

nb::object get_port_modes(nb::handle self, nb::handle ports) {
    nb::object parsed = self.attr(ID("_parsePorts"))(ports);
    nb::object getPortMode = self.attr(ID("getPortMode"));
    // The form of the argument decides the form of the result: None or a list gives a list, even
    // for one port, and a plain port number gives the bare mode.
    if (ports.is_none() || PyList_Check(ports.ptr())) {
        nb::list modes;
        for (nb::handle p : parsed) modes.append(getPortMode(p));
        return modes;
    }
    return getPortMode(item(parsed, 0));
}

void set_port_modes(nb::handle self, nb::handle ports, nb::handle pinCQ, nb::handle pinDIO,
                    nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel, nb::handle vid,
                    nb::handle did, nb::handle inBytes, nb::handle outBytes) {
    nb::list parsed(self.attr(ID("_parsePorts"))(ports));
    nb::object last = item(parsed, -1);
    nb::object setPortConfig = self.attr(ID("setPortConfig"));
    Py_ssize_t n = nb::len(parsed);
    // For ports [0, 1, 2] the first two calls pass lastPort as false and the one after the loop
    // passes true, so setPortConfig can tell where the batch ends. A single port skips the loop
    // and gets true at once.
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        setPortConfig(parsed[i], pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                      false);
    setPortConfig(last, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, true);
}

nb::object is_streaming_active(nb::handle self, nb::handle port) {
    nb::object timer = get_attr(self, ID("_pdTimer"));
    // Without a stream the result is None, not False, so callers should test its truth and not
    // compare it with False.
    if (timer.is_none()) return timer;
    // A stream whose thread an error ended runs no more (its stop reports it).
    if (stream_died(timer)) return nb::bool_(false);
    if (port.is_none()) return nb::bool_(true);
    // The master records one streaming port, so a given port is active only when it equals that
    // one.
    return nb::bool_(equal(port, get_attr(self, ID("_pdPort"))));
}

}  // namespace

void fill_ports(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object dsDisabled = nb::getattr(types().DataStorageCfg, "DISABLED");
    nb::object iol11 = nb::getattr(types().IolVersion, "IOL_11");
    nb::object noCheck = nb::getattr(types().InspectionLevel, "NO_CHECK");

    c.def("hasIolink", &has_iolink, nb::arg("port"), "Get IO-Link mode");
    c.def("isStreamingActive", &is_streaming_active, nb::arg("port") = none, "Is PD streaming active?");
    c.def("checkWrongDevice", &check_wrong_device, nb::arg("port"), nb::arg("vid"), nb::arg("did"),
          "Check if device is wrong (by event or inspection level).");
    c.def("getCachedPortMode", [](nb::handle self, nb::handle port) {
        return cached_entry(self, ID("_portModes"), port);
    }, nb::arg("port"), "Get cached port mode (pin 4)");
    c.def("getCachedDioMode", [](nb::handle self, nb::handle port) {
        return cached_entry(self, ID("_dioModes"), port);
    }, nb::arg("port"), "Get cached DIO mode (pin 2)");
    c.def("getCachedInspectionLevel", [](nb::handle self, nb::handle port) {
        return cached_entry(self, ID("_inspLevels"), port);
    }, nb::arg("port"), "Get cached inspection level (vid, did).\n\nEmpty tuple, if no inspection level set.");
    // These operations are declared without a body. The functions above look up getPortMode,
    // getPortConfig and setPortConfig on self, so a concrete driver's version is the one they run.
    // The parameter order of setPortConfig matters: set_port_modes passes the first eleven, up to
    // lastPort, by position.
    declare(c, {
        {"isWrongDevice", {"iodd"}, Kind::Method, "Is wrong device?"},
        {"getPortMode", {"port", {"noLock", false}}, Kind::Method, "Get port mode."},
        {"getPortConfig", {"port"}, Kind::Method, "Get port config."},
        {"setPortConfig",
         {"port", {"pinCQ", none}, {"pinDIO", none}, {"inBytes", 32}, {"outBytes", 32},
          {"dsCfg", dsDisabled}, {"iolVer", iol11}, {"inspLevel", noCheck}, {"vid", 0}, {"did", 0},
          {"lastPort", true}, {"noLock", false}, {"check", true}},
         Kind::Method, "Set port mode."},
    });
    c.def("getPortModes", &get_port_modes, nb::arg("ports") = none);
    // Here inBytes and outBytes come last, while setPortConfig takes them right after pinDIO;
    // set_port_modes reorders them.
    c.def("setPortModes", &set_port_modes, nb::arg("ports"), nb::arg("pinCQ") = none,
          nb::arg("pinDIO") = none, nb::arg("dsCfg") = dsDisabled, nb::arg("iolVer") = iol11,
          nb::arg("inspLevel") = noCheck, nb::arg("vid") = 0, nb::arg("did") = 0,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32);
    c.def("_setCachedInspLevel", &set_cached_insp_level, nb::arg("port"), nb::arg("inspLevel"),
          nb::arg("vid"), nb::arg("did"));
    c.def("_getPorts", &get_ports, nb::arg("onlyConnected") = none, "Get list of master port ids.");
    c.def("_isMultiPorts", &is_multi_ports, nb::arg("ports"));
    c.def("_parsePorts", &parse_ports, nb::arg("ports"), nb::arg("data") = none);
    c.def_static("_hasIolink", &has_iolink_level, nb::arg("mode"));
    c.def_static("extractData", &extract_data, nb::arg("data"), nb::arg("index"), nb::arg("islist"),
                 nb::arg("length"));
    c.def_static("_isMultiPortVar", &is_multi_port_var, nb::arg("coll"));
    c.def_static("checkValidationCfg", &check_validation_cfg, nb::arg("inspLevel"), nb::arg("vid"),
                 nb::arg("did"));
    c.def_static("_getMultiDataPort", &get_multi_data_port, nb::arg("func"), nb::arg("args"));
    c.def_static("isSinglePortRet", &is_single_port_ret, nb::arg("ret"), nb::arg("ports"));
}

}  // namespace velkor::framework::master_core
