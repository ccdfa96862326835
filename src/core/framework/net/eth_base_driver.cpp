// EthBaseDriver: the host interfaces a network family discovers on (from the
// option "interfaces" or from the host), and the broadcast computation of
// HttpBaseDriver.  Also the hidden test hooks that replace the host's
// interface list and its neighbour table.
#include <sys/socket.h>

#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/ipv4_network.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/host_interfaces.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace ipv4 = velkor::proto::ipv4;

namespace {

// Installed by _setHostInterfaces / _setMacLookup; null while the host's
// own facilities serve.
PyObject *fake_interfaces = nullptr;
// Both slots own their reference. Being raw pointers, they have no destructor that would drop a
// host object at process exit.
PyObject *fake_mac_lookup = nullptr;

// The slot's reference moves into the returned object, so nothing is counted twice or lost. On an
// empty slot, installing a list returns None; installing None afterwards returns that list and
// leaves the slot null.
nb::object swap_hook(PyObject *&slot, nb::handle value) {
    nb::object previous = slot ? nb::steal(slot) : nb::none();
    slot = value.is_none() ? nullptr : nb::borrow(value).release().ptr();
    return previous;
}

// The conversions in each format must agree in number and order with the argument tuple
// parse_network builds for the same fault: none for emptyAddress, a number and a text for
// octetRange, two texts for nonDigit, tooLong and leadingZero, one text for the others.
const char *fault_format(ipv4::Fault f) {
    switch (f) {
        case ipv4::Fault::emptyAddress: return "Address cannot be empty";
        case ipv4::Fault::octetCount: return "Expected 4 octets in %r";
        case ipv4::Fault::emptyOctet: return "Empty octet not permitted in %r";
        case ipv4::Fault::nonDigit: return "Only decimal digits permitted in %r in %r";
        case ipv4::Fault::tooLong: return "At most 3 characters permitted in %r in %r";
        case ipv4::Fault::leadingZero: return "Leading zeros are not permitted in %r in %r";
        case ipv4::Fault::octetRange: return "Octet %d (> 255) not permitted in %r";
        case ipv4::Fault::extraSlash: return "Only one '/' permitted in %r";
        case ipv4::Fault::badNetmask: return "%r is not a valid netmask";
    }
    // Reached only for a value outside the enumerators. Its single conversion fits the one-text
    // tuple of the default case in parse_network.
    return "%r";
}

// The size is passed along, so a zero byte does not cut the text short, and encoded surrogates
// decode instead of raising.
nb::object utf8(const std::string &s) { return check(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass")); }

nb::object broadcast_ip(nb::handle ipAddr, nb::handle netmask) {
    return nb::str(ipv4::to_text(parse_network(concat(ipAddr, network_mask(netmask))).broadcast()).c_str());
}

// One record {"addr", "netmask", "broadcast"}.
nb::dict host_record(nb::handle addr, nb::handle netmask, nb::handle broadcast) {
    nb::dict d;
    d["addr"] = addr;
    d["netmask"] = netmask;
    d["broadcast"] = broadcast;
    return d;
}

// The host's addresses as (family, address, netmask, broadcast or None).
nb::list host_entries() {
    if (fake_interfaces) {
        // This extra reference keeps the hook alive while it is called, even if the call itself
        // replaces it through _setHostInterfaces.
        nb::object entries = nb::borrow(fake_interfaces);
        if (PyCallable_Check(entries.ptr())) entries = entries();
        return nb::list(entries);
    }
    // The lambda runs without the GIL and must not touch host objects. It returns plain C++
    // records, which the loop below converts once the GIL is held again.
    auto addresses = blocking([] { return velkor::transport::host_addresses(); });
    nb::list out;
    for (auto &a : addresses) {
        nb::object b = a.broadcast ? nb::object(nb::str(a.broadcast->c_str())) : nb::none();
        // An empty mask becomes None, as a missing broadcast does, so eth_exist can test either
        // with one truth check.
        nb::object mask = a.netmask.empty() ? nb::none() : nb::object(nb::str(a.netmask.c_str()));
        out.append(nb::make_tuple(a.family, nb::str(a.address.c_str()), mask, b));
    }
    return out;
}

// refreshOptions compares its result with this list, so the attribute must exist before the first
// refresh. Starting empty, it makes the first refresh that finds interfaces log them.
nb::object eth_init(nb::handle self) {
    set_attr(self, ID("_addresses"), nb::list());
    return nb::none();
}

// Returns (records, None, error). Finding nothing is reported as a text in the third place and not
// raised; refreshOptions reads only the records and raises its own exception when they are empty.
nb::object eth_exist(nb::handle searchPaths) {
    nb::list records;
    nb::object inet = nb::int_(AF_INET);
    for (nb::handle entry : host_entries()) {
        nb::object family = item(entry, 0), addr = item(entry, 1), netmask = item(entry, 2),
                   broadcast = item(entry, 3);
        if (!equal(family, inet)) continue;
        if (PyUnicode_Check(addr.ptr()) && PyUnicode_CompareWithASCIIString(addr.ptr(), "127.0.0.1") == 0)
            continue;
        if (!truthy(broadcast)) {
            // No mask either: no network to speak of; the address is left out.
            if (!truthy(netmask)) continue;
            broadcast = broadcast_ip(addr, netmask);
        }
        bool seen = false;
        for (nb::handle r : records)
            if (equal(nb::borrow<nb::dict>(r)["broadcast"], broadcast)) {
                seen = true;
                break;
            }
        if (!seen) records.append(host_record(addr, netmask, broadcast));
    }
    nb::object error = nb::len(records) ? nb::none() : nb::object(nb::str("no network interfaces found or specified"));
    return nb::make_tuple(records, nb::none(), error);
}

void log_records(nb::handle self, nb::handle logger, const char *fmt, nb::handle records) {
    // The name is asked for once and reused for every record.
    nb::object name = driver_name(self);
    for (nb::handle r : records) {
        nb::object rec = nb::borrow(r);
        log(logger, LogOp::debug, fmt, name, rec[nb::str("addr")], rec[nb::str("netmask")]);
    }
}

nb::object eth_refresh_options(nb::handle self, nb::handle options) {
    // Fetched first, so that without a front-end the call fails before any option or address has
    // changed.
    nb::object logger = required_logger();
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The two-argument form is needed because a C++ function has no enclosing class for super() to
    // find. It calls the next refreshOptions after EthBaseDriver in the method order of self's
    // class.
    host_class("builtins", "super")(types().EthBaseDriver, self).attr(ID("refreshOptions"))(opts);
    nb::object interfaces = dict_get(opts, nb::str("interfaces"));
    nb::object current = get_attr(self, ID("_addresses"));
    nb::list fresh;
    if (truthy(interfaces)) {
        // This mask, "/24" when the option is absent, serves only entries given as plain text. An
        // entry given as a record must bring its own.
        nb::object netmask = opts.attr(ID("get"))(nb::str("netmask"), nb::str("/24"));
        if (!PyList_Check(interfaces.ptr()) && !PyTuple_Check(interfaces.ptr()))
            interfaces = nb::make_tuple(interfaces);
        for (nb::handle entry : interfaces) {
            nb::dict rec;
            if (PyUnicode_Check(entry.ptr())) {
                rec["addr"] = entry;
                rec["netmask"] = netmask;
            } else {
                // Copies the entry into a new dict, so adding the broadcast below leaves the
                // caller's options as they were.
                rec = nb::borrow<nb::dict>(check(velkor::host::host_call([&] {
                    return PyObject_CallOneArg((PyObject *) &PyDict_Type, entry.ptr());
                })));
            }
            // A record without "addr" or "netmask" raises KeyError here, while `_addresses` still
            // holds the former list.
            nb::object addr = check(PyObject_GetItem(rec.ptr(), nb::str("addr").ptr()));
            nb::object mask = check(PyObject_GetItem(rec.ptr(), nb::str("netmask").ptr()));
            // The broadcast is always computed, replacing any value the record brought along.
            rec["broadcast"] = broadcast_ip(addr, mask);
            fresh.append(rec);
        }
        // Logged only when the list differs from the stored one, so a repeated refresh with the
        // same interfaces adds no lines.
        if (!equal(fresh, current)) log_records(self, logger, "%s: using host interface: %s, netmask %s", fresh);
    } else {
        // Called through the object, so a class that overrides `exist` supplies its own
        // interfaces. The first item of its result must be a list.
        fresh = nb::borrow<nb::list>(item(self.attr(ID("exist"))(), 0));
        // Raises before `_addresses` is written, so a host that has lost its network keeps the
        // interfaces found earlier.
        if (nb::len(fresh) == 0)
            raise(velkor::toolkin::types().DriverException,
                  concat(driver_name(self), nb::str(": failed to get interfaces (not connected to network)")));
        if (!equal(fresh, current)) log_records(self, logger, "%s: host interface found: %s, netmask %s", fresh);
    }
    set_attr(self, ID("_addresses"), fresh);
    return nb::none();
}

}  // namespace

nb::object item(nb::handle seq, Py_ssize_t i) { return check(PySequence_GetItem(seq.ptr(), i)); }

nb::object network_mask(nb::handle netmask) {
    if (!PyUnicode_Check(netmask.ptr()))
        raise(nb::handle(PyExc_TypeError), "netmask must be text");
    if (PyUnicode_GET_LENGTH(netmask.ptr()) > 0 && PyUnicode_READ_CHAR(netmask.ptr(), 0) != '/')
        return concat(nb::str("/"), netmask);
    return nb::borrow(netmask);
}

ipv4::Network parse_network(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(nb::handle(PyExc_TypeError), "network must be text");
    Py_ssize_t size = 0;
    // The bytes belong to `text` and stay valid only as long as it lives. Text that has no UTF-8
    // form, such as a lone surrogate, yields null with the host's error already set.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    auto parsed = ipv4::parse_network(std::string_view(data, std::size_t(size)));
    if (auto *net = std::get_if<ipv4::Network>(&parsed)) return *net;
    const auto &f = std::get<ipv4::ParseFault>(parsed);
    nb::object args;
    // Each tuple must match its format in fault_format. An octet of 300, for instance, is an
    // octetRange fault, whose value 300 fills the %d and whose text fills the %r.
    switch (f.fault) {
        case ipv4::Fault::emptyAddress: args = nb::tuple(); break;
        case ipv4::Fault::nonDigit:
        case ipv4::Fault::tooLong:
        case ipv4::Fault::leadingZero: args = nb::make_tuple(utf8(f.octet), utf8(f.text)); break;
        case ipv4::Fault::octetRange: args = nb::make_tuple(f.value, utf8(f.text)); break;
        default: args = nb::make_tuple(utf8(f.text)); break;
    }
    nb::object msg = percent_format(nb::str(fault_format(f.fault)), args);
    // The fault itself says which half was wrong, the mask or the address, and that picks the
    // exception class.
    raise(host_class("ipaddress", f.isNetmask() ? "NetmaskValueError" : "AddressValueError"), msg);
}

// An empty object, not None, stands for "no hook". A hook is returned with its own reference, so
// it outlives a replacement made meanwhile.
nb::object mac_lookup_hook() { return fake_mac_lookup ? nb::borrow(fake_mac_lookup) : nb::object(); }

// Attaches bodies to classes that already exist, so both table entries must have been set by the
// define steps. The broadcast helper goes to HttpBaseDriver, although it is built here from the
// Ethernet helpers.
void fill_eth(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder eth(types().EthBaseDriver);
    eth.def("__init__", &eth_init);
    eth.def_static("exist", &eth_exist, nb::arg("searchPaths") = none);
    eth.def("refreshOptions", &eth_refresh_options, nb::arg("options"));
    ClassBuilder http(types().HttpBaseDriver);
    http.def_static("_getBroadcastIP", &broadcast_ip, nb::arg("ipAddr"), nb::arg("netmask"));

    // Tests replace the host's interface list (a list of (family, address,
    // netmask, broadcast or None), or a callable giving one) and its
    // neighbour table (a callable: address -> MAC text or None); None
    // restores the host's own.  Each returns what it replaces.
    m.attr("_setHostInterfaces") = def_function(
        m, "_setHostInterfaces", [](nb::handle entries) { return swap_hook(fake_interfaces, entries); },
        nb::arg("entries"));
    m.attr("_setMacLookup") = def_function(
        m, "_setMacLookup", [](nb::handle fn) { return swap_hook(fake_mac_lookup, fn); }, nb::arg("fn"));
}

}  // namespace velkor::framework::net
