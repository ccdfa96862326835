// HttpBaseDriver.discover: asks one address for its master information, or
// scans the IPv4 network of every host interface: a ping sweep (every
// address that answers an ICMP echo is asked) or, with a MAC prefix, a MAC
// sweep (only hosts whose MAC address starts with it are asked).  Probes run
// in worker threads, at most `_maxNumParallelDiscoveries` at a time.  A sweep
// hands back a copy of its mapping taken after its waits: a worker still
// running past its wait writes only into the sweep's own mapping, never into
// a result already returned.
#include <cerrno>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "framework/net/failures.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/ipv4_network.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/host_interfaces.hpp"
#include "transport/pinger.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace ipv4 = velkor::proto::ipv4;

namespace {

// In seconds: an installed pinger gets the value as it is, the transport's own pinger gets it as
// 500 milliseconds.
constexpr double kEchoTimeout = 0.5;
// Seconds granted to each join, not to a sweep as a whole. Silent hosts fit well within it: 254
// addresses with 32 permits take about 8 rounds of 0.5 s, so the last worker is done after roughly
// 4 s.
constexpr double kWorkerWait = 10.0;
// Counts all addresses of a network, its network and broadcast address included, and is itself
// still allowed: a /23 with 512 addresses is scanned, a /22 with 1024 is not.
constexpr std::uint64_t kMaxScan = 512;
constexpr long kVendorId = 310;

const char *const kNoPermission =
    "No permission to send ping ICMP packets. For fixing this, see "
    "https://man7.org/linux/man-pages/man7/icmp.7.html (sysctl net.ipv4.ping_group_range)";

// One ICMP echo: true when the host answered.  The facility's missing
// permission is the host's PermissionError.
bool echo(nb::handle addr) {
    // An installed pinger takes precedence and decides by the truth of its result; the transport
    // is then not touched.
    nb::object fake = velkor::framework::master_core::installed_pinger();
    if (fake.is_valid()) return truthy(fake(addr, kEchoTimeout));
    std::string host = host_text(addr);
    // The host name is turned into a C++ string beforehand, so the blocking call works without
    // touching a host object.
    auto result = blocking([&] {
        return velkor::transport::icmp_pinger().echo(host, std::chrono::milliseconds(int(kEchoTimeout * 1000)));
    });
    // EPERM is what makes the host raise PermissionError, the class ping_thread looks for. Results
    // other than a reply simply count as no answer.
    if (result == velkor::transport::EchoResult::unavailable) raise_os_error(EPERM);
    return result == velkor::transport::EchoResult::reply;
}

// None stands for an empty collection, because the blacklist arguments of both sweeps default to
// none.
bool contains(nb::handle seq, nb::handle value) {
    if (seq.is_none()) return false;
    return velkor::host::contains(seq, value);
}

// Holds a permit of a host semaphore for a scope.
class Permit {
public:
    // Waits here until a permit is free. If acquire raises, the constructor has not finished and
    // the destructor does not run, so a permit that was never obtained is not released. The owned
    // reference keeps the semaphore alive for a worker that outlasts its sweep.
    explicit Permit(nb::handle sema) : sema_(nb::borrow(sema)) { sema_.attr(ID("acquire"))(); }
    ~Permit() {
        try {
            // An exception leaving a destructor would terminate the process, so a failing release
            // is reported as unraisable instead.
            sema_.attr(ID("release"))();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(__func__);
        }
    }

private:
    nb::object sema_;
};

// A sweep's worker thread: runs `body` with `args`; an error ends this
// worker only and is written to the debug log.
nb::object start_worker(nb::handle body, nb::handle addr, nb::object args) {
    // The closure owns references to body and address: plain handles would not keep them alive
    // once the sweep's loop has moved on while the thread still runs.
    nb::object target = host_function([body = nb::borrow(body), addr = nb::borrow(addr), args]() {
        try {
            check(velkor::host::host_call([&] { return PyObject_Call(body.ptr(), args.ptr(), nullptr); }));
        } catch (nb::python_error &e) {
            // Exceptions outside Exception, such as SystemExit, are not probe failures and go on
            // to the thread itself.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object logger = optional_logger();
            log(logger, LogOp::debug, "discover %s: probe failed: %s", addr, velkor::toolkin::peer_text(e.value()));
        }
    });
    nb::object t = host_class("threading", "Thread")(nb::arg("target") = target);
    t.attr(ID("start"))();
    return t;
}

// Joins one after the other, each with its own time limit, and a join that runs out returns
// without an error. Three workers that hang from the start thus cost up to 30 s, and they are
// still running when this returns.
void wait_workers(const nb::list &workers) {
    for (nb::handle t : workers) t.attr(ID("join"))(kWorkerWait);
}

nb::object copy_dict(nb::handle d) { return check(PyDict_Copy(d.ptr())); }

nb::object mac_thread(nb::handle addr, nb::handle macs, nb::handle sema) {
    // Taken before the echo and kept through the MAC lookup, so the limit covers the whole probe
    // and not just the ping.
    Permit permit(sema);
    if (!echo(addr)) return nb::none();
    // Looked up on the class at call time, so a replacement set there takes effect. A host without
    // a known MAC gets no entry.
    nb::object mac = get_attr(types().HttpBaseDriver, ID("_getMac"))(addr);
    if (truthy(mac)) macs[addr] = mac;
    return nb::none();
}

nb::object check_macs(nb::handle ipaddr, nb::handle rng, nb::handle blacklist, nb::handle maxNumParallel) {
    nb::dict macs;
    nb::object sema = host_class("threading", "BoundedSemaphore")(maxNumParallel);
    nb::object body = get_attr(types().HttpBaseDriver, ID("_macThreadId"));
    nb::list workers;
    for (nb::handle i : rng) {
        // The address object plus an offset gives the next address; its text is the key in macs
        // and the form compared with the blacklist.
        nb::object addr = to_str(concat(ipaddr, i));
        if (contains(blacklist, addr)) continue;
        workers.append(start_worker(body, addr, nb::make_tuple(addr, macs, sema)));
    }
    wait_workers(workers);
    return copy_dict(macs);
}

nb::object get_mac(nb::handle ip) {
    nb::object mac;
    nb::object fake = mac_lookup_hook();
    if (fake.is_valid()) {
        mac = fake(ip);
    } else {
        std::string host = velkor::host::text_bytes(to_str(ip));
        auto found = blocking([&] { return velkor::transport::neighbour_mac(host); });
        mac = found ? nb::object(nb::str(found->c_str())) : nb::none();
    }
    // The lookup hook's answer passes the same filter: an empty value and the all-zero MAC both
    // mean that the address is unknown, and mac_thread then leaves the host out.
    if (!truthy(mac) || equal(mac, nb::str("00:00:00:00:00:00"))) return nb::none();
    return mac;
}

nb::object ping_thread(nb::handle self, nb::handle addr, nb::handle infos, nb::handle blacklist, nb::handle sema) {
    Permit permit(sema);
    bool answered;
    try {
        answered = echo(addr);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_PermissionError)) throw;
        // On a worker thread this ends up as a debug line only. On the first ping, which
        // check_ping runs in the calling thread, it reaches the caller of discover.
        raise(velkor::toolkin::types().DriverException, kNoPermission);
    }
    if (!answered) return nb::none();
    try {
        infos[addr] = self.attr(ID("getMasterInfo"))(addr, nb::none());
    } catch (nb::python_error &e) {
        // A host that answers pings but refuses the connection is blacklisted, so later attempts
        // of the same discover call skip it. Other errors leave it off the list, and a later
        // attempt asks it again.
        if (e.matches(connect_failures()))
            blacklist.attr(ID("append"))(addr);
        else if (!e.matches(PyExc_Exception))
            throw;
    }
    return nb::none();
}

nb::object check_ping(nb::handle self, nb::handle ipaddrs, nb::handle blacklist, nb::handle maxNumParallel) {
    nb::dict infos;
    nb::object sema = host_class("threading", "BoundedSemaphore")(maxNumParallel);
    nb::list workers;
    nb::object body = get_attr(self, ID("_pingThreadId"));
    for (nb::handle a : ipaddrs) {
        nb::object addr = to_str(a);
        if (contains(blacklist, addr)) continue;
        // The first address is probed in the calling thread so that a missing ping permission
        // surfaces as an exception. The flag is cleared only after the probe returns; a probe that
        // raises leaves it set, and the next sweep checks again.
        if (truthy(get_attr(self, ID("_firstPing")))) {
            body(addr, infos, blacklist, sema);
            set_attr(self, ID("_firstPing"), Py_False);
        } else {
            workers.append(start_worker(body, addr, nb::make_tuple(addr, infos, blacklist, sema)));
        }
    }
    wait_workers(workers);
    return copy_dict(infos);
}

// One discover call: its lock-held state and the steps of an attempt.
struct Scan {
    // Not owned: the driver has to outlive the scan, which holds because discover keeps the Scan
    // on its own stack.
    nb::handle self;
    nb::object logger, fam, macStart;
    // Both last for the whole call: a host blacklisted in one attempt or on one interface is
    // skipped in the later ones too.
    nb::list result, blacklist;
    double start = 0;

    // The master information of one address text; false when the attempts
    // for it end (any error of the request).
    bool ask_single(nb::handle element, nb::dict &infos) {
        try {
            infos[element] = self.attr(ID("getMasterInfo"))(element, nb::none());
            return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    // One sweep of a host interface's network; false when the attempts for
    // it end (too large a network, or a MAC sweep that found no host).
    bool sweep(nb::handle element, nb::dict &infos) {
        nb::object addr = check(PyObject_GetItem(element.ptr(), nb::str("addr").ptr()));
        nb::object mask = check(PyObject_GetItem(element.ptr(), nb::str("netmask").ptr()));
        ipv4::Network net = parse_network(concat(addr, network_mask(mask)));
        nb::object brd = nb::str(ipv4::to_text(net.broadcast()).c_str());
        nb::object size = nb::int_(net.size());
        if (net.size() > kMaxScan) {
            log(logger, LogOp::debug, "%s %s: discard scanning (too much addresses: %s)", fam, brd, size);
            return false;
        }
        log(logger, LogOp::debug, "%s %s: scanning %s IPs", fam, brd, size);
        nb::object maxPar = get_attr(self, ID("_maxNumParallelDiscoveries"));
        if (!truthy(macStart)) {
            // Unlike the MAC sweep, this list includes the network and broadcast addresses: 256
            // entries for a /24.
            nb::list addrs;
            for (std::uint64_t i = 0; i < net.size(); ++i)
                addrs.append(nb::str(ipv4::to_text(net.network + std::uint32_t(i)).c_str()));
            // The borrow does not check the type, so a replaced _checkPing has to return a real
            // dict. The result is true even when nothing was found, which lets discover try again.
            infos = nb::borrow<nb::dict>(self.attr(ID("_checkPing"))(addrs, blacklist, maxPar));
            return true;
        }
        // Every address but the network and broadcast addresses.
        nb::object base = host_class("ipaddress", "IPv4Address")(nb::str(ipv4::to_text(net.network).c_str()));
        // A /24 gives offsets 1 to 254. Networks of one or two addresses give an empty range,
        // hence no hosts and no further attempts.
        nb::object rng = host_class("builtins", "range")(1, std::int64_t(net.size()) - 1);
        // The hosts found are asked one by one in the calling thread; only the MAC lookups ran in
        // parallel.
        nb::list macs(self.attr(ID("_checkMacs"))(base, rng, blacklist, maxPar).attr(ID("items"))());
        for (nb::handle kv : macs) {
            nb::object ip = item(kv, 0), mac = item(kv, 1);
            // A plain text comparison that heeds case, so the prefix must be spelled the way
            // _getMac spells addresses.
            if (!truthy(mac.attr(ID("startswith"))(macStart))) continue;
            if (truthy(self.attr(ID("_hasMasterIp"))(ip, fam))) continue;
            try {
                infos[ip] = self.attr(ID("getMasterInfo"))(ip, nb::none());
            } catch (nb::python_error &e) {
                if (e.matches(connect_failures()))
                    blacklist.append(ip);
                else if (!e.matches(PyExc_Exception))
                    throw;
            }
        }
        // Counts hosts before the prefix filter: if hosts were found but none matched, the sweep
        // may be repeated.
        return nb::len(macs) > 0;
    }

    // The records of the masters in `infos`, with their log line and statistics.
    nb::list records(const nb::dict &infos, bool single, long attempt) {
        nb::list found;
        nb::list entries(infos.attr(ID("items"))());
        for (nb::handle kv : entries) {
            nb::object ip = item(kv, 0), info = item(kv, 1);
            // A missing key raises, and nothing up to the caller of discover catches it.
            auto key = [&](const char *k) { return check(PyObject_GetItem(info.ptr(), nb::str(k).ptr())); };
            nb::object vendor = key("Vendor Name"), prod = key("Product Name"), fw = key("Firmware Version"),
                       serial = key("Serial Number");
            nb::object dev = self.attr(ID("_genMasterBridge"))(ip, nb::none(), kVendorId, 0, nb::none(), vendor, prod,
                                                              prod, fw, serial);
            // The names come from the master's reply: shown escaped and cut.
            using velkor::toolkin::peer_text;
            nb::object pcode =
                truthy(prod) ? percent_format(nb::str(" (%s)"), nb::make_tuple(peer_text(prod))) : nb::str("");
            if (velkor::toolkin::log_wanted(logger, LogOp::debug))
                log(logger, LogOp::debug, "%s discover: %s, %s %s%s, fw %s", fam, ip, peer_text(vendor),
                    peer_text(prod), pcode, peer_text(fw));
            found.append(dev);
            nb::object stat = self.attr(ID("_getStat"))(ip);
            // Measured from the start of the whole call, so it includes the time spent on earlier
            // elements and attempts.
            double dt = velkor::toolkin::monotonic_seconds() - start;
            get_attr(stat, single ? ID("discoveryAddrDuration") : ID("discoveryAllDuration")).attr(ID("add"))(dt);
            // The attempt counts from zero: success at the first try adds 0, at the third try 2.
            get_attr(stat, single ? ID("discoveryAddrRepeats") : ID("discoveryAllRepeats")).attr(ID("add"))(attempt);
        }
        return found;
    }
};

nb::object discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match, nb::handle macStart) {
    nb::object elements;
    if (!truthy(address))
        elements = get_attr(self, ID("_addresses"));
    else if (PyUnicode_Check(address.ptr()))
        elements = nb::make_tuple(address);
    else
        elements = nb::borrow(address);
    Scan scan;
    scan.self = self;
    scan.logger = required_logger();
    scan.fam = driver_name(self);
    scan.macStart = nb::borrow(macStart);
    bool addrCheck = true;
    if (truthy(options)) addrCheck = truthy(options.attr(ID("get"))(nb::str("addrCheck"), true));
    nb::list elementList(elements);
    // Held until discover returns, all network waits included. IpMasterDriver uses this same lock
    // for its communication, so whoever takes it there waits for the scan to end.
    HeldLock held(get_attr(self, ID("_threadLock")));
    // Read after the lock is taken, so waiting for the lock does not count in the duration
    // statistics.
    scan.start = velkor::toolkin::monotonic_seconds();
    long retries = velkor::host::as_int64(nb::int_(get_attr(self, ID("_discoverRetries"))));
    for (nb::handle element : elementList) {
        // Text is one address to ask; anything else must be a mapping with "addr" and "netmask"
        // that describes an interface to sweep.
        bool single = PyUnicode_Check(element.ptr());
        for (long attempt = 0; attempt < retries; ++attempt) {
            // Text that is no IP address is passed over without an error and adds nothing to the
            // result.
            if (single && addrCheck && !truthy(self.attr(ID("isIpAddress"))(element))) break;
            nb::dict infos;
            if (!(single ? scan.ask_single(element, infos) : scan.sweep(element, infos))) break;
            nb::list found = scan.records(infos, single, attempt);
            if (nb::len(found) > 0) {
                for (nb::handle r : found) scan.result.append(r);
                break;
            }
        }
    }
    // The bare record comes back only for exactly one text element with one master found. The same
    // address without an answer gives an empty list, and an interface sweep gives a list even for
    // a single master.
    if (nb::len(elementList) == 1 && PyUnicode_Check(elementList[0].ptr()) && nb::len(scan.result) == 1)
        return scan.result[0];
    return scan.result;
}

}  // namespace

void fill_http_discovery(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(types().HttpBaseDriver);
    c.def("discover", &discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none,
          nb::arg("macStart") = none);
    c.def_static("_checkMacs", &check_macs, nb::arg("ipaddr"), nb::arg("rng"), nb::arg("blacklist") = none,
                 nb::arg("maxNumParallel") = 32);
    // start_worker passes the arguments by position, so the parameter order here and in
    // _pingThreadId must match the tuples built in check_macs and check_ping.
    c.def_static("_macThreadId", &mac_thread, nb::arg("addr"), nb::arg("macs"), nb::arg("sema"));
    c.def_static("_getMac", &get_mac, nb::arg("ip"));
    c.def("_checkPing", &check_ping, nb::arg("ipaddrs"), nb::arg("blacklist") = none, nb::arg("maxNumParallel") = 32);
    c.def("_pingThreadId", &ping_thread, nb::arg("addr"), nb::arg("infos"), nb::arg("blacklist"), nb::arg("sema"));
}

}  // namespace velkor::framework::net
