// TmgIpBaseDriver: construction, options, close, discovery with its hooks,
// the identification blink, master information, the opening of master
// drivers (getMaster) and the identity statics; TmgIpCommDriver; and the
// builder of the network family.
#include "families/tmg/engine/tmg_udp.hpp"
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;

// Runs the network side of the family: it constructs and closes the driver that owns the UDP and
// HTTP links, finds masters by a discovery telegram and opens them. Construction registers the
// driver only after its socket is open and its options are applied, and closes the socket again if
// the options fail. getMaster picks the driver class by the vendor id of the target and otherwise
// uses the generic one. fill_ip_base and define_tmg_ip_family attach these functions to Python
// classes, of which the comm and base drivers must exist already.
const char kToolName[] = "RU-Zave-Rizave-Rovi";

std::string discovery_block() {
    // These 2 bytes, the 19 of kToolName, the 17 of the suffix and the closing zero make 39, which
    // the length in the request of discover depends on.
    std::string b{char(0x00), char(0x10)};
    b += kToolName;
    b += "-Device-Discovery";
    b.push_back(char(0));
    return b;
}

nb::object now() { return velkor::toolkin::wall_time_now(); }

bool has_key(nb::handle mapping, const char *name) {
    return contains(mapping, nb::str(name));
}

TmgIpTypes &tmg_ip_types() {
    static TmgIpTypes t;
    return t;
}

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

constexpr long kMasterPort = 1999;
constexpr long kLocalPort = 2000;
constexpr long kBalluffVendorId = 888;

nb::object options_or_empty(nb::handle options) {
    return options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
}

// ---- construction, options, close

nb::object base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = options_or_empty(optionsArg);
    set_attr(self, ID("_active"), Py_False);
    nb::handle cls((PyObject *) Py_TYPE(self.ptr()));
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(cls)))
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    set_attr(self, ID("_readBuffer"), nb::dict());
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    set_attr(self, ID("_lastEventCheckTime"), now());
    set_attr(self, ID("_eventCheckDisabled"), nb::int_(0));
    set_attr(self, ID("lastConnTime"), nb::dict());
    set_attr(self, ID("_discoverRetries"), nb::int_(3));
    set_attr(self, ID("_sendRetries"), nb::int_(4));
    set_attr(self, ID("_recvRetries"), nb::int_(2));
    set_attr(self, ID("_streamStopTries"), nb::dict());
    get_attr(types().UdpBaseDriver, ID("__init__"))(self, kMasterPort, driverPaths, options, portNumbering);
    get_attr(types().HttpBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    set_attr(self, ID("_version"), nb::str("1.6.11"));
    set_attr(self, ID("_build"), nb::str("0008"));
    set_attr(self, ID("_datum"), nb::str("2024/03/14"));
    get_attr(tmg_types().TmgIpCommDriver, ID("__init__"))(self);
    // Port 2000 is bound without port reuse: a second process binding it
    // gets the system's error instead of a share of the answers.
    self.attr(ID("initUdp"))(kLocalPort, false);
    // Until here a failure leaves _active False and nothing registered. From here on the catch
    // block restores that state.
    set_attr(self, ID("_active"), Py_True);
    try {
        self.attr(ID("refreshOptions"))(options);
    } catch (nb::python_error &) {
        // not registered: the socket goes with the failed construction
        nb::object sock = get_attr(self, ID("_udp"));
        if (!sock.is_none()) sock.attr(ID("close"))();
        set_attr(self, ID("_udp"), Py_None);
        set_attr(self, ID("_active"), Py_False);
        throw;
    }
    // Registration comes last, so the registry gets only a driver with an open socket and applied
    // options.
    registry().attr(ID("addBaseDriver"))(self);
    return nb::none();
}

nb::object refresh_options(nb::handle self, nb::handle optionsArg) {
    nb::object options = options_or_empty(optionsArg);
    get_attr(types().EthBaseDriver, ID("refreshOptions"))(self, options);
    // A key that is absent leaves the earlier setting alone, so an empty dict changes none of the
    // values handled here.
    if (has_key(options, "timeout")) {
        set_attr(self, ID("_udpTimeout"), options[nb::str("timeout")]);
        // The lock covers both the None test and the call, so another holder of it cannot take the
        // socket away in between.
        HeldLock held(get_attr(self, ID("_threadLock")));
        if (!get_attr(self, ID("_udp")).is_none()) self.attr(ID("setUdpTimeout"))();
    }
    if (has_key(options, "httpTimeout")) set_attr(self, ID("_httpTimeout"), options[nb::str("httpTimeout")]);
    if (has_key(options, "discoverRetries")) {
        long n = as_long(options[nb::str("discoverRetries")]);
        // At least one try remains: 0 and -3 become 1, 5 stays 5.
        set_attr(self, ID("_discoverRetries"), nb::int_(n < 1 ? 1 : n));
    }
    return nb::none();
}

// The masters' streams end and they disconnect while the socket and the
// pool are open; both close after them.
nb::object base_close(nb::handle self) {
    velkor::framework::close_masters_then_links(self, [self] {
        get_attr(types().UdpBaseDriver, ID("close"))(self);
        get_attr(types().HttpBaseDriver, ID("close"))(self);
    });
    return nb::none();
}

// ---- discovery, blink, master information

nb::object discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    // 0x2B 0x00 is the length of the whole request, low byte first: 4 bytes here plus 39 from
    // discovery_block make 43. A tool name of another length needs another value here.
    std::string request{char(0x2B), char(0x00), char(0x02), char(0x96)};
    request += discovery_block();
    return self.attr(ID("_udpDiscover"))(to_bytes(request), address, options, match);
}

nb::object process_discover_ret(nb::handle self, nb::handle data, nb::handle addr) {
    std::string d = bytes_arg(data);
    // The second place of the result is False just for an event, which is consumed here. A stream
    // datagram is replaced by what _processStream returns in its first place.
    switch (classify_datagram(u8(d), d.size())) {
    case DatagramKind::Event:
        self.attr(ID("_processEventTmg"))(data, addr);
        return nb::make_tuple(data, false);
    case DatagramKind::Stream:
        return nb::make_tuple(item_of(self.attr(ID("_processStream"))(addr, data), 0), true);
    default:
        return nb::make_tuple(data, true);
    }
}

nb::str version_text(std::string_view chars) {
    nb::object s = to_bytes(chars).attr("decode")("utf-8", "strict");
    // join runs over the characters of the string, so "123" becomes "1.2.3".
    return nb::str(nb::str(".").attr("join")(s));
}

nb::str mac_text(const std::uint8_t *mac) {
    return nb::str(hex_delim(std::string_view(reinterpret_cast<const char *>(mac), 6), ":").c_str());
}

nb::object process_discover_data(nb::handle, nb::handle data, nb::handle, nb::handle) {
    std::string d = bytes_arg(data);
    DiscoveryAnswer a = decode_discovery_answer(u8(d), d.size());
    if (a.status != DiscoveryAnswer::Status::Ok) return nb::none();
    // An answer whose firmware or station name is no UTF-8 is dropped like
    // any other unreadable answer: the other masters' answers still count.
    nb::object firmware, name;
    try {
        firmware = version_text(a.firmware);
        name = to_bytes(a.name).attr("decode")("utf-8", "strict");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    nb::int_ vid(a.vendorId), did(a.deviceId);
    nb::object vendor = get_attr(types().IoddBaseDriver, ID("_vidToStr"))(vid, "unknown");
    nb::object nameCode = get_attr(types().CommonMasterDriver, ID("_didToNameCode"))(vid, did);
    // The list is positional, with the MAC first and None in the ninth and last place, so a new
    // field in the middle would shift the ones behind it.
    nb::list fields;
    fields.append(mac_text(a.mac));
    fields.append(firmware);
    fields.append(vid);
    fields.append(did);
    fields.append(name);
    fields.append(vendor);
    fields.append(item_of(nameCode, 0));
    fields.append(item_of(nameCode, 1));
    fields.append(nb::none());
    return fields;
}

nb::object discovery_blink(nb::handle self, nb::handle target) {
    nb::object address = get_attr(types().IoddBaseDriver, ID("_targetToAddress"))(target);
    nb::object stat = self.attr(ID("_getStat"))(address, -1);
    // With raiseErr off and the result dropped, an error answer to the blink request is ignored;
    // exceptions from the exchange itself still reach the caller.
    self.attr(ID("_processTMG"))(address, to_bytes(telegram(0x98, 0)), stat, nb::arg("raiseErr") = false);
    return nb::none();
}

nb::object master_info(nb::handle self, nb::handle address, nb::handle stat) {
    // raiseErr is off so that an error answer comes back as a triple with None as payload, which
    // is turned into a MasterException with the address below.
    nb::object r = self.attr(ID("_processTMG"))(address, to_bytes(telegram(0x67, 0)), stat, nb::arg("raiseErr") = false);
    nb::object payload = item_of(r, 0);
    // An error answer carries no information: the master's error tail is reported.
    if (payload.is_none()) raise(tk().MasterException, address, item_of(r, 1));
    nb::object info = get_attr(tmg_types().TmgIpBaseDriver, ID("_getMasterInfo"))(payload, address);
    // Reached only when the answer could be decoded, so an address that fails is not registered
    // here.
    self.attr(ID("_registerMasterIp"))(address);
    return info;
}

// ---- opening a master

nb::object option_flag(nb::handle options, const char *key) {
    return options.attr(ID("get"))(nb::str(key), false);
}

[[noreturn]] void could_not_open(nb::python_error &e, nb::handle address) {
    nb::object message = to_str(e.value());
    // With an address the text reads "message (address)"; a null handle leaves the message as it
    // is.
    if (address.is_valid()) message = concat(concat(concat(message, nb::str(" (")), address), nb::str(")"));
    raise(tk().CouldNotOpenMasterException, message);
}

nb::object get_master(nb::handle self, nb::handle target, nb::handle optionsArg, nb::handle connect) {
    nb::object address = get_attr(types().IoddBaseDriver, ID("_targetToAddress"))(target);
    nb::object options = options_or_empty(optionsArg);
    nb::object familyOptions = velkor::framework::master_options(self, options);
    // With useBasicDriver set, the vendor id is not asked for and TmgIpMasterDriver is opened
    // directly.
    if (!truthy(option_flag(familyOptions, "useBasicDriver"))) {
        try {
            // A PortmastBridge target already carries the vendor id, which saves the request to
            // the master.
            nb::object vid = is_instance(target, types().PortmastBridge)
                                 ? get_attr(target, ID("vendorId"))
                                 : self.attr(ID("getMasterInfo"))(address, nb::none())[nb::str("Vendor ID")];
            // A vendor id that is no integer, or another number, leads on to the generic driver.
            if (PyLong_Check(vid.ptr()) && velkor::framework::master_core::equal(vid, nb::int_(kBalluffVendorId))) {
                nb::list names;
                names.append("TMG-IP");
                names.append("Balluff");
                nb::object balluffOptions = velkor::framework::master_options(self, options, names);
                // The second options lookup can set useBasicDriver as well, in which case control
                // goes on to the generic driver below.
                if (!truthy(option_flag(balluffOptions, "useBasicDriver")))
                    return nb::borrow(tmg_ip_types().BalluffMasterDriver)(self, target, balluffOptions, connect);
            }
        } catch (nb::python_error &e) {
            // The try block covers both the query and the construction. OSError includes time-outs
            // and refused connections; other errors keep their type.
            if (!e.matches(PyExc_OSError)) throw;
            could_not_open(e, address);
        }
    }
    try {
        return nb::borrow(tmg_ip_types().TmgIpMasterDriver)(self, target, familyOptions, connect);
    } catch (nb::python_error &e) {
        // Only a time-out is converted here; other errors, further kinds of OSError included, pass
        // unchanged.
        if (!e.matches(PyExc_TimeoutError)) throw;
        could_not_open(e, nb::handle());
    }
}

}  // namespace

void fill_ip_base(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("close", &base_close);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("discover", &discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    c.def("_processDiscoverRet", &process_discover_ret, nb::arg("data"), nb::arg("addr"));
    c.def("_processDiscoverData", &process_discover_data, nb::arg("data"), nb::arg("addr"), nb::arg("options") = none);
    c.def("discoveryBlink", &discovery_blink, nb::arg("target"));
    c.def("getMasterInfo", &master_info, nb::arg("address"), nb::arg("stat"));
    c.def("refreshOptions", &refresh_options, nb::arg("options"));
    c.def_static("driverName", []() { return nb::str("TMG-IP"); });
    // The handle is read at call time, as TmgIpMasterDriver is created only after fill_ip_base has
    // run.
    c.def_static("getMasterDriverType", []() { return nb::borrow(tmg_ip_types().TmgIpMasterDriver); });
    c.attr("_dtool", to_bytes(kToolName));
    // A copy for readers of the class: discover builds its block anew and does not look at this
    // attribute.
    c.attr("_discovery", to_bytes(discovery_block()));
}

void define_tmg_ip_family(nb::module_ &m) {
    // This wraps the class created by define_tmg_balluff_classes, so its handle must be set before
    // this function runs.
    ClassBuilder comm(tmg_types().TmgIpCommDriver);
    comm.def("__init__", [](nb::handle self) {
        get_attr(types().IpCommDriver, ID("__init__"))(self);
        get_attr(tmg_types().TmgCommDriver, ID("__init__"))(self);
    });
    ClassBuilder base(tmg_types().TmgIpBaseDriver);
    fill_ip_base(base);
    fill_ip_exchange(base);

    ClassBuilder master(m, "TmgIpMasterDriver", {types().IpMasterDriver, tmg_types().TmgMasterDriver},
                        "TMG IP master.");
    tmg_ip_types().TmgIpMasterDriver = master.type().release();
    define_ip_master_commands(master.type());
    fill_ip_master(master);
    fill_ip_master_ops(master);
    define_balluff_master(m);
    define_tmg_ip_device(m);
}

}  // namespace velkor::families::tmg
