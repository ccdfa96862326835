// UdpBaseDriver: the one UDP socket of a datagram family's base driver (bound
// to the family's local port, emptied, with its receive time-out) and the
// UDP discovery: the family's request sent by broadcast on every host
// interface or by unicast, replies classified and decoded by the family's
// hooks, one PortmastBridge per master with its timing in the statistics.
#include <set>
#include <string>
#include <vector>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/ipv4_network.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
using velkor::transport::UdpSocket;

namespace {

// Short receive limit in seconds, used while the socket is set up and drained. It doubles as the
// quiet period that ends a drain: 0.1 s without a datagram counts as empty.
constexpr double kSetupTimeout = 0.1;
constexpr std::size_t kDatagramSize = 1024;
// Seconds that datagrams from masters already recorded may keep a receive window open, counted
// from the last datagram of an unrecorded sender.
constexpr double kRepeatWindow = 2.0;
// Datagrams decoded to None that one discovery pass tolerates. The first four are skipped, and
// from the fifth on such a datagram can end the receive phase.
constexpr int kStreamDatagrams = 5;

nb::object udp_init(nb::handle self, nb::handle udpPort, nb::handle driverPaths, nb::handle options,
                    nb::handle portNumbering, nb::handle timeout) {
    // No socket exists until initUdp binds one. The attribute must already be there, because
    // init_udp reads it to find a socket to replace and udp_close takes None as nothing to close.
    set_attr(self, ID("_udp"), Py_None);
    set_attr(self, ID("_udpport"), udpPort);
    // Kept as the default that setUdpTimeout falls back to and that clear_buffer puts back after
    // draining.
    set_attr(self, ID("_udpTimeout"), timeout);
    get_attr(types().EthBaseDriver, ID("__init__"))(self);
    return nb::none();
}

// A negative time-out polls, as 0 does.
velkor::transport::Timeout timeout_of(nb::handle value) {
    // None gives an empty Timeout, which is kept apart from 0: 2.3 stays 2.3, -1 becomes 0.0, and
    // None sets no number at all.
    if (value.is_none()) return {};
    return std::max(0.0, velkor::host::as_seconds(value));
}

// Without `reusePort` a second binder of the port gets the system's error
// instead of silently sharing the datagrams.
nb::object init_udp(nb::handle self, nb::handle bindPort, nb::handle reusePort) {
    // Held over bind, swap and drain, so that another thread taking the same lock does not meet a
    // half-replaced socket.
    HeldLock held(get_attr(self, ID("_threadLock")));
    long port = velkor::host::as_int64(nb::int_(bindPort));
    bool reuse = truthy(reusePort);
    auto s = blocking([&] {
        auto sock = std::make_shared<UdpSocket>();
        // Port reuse must be set before bind, since the system looks at it when the port is
        // claimed.
        if (reuse) sock->set_reuse_port();
        sock->set_timeout(kSetupTimeout);
        sock->bind("", (unsigned short) port);
        return sock;
    });
    // The new socket is bound before the old one is touched, so a failed bind raises with _udp
    // unchanged. The old socket is closed only once the attribute points to its successor.
    nb::object old = get_attr(self, ID("_udp"));
    set_attr(self, ID("_udp"), wrap_udp(s));
    if (!old.is_none()) old.attr(ID("close"))();
    // Datagrams that arrived since the bind are dropped, so a later discovery does not read them
    // as replies. This call also replaces the 0.1 s set-up time-out by the configured one.
    self.attr(ID("_clearBuffer"))(true);
    if (!attached_frontend().is_none())
        log(required_logger(), LogOp::debug, "%s: Using UDP socket %s", driver_name(self), s->fd());
    return nb::none();
}

// Sets the receive time-out of the open socket without changing the stored default. With secs =
// None the value from the constructor applies, and if that is None too the socket gets the empty
// Timeout.
nb::object set_udp_timeout(nb::handle self, nb::handle secs) {
    nb::object value = secs.is_none() ? get_attr(self, ID("_udpTimeout")) : nb::borrow(secs);
    udp_of(get_attr(self, ID("_udp")))->set_timeout(timeout_of(value));
    return nb::none();
}

// Reads and discards datagrams until none arrives for kSetupTimeout, then restores the configured
// time-out. Each arrival starts a new wait, so the drain lasts as long as senders leave gaps
// shorter than 0.1 s.
nb::object clear_buffer(nb::handle self, nb::handle logInfo) {
    auto s = udp_of(get_attr(self, ID("_udp")));
    // The drain ends only by a time-out, so the configured value, which may be long or None,
    // cannot be used here.
    s->set_timeout(kSetupTimeout);
    // Result of the drain in plain C++ types, so the loop inside blocking touches no Python
    // object. The Python set for the log message is built after it.
    struct Drained {
        long count = 0;
        std::vector<std::string> senders;
    };
    Drained d = blocking([&] {
        Drained out;
        std::set<std::string> seen;
        for (;;) {
            try {
                auto dg = s->recv_from(kDatagramSize);
                ++out.count;
                std::string from = velkor::transport::address_text(dg.from);
                // The set filters repeats while the vector keeps each sender once: three datagrams
                // from two senders give count 3 and two entries.
                if (seen.insert(from).second) out.senders.push_back(from);
            } catch (const velkor::transport::TimedOut &) {
                return out;
            }
        }
    });
    if (d.count > 0 && truthy(logInfo)) {
        nb::object senders = check(PySet_New(nullptr));
        for (auto &a : d.senders)
            if (PySet_Add(senders.ptr(), nb::str(a.c_str()).ptr()) != 0) throw nb::python_error();
        log(required_logger(), LogOp::warning, "%s: clear buffer %s messages received from %s", driver_name(self),
            d.count, senders);
    }
    // Discovery and later receives rely on this longer wait. With 0.1 s left in place, a slower
    // reply would be missed.
    s->set_timeout(timeout_of(get_attr(self, ID("_udpTimeout"))));
    return nb::none();
}

// The masters' streams end and they disconnect over the socket, which is
// closed after them.
nb::object udp_close(nb::handle self) {
    // The callback holds the part that must come last, because the masters still need the socket
    // for their own disconnect.
    close_masters_then_links(self, [self] {
        nb::object sock = get_attr(self, ID("_udp"));
        if (sock.is_none()) return;
        if (!attached_frontend().is_none())
            log(required_logger(), LogOp::debug, "%s: Closing UDP socket %s", driver_name(self), fileno_of(sock));
        // The attribute is cleared before the close, so a repeated call finds None and returns
        // early, even if closing the socket raised an error.
        set_attr(self, ID("_udp"), Py_None);
        sock.attr(ID("close"))();
    });
    return nb::none();
}

// ---------------------------------------------------------------- discovery

// value as a sequence of exactly n items, or the host's unpacking error.
std::vector<nb::object> unpack(nb::handle value, Py_ssize_t n) {
    nb::object seq = check(PySequence_Fast(value.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.ptr());
    if (got > n) raise(nb::handle(PyExc_ValueError), percent_format(nb::str("too many values to unpack (expected %d)"), nb::make_tuple(n)));
    if (got < n)
        raise(nb::handle(PyExc_ValueError),
              percent_format(nb::str("not enough values to unpack (expected %d, got %d)"), nb::make_tuple(n, got)));
    std::vector<nb::object> out;
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
}

bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

// State of one discovery call, shared by its send and receive steps. An entry of addresses is
// either text, for unicast, or a mapping with "broadcast" and "netmask" for a host interface.
// active runs parallel to addresses, and an entry set to false is not sent to again in later
// passes.
struct Discovery {
    nb::handle self;
    nb::object drv, logger, udp, options;
    std::shared_ptr<UdpSocket> sock;
    std::vector<nb::object> addresses;
    std::vector<bool> active;
    nb::list masters;
    // Address texts of the masters already bridged. They keep a master that answers several passes
    // from being added twice.
    nb::object addrs = nb::set();
    bool wasBrdcastIP = false;
    // Kind of the entry handled last, true for a text address. send_pass sets it, record picks the
    // statistics by it and then sets it anew while searching for the answered entry.
    bool doAddr = false;
    bool addrCheck = true;
    nb::object port;

    // Sends the request once to each entry still active and tells whether at least one send
    // succeeded. On false the caller goes to the next pass without waiting for replies.
    bool send_pass() {
        bool sent = false;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (!active[i]) continue;
            nb::handle entry = addresses[i];
            doAddr = is_text(entry);
            if (!doAddr) wasBrdcastIP = true;
            if (doAddr) {
                // Text that isIpAddress rejects is passed over but stays active. If it is the only
                // entry, no pass sends or receives and the result is an empty list. The option
                // addrCheck = False lets such text through, for example a host name.
                if (addrCheck && !truthy(self.attr(ID("isIpAddress"))(entry))) continue;
                log(logger, LogOp::debug, "%s %s: send discovery request", drv, entry);
                try {
                    send_to(entry);
                    sent = true;
                } catch (nb::python_error &e) {
                    // Only ordinary errors count as a failed send. A KeyboardInterrupt is not an
                    // Exception and goes on to the caller.
                    if (!e.matches(PyExc_Exception)) throw;
                    log(logger, LogOp::debug, "%s %s: send discovery failed: %s", drv, entry, to_str(e.value()));
                    // A unicast address that failed is given up for the remaining passes, whereas
                    // a failed broadcast stays active and is tried again.
                    active[i] = false;
                }
            } else {
                nb::object brdcastIP = check_item(entry, "broadcast");
                log(logger, LogOp::debug, "%s %s: send discovery broadcast", drv, brdcastIP);
                // The system refuses a send to a broadcast address without this option. It is
                // switched on for this one send and off again on both the normal and the error
                // path.
                blocking([&] { sock->set_broadcast(true); });
                try {
                    send_to(brdcastIP);
                } catch (nb::python_error &e) {
                    blocking([&] { sock->set_broadcast(false); });
                    if (!e.matches(PyExc_OSError)) throw;
                    nb::object err = nb::borrow(e.value());
                    nb::object text = get_attr(err, ID("strerror"));
                    // strerror is None for an OSError built without an error number, so the whole
                    // error text stands in.
                    if (text.is_none()) text = to_str(err);
                    log(logger, LogOp::debug, "%s %s: send discovery broadcast failed: %s (Error %s)", drv,
                        brdcastIP, text, to_str(err));
                    continue;
                }
                blocking([&] { sock->set_broadcast(false); });
                sent = true;
            }
        }
        return sent;
    }

    static nb::object check_item(nb::handle mapping, const char *key) {
        return check(PyObject_GetItem(mapping.ptr(), nb::str(key).ptr()));
    }

    void send_to(nb::handle host) {
        std::string bytes = bytes_of(udp);
        std::string h = host_text(host);
        unsigned short p = (unsigned short) velkor::host::as_int64(nb::int_(port));
        blocking([&] {
            sock->send_to({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}, h, p);
        });
    }

    bool recorded(nb::handle addr) {
        int r = PySet_Contains(addrs.ptr(), addr.ptr());
        if (r < 0) throw nb::python_error();
        return r != 0;
    }

    // One receive window (steps: receive until a reply is to be decoded).
    // Returns false when the receive phase ends; data/addr/t0 are set on true.
    bool receive_reply(int &nstream, nb::object &data, nb::object &addr, double &t0) {
        t0 = velkor::toolkin::monotonic_seconds();
        try {
            for (;;) {
                auto dg = blocking([&] { return sock->recv_from(kDatagramSize); });
                addr = nb::str(velkor::transport::address_text(dg.from).c_str());
                if (recorded(addr)) {
                    // Silence ends the window through the socket's time-out, but chatter from
                    // known masters would restart that wait each time. This check ends the phase
                    // once such a datagram arrives more than 2.0 s after t0.
                    if (velkor::toolkin::monotonic_seconds() - t0 > kRepeatWindow) return false;
                    continue;
                }
                // A datagram from a new sender restarts the window, and record later measures the
                // master's discovery duration from this moment.
                t0 = velkor::toolkin::monotonic_seconds();
                nb::object ret = self.attr(ID("_processDiscoverRet"))(nb::bytes(dg.data.data(), dg.data.size()), addr);
                auto pair = unpack(ret, 2);
                data = pair[0];
                bool found = truthy(pair[1]);
                if (data.is_none()) {
                    ++nstream;
                    // The fifth None falls through to the next test: with found set, the None
                    // makes the result false and the receive phase ends. With found unset the loop
                    // goes on.
                    if (nstream < kStreamDatagrams) continue;
                }
                if (found) return truthy(data);
            }
        } catch (nb::python_error &e) {
            // A failing hook or receive ends this window only, and masters recorded before it are
            // kept. Exceptions outside Exception are passed on.
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    void record(nb::handle data, nb::handle addr, double t0, int retry) {
        nb::object dret = self.attr(ID("_processDiscoverData"))(data, addr, options);
        // An empty decode result leaves the sender unrecorded, so a later datagram from it is
        // examined again.
        if (!truthy(dret)) return;
        auto f = unpack(dret, 9);  // mac fwVer vid did devName vendor prod code serialNo
        nb::object serialNo = f[8];
        if (!truthy(serialNo)) serialNo = nb::str("unknown");
        // The bridge takes the fields in another order than the reply gives them: the firmware
        // version, second in the reply, moves behind the product code.
        nb::object dev = self.attr(ID("_genMasterBridge"))(addr, f[0], f[2], f[3], f[4], f[5], f[6], f[7], f[1],
                                                          serialNo);
        // The names come from the reply: shown escaped and cut.
        using velkor::toolkin::peer_text;
        nb::object pcode = truthy(f[7]) ? percent_format(nb::str(" (%s)"), nb::make_tuple(peer_text(f[7]))) : nb::str("");
        if (velkor::toolkin::log_wanted(logger, LogOp::debug))
            log(logger, LogOp::debug, "%s discover: %s, %s %s%s, fw %s, serial %s", drv, addr, peer_text(f[5]),
                peer_text(f[6]), pcode, peer_text(f[1]), peer_text(serialNo));
        masters.append(dev);
        if (PySet_Add(addrs.ptr(), addr.ptr()) != 0) throw nb::python_error();
        double dt = velkor::toolkin::monotonic_seconds() - t0;
        nb::object stat = self.attr(ID("_getStat"))(addr);
        get_attr(stat, doAddr ? ID("discoveryAddrDuration") : ID("discoveryAllDuration")).attr(ID("add"))(dt);
        get_attr(stat, doAddr ? ID("discoveryAddrRepeats") : ID("discoveryAllRepeats")).attr(ID("add"))(retry);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (!active[i]) continue;
            nb::handle entry = addresses[i];
            doAddr = is_text(entry);
            bool match;
            if (doAddr)
                match = equal(entry, addr);
            else
                match = equal(get_attr(types().HttpBaseDriver, ID("_getBroadcastIP"))(addr, check_item(entry, "netmask")),
                              check_item(entry, "broadcast"));
            if (match) {
                active[i] = false;
                break;
            }
        }
    }
};

// Runs up to _discoverRetries passes, each sending to the active entries and then collecting
// replies until a window ends. Without an address the driver's own _addresses are used. The result
// is a list, or the bridge itself when a single text address gave exactly one master.
nb::object udp_discover(nb::handle self, nb::handle udp, nb::handle address, nb::handle options, nb::handle match) {
    Discovery d;
    d.self = self;
    d.drv = driver_name(self);
    nb::object list;
    if (truthy(address))
        list = is_text(address) ? nb::object(nb::make_tuple(address)) : nb::borrow(address);
    else
        list = get_attr(self, ID("_addresses"));
    for (nb::handle e : list) d.addresses.push_back(nb::borrow(e));
    d.logger = required_logger();
    d.sock = udp_of(get_attr(self, ID("_udp")));
    d.udp = nb::borrow(udp);
    d.options = nb::borrow(options);
    d.port = get_attr(self, ID("_udpport"));
    d.active.assign(d.addresses.size(), true);
    if (truthy(options)) d.addrCheck = truthy(options.attr(ID("get"))(nb::str("addrCheck"), true));
    {
        // Held for all passes, since they share the one socket and its replies with other users of
        // the lock.
        HeldLock held(get_attr(self, ID("_threadLock")));
        long retries = velkor::host::as_int64(nb::int_(get_attr(self, ID("_discoverRetries"))));
        // A pass in which nothing is sent costs no waiting, so once every entry is retired the
        // remaining passes run through at once.
        for (long retry = 0; retry < retries; ++retry) {
            if (!d.send_pass()) continue;
            int nstream = 0;
            for (;;) {
                nb::object data, addr;
                double t0 = 0;
                if (!d.receive_reply(nstream, data, addr, t0)) break;
                d.record(data, addr, t0, int(retry));
                // A single unicast address has only one master to wait for, so its reply ends the
                // pass without waiting for the time-out. After a broadcast the loop goes on, as
                // more masters may answer.
                if (d.addresses.size() == 1 && d.doAddr && !d.active[0]) break;
            }
        }
        // Runs while the lock is still held and before either return, so it also follows a
        // discovery that found nothing.
        self.attr(ID("_checkAndStopStreaming"))(nb::none());
        if (d.addresses.size() == 1 && nb::len(d.masters) == 1 && !d.wasBrdcastIP) return d.masters[0];
    }
    return d.masters;
}

}  // namespace

// Attaches the functions above to the already declared UdpBaseDriver class. The argument names are
// part of the Python interface, as callers may pass them by keyword.
void fill_udp(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(types().UdpBaseDriver);
    c.def("__init__", &udp_init, nb::arg("udpPort"), nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0, nb::arg("timeout") = 2.3);
    c.def("close", &udp_close);
    c.def("initUdp", &init_udp, nb::arg("bindPort"), nb::arg("reusePort") = true);
    c.def("setUdpTimeout", &set_udp_timeout, nb::arg("secs") = none,
          "Set timeout.\n\nArgs:\n    secs (float): seconds (None = default)");
    c.def("_udpDiscover", &udp_discover, nb::arg("udp"), nb::arg("address") = none, nb::arg("options") = none,
          nb::arg("match") = none);
    c.def("_clearBuffer", &clear_buffer, nb::arg("logInfo") = true);
}

}  // namespace velkor::framework::net
