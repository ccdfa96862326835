// The IQ2 comm mixins and the network side of the family: the base driver
// "IQ2-IP" with its UDP discovery, the TCP master that carries IQI telegrams
// to port 10001, and the device driver of the master's port.
//
// The telegram transport reads exactly one reply: the length byte, then the
// body until that length is satisfied or the socket time-out runs out.
// Replies carry no tag of their request, so a reply that came too late
// must never answer the next request: after a receive time-out the link is
// reset, and the next exchange finds it closed and reconnects before it
// sends; bytes still waiting before a request (a reply the master sent
// twice) are dropped first.  The master closing the connection is a
// connection error: the exchange fails with the time-out error and the next
// one reconnects before it sends.  A reconnect that fails (the master is
// away) leaves the socket closed, and every later exchange tries it again,
// so the first one after the master is back gets through.
#include <cmath>
#include <mutex>

#include "families/iq2/engine/iq2_link.hpp"
#include "families/iq2/engine/iq2_telegram.hpp"
#include "families/iq2/iq2_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "transport/answer_owed.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/socket_base.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;
using fw::master_core::registry;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

constexpr int kTcpPort = 10001;
constexpr int kUdpPort = 30718;
constexpr double kReceivePause = 0.01;
constexpr double kDefaultHttpTimeout = 2.0;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// ---- comm mixins

void define_port_status(nb::handle commDriver) {
    std::vector<std::pair<std::string, nb::object>> members = {
        {"NOT_CONNECTED", nb::int_(0)}, {"PREOPERATE", nb::int_(1)}, {"OPERATE", nb::int_(2)},
        {"COMM_ERROR", nb::int_(3)}};
    ClassBuilder ps(make_enum(commDriver, "PortStatus", fw::types().DrvEnum, members, "Port status"));
    ps.def("active", [](nb::handle self) {
        long v = velkor::host::as_int64(get_attr(self, ID("value")));
        return v == 1 || v == 2;
    });
    types().PortStatus = ps.type().release();
}

// ---- base driver

void base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    set_attr(self, ID("_active"), Py_False);
    get_attr(fw::types().IoddBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(types().Iq2IpBaseDriver)))
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    set_attr(self, ID("_hasConnErr"), nb::dict());
    get_attr(types().Iq2IpCommDriver, ID("__init__"))(self);
    get_attr(fw::types().UdpBaseDriver, ID("__init__"))(self, kUdpPort);
    set_attr(self, ID("_version"), nb::str("1.7.1"));
    set_attr(self, ID("_build"), nb::str("0001"));
    set_attr(self, ID("_datum"), nb::str("2025/05/05"));
    set_attr(self, ID("_httpTimeout"), nb::float_(kDefaultHttpTimeout));
    self.attr(ID("initUdp"))(kUdpPort);
    set_attr(self, ID("_active"), Py_True);
    set_attr(self, ID("_discoverRetries"), nb::int_(3));
    self.attr(ID("refreshOptions"))(options);
    registry().attr(ID("addBaseDriver"))(self);
}

void base_refresh_options(nb::handle self, nb::handle optionsArg) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(fw::types().EthBaseDriver, ID("refreshOptions"))(self, options);
    bool has = velkor::host::contains(options, nb::str("timeout"));
    if (has) set_attr(self, ID("_httpTimeout"), options[nb::str("timeout")]);
}

bool is_open_failure(nb::python_error &e) {
    nb::handle socket = host_module("socket");
    nb::handle json = host_module("json");
    return e.matches(PyExc_TimeoutError) || e.matches(get_attr(socket, ID("timeout"))) ||
           e.matches(get_attr(socket, ID("gaierror"))) || e.matches(get_attr(json, ID("JSONDecodeError")));
}

nb::object base_get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object merged = velkor::framework::master_options(self, options);
    try {
        return types().Iq2IpMasterDriver(self, target, merged, connect);
    } catch (nb::python_error &e) {
        if (!is_open_failure(e)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

nb::object base_get_master_info(nb::handle self, nb::handle address, nb::handle, nb::handle) {
    nb::object master = self.attr(ID("getMaster"))(address);
    self.attr(ID("_registerMasterIp"))(address);
    return get_attr(master, ID("_masterInfo"));
}

nb::object base_discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    nb::object request = nb::bytes(reinterpret_cast<const char *>(velkor::iq2::kDiscoveryRequest), 4);
    return self.attr(ID("_udpDiscover"))(request, address, options, match);
}

void base_discovery_blink(nb::handle self, nb::handle target) {
    nb::object address = self.attr(ID("_targetToAddress"))(target);
    self.attr(ID("_getStat"))(address, -1);
    raise(tk().NotSupportedError);
}

nb::object discover_ret(nb::handle, nb::handle data, nb::handle) {
    return nb::make_tuple(data, nb::bool_(velkor::iq2::discovery_accepts(nb::len(data))));
}

nb::object discover_data(nb::handle, nb::handle data, nb::handle, nb::handle) {
    std::string bytes;
    try {
        bytes = net::bytes_of(data);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    std::string mac = velkor::iq2::discovery_mac(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    nb::object none = nb::none();
    return nb::make_tuple(nb::str(mac.c_str()), none, 576, 0, none, "IQ2", "iqInterface", none, none);
}

// ---- master

nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }

void master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    get_attr(types().Iq2MasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(fw::types().TcpMasterDriver, ID("__init__"))(self, baseDrv, address, kTcpPort, options, connect);
    set_attr(self, ID("_commAddr"), get_attr(self, ID("address")));
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    set_attr(self, ID("commands"), types().Iq2MasterCommands(self));
    bool full = truthy(connect);
    try {
        self.attr(ID("connect"))(options, nb::bool_(!full));
    } catch (nb::python_error &) {
        if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, false, false, true);
        // A full connect that failed after the socket opened leaves no socket behind.
        if (!truthy(get_attr(self, ID("_connected")))) {
            nb::object sock = get_attr(self, ID("sock"));
            if (!sock.is_none()) sock.attr(ID("close"))();
            set_attr(self, ID("sock"), Py_None);
        }
        throw;
    }
    if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, false, false, true);
    registry().attr(ID("addMasterDriver"))(get_attr(self, ID("address")), self);
}

// The master's entry in the base driver's connection-error flags: the map
// and the key are read before the exchange, the flag after it.
struct ConnFlag {
    nb::object flags, address;
    explicit ConnFlag(nb::handle self)
        : flags(get_attr(base_of(self), ID("_hasConnErr"))), address(get_attr(self, ID("address"))) {}
    void set(bool error, nb::handle logger) {
        bool was = truthy(dict_get(flags, address));
        if (error && !was) log(logger, LogOp::debug, "IQ2-IP %s: connection error", address);
        if (!error && was) log(logger, LogOp::debug, "IQ2-IP %s: connection back again", address);
        flags[address] = nb::bool_(error);
    }
};

[[noreturn]] void raise_timed_out() {
    net::raise_engine_error(velkor::transport::TimedOut());
}

// Where the exchange goes on step by step after the one call of the direct
// road (or from the start, on the road through the object).
enum class Resume { Drain, Reconnect, BrokenPipe, Receive, Done };

// One exchange at a time on a master's link.  The timed stream tick reads
// with noLock while it holds _commThreadLock, not _threadLock, beside the
// exchanges under _threadLock; the link guard keeps each request with its
// reply, and a reopening from outside the exchanges waits for it too.
std::unique_lock<velkor::transport::ExchangeLock> hold_link(nb::handle self, nb::object &keep) {
    return net::hold_link_guard(self, keep, true);
}

// The direct road: when the class takes the TCP master's own write and the
// socket is an engine socket, the drop of waiting bytes, both pauses, the
// send and the receive run in one call with the GIL released.  What it
// needs is read first, without effects; a closed link or a broken pipe
// leaves the call, and the exchange goes on as the road through the object.
Resume direct_exchange(nb::handle self, nb::handle data, velkor::transport::TcpSocket &sock, nb::handle sockObj,
                       int attempts, double timeout, velkor::iq2::TcpReceive &r, nb::handle frontLogger,
                       nb::object &logger, std::string &bytes) {
    if (!net::own_tcp_write(self) || !net::engine_socket(sockObj)) return Resume::Drain;
    try {
        // The write's logger is the front-end's, read once per exchange.
        logger = frontLogger.is_valid() ? nb::borrow(frontLogger) : net::required_logger();
        bytes = net::bytes_of(data);
    } catch (nb::python_error &) {
        return Resume::Drain;
    }
    net::Pause pause;
    return net::blocking([&] {
        if (velkor::iq2::tcp_drain(sock)) return Resume::Reconnect;
        pause(net::kTcpSendPause);
        try {
            sock.send_all({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
        } catch (const std::system_error &e) {
            if (e.code().value() != EPIPE && e.code().value() != ESHUTDOWN) throw;
            return Resume::BrokenPipe;
        }
        pause(kReceivePause);
        r = velkor::iq2::tcp_receive(sock, attempts, timeout, kReceivePause, false);
        return Resume::Done;
    });
}

}  // namespace

nb::object ip_send_rcv_nolock(nb::handle self, nb::handle data, nb::handle stat) {
    nb::object guard;
    auto whole = hold_link(self, guard);
    // The duration is measured only for a statistic that keeps it.
    bool timed = !stat.is_none();
    double t0 = timed ? velkor::toolkin::monotonic_seconds() : 0.0;
    nb::object logger = net::optional_logger();
    nb::object timeoutObj = get_attr(self, ID("tcpTimeout"));
    double timeout = timeoutObj.is_none() ? 1e9 : velkor::host::as_seconds(timeoutObj);
    long attempts = velkor::host::as_int64(nb::int_(get_attr(self, ID("_recvRetries"))));
    nb::object sockObj = net::master_socket(self);  // a disconnected master is not reopened
    auto sock = net::tcp_of(sockObj);
    // What the steps after the receive read is read before the pauses.
    ConnFlag connErr(self);
    velkor::toolkin::PreparedLine recvLine(logger, LogOp::debugSendRecv, "IQ2-IP %s: recv %s");
    velkor::iq2::TcpReceive r;
    nb::object writeLogger;
    std::string bytes;
    // A reply still owed would answer the next request (replies carry no
    // tag of theirs): however the exchange ends without it (its receive
    // timed out, a signal or an error cut it), the link is reset (nothing
    // of the request still queued reaches the master later), and the next
    // exchange finds it closed and reopens it before it sends.
    velkor::transport::AnswerOwed owed([&sock] { sock->reset(); });
    owed.sent();
    Resume resume = direct_exchange(self, data, *sock, sockObj, int(attempts), timeout, r,
                                    logger.is_none() ? nb::handle() : nb::handle(logger), writeLogger, bytes);
    if (resume == Resume::Drain && net::blocking([&] { return velkor::iq2::tcp_drain(*sock); }))
        resume = Resume::Reconnect;
    if (resume == Resume::Reconnect) self.attr(ID("tcpReconnect"))();
    if (resume == Resume::Drain || resume == Resume::Reconnect) self.attr(ID("_tcpWriteNoLock"))(data);
    if (resume == Resume::BrokenPipe) net::resend_after_broken_pipe(self, writeLogger, bytes);
    if (resume != Resume::Done) {
        sock = net::tcp_of(get_attr(self, ID("sock")));  // a broken pipe reconnects
        // The first pause is the host's sleep, as the send's pause is.
        net::sleep_seconds(kReceivePause);
        r = net::blocking(
            [&] { return velkor::iq2::tcp_receive(*sock, int(attempts), timeout, kReceivePause, false); });
    }
    using velkor::iq2::TcpReceive;
    if (r.status != TcpReceive::TimedOut) owed.answered();
    if (r.status == TcpReceive::TimedOut || r.status == TcpReceive::Closed) {
        connErr.set(true, logger);
        raise_timed_out();
    }
    connErr.set(false, logger);
    if (r.status == TcpReceive::NoReply || std::uint8_t(r.reply[0]) < 2)
        raise(tk().DriverException, "Invalid message size");
    nb::object reply = nb::bytes(r.reply.data(), r.reply.size());
    recvLine({connErr.address, reply});
    if (timed) add_receive_stat(stat, velkor::toolkin::monotonic_seconds() - t0, r.attempt);
    return reply;
}

namespace {

nb::object process_event(nb::handle self, nb::handle port, nb::handle ret, nb::handle address,
                         nb::handle parseRawEvent, nb::handle store) {
    nb::object base = base_of(self);
    return base.attr(ID("_processEvent"))(port, ret, address, parseRawEvent,
                                          get_attr(base, ID("_processIpMasterStdEventsState")), store);
}

nb::object has_data(nb::handle self) {
    nb::object queue = self.attr(ID("getStreamBuffer"))();
    if (truthy(queue.attr(ID("empty"))())) return nb::make_tuple(0, nb::bytes("", 0));
    nb::object entry = queue.attr(ID("get_nowait"))();
    return nb::make_tuple(nb::len(entry), entry);
}

// ---- device driver

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

// The base driver's time-out is merged into the options it runs with, so a
// slow device never resets the other options (its discovery interfaces).
void device_update_timeout(nb::handle self, nb::handle minTimeout) {
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object current = get_attr(base, ID("_httpTimeout"));
    if (current.is_none()) current = nb::float_(-INFINITY);
    fw::raise_timeout(base, current, minTimeout);
}

nb::object device_repr(nb::handle self) {
    nb::object master = master_of(self);
    bool locked = truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["Portdev"] = "invalid";
        return json_dumps(outer);
    }
    nb::object port = get_attr(self, ID("port"));
    if (!locked) {
        if (!truthy(get_attr(master, ID("_masterInfo")))) master.attr(ID("getMasterInfo"))();
        if (!truthy(get_attr(self, ID("_devIdent")))) set_attr(self, ID("_devIdent"), master.attr(ID("getDeviceInfo"))(port));
    }
    nb::handle undef = get_attr(fw::types().Toolkin, ID("undefIfNone"));
    nb::object modes = get_attr(master, ID("_portModes"));
    nb::object mode = nb::none();
    Py_ssize_t index = velkor::host::as_int64(port);
    if (!modes.is_none() && index >= 0 && Py_ssize_t(nb::len(modes)) > index) mode = fw::master_core::item(modes, index);
    nb::dict value;
    value["address"] = get_attr(master, ID("address"));
    value["port"] = port;
    value["driverInfo"] = undef(get_attr(self, ID("baseDrv")).attr(ID("getDriverInfo"))());
    value["masterInfo"] = undef(get_attr(master, ID("_masterInfo")));
    value["mode"] = mode.is_none() || PyLong_CheckExact(mode.ptr()) ? to_str(mode) : nb::str(get_attr(mode, ID("name")));
    value["connected"] = nb::bool_(truthy(self.attr(ID("connected"))()));
    value["deviceInfo"] = undef(get_attr(self, ID("_devIdent")));
    outer["Portdev"] = value;
    return json_dumps(outer);
}

}  // namespace

void define_comm_classes(nb::module_ &m) {
    ClassBuilder comm(m, "Iq2CommDriver", {}, "IQ2 communication driver.");
    types().Iq2CommDriver = comm.type().release();
    define_port_status(types().Iq2CommDriver);
    comm.def("_checkUpdateEvents", [](nb::handle, nb::handle) {}, nb::arg("address") = nb::none());
    velkor::framework::master_core::register_idle_event_poll(comm.type());

    ClassBuilder base(m, "Iq2BaseDriver", {}, "IQ2 base driver.");
    types().Iq2BaseDriver = base.type().release();

    ClassBuilder ip(m, "Iq2IpCommDriver", {types().Iq2CommDriver, fw::types().IpCommDriver}, "IQ2 IP comm driver.");
    ip.def("__init__", [](nb::handle self) { get_attr(fw::types().IpCommDriver, ID("__init__"))(self); });
    types().Iq2IpCommDriver = ip.type().release();
}

void define_ip_base_driver(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "Iq2IpBaseDriver",
                   {fw::types().UdpBaseDriver, fw::types().IoddBaseDriver, types().Iq2BaseDriver,
                    types().Iq2IpCommDriver},
                   "IQ2 IP base driver.");
    types().Iq2IpBaseDriver = c.type().release();
    c.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &base_get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getMasterInfo", &base_get_master_info, nb::arg("address"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("discover", &base_discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    c.def("discoveryBlink", &base_discovery_blink, nb::arg("target"));
    c.def("refreshOptions", &base_refresh_options, nb::arg("options"));
    c.def("_processDiscoverRet", &discover_ret, nb::arg("data"), nb::arg("addr"));
    c.def("_processDiscoverData", &discover_data, nb::arg("data"), nb::arg("addr"), nb::arg("options") = none);
    c.def("_checkAndStopStreaming", [](nb::handle, nb::handle) {}, nb::arg("stat"));
    c.def_static("driverName", []() { return nb::str("IQ2-IP"); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(types().Iq2IpMasterDriver); });
}

void define_ip_master_and_device(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "Iq2IpMasterDriver", {fw::types().TcpMasterDriver, types().Iq2MasterDriver},
                   "IQ2 IP master.");
    types().Iq2IpMasterDriver = c.type().release();
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = false);
    c.def("disableEventChecking", [](nb::handle) {});
    c.def("enableEventChecking", [](nb::handle) {});
    c.def("_hasData", &has_data);
    c.def("_iq2sendRcvNoLock", &ip_send_rcv_nolock, nb::arg("data"), nb::arg("stat"));
    c.def("_iq2processEvent", &process_event, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
          nb::arg("parseRawEvent"), nb::arg("store") = true);
    c.def_static("getMinEventCheckPeriod", []() { return 1.0; });
    c.def_static("driverName", []() { return get_attr(types().Iq2IpBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(types().Iq2IpBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(types().Iq2Ip); });

    ClassBuilder d(m, "Iq2Ip", {fw::types().CommonDrv}, "IQ2 IP driver.");
    types().Iq2Ip = d.type().release();
    fw::fill_network_device(d);
    d.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    d.def("_updateTimeout", &device_update_timeout, nb::arg("minTimeout"));
    d.def("__repr__", &device_repr);
    d.def_static("getBaseDriverType", []() { return nb::borrow(types().Iq2IpBaseDriver); });
    d.def_static("getMasterDriverType", []() { return nb::borrow(types().Iq2IpMasterDriver); });
}

}  // namespace velkor::families::iq2
