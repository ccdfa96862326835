// TurckIpBaseDriver: construction with its UDP socket and HTTP pool, options,
// master creation, closing, the event hooks and the family's identity; and
// the UDP discovery with its two request forms and its reply decoder.
#include <array>

#include "families/turck/engine/turck_discovery.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/driver/base_driver.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;

namespace {

// Runs the framework constructors one by one on the same object, with the socket and pool opened
// in between. The test for an active driver comes before anything is opened, so a second instance
// is refused without touching the UDP port. Registration is the last step, so a constructor that
// throws earlier never reaches addBaseDriver.
nb::object base_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Set before the first step that can fail on a second instance, so the attribute exists as
    // False even on an object whose construction is refused.
    set_attr(self, ID("_active"), Py_False);
    nb::object registry = velkor::framework::master_core::registry();
    nb::handle cls((PyObject *) Py_TYPE(self.ptr()));
    if (truthy(registry.attr(ID("checkBaseDriverActive"))(cls)))
        raise(tk().DriverException, concat(nb::str(kDriverName), nb::str(" already active.")));
    set_attr(self, ID("_hasConnErr"), nb::dict());
    set_attr(self, ID("_masterThreadLocks"), nb::dict());
    get_attr(fw().UdpBaseDriver, ID("__init__"))(self, kUdpPort);
    get_attr(fw().HttpBaseDriver, ID("__init__"))(self, driverPaths, opts, portNumbering, 10.0);
    set_attr(self, ID("_version"), nb::str("1.7.0"));
    set_attr(self, ID("_build"), nb::str("0002"));
    set_attr(self, ID("_datum"), nb::str("2025/03/23"));
    get_attr(fw().IpCommDriver, ID("__init__"))(self);
    self.attr(ID("initUdp"))(kLocalUdpPort);
    set_attr(self, ID("_active"), Py_True);
    // These defaults must precede refreshOptions, which overwrites them with the caller's values.
    // initHttp follows it because the pool takes its size from the resulting _maxConnections.
    set_attr(self, ID("_discoverRetries"), nb::int_(3));
    set_attr(self, ID("_maxConnections"), nb::int_(10));
    self.attr(ID("refreshOptions"))(opts);
    self.attr(ID("initHttp"))(get_attr(self, ID("_maxConnections")));
    registry.attr(ID("addBaseDriver"))(self);
    return nb::none();
}

// Applies the framework's general Ethernet options first, then the four handled here. A key that
// is absent leaves its attribute unchanged, so the method serves the constructor as well as later
// partial updates.
nb::object base_refresh_options(nb::handle self, nb::handle options) {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    get_attr(fw().EthBaseDriver, ID("refreshOptions"))(self, opts);
    auto has = [&](const char *k) {
        bool r = velkor::host::contains(opts, nb::str(k));
        return r != 0;
    };
    auto value = [&](const char *k) { return check(PyObject_GetItem(opts.ptr(), nb::str(k).ptr())); };
    if (has("udpTimeout")) {
        set_attr(self, ID("_udpTimeout"), value("udpTimeout"));
        // The lock covers both the test for a socket and the call that uses it, so another holder
        // of _threadLock cannot change _udp in between. Without a socket the new timeout is just
        // stored.
        HeldLock held(get_attr(self, ID("_threadLock")));
        if (!get_attr(self, ID("_udp")).is_none()) self.attr(ID("setUdpTimeout"))();
    }
    if (has("httpTimeout")) set_attr(self, ID("_httpTimeout"), value("httpTimeout"));
    // PyNumber_Long also accepts numeric text, so "10" is stored as the integer 10; text that is
    // no number raises ValueError.
    if (has("maxConnections")) set_attr(self, ID("_maxConnections"), check(PyNumber_Long(value("maxConnections").ptr())));
    if (has("discoverRetries")) {
        nb::object n = check(PyNumber_Long(value("discoverRetries").ptr()));
        // The retry count has a floor of 1: 0 and -5 both become 1.
        set_attr(self, ID("_discoverRetries"), velkor::host::compare(n, nb::int_(1), Py_LT) ? nb::object(nb::int_(1)) : n);
    }
    return nb::none();
}

nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object opts = velkor::framework::master_options(self, options);
    try {
        return nb::borrow(turck_types().TurckIpMasterDriver)(self, target, opts, connect);
    } catch (nb::python_error &e) {
        // Socket errors such as refused connections and timeouts are subclasses of OSError and
        // become the toolkit's own exception with the same text. Other exceptions pass through
        // unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

nb::object get_master_info(nb::handle self, nb::handle address, nb::handle stat, nb::handle noLock) {
    // The master is fetched before its address is registered, so an address whose master could not
    // be opened is not registered by this call.
    nb::object master = self.attr(ID("getMaster"))(address);
    self.attr(ID("_registerMasterIp"))(address);
    return get_attr(master, ID("_masterInfo"));
}

// The masters' streams end and they disconnect while the socket and the
// pool are open; both close after them.
nb::object base_close(nb::handle self) {
    velkor::framework::close_masters_then_links(self, [self] {
        // The base classes are called directly because close looked up on self would lead back
        // into this method.
        get_attr(fw().UdpBaseDriver, ID("close"))(self);
        get_attr(fw().HttpBaseDriver, ID("close"))(self);
    });
    return nb::none();
}

nb::object process_master_events_state(nb::handle self, nb::handle mode, nb::handle code, nb::handle instance,
                                       nb::handle address, nb::handle port) {
    // The event logic sits in the master driver's class-level method, which gets no base driver.
    // This hook therefore looks up the entries of _wrongDevice and _lostDevice for the address and
    // passes them as the last two arguments. A failed lookup is raised before any event is
    // processed.
    nb::object wrong = check(PyObject_GetItem(get_attr(self, ID("_wrongDevice")).ptr(), address.ptr()));
    nb::object lost = check(PyObject_GetItem(get_attr(self, ID("_lostDevice")).ptr(), address.ptr()));
    get_attr(turck_types().TurckIpMasterDriver, ID("_processMasterEventsState"))(mode, code, instance, address, port,
                                                                                 wrong, lost);
    return nb::none();
}

// ---------------------------------------------------------------- discovery

nb::object decode_discover(nb::handle data) {
    std::string d = bytes_arg(data);
    DiscoveryReply r = decode_discovery_reply(d);
    if (r.fault == DiscoveryFault::Length)
        raise(tk().RequestException, concat(nb::str("Invalid data length: "), bytes_text(d)));
    if (r.fault == DiscoveryFault::Head) raise(tk().RequestException, concat(nb::str("Invalid data: "), bytes_text(d)));
    // process_discover_data reads this tuple by position: 0 IP, 1 MAC, 2 product, 3 station, 4
    // request id. The two texts are decoded strictly, so invalid UTF-8 raises UnicodeDecodeError
    // instead of giving a damaged name.
    return nb::make_tuple(nb::str(r.ip.c_str()), nb::str(r.mac.c_str()), decode_string(r.product),
                          decode_string(r.station), r.requestId);
}

nb::object discover_udp(nb::handle self, nb::handle address, nb::handle options, nb::handle match, nb::handle mac) {
    nb::object opts = nb::borrow(options);
    std::string request;
    // Without an address the general search request is sent. With one, the request has to carry
    // the master's MAC, which comes from the argument or is looked up over HTTP. An address that
    // fails the check or yields no MAC gives an empty list, not an exception.
    if (!truthy(address)) {
        request = search_request();
    } else {
        bool addrCheck = true;
        // The address check is on unless the options hold a false addrCheck, which lets through a
        // target that isIpAddress would reject.
        if (PyDict_Check(options.ptr()) && truthy(options))
            addrCheck = truthy(options.attr(ID("get"))(nb::str("addrCheck"), true));
        if (addrCheck && !truthy(self.attr(ID("isIpAddress"))(address))) return nb::list();
        nb::object macText = nb::borrow(mac);
        if (!truthy(macText)) {
            macText = get_attr(fw().HttpBaseDriver, ID("_getMac"))(address);
            if (!truthy(macText)) return nb::list();
        }
        std::array<std::uint8_t, 6> bytes{};
        std::string text = velkor::host::text_bytes(to_str(macText));
        if (!parse_mac(text, bytes))
            raise(nb::handle(PyExc_ValueError),
                  percent_format(nb::str("non-hexadecimal MAC address: %r"), nb::make_tuple(macText)));
        request = addressed_request(bytes);
        // The options are copied before rid is added, so the caller's dictionary stays unchanged
        // and a later search with it does not filter by this request's id.
        nb::object copy = get_attr(fw().IoddBaseDriver, ID("optionsCopy"));
        opts = options.is_none() ? nb::object(nb::dict()) : copy(options);
        opts[nb::str("rid")] = nb::int_(kAddressedRequestId);
    }
    return self.attr(ID("_udpDiscover"))(to_bytes(request), address, opts, match);
}

nb::object discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    nb::object mac = nb::none();
    if (PyDict_Check(options.ptr()) && truthy(options)) mac = dict_get(options, nb::str("mac"));
    // Goes through self, so a subclass that overrides discoverUdp is used here too. The MAC is
    // taken from the options because discover has no parameter for it.
    return self.attr(ID("discoverUdp"))(address, options, match, mac);
}

// Turns one datagram into a result row, or None to drop it. It decodes the reply, compares its
// request id, then queries the master itself for its firmware version.
nb::object process_discover_data(nb::handle self, nb::handle data, nb::handle addr, nb::handle options) {
    nb::object fields;
    try {
        fields = get_attr(turck_types().TurckIpBaseDriver, ID("_decodeDiscover"))(data);
        if (PyDict_Check(options.ptr()) && truthy(options)) {
            nb::object rid = dict_get(options, nb::str("rid"));
            // For an addressed request, discover_udp put rid into the options, and replies with
            // another id are dropped. Without rid, replies pass whatever their id.
            if (!rid.is_none() && !velkor::framework::master_core::equal(rid, fields[4])) return nb::none();
        }
    } catch (nb::python_error &e) {
        // A malformed datagram counts as no reply, so one bad sender does not end the search.
        // KeyboardInterrupt and SystemExit do not derive from Exception and still get through.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    // The master is asked at the address the reply came from: the address
    // inside the datagram is the sender's claim.  A master whose texts are
    // no UTF-8 costs only its own answer.
    nb::object got;
    try {
        got = self.attr(ID("_tryGetMasterInfo"))(addr);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return nb::none();
    }
    nb::object info = got[0];
    // When there is no info dictionary, the second element of the result takes the place of the
    // firmware version, so the master still gets a row.
    nb::object fw_version = info.is_none() ? nb::object(got[1]) : nb::object(info[nb::str("Firmware Version")]);
    nb::object product = fields[2];
    // The row is positional, so a new value must not shift the others. The product text fills two
    // places, and the IP decoded from the datagram is left out.
    nb::list out;
    out.append(fields[1]);
    out.append(fw_version);
    out.append(317);
    out.append(0);
    out.append(fields[3]);
    out.append("Turck");
    out.append(product);
    out.append(product);
    out.append(nb::none());
    return out;
}

}  // namespace

void fill_base_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getMasterInfo", &get_master_info, nb::arg("address"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("refreshOptions", &base_refresh_options, nb::arg("options"));
    c.def("close", &base_close);
    // Resolves the target to an address and requests its status with -1; the result is discarded.
    c.def("discoveryBlink", [](nb::handle self, nb::handle target) {
        nb::object address = get_attr(fw().IoddBaseDriver, ID("_targetToAddress"))(target);
        self.attr(ID("_getStat"))(address, -1);
    }, nb::arg("target"));
    c.def("_processMasterEventsState", &process_master_events_state, nb::arg("mode"), nb::arg("code"),
          nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    // The two hooks with empty bodies accept their arguments and do nothing, so calls to them have
    // no effect for this family.
    c.def("_checkUpdateEvents", [](nb::handle, nb::handle) {}, nb::arg("address") = none);
    velkor::framework::master_core::register_idle_event_poll(c.type());
    c.def("_checkAndStopStreaming", [](nb::handle, nb::handle) {}, nb::arg("stat"));
    c.def_static("driverName", [] { return nb::str(kDriverName); });
    c.def_static("getMasterDriverType", [] { return nb::borrow(turck_types().TurckIpMasterDriver); });
}

void fill_base_discovery(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("discover", &discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    c.def("discoverUdp", &discover_udp, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none,
          nb::arg("mac") = none);
    // The framework's HTTP discovery does the work. It is called on the class and not on
    // self.discover, which would run the UDP search defined above; the last argument is a fixed
    // MAC prefix.
    c.def("discoverHttp", [](nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
        return get_attr(fw().HttpBaseDriver, ID("discover"))(self, address, options, match, "00:07:46:");
    }, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    // Hands the data back unchanged, paired with True.
    c.def("_processDiscoverRet", [](nb::handle, nb::handle data, nb::handle) { return nb::make_tuple(data, true); },
          nb::arg("data"), nb::arg("addr"));
    c.def("_processDiscoverData", &process_discover_data, nb::arg("data"), nb::arg("addr"), nb::arg("options") = none);
    c.def_static("_decodeDiscover", &decode_discover, nb::arg("data"));
}

}  // namespace velkor::families::turck
