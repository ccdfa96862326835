// IfmMasterDriver: the master logic shared by the ifm IP and USB masters.
// Every operation reaches its master through the request operations (the
// master's transport address and function and the base driver's request id
// handed to IfmCommDriver) and the address builders of the master's tree:
// ports, devices, data storage, events, timers, IoT setup.
//
// The tree elements used: port[n]/mode (0 inactive, 1 DI, 2 DO, 3 IO-Link),
// port[n]/pin2in, port[n]/senddatatosmob, port[n]/datastorage/, and below
// port[n]/iolinkdevice/: status, pdin and pdout (hexadecimal text),
// iolinkevent, iolreadacyclic and iolwriteacyclic.
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::framework::master_core::equal;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace fw = velkor::framework;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object attr(nb::handle self, const char *name) { return get_attr(self, interned(name)); }
// Looks the operation up on the class at each call, so an operation replaced on IfmCommDriver
// takes effect at once.
nb::object comm(const char *name) { return get_attr(types().IfmCommDriver, interned(name)); }
// The request id belongs to the base driver and is read anew for each request. This is why the
// request operations below accept a cid argument and ignore it.
nb::object cid_of(nb::handle self) { return attr(attr(self, "baseDrv"), "_cid"); }
nb::object stat_master(nb::handle self) { return self.attr("_getStat")(-1); }
nb::str text(const std::string &s) { return velkor::host::text_from(s); }
// Goes through Python's int(), so whatever that accepts can serve as a port. Ports are counted
// from zero throughout the driver.
long port_number(nb::handle port) { return velkor::host::as_int64(nb::int_(port)); }

using velkor::host::has_key;

}  // namespace

// Turns the zero-based port into the one-based index of the tree: port 0 gives
// "/iolinkmaster/port[1]/". The trailing slash lets callers append an element name directly.
std::string port_adr(long port) { return "/iolinkmaster/port[" + std::to_string(port + 1) + "]/"; }
std::string dev_adr(long port) { return port_adr(port) + "iolinkdevice/"; }

nb::object parse_adr_port(nb::handle key, long prefixlen) { return parse_adr_port(key, nb::int_(prefixlen)); }

// int(key[prefixlen:].split("]", 1)[0]) - 1, any index the host slices with.
nb::object parse_adr_port(nb::handle key, nb::handle prefixlen) {
    // A host slice, so a prefix length beyond the end gives an empty text instead of an error
    // here. With "/iolinkmaster/port[3]/iolinkdevice/pdin" and a prefix length of 19 the rest is
    // "3]/iolinkdevice/pdin".
    nb::object cut = check(PySlice_New(prefixlen.ptr(), nullptr, nullptr));
    nb::object rest = check(PyObject_GetItem(key.ptr(), cut.ptr()));
    nb::object digits = rest.attr("split")("]", 1)[0];
    // Continuing the example, "3" becomes 3 and the result is port 2. Text that is not a number,
    // an empty one included, raises ValueError here.
    nb::object n = check(PyNumber_Long(digits.ptr()));
    return check(PyNumber_Subtract(n.ptr(), nb::int_(1).ptr()));
}

namespace {

// ---------------------------------------------------------------- requests

nb::object init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect,
                nb::handle numPorts) {
    // These attributes are set before the base constructor runs, so they exist if that constructor
    // already uses the object for requests. The address starts as None and is passed to
    // IfmCommDriver as it stands at the time of a request.
    set_attr(self, ID("_commAddr"), Py_None);
    // Holds the indexes of the timers that have an interval element. It is filled the first time
    // the tree is read, see tree_of.
    set_attr(self, ID("_timerWithIntervals"), nb::list());
    // Maps a port to the last event text polled from it. Comparing against it keeps an event that
    // is still readable from being reported again.
    set_attr(self, ID("_lastEvent"), nb::dict());
    // Holds events that a status query has already fetched but readEvent has not yet delivered, by
    // port.
    set_attr(self, ID("_statusEvents"), nb::dict());
    get_attr(fw::types().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, numPorts);
    return nb::none();
}

// The unnamed parameter is the caller's cid. It keeps the signature in line with the other
// operations, while the base driver's id is what goes out.
nb::object get_tlg_op(nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle auth, nb::handle,
                      nb::handle iodd, nb::handle noLock, nb::handle timeout) {
    return comm("_getTlg")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, data, auth, cid_of(self), iodd,
                           noLock, timeout);
}
nb::object get_tlg_data_op(nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle auth,
                           nb::handle, nb::handle iodd, nb::handle noLock) {
    return comm("_getTlgData")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, data, auth, cid_of(self),
                               iodd, noLock);
}
// Has two routes to the same request: a direct C++ call, or the operation found on the class. Both
// must be given the same arguments, so a change to one belongs in the other as well.
nb::object get_tlg_value_op(nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle auth,
                            nb::handle, nb::handle iodd, nb::handle noLock, nb::handle timeout) {
    // Constructed on the first call and kept from then on, so types().IfmCommDriver has to be set
    // before the first value is read.
    static OwnOperation own(types().IfmCommDriver, "_getTlgValue");
    // The direct call is taken only while the class still carries its own operation. Otherwise the
    // attribute lookup below honours the replacement.
    if (own.of_class(types().IfmCommDriver))
        return get_tlg_value(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, data, auth, cid_of(self),
                             iodd, noLock, timeout);
    return comm("_getTlgValue")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, data, auth, cid_of(self),
                                iodd, noLock, timeout);
}
nb::object get_tlg_multi_op(nb::handle self, nb::handle adrs, nb::handle stat, nb::handle auth, nb::handle,
                            nb::handle base, nb::handle strip, nb::handle iodd, nb::handle noLock) {
    return comm("_getTlgMulti")(attr(self, "_commAddr"), attr(self, "_sendRcv"), adrs, stat, auth, cid_of(self), base,
                                strip, iodd, noLock);
}
// One body serves both write operations, and the template argument selects which IfmCommDriver
// operation is called.
template <const char *Name>
nb::object set_tlg_op(nb::handle self, nb::handle adr, nb::handle stat, nb::handle value, nb::handle auth, nb::handle,
                      nb::handle duration, nb::handle iodd, nb::handle noLock) {
    return comm(Name)(attr(self, "_commAddr"), attr(self, "_sendRcv"), adr, stat, value, auth, cid_of(self), duration,
                      iodd, noLock);
}
// Named arrays are needed because a string literal cannot be a template argument, whereas an array
// with static storage can.
constexpr char kSet[] = "_setTlgValue", kSetStr[] = "_setTlgValueStr";

// Tests the exception type first, since other exceptions need not have a "code" attribute. Any
// other type counts as no match, and the callers then rethrow it.
bool has_code(const nb::python_error &e, nb::handle code) {
    if (!e.matches(tk().RequestException)) return false;
    return equal(get_attr(e.value(), ID("code")), code);
}

// Turns one expected error code into None and lets other errors through. A caller cannot tell this
// None from a None that the master itself delivered as the value.
nb::object get_none_code(nb::handle self, nb::handle adr, nb::handle stat, nb::handle noneCode, nb::handle data,
                         nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock, nb::handle timeout) {
    try {
        // Goes through the object's attribute rather than the C++ function, so a subclass that
        // overrides "_getTlgValue" is respected.
        return self.attr("_getTlgValue")(adr, stat, data, auth, cid, iodd, noLock, timeout);
    } catch (nb::python_error &e) {
        if (has_code(e, noneCode)) return nb::none();
        throw;
    }
}

// The writing counterpart: true when the write went through, false when the master answered with
// the given code. The reply itself is dropped.
nb::object set_none_code(nb::handle self, nb::handle adr, nb::handle stat, nb::handle value, nb::handle noneCode,
                         nb::handle auth, nb::handle cid, nb::handle duration, nb::handle iodd, nb::handle noLock) {
    try {
        self.attr("_setTlgValue")(adr, stat, value, auth, cid, duration, iodd, noLock);
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (has_code(e, noneCode)) return nb::bool_(false);
        throw;
    }
}

// ---------------------------------------------------------------- tree values

nb::object tree_of(nb::handle self, nb::handle auth, nb::handle cid) {
    // The tree comes from the base driver, asked for by address. This object keeps no copy, so
    // callers that need several lookups hold on to the returned tree.
    nb::object tree = attr(self, "baseDrv").attr("_getTree")(attr(self, "address"), attr(self, "_sendRcv"),
                                                              stat_master(self), auth, cid);
    nb::object timers = attr(self, "_timerWithIntervals");
    // The search runs only while the list is empty. A master without a timer interval is therefore
    // searched again on each call, while one that has been found to have some is not.
    if (!truthy(timers)) {
        nb::object hasService = comm("_hasService");
        for (int idx = 0; idx < 3; ++idx) {
            std::string a = "/timer[" + std::to_string(idx) + "]/interval";
            // Appends in place, in rising order: a tree with intervals at timer[0] and timer[1]
            // leaves [0, 1]. Timer indexes are zero-based in the tree itself, unlike ports.
            if (truthy(hasService(tree, text(a)))) timers.attr("append")(idx);
        }
    }
    return tree;
}

// A value without an entry gives None instead of a KeyError: with {0: "off", 1: "on"}, 1 gives
// "on" and 7 gives None.
nb::object enum_text(nb::handle list, nb::handle value) {
    if (!has_key(list, value)) return nb::none();
    return check(PyObject_GetItem(list.ptr(), value.ptr()));
}

// Reads several elements in one request and replaces the enumerated ones by their texts. It works
// in two passes: note the enumerations by address, then translate the matching entries of the
// reply.
nb::object multi_tree_values(nb::handle self, nb::handle name, nb::handle adrs, nb::handle stat, nb::handle auth,
                             nb::handle cid, nb::handle base, nb::handle strip, nb::handle raw) {
    nb::object tree = self.attr("_getTree")();
    std::vector<std::pair<nb::object, nb::object>> lists;
    if (!truthy(raw))
        for (nb::handle a : adrs) {
            nb::object l = nb::borrow(tree_value_info(tree, a, name, false)[0]);
            // Addresses without an enumeration are not noted, so their values stay as the master
            // sent them.
            if (truthy(l)) lists.emplace_back(nb::borrow(a), l);
        }
    nb::object values = self.attr("_getTlgMulti")(adrs, stat, auth, cid, base, strip);
    std::string st = strip.is_none() ? std::string() : utf8(strip);
    for (auto &[a, l] : lists) {
        // The reply's keys differ from the request addresses, so the same shortening is repeated
        // here. "/iotsetup/network/mode/getdata" with the prefix "/iotsetup/" becomes
        // "network/mode".
        std::string key = utf8(a);
        if (key.size() >= 8 && key.compare(key.size() - 8, 8, "/getdata") == 0) key.resize(key.size() - 8);
        if (!st.empty() && key.compare(0, st.size(), st) == 0) key = key.substr(st.size());
        nb::str k = text(key);
        // Replaces the entry in place. A key that does not match the reply raises KeyError, so
        // this shortening and that of "_getTlgMulti" have to change together.
        values[k] = enum_text(l, check(PyObject_GetItem(values.ptr(), k.ptr())));
    }
    return values;
}

// Reads one element or, for a structure, the readable elements below it. The tree supplies both
// the type that decides this and the list that translates enumerations.
nb::object tree_value(nb::handle self, nb::handle name, nb::handle adr, nb::handle stat, nb::handle auth,
                      nb::handle cid, nb::handle raw, nb::handle checkArg) {
    nb::object type = nb::none(), list = nb::none();
    nb::object tree;
    // The tree is left out only for a raw read without a check. The type then stays unknown, so a
    // structure is not recognised and is requested like a single value.
    if (truthy(checkArg) || !truthy(raw)) {
        tree = self.attr("_getTree")();
        nb::object info = tree_value_info(tree, adr, name, false);
        list = nb::borrow(info[0]);
        type = nb::borrow(info[1]);
    }
    if (!type.is_none() && equal(type, nb::str("structure"))) {
        // Collects the addresses below the element that offer "getdata", so that the structure can
        // be read with one multi request.
        nb::list adrs = get_services(tree, adr, nb::str("getdata"), nb::str(""), name, false, nb::none());
        std::string prefix = utf8(adr);
        // Gives the prefix a slash at both ends, so "iotsetup" becomes "/iotsetup/". Without this
        // the prefix would not match the addresses, or their shortened keys would begin with a
        // slash.
        if (prefix.empty() || prefix[0] != '/') prefix = "/" + prefix;
        if (prefix.back() != '/') prefix += "/";
        return self.attr("_getTlgMultiTreeValues")(name, adrs, stat, auth, cid, "", text(prefix), raw);
    }
    std::string a = utf8(adr);
    // Added only when missing, so an element may be named with or without the service:
    // "/timer[0]/interval" and "/timer[0]/interval/getdata" lead to the same request.
    if (a.size() < 8 || a.compare(a.size() - 8, 8, "/getdata") != 0) a += "/getdata";
    nb::object value = self.attr("_getTlgValue")(text(a), stat, nb::none(), auth, cid);
    // Reached with an empty list when the element is not an enumeration, and the value then passes
    // through unchanged.
    if (!truthy(raw) && truthy(list)) value = enum_text(list, value);
    return value;
}

// Writes an element, or explains it when the value is "?". The tree is read in both cases, since
// the help text and the translation of enumerated values both come from it.
nb::object set_tree_value(nb::handle self, nb::handle name, nb::handle adr, nb::handle stat, nb::handle valueArg,
                          nb::handle auth, nb::handle cid) {
    nb::object info = tree_value_info(self.attr("_getTree")(), adr, name, false);
    nb::object list = nb::borrow(info[0]), type = nb::borrow(info[1]), valuation = nb::borrow(info[2]);
    // Uses Python's own print so that the help follows a redirected sys.stdout.
    nb::object print = host_module("builtins").attr("print");
    // The type is tested before the comparison, so values of other types never meet the string
    // comparison. The text "?" is reserved for help and cannot be written this way.
    if (PyUnicode_Check(valueArg.ptr()) && equal(valueArg, nb::str("?"))) {
        if (truthy(list)) {
            print(name);
            // The keys are formatted with %d and must be numbers. An entry 1: "on" prints as "
            // value 1 : on".
            for (nb::handle kv : list.attr("items")())
                print(percent_format(nb::str("  value %d : %s"), nb::make_tuple(nb::borrow(kv)[0], nb::borrow(kv)[1])));
        } else {
            // For example, the name "Interval" with type "number" and the valuation {"min": 0,
            // "max": 10} prints "Interval: number (min: 0, max: 10)". Without a valuation the
            // bracketed part is left out.
            nb::object line = percent_format(nb::str("%s: %s"), nb::make_tuple(name, type));
            if (truthy(valuation)) {
                nb::list parts;
                for (nb::handle kv : valuation.attr("items")())
                    parts.append(percent_format(nb::str("%s: %s"), nb::make_tuple(nb::borrow(kv)[0], nb::borrow(kv)[1])));
                line = percent_format(nb::str("%s (%s)"), nb::make_tuple(line, nb::str(", ").attr("join")(parts)));
            }
            print(line);
        }
        return nb::none();
    }
    nb::object value = nb::borrow(valueArg);
    // Enumerated elements have their value converted through the list first. For the others the
    // caller's value goes out as given.
    if (truthy(list)) value = get_attr(fw::types().IoddBaseDriver, ID("_getSetValue"))(list, value);
    return self.attr("_setTlgValue")(adr, stat, value, auth, cid);
}

// ---------------------------------------------------------------- ports

nb::object mode_member(const char *name) { return nb::getattr(fw::types().Mode, name); }

// The master answers 503 when no device is there to report a status. That becomes NOT_CONNECTED
// here, so callers get a PortStatus in this case too instead of an exception.
nb::object port_status(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object v = self.attr("_getTlgValueWithNoneCode")(text(dev_adr(port_number(port)) + "status/getdata"),
                                                          stat_master(self), 503, nb::arg("noLock") = noLock);
    if (v.is_none()) return nb::getattr(types().PortStatus, "NOT_CONNECTED");
    return types().PortStatus(v);
}

// The pin-4 mode of a port from its "mode" element and, in IO-Link mode, its
// device's status (-1 when not read); kept in the port's mode cache.
nb::object port_mode(nb::handle self, nb::handle port, nb::handle noLock, long &status) {
    long p = port_number(port);
    nb::object stat = self.attr("_getStat")(port);
    nb::object v = self.attr("_getTlgValue")(text(port_adr(p) + "mode/getdata"), stat, nb::arg("noLock") = noLock);
    nb::object mode;
    // A value that is no fitting integer becomes -1, which matches none of the cases below and
    // ends as UNKNOWN.
    long m = long(int64_if_fits(v).value_or(-1));
    // Set before the cases so that the caller sees -1 unless the port is in IO-Link mode.
    // get_port_config relies on this to tell "not read" from status 0.
    status = -1;
    if (m == 0) mode = mode_member("INACTIVE");
    else if (m == 1) mode = mode_member("SIO_INPUT");
    else if (m == 2) mode = mode_member("SIO_OUTPUT");
    else if (m == 3) {
        // A second request, made in IO-Link mode only, because the mode element alone does not
        // tell how far the device has come.
        status = long(int64_if_fits(nb::int_(self.attr("_getPortStatus")(port, noLock))).value_or(-1));
        // Status 2 gives OPERATE and 1 gives PREOPERATE. The rest, a missing device (0) included,
        // gives STARTUP.
        mode = mode_member(status == 2 ? "OPERATE" : status == 1 ? "PREOPERATE" : "STARTUP");
    } else mode = mode_member("UNKNOWN");
    nb::object modes = attr(self, "_portModes");
    // The range is tested because a negative index would silently write to the end of the Python
    // list, and a port beyond the cache would raise. Such a port still gets its mode returned,
    // just not cached.
    if (p >= 0 && p < (long) nb::len(modes)) modes[port] = mode;
    return mode;
}

// Drops the device status. Callers that need both use port_mode directly and save a second
// request.
nb::object get_port_mode(nb::handle self, nb::handle port, nb::handle noLock) {
    long status;
    return port_mode(self, port, noLock, status);
}

// Maps the many pin modes onto the four values of the tree's "mode" element: 0 stays 0, 1 to 3 and
// 11 give 1 (DI), and 4 gives 2 (DO). Any other number gives 3 (IO-Link), so 9 becomes 3.
long mode_value(nb::handle pinCQ) {
    int64_t v = as_int64(nb::int_(pinCQ));
    if (v == 0) return 0;
    if ((v >= 1 && v <= 3) || v == 11) return 1;
    if (v == 4) return 2;
    return 3;
}

// Takes the full parameter list of a port configuration but uses just the port, pinCQ and noLock.
// The unnamed settings are accepted without effect.
nb::object set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle, nb::handle, nb::handle,
                           nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle noLock,
                           nb::handle) {
    // None means that the pin-4 mode is to stay as it is, so neither a request is sent nor the
    // cache touched.
    if (pinCQ.is_none()) return nb::none();
    long p = port_number(port);
    // A 404 answer is turned into false by this operation, and the result is not looked at. A port
    // without a writable mode element therefore passes without an error, while other codes still
    // raise.
    self.attr("_setTlgValueNotExist")(text(port_adr(p) + "mode"), self.attr("_getStat")(port), mode_value(pinCQ),
                                      nb::arg("noLock") = noLock);
    nb::object modes = attr(self, "_portModes");
    // Clears the cached mode instead of storing the requested one: for IO-Link the resulting mode
    // also depends on the device's status. The next getPortMode fills it again.
    if (p >= 0 && p < (long) nb::len(modes)) modes[port] = nb::none();
    return nb::none();
}

// The byte count of a process-data element (hexadecimal text), None when
// the port gives none.
nb::object pd_length(nb::handle self, const std::string &adr, nb::handle stat, nb::handle noLock) {
    // A 503 answer arrives as None and fails the text test below, so a port without data and a
    // value that is not text are treated alike.
    nb::object v = self.attr("_getTlgValueNotAvail")(text(adr), stat, nb::arg("noLock") = noLock);
    if (!PyUnicode_Check(v.ptr())) return nb::none();
    // Two hexadecimal digits make one byte, so "0A1B2C" gives 3. An empty text gives 0, which is
    // distinct from None.
    return nb::int_(nb::len(v) / 2);
}

// What the tree tells of a port: the pin-4 mode and the device status, pin 2
// (an input where the port has a "pin2in" element) and, in operation, the
// process-data lengths.  Data storage, revision and validation are not
// elements of the tree: they read as disabled, 1.1 and no check.  With
// noLock true (a reconnection holds the master's lock) no request locks.
nb::object get_port_config(nb::handle self, nb::handle port, nb::handle noLock) {
    long p = port_number(port);
    long status;
    // Also refreshes the mode cache and supplies the status, so the state text further down needs
    // no request of its own.
    nb::object mode = port_mode(self, port, noLock, status);
    nb::object stat = self.attr("_getStat")(port);
    // Only the presence of the element counts. A 404 gives None, while any value read, 0 included,
    // marks pin 2 as an input.
    nb::object pin2 = self.attr("_getTlgValueNotExist")(text(port_adr(p) + "pin2in/getdata"), stat,
                                                        nb::arg("noLock") = noLock);
    nb::object dio = pin2.is_none() ? nb::none() : nb::getattr(fw::types().DioMode, "INPUT");
    nb::object dios = attr(self, "_dioModes");
    if (p >= 0 && p < (long) nb::len(dios)) dios[port] = dio;
    nb::object inBytes = nb::none(), outBytes = nb::none();
    // Process data is asked for in operation only. In the other modes the lengths stay None and
    // two requests are saved.
    if (equal(mode, mode_member("OPERATE"))) {
        inBytes = pd_length(self, dev_adr(p) + "pdin/getdata", stat, noLock);
        outBytes = pd_length(self, dev_adr(p) + "pdout/getdata", stat, noLock);
    }
    const char *state = "unknown mode";
    // The order matters: 1 and 2 are taken out first, so "status > 0" means 3 and above. Status 3
    // gives "communication error" and 0 "not connected". A status of -1 falls through to the tests
    // on the mode.
    if (status == 1 || status == 2) state = "ok";
    else if (status == 0) state = "not connected";
    else if (status > 0) state = "communication error";
    else if (equal(mode, mode_member("SIO_INPUT")) || equal(mode, mode_member("SIO_OUTPUT"))) state = "ok";
    else if (equal(mode, mode_member("INACTIVE"))) state = "inactive";
    nb::dict cfg;
    cfg["modeCQ"] = mode;
    cfg["modeDIO"] = dio;
    cfg["iolRev"] = "1.1";
    cfg["DS"] = nb::getattr(fw::types().DataStorageCfg, "DISABLED");
    cfg["inspLevel"] = nb::getattr(fw::types().InspectionLevel, "NO_CHECK");
    cfg["vid"] = 0;
    cfg["did"] = 0;
    cfg["inBytes"] = inBytes;
    cfg["outBytes"] = outBytes;
    cfg["status"] = state;
    return cfg;
}

// Counts the ports by probing their mode elements until the master answers 404. With four ports,
// port[1] to port[4] answer, port[5] does not, and the count is 4.
nb::object get_num_ports(nb::handle self, nb::handle) {
    long n = 0;
    for (;; ++n) {
        try {
            self.attr("_getTlgValue")(text(port_adr(n) + "mode/getdata"), stat_master(self));
        } catch (nb::python_error &e) {
            if (has_code(e, nb::int_(404))) break;
            // Other errors end the search without a result. They leave numPorts and the caches as
            // they were, so a lost connection is not mistaken for the last port.
            throw;
        }
    }
    log(fw::master_core::frontend_logger(), LogOp::debug, "%s: %s ports detected", attr(self, "address"), n);
    // One list per cache: a shared list would let one cache overwrite another.
    auto filled = [n](nb::handle v) {
        // The entries of a list share one object, which does no harm because None, False and 0
        // cannot be changed in place.
        nb::list l;
        for (long i = 0; i < n; ++i) l.append(v);
        return l;
    };
    // Replaces the count and the per-port lists together, so that their lengths agree. Whatever
    // the lists held before is discarded, and the modes are unknown until they are read again.
    set_attr(self, ID("numPorts"), nb::int_(n));
    set_attr(self, ID("_portModes"), filled(Py_None));
    set_attr(self, ID("_dioModes"), filled(Py_None));
    set_attr(self, ID("_inspLevels"), filled(Py_None));
    set_attr(self, ID("_portsActivated"), filled(Py_False));
    set_attr(self, ID("_status"), filled(nb::int_(0)));
    return nb::int_(n);
}

nb::object read_port_modes(nb::handle self) {
    long n = velkor::host::as_int64(nb::int_(attr(self, "numPorts")));
    // The return value is not needed: getPortMode stores each mode in the cache as it reads it.
    // "_getNumPorts" has to run first, as it sets both the count and the list.
    for (long p = 0; p < n; ++p) self.attr("getPortMode")(p);
    return nb::none();
}

nb::object is_port_active(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object v = self.attr("_getTlgValueNotAvail")(text(dev_adr(port_number(port)) + "status/getdata"),
                                                      stat_master(self), nb::arg("noLock") = noLock);
    // A port whose device status is not available (503) counts as inactive instead of raising.
    // Otherwise the status value itself decides.
    if (v.is_none()) return nb::bool_(false);
    return nb::bool_(truthy(types().PortStatus(v).attr("active")()));
}

// ---------------------------------------------------------------- device access

}  // namespace

// Reads a device parameter through the port's acyclic read service. An error code of the device
// raises here, unlike in write, which returns the code.
nb::object master_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                       nb::handle iodd, nb::handle noLock) {
    // Built on the first read, so the class has to be registered by then.
    static OwnOperation own(types().IfmMasterDriver, "_getTlgValue");
    nb::dict data;
    data["index"] = index;
    data["subindex"] = subIdx;
    nb::str adr = text(dev_adr(port_number(port)) + "iolreadacyclic");
    // Calls the C++ operation directly unless "_getTlgValue" has been replaced. The values -1 and
    // 0 equal the defaults of the bound operation, so both routes send the same request.
    nb::object v = own(self) ? get_tlg_value_op(self, adr, stat, data, nb::none(), nb::int_(-1), iodd, noLock,
                                                nb::int_(0))
                             : self.attr("_getTlgValue")(adr, stat, data, nb::none(), -1, iodd, noLock);
    // The master delivers hexadecimal text: "0AFF" becomes the two bytes 0x0A and 0xFF.
    return nb::borrow((PyObject *) &PyBytes_Type).attr(ID("fromhex"))(v);
}

namespace {

// Reports the outcome as a number: 0 for success, or the code of the failed request. Callers have
// to look at the result, because a rejected write does not raise.
nb::object write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle value,
                 nb::handle stat, nb::handle iodd) {
    nb::dict data;
    data["index"] = index;
    data["subindex"] = subIdx;
    // Sent as upper-case hexadecimal text, two digits per byte: the bytes 0x0A and 0xFF go out as
    // "0AFF".
    data["value"] = nb::bytes(nb::bytes(value)).attr("hex")().attr("upper")();
    try {
        self.attr("_getTlg")(text(dev_adr(port_number(port)) + "iolwriteacyclic"), stat, data, nb::none(), -1, iodd);
    } catch (nb::python_error &e) {
        // Only request errors carry a code to return. Anything else, such as an error in the
        // arguments, is passed on as an exception.
        if (!e.matches(tk().RequestException)) throw;
        return get_attr(e.value(), ID("code"));
    }
    return nb::int_(0);
}

// Gives the input data as bytes, or None when the master answers 503. An empty text gives empty
// bytes, so test for None rather than for emptiness.
nb::object read_pd_one(nb::handle self, nb::handle port, nb::handle stat, nb::handle noLock) {
    nb::object v = self.attr("_getTlgValueNotAvail")(text(dev_adr(port_number(port)) + "pdin/getdata"), stat,
                                                      nb::arg("noLock") = noLock);
    if (v.is_none()) return nb::none();
    return nb::borrow((PyObject *) &PyBytes_Type).attr("fromhex")(v);
}

nb::object write_pd_one(nb::handle self, nb::handle port, nb::handle pdOut, nb::handle stat) {
    // The reverse of the reading side: the bytes become upper-case hexadecimal text. Errors of the
    // request pass through to the caller, also a 503.
    nb::object hex = nb::bytes(nb::bytes(pdOut)).attr("hex")().attr("upper")();
    self.attr("_setTlgValue")(text(dev_adr(port_number(port)) + "pdout"), stat, hex);
    return nb::none();
}

// The identification texts of a port's device: the indexes that answer,
// NUL bytes removed, as UTF-8 text.
nb::object device_ident(nb::handle self, nb::handle port, nb::handle identIndexes) {
    nb::dict info;
    nb::object name = get_attr(fw::types().PortmastDriver, ID("getIdentName"));
    for (nb::handle idx : identIndexes) {
        nb::object raw;
        try {
            raw = self.attr("read")(port, idx);
        } catch (nb::python_error &e) {
            // An index that the device does not answer is left out of the result, so a caller may
            // find fewer entries than indexes. Exceptions of other kinds end the query.
            if (!e.matches(tk().LinquoException)) throw;
            continue;
        }
        // The NUL byte is given with its length, since a plain C string would end before it. It is
        // removed wherever it stands, so "AB\0\0" gives "AB". Bytes that are not valid UTF-8
        // become replacement characters instead of raising.
        nb::object text = raw.attr("replace")(nb::bytes("\0", 1), nb::bytes("", 0)).attr("decode")("utf-8", "replace");
        info[name(idx)] = text;
    }
    return info;
}

// ---------------------------------------------------------------- events

nb::object event_ports(nb::handle self, nb::handle port) {
    // Splits the ports by how their events arrive: subscribed ones have them pushed to the base
    // driver, the others must be polled. With ports 0 and 2 subscribed and 0, 1 and 2 connected,
    // the result is ([0, 2], [1]).
    nb::object subs = attr(self, "baseDrv").attr("_getSubscribedPorts")(attr(self, "address"));
    nb::list pushed, polled;
    if (port.is_none()) {
        for (nb::handle p : subs) pushed.append(p);
        nb::object connected = fw::master_core::registry().attr("getConnectedDevPorts")(attr(self, "address"));
        for (nb::handle p : connected)
            if (!has_key(subs, p)) polled.append(p);
    } else {
        nb::list ports;
        // A single number is wrapped in a list, and anything else is iterated. Ports named by the
        // caller are sorted into the two lists without asking whether they are connected.
        if (PyLong_Check(port.ptr())) ports.append(port);
        else for (nb::handle p : port) ports.append(p);
        for (nb::handle p : ports) (has_key(subs, p) ? pushed : polled).append(p);
    }
    return nb::make_tuple(pushed, polled);
}

// The port's newest IO-Link event read from the master, when it is new.
nb::object poll_event(nb::handle self, nb::handle port, nb::handle stat) {
    nb::object v = self.attr("_getTlgValueNotAvail")(text(dev_adr(port_number(port)) + "iolinkevent/getdata"), stat);
    // Neither an unavailable element nor an empty text is an event, and the last event remembered
    // for the port stays in place.
    if (v.is_none() || !truthy(v)) return nb::none();
    nb::object last = attr(self, "_lastEvent");
    nb::object prev = dict_get(last, port);
    // The element keeps showing the last event, so an unchanged text counts as already reported.
    if (!prev.is_none() && equal(prev, v)) return nb::none();
    // Remembered before the event is processed: if processing raises, the same text is not taken
    // up again by the next poll.
    last[port] = v;
    nb::object raw = nb::borrow((PyObject *) &PyBytes_Type).attr("fromhex")(v);
    return self.attr("_processEvent")(port, raw, attr(self, "address"),
                                      get_attr(fw::types().CommDriver, ID("_parseTmgRawEvent")),
                                      nb::arg("store") = false);
}

// Returns the first event found as (port, event, False), looking at pushed events first and then
// at polled ports. With no event the first two items are None. The timeout parameter is not used,
// so the call does not wait.
nb::object read_event(nb::handle self, nb::handle port, nb::handle stat, nb::handle) {
    nb::object split = self.attr("_getEventPorts")(port);
    nb::object pushed = split[0], polled = split[1];
    bool timer = !attr(self, "_eventTimer").is_none();
    // The buffer is consulted only while an event timer is set up and at least one of the ports is
    // subscribed.
    if (truthy(pushed) && timer) {
        nb::object address = attr(self, "address");
        nb::object base = attr(self, "baseDrv");
        // Without a port, one query covers the whole master. With given ports the buffer is asked
        // port by port, so that an event of a port the caller did not name is not returned.
        if (port.is_none()) {
            nb::object r = base.attr("_readEventBuffer")(address, nb::none());
            if (!nb::borrow(r[1]).is_none()) return nb::make_tuple(r[0], r[1], false);
        } else {
            for (nb::handle p : pushed) {
                nb::object r = base.attr("_readEventBuffer")(address, p);
                if (!nb::borrow(r[1]).is_none()) return nb::make_tuple(r[0], r[1], false);
            }
        }
    }
    nb::object kept = attr(self, "_statusEvents");
    for (nb::handle p : polled) {
        // Events held back by a status query come first. poll_event has already noted their text
        // as seen and would return None for them, so without this step they would be lost. pop
        // makes sure that each is delivered once.
        nb::object ev = kept.attr("pop")(p, nb::none());
        if (ev.is_none()) ev = poll_event(self, p, stat);
        if (!ev.is_none()) return nb::make_tuple(p, ev, false);
    }
    // With no port to poll, the loop above has sent no request and a lost connection would go
    // unnoticed, so communication is checked explicitly.
    if (timer && !truthy(polled)) self.attr("_checkMasterComm")(stat);
    return nb::make_tuple(nb::none(), nb::none(), false);
}

// Tells whether an event waits without consuming it. What it polls is kept in "_statusEvents",
// where readEvent picks it up.
nb::object status_available_direct(nb::handle self, nb::handle ports) {
    auto one = [&](nb::handle p) -> bool {
        nb::object mode = self.attr("getCachedPortMode")(p);
        // Works from the cached mode: a port whose mode is unknown or not activated gives false
        // without a request.
        if (mode.is_none() || !truthy(mode.attr("activated")())) return false;
        nb::object kept = attr(self, "_statusEvents");
        // A held event is not polled over, so repeated queries stay true until readEvent has taken
        // it.
        if (!has_key(kept, p)) {
            nb::object ev = poll_event(self, p, stat_master(self));
            if (!ev.is_none()) kept[p] = ev;
        }
        return has_key(kept, p);
    };
    // The result follows the argument: one number gives one bool. A list, or None for the default
    // ports, gives a list of bools in the same order.
    if (PyLong_Check(ports.ptr())) return nb::bool_(one(ports));
    nb::list out;
    nb::object list = ports.is_none() ? self.attr("_parsePorts")(nb::none()) : nb::borrow(ports);
    for (nb::handle p : list) out.append(nb::bool_(one(p)));
    return out;
}

// ---------------------------------------------------------------- multi data, description

nb::object prepare_multi(nb::handle self, nb::handle func, nb::handle globalColl, nb::args args) {
    // Only the first item, the port selection, is used from what the base class makes of the
    // arguments.
    nb::object sel = nb::borrow(get_attr(fw::types().PortmastDriver, ID("_getMultiDataPort"))(func, args)[0]);
    nb::object mdf = nb::borrow(fw::types().MultiDataFunc);
    nb::object mask = fw::master_core::bit_and(func, nb::getattr(mdf, "RW_MASK"));
    nb::list adrs;
    for (nb::handle p : self.attr("_parsePorts")(sel)) {
        long n = port_number(p);
        // Process data lies below the device and pin 2 below the port, hence the two address
        // builders. Port 0 gives "/iolinkmaster/port[1]/iolinkdevice/pdin" or
        // "/iolinkmaster/port[1]/pin2in". Other functions raise as soon as there is a port to
        // handle.
        if (equal(mask, nb::getattr(mdf, "READ_PROCESS_DATA")))
            adrs.append(text(dev_adr(n) + "pdin"));
        else if (equal(mask, nb::getattr(mdf, "READ_DIGITAL_INPUT")))
            adrs.append(text(port_adr(n) + "pin2in"));
        else
            raise(tk().DriverException, "Function not supported for multi data by this master");
    }
    return nb::make_tuple(adrs, globalColl);
}

// Joins the addresses of the entries into one request, then deals the values out again, so the
// result has one list per entry in the order of coll. The addresses are taken from item 1 of an
// entry.
nb::object read_multi(nb::handle self, nb::handle coll, nb::handle) {
    nb::list all;
    for (nb::handle entry : coll)
        for (nb::handle a : nb::borrow(entry)[1]) all.append(a);
    nb::object values = self.attr("_getTlgMulti")(all, stat_master(self));
    nb::list out;
    for (nb::handle entry : coll) {
        nb::list one;
        for (nb::handle a : nb::borrow(entry)[1]) {
            // The values are looked up by the address exactly as it was requested, and an address
            // absent from the reply raises KeyError.
            nb::object v = check(PyObject_GetItem(values.ptr(), a.ptr()));
            std::string s = utf8(a);
            // Decides by the end of the address: process data is hexadecimal text and becomes
            // bytes, while a pin 2 value is returned as the master sent it. A value that is not
            // text, such as None, is left alone.
            if (s.size() >= 5 && s.compare(s.size() - 5, 5, "/pdin") == 0 && PyUnicode_Check(v.ptr()))
                v = nb::borrow((PyObject *) &PyBytes_Type).attr("fromhex")(v);
            one.append(v);
        }
        out.append(one);
    }
    return out;
}

nb::object render(nb::handle self) {
    // Noted at the start, because fetching the master information would send a request. While the
    // lock is held, the text is built from what is already cached.
    bool locked = truthy(attr(self, "_threadLock").attr("locked")());
    nb::dict outer;
    if (!truthy(self.attr("isValid")())) {
        outer["PortmastDriver"] = "invalid";
        return json_dumps(outer);
    }
    nb::object info = attr(self, "_masterInfo");
    if (!locked && (info.is_none() || !truthy(info))) self.attr("getMasterInfo")();
    nb::object modes = attr(self, "_portModes");
    nb::object portInfo = modes;
    if (!modes.is_none() && truthy(modes)) {
        nb::list l;
        // JSON cannot take the mode objects, so they are turned into text. A mode not read yet
        // appears as the word None.
        for (nb::handle m : modes) l.append(m.is_none() ? nb::str("None") : to_str(m));
        portInfo = l;
    }
    nb::object undef = nb::getattr(tk().module, "undefIfNone");
    nb::dict inner;
    inner["address"] = attr(self, "address");
    inner["driverInfo"] = undef(self.attr("getDriverInfo")());
    // Read from the attribute again, as getMasterInfo may have filled it since the test above.
    inner["masterInfo"] = undef(attr(self, "_masterInfo"));
    inner["portInfo"] = undef(portInfo);
    inner["connected"] = self.attr("connected")();
    outer["PortmastDriver"] = inner;
    return json_dumps(outer);
}

nb::object streaming_spec(nb::handle self) {
    bool windows = equal(host_module("platform").attr("system")(), nb::str("Windows"));
    // The largest signed 32-bit number stands for "no practical limit". As the minimum interval it
    // is a value that no ordinary sample time reaches.
    long big = 2147483647;
    if (is_instance(self, types().IfmIpMasterDriver)) {
        nb::object base = attr(self, "baseDrv");
        // Timers take precedence: with both enabled the minimum is 50, with smob alone it is 500.
        // With neither, the IP master gets the same out-of-reach minimum as the USB one.
        long minDt = truthy(attr(base, "_timersEnabled")) ? 50 : truthy(attr(base, "_smobEnabled")) ? 500 : big;
        return nb::make_tuple(minDt, 1, big, windows ? 50 : 10);
    }
    return nb::make_tuple(big, 1, big, windows ? 50 : 1);
}

nb::object usb_stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr("getStreamingSpec")();
    // The limits are handed over in a different order than the specification holds them: item 1
    // first, then item 0. Keep this in step with the tuple built in streaming_spec.
    nb::object r = self.attr("_checkStreamSetup")(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], timedSampling);
    if (!truthy(r[2])) raise(tk().NotImplementedYet, "ifm USB: HW streaming not implemented");
    // Sends no request to the master: -1 takes the first place, followed by the product of the
    // first two values of the setup check.
    return nb::make_tuple(-1, check(PyNumber_Multiply(nb::borrow(r[0]).ptr(), nb::borrow(r[1]).ptr())));
}

}  // namespace

// Registers the class and its operations. The framework types it takes as bases and default values
// must exist beforehand, as they are read while this runs.
void define_master_driver(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    ClassBuilder c(m, "IfmMasterDriver", {fw::types().CommonMasterDriver}, "ifm master driver.");
    // Set before any operation is bound, since the static operations and the other define
    // functions reach the class through types().
    types().IfmMasterDriver = c.type().release();
    c.attr("STR_IOLINK_MASTER", nb::str("/iolinkmaster/"));
    c.attr("STR_IOLINK_DEVICE", nb::str("iolinkdevice/"));
    c.attr("STR_IOLINK_EVENT", nb::str("iolinkevent"));
    c.attr("STR_COUNTER", nb::str("counter"));
    c.attr("STR_IOT_SETUP", nb::str("iotsetup"));
    c.def("__init__", &init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"), nb::arg("connect"),
          nb::arg("numPorts"));

    c.def("_getTlg", &get_tlg_op, nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none, nb::arg("auth") = none,
          nb::arg("cid") = -1, nb::arg("iodd") = none, nb::arg("noLock") = f, nb::arg("timeout") = 0);
    c.def("_getTlgData", &get_tlg_data_op, nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none,
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("iodd") = none, nb::arg("noLock") = f);
    // The defaults here are what Python callers get. master_read repeats cid and timeout by hand
    // in its direct call, so a change has to be made there too.
    c.def("_getTlgValue", &get_tlg_value_op, nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none,
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("iodd") = none, nb::arg("noLock") = f,
          nb::arg("timeout") = 0);
    c.def("_getTlgMulti", &get_tlg_multi_op, nb::arg("adrs"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1, nb::arg("base") = "", nb::arg("strip") = none, nb::arg("iodd") = none,
          nb::arg("noLock") = f);
    c.def("_setTlgValue", &set_tlg_op<kSet>, nb::arg("adr"), nb::arg("stat"), nb::arg("value"), nb::arg("auth") = none,
          nb::arg("cid") = -1, nb::arg("duration") = none, nb::arg("iodd") = none, nb::arg("noLock") = f);
    c.def("_setTlgValueStr", &set_tlg_op<kSetStr>, nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none, nb::arg("iodd") = none,
          nb::arg("noLock") = f);
    c.def("_getTlgValueWithNoneCode", &get_none_code, nb::arg("adr"), nb::arg("stat"), nb::arg("noneCode"),
          nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("iodd") = none,
          nb::arg("noLock") = f, nb::arg("timeout") = 0);
    // Fixes the expected code at 503: an element that exists but has no value at the moment reads
    // as None.
    c.def("_getTlgValueNotAvail",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle auth, nb::handle cid,
             nb::handle iodd, nb::handle noLock, nb::handle timeout) {
              return self.attr("_getTlgValueWithNoneCode")(adr, stat, 503, data, auth, cid, iodd, noLock, timeout);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1,
          nb::arg("iodd") = none, nb::arg("noLock") = f, nb::arg("timeout") = 0);
    // Fixes the expected code at 404, for elements that not every master has. It takes no timeout,
    // so the default of the called operation applies.
    c.def("_getTlgValueNotExist",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle auth, nb::handle cid,
             nb::handle iodd, nb::handle noLock) {
              return self.attr("_getTlgValueWithNoneCode")(adr, stat, 404, data, auth, cid, iodd, noLock);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1,
          nb::arg("iodd") = none, nb::arg("noLock") = f);
    c.def("_setTlgValueWithNoneCode", &set_none_code, nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
          nb::arg("noneCode"), nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = f);
    // Returns false when the element does not exist and true when it was written.
    c.def("_setTlgValueNotExist",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle value, nb::handle auth, nb::handle cid,
             nb::handle duration, nb::handle iodd, nb::handle noLock) {
              return self.attr("_setTlgValueWithNoneCode")(adr, stat, value, 404, auth, cid, duration, iodd, noLock);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("value"), nb::arg("auth") = none, nb::arg("cid") = -1,
          nb::arg("duration") = none, nb::arg("iodd") = none, nb::arg("noLock") = f);

    // Address builders.
    auto port_text = [](nb::handle port) {
        // Adds one as a Python number, without the conversion to a C++ long that port_adr needs.
        // The result for port 0 is the same, "1".
        nb::object n = check(PyNumber_Add(port.ptr(), nb::int_(1).ptr()));
        return utf8(to_str(n));
    };
    c.def_static("_getPortAdr", [=](nb::handle port) { return text("/iolinkmaster/port[" + port_text(port) + "]/"); },
                 nb::arg("port"));
    c.def_static("_getDevAdr",
                 [=](nb::handle port) { return text("/iolinkmaster/port[" + port_text(port) + "]/iolinkdevice/"); },
                 nb::arg("port"));
    c.def_static("_getDsAdr",
                 [=](nb::handle port) { return text("/iolinkmaster/port[" + port_text(port) + "]/datastorage/"); },
                 nb::arg("port"));
    c.def_static("_getIolEventAdr",
                 [=](nb::handle port) {
                     return text("/iolinkmaster/port[" + port_text(port) + "]/iolinkdevice/iolinkevent");
                 },
                 nb::arg("port"));
    c.def_static("_getPortEventAdr",
                 [=](nb::handle port) { return text("/iolinkmaster/port[" + port_text(port) + "]/portevent"); },
                 nb::arg("port"));
    // Timer indexes are used unshifted, unlike ports: index 0 gives "/timer[0]/".
    c.def_static("_getTimerAdr", [](nb::handle idx) { return text("/timer[" + utf8(to_str(idx)) + "]/"); },
                 nb::arg("idx"));
    c.def_static("_getTimerIntervalAdr",
                 [](nb::handle idx) { return text("/timer[" + utf8(to_str(idx)) + "]/interval"); }, nb::arg("idx"));
    c.def_static("_getTimerCounterAdr",
                 [](nb::handle idx) { return text("/timer[" + utf8(to_str(idx)) + "]/counter"); }, nb::arg("idx"));
    c.def_static("_getIotSetupAdr", []() { return nb::str("/iotsetup/"); });
    c.def_static("_getSmobAdr", []() { return nb::str("/iotsetup/smob"); });
    // Keeps the order of the ports: [0, 2] gives the addresses for port[1] and port[3]. These have
    // no "/getdata" suffix.
    c.def_static("_getPdInAdrs",
                 [=](nb::handle ports) {
                     nb::list out;
                     for (nb::handle p : ports)
                         out.append(text("/iolinkmaster/port[" + port_text(p) + "]/iolinkdevice/pdin"));
                     return nb::tuple(out);
                 },
                 nb::arg("ports"));
    c.def_static("_parseAdrPort",
                 [](nb::handle key, nb::handle prefixlen) {
                     return parse_adr_port(key, prefixlen);
                 },
                 nb::arg("key"), nb::arg("prefixlen"));

    c.def("_getTree", &tree_of, nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def("_getTlgTreeValue", &tree_value, nb::arg("name"), nb::arg("adr"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1, nb::arg("raw") = f, nb::arg("check") = true);
    c.def("_getTlgMultiTreeValues", &multi_tree_values, nb::arg("name"), nb::arg("adrs"), nb::arg("stat"),
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("base") = "", nb::arg("strip") = none,
          nb::arg("raw") = f);
    c.def("_setTlgTreeValue", &set_tree_value, nb::arg("name"), nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
          nb::arg("auth") = none, nb::arg("cid") = -1);

    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    c.def("_readPortModes", &read_port_modes);
    // Passes the work on with the fixed mode "auto".
    c.def("_activatePorts",
          [](nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
              return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
          },
          nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = f);
    c.def("_getPortStatus", &port_status, nb::arg("port"), nb::arg("noLock") = f);
    c.def("getPortMode", &get_port_mode, nb::arg("port"), nb::arg("noLock") = f);
    c.def("getPortConfig", &get_port_config, nb::arg("port"), nb::arg("noLock") = f);
    nb::object dsDisabled = nb::getattr(fw::types().DataStorageCfg, "DISABLED");
    nb::object iol11 = nb::getattr(fw::types().IolVersion, "IOL_11");
    nb::object noCheck = nb::getattr(fw::types().InspectionLevel, "NO_CHECK");
    // None for pinCQ is the default, so a call that names just the port changes nothing.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32, nb::arg("dsCfg") = dsDisabled, nb::arg("iolVer") = iol11,
          nb::arg("inspLevel") = noCheck, nb::arg("vid") = 0, nb::arg("did") = 0, nb::arg("lastPort") = true,
          nb::arg("noLock") = f, nb::arg("check") = true);
    c.def("_isPortActive", &is_port_active, nb::arg("port"), nb::arg("noLock") = f);
    c.def("read", &master_read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = f);
    c.def("write", &write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("stat") = none, nb::arg("iodd") = none);
    c.def("_readProcessData", &read_pd_one, nb::arg("port"), nb::arg("stat") = none, nb::arg("noLock") = f);
    c.def("readProcessData",
          [](nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock) {
              // Calls the single-port operation through the object, so an override of
              // "_readProcessData" also applies to lists of ports.
              return per_port(self, ports, [&](nb::object p) { return self.attr("_readProcessData")(p, stat, noLock); });
          },
          nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_writeProcessData", &write_pd_one, nb::arg("port"), nb::arg("pdOut"), nb::arg("stat") = none);
    c.def("writeProcessData",
          [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
              // The results of the single writes are dropped. An error raised for one port reaches
              // the caller, while ports written before it keep their new data.
              per_port(self, ports, [&](nb::object p) { return self.attr("_writeProcessData")(p, pdOut, stat); });
              return nb::none();
          },
          nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    // The end is exclusive, so the default covers indexes 16 to 24. The range object is shared
    // between calls, which is fine because it cannot be changed.
    nb::object identIndexes = host_module("builtins").attr("range")(16, 25);
    c.def("getDeviceInfo",
          [](nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle) {
              return per_port(self, ports, [&](nb::object p) { return device_ident(self, p, identIndexes); });
          },
          nb::arg("ports") = none, nb::arg("identIndexes") = identIndexes, nb::arg("logger") = none);
    c.def("readEvent", &read_event, nb::arg("port") = none, nb::arg("stat") = none, nb::arg("timeout") = 0);
    c.def("_getEventPorts", &event_ports, nb::arg("port") = none);
    c.def("_getStatusEventAvailableDirect", &status_available_direct, nb::arg("ports") = none);
    c.def("getStatusEventAvailable",
          [](nb::handle self, nb::handle port) { return self.attr("_getStatusEventAvailableDirect")(port); },
          nb::arg("port") = none);

    // Looks the table up on the common class at each call, so entries added to it later are found.
    c.def_static("getMasterEventDef", []() {
        return check(PyObject_GetItem(get_attr(fw::types().CommonMasterDriver, ID("_masterEvents")).ptr(),
                                      nb::str("IFM").ptr()));
    });
    c.def_static("isMasterEventCode",
                 [](nb::handle code) {
                     return has_key(get_attr(types().IfmMasterDriver, ID("getMasterEventDef"))(), code);
                 },
                 nb::arg("code"));
    c.def_static("getMasterEventName",
                 [](nb::handle code, nb::handle mode) {
                     return get_attr(fw::types().PortmastDriver, ID("getMasterEventNameEx"))(
                         get_attr(types().IfmMasterDriver, ID("getMasterEventDef"))(), code, mode);
                 },
                 nb::arg("code"), nb::arg("mode") = none);
    // Names the two reads that prepare_multi accepts. A function added there has to be announced
    // here as well.
    c.def_static("multiDataCapabilities", []() {
        nb::object caps = nb::borrow(fw::types().MultiDataCapabilities);
        return nb::make_tuple(nb::getattr(caps, "READ_PROCESSDATA"), nb::getattr(caps, "READ_DIGITAL_INPUT"),
                              nb::getattr(caps, "MULTI_PORT"));
    });
    c.def("prepareMultiData", &prepare_multi, nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
    c.def("readMultiData", &read_multi, nb::arg("coll"), nb::arg("globalColl"));
    c.def("__repr__", &render);
    c.def("getStreamingSpec", &streaming_spec);
    c.def("streamProcessDataStartCmd", &usb_stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    // The empty object is never returned. It only gives the lambda the return type that the
    // binding needs after the raise.
    c.def("parseStreamProcessDataCmd",
          [](nb::handle, nb::handle, nb::handle) { raise(tk().NotImplementedYet); nb::object o; return o; },
          nb::arg("data"), nb::arg("finish") = f);
    c.def("streamProcessDataStopCmd", [](nb::handle) { raise(tk().NotImplementedYet); nb::object o; return o; });
    // These three add further operations to the same class. They come after the type has been
    // stored, so they can rely on types().IfmMasterDriver.
    define_master_push(c);
    define_master_commands(c);
    define_master_io(c);
}

}  // namespace velkor::families::ifm
