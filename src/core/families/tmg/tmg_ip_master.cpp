// TmgIpMasterDriver: construction with its check connect, connect and
// disconnect with the telegrams 0x99 and 0x9A, the connection refresh,
// master information, rediscovery, the transport hooks through which the
// TMG protocol reaches the base driver's exchange, and the rendering.
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/net/common.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;
using velkor::toolkin::LogOp;
using velkor::toolkin::peer_text;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Age in seconds at which the last accepted connect telegram counts as stale; check_refresh then
// sends it again ahead of the next exchange that may take the lock.
constexpr double kRefreshSeconds = 60.0;

nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
// Telegrams to the master itself belong to no port, so they ask _getStat for index -1 where port
// telegrams pass their port number.
nb::object master_stat(nb::handle self) { return self.attr(ID("_getStat"))(-1); }

// The payload is one byte 0xFF, the tool name and a closing zero byte. kToolName is appended as a
// C string, which leaves its terminator behind, so the zero has to be added separately.
std::string connect_telegram() {
    std::string payload{char(0xFF)};
    payload += kToolName;
    payload.push_back(char(0));
    return telegram(0x99, 0, payload);
}

nb::object text_join(std::initializer_list<nb::handle> parts) {
    nb::object s = nb::str("");
    for (nb::handle p : parts) s = concat(s, p);
    return s;
}

// Calls the constructors of both parent classes by name, then leaves the first contact to
// connect_on_construction. With `connect` true that is a full connect; otherwise it connects with
// check=True and disconnects again, so an unreachable address fails in the constructor and the
// object still ends up unconnected. The registry receives the driver only once this has succeeded.
nb::object master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                       nb::handle connect) {
    get_attr(tmg_types().TmgMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(types().IpMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    // None becomes a new dict for this object; a mapping that was passed in is kept by reference,
    // so later changes to it show up here.
    set_attr(self, ID("_masterOptions"), options.is_none() ? nb::object(nb::dict()) : nb::borrow(options));
    // An exact type test, not isinstance: an object of a derived class gets neither webVersion nor
    // this command set here. The command object calls _getStat on its master while it is built, so
    // it is created after the parent constructors have run.
    if (Py_TYPE(self.ptr()) == (PyTypeObject *) tmg_ip_types().TmgIpMasterDriver.ptr()) {
        set_attr(self, ID("webVersion"), nb::float_(2.0));
        set_attr(self, ID("commands"), nb::borrow(tmg_ip_types().TmgIpMasterCommands)(self));
    }
    // An object without a master (no address) talks to nobody.
    if (!truthy(address_of(self))) return nb::none();
    // Without an entry, check_refresh would measure the age from the epoch and find a refresh due
    // at once. The stamp has to precede the connect, whose exchanges may run that check.
    set_item_checked(get_attr(baseDrv, ID("lastConnTime")), address_of(self), now());
    connect_on_construction(self, options, connect);
    return nb::none();
}

// Sends the 0x99 telegram, both to open a session and to refresh one, and returns whether the
// master accepted. Only a payload whose first byte is 0 counts: None, an empty payload or a first
// byte of 1 all give False. With raiseErr=False the callers decide what a refusal means: connect
// raises, while the refresh ignores the result.
nb::object send_connect_cmd(nb::handle self) {
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle request = nb::object(to_bytes(connect_telegram())).release();
    nb::object r = base.attr(ID("_processTMG"))(address, request, master_stat(self), nb::arg("raiseErr") = false);
    nb::object payload = item_of(r, 0);
    // an answer without its status byte is no acceptance
    bool accepted = !payload.is_none() && nb::len(payload) >= 1 && as_long(item_of(payload, 0)) == 0;
    if (accepted) {
        // The lock is taken only after the exchange has returned. A refused telegram leaves the
        // old time in place, so a refresh that failed is due again at the next exchange.
        HeldLock held(get_attr(self, ID("_commThreadLock")));
        set_item_checked(get_attr(base, ID("lastConnTime")), address, now());
    }
    return nb::bool_(accepted);
}

// Opens the session, reads the master information, and on a full connect also detects the ports,
// activates them and starts the event timer. A check connect stops after proving that a master
// answers, yet it still registers the driver and sets _connected, which is why
// connect_on_construction disconnects afterwards.
nb::object master_connect(nb::handle self, nb::handle options, nb::handle checkArg, nb::handle activatePorts) {
    using velkor::host::check;
    nb::object address = address_of(self);
    // This test stands before the undo object and the try block, so a second connect fails without
    // tearing down the session that is already running.
    if (truthy(self.attr(ID("connected"))()))
        raise_driver(text_join({nb::str("Master "), address, nb::str(" already connected.")}));
    bool checkOnly = truthy(checkArg);
    velkor::framework::master_core::ConnectUndo undo(self);
    try {
        double t0 = velkor::toolkin::monotonic_seconds();
        // What was buffered for this address before the connect is dropped, so the exchanges below
        // do not start with leftovers of an earlier session.
        get_attr(base_of(self), ID("_readBuffer")).attr(ID("pop"))(address, nb::none());
        if (!truthy(self.attr(ID("_sendConnectCmd"))())) raise_driver(nb::str("Failed to connect"));
        nb::object info = self.attr(ID("getMasterInfo"))();
        if (info.is_none() || !truthy(info))
            raise_driver(text_join({nb::str("Balluff master not found at "), address}));
        if (!checkOnly) {
            // Port detection runs only while numPorts is still unset or 0. A reconnect of the same
            // object therefore keeps its port count and the cached port modes.
            if (!truthy(get_attr(self, ID("numPorts")))) {
                self.attr(ID("_getNumPorts"))(options);
                self.attr(ID("_readPortModes"))();
            }
            if (truthy(activatePorts)) self.attr(ID("_activatePorts"))(nb::none(), options);
        }
        registry().attr(ID("addActiveMasterDriver"))(address, self);
        if (!checkOnly) self.attr(ID("_connectStat"))(nb::float_(velkor::toolkin::monotonic_seconds() - t0));
        // Set only after every step that can refuse the connection, and before the event timer is
        // set up under _threadLock.
        set_attr(self, ID("_connected"), Py_True);
        if (!checkOnly) {
            HeldLock held(get_attr(self, ID("_threadLock")));
            self.attr(ID("_setupEventTimer"))();
        }
    } catch (nb::python_error &) {
        // Undoes the partial connect, then passes the same error on to the caller.
        undo({});
        throw;
    }
    return nb::none();
}

// Runs the shared shutdown steps, ends a running stream, clears _connected and finally tells the
// master with telegram 0x9A. A driver that is not connected raises, unless removeDriverOrigin is
// set; in that case the local steps run but nothing is sent.
nb::object master_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                             nb::handle check) {
    nb::object address = address_of(self);
    bool was = truthy(self.attr(ID("connected"))());
    if (!was && !truthy(removeDriverOrigin))
        raise_driver(text_join({nb::str("Master "), address, nb::str(" already disconnected.")}));
    // _disconnectMaster runs twice: here with checkOnly=True, before any state has changed, and
    // again with removeDriverOrigin once the stream is stopped and _connected is False.
    self.attr(ID("_disconnectMaster"))(options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    nb::object base = base_of(self);
    {
        // A stream started on another thread since the shared steps above
        // stopped streaming ends here, in the same hold of the lock as its
        // queue goes: no stream runs without its queue.
        velkor::framework::master_core::end_running_stream(
            self, [&] { get_attr(base, ID("_pdStreamBuffer")).attr(ID("pop"))(address, nb::none()); });
    }
    set_attr(self, ID("_connected"), Py_False);
    self.attr(ID("_disconnectMaster"))(options, force, removeDriverOrigin);
    if (!was) return nb::none();
    // A master that a forked child inherited leaves the master's session to
    // the process that opened the socket (which goes on using it): the
    // child's disconnect says nothing to the master.
    nb::object udp = get_attr(base, ID("_udp"));
    if (velkor::framework::inherited_session(self)) return nb::none();
    if (!udp.is_none() && !velkor::framework::net::udp_of(udp)->opened_here()) return nb::none();
    try {
        // Never freed: no destructor may run after the interpreter has ended.
        static nb::handle request = nb::object(to_bytes(telegram(0x9A, 0))).release();
        base.attr(ID("_processTMG"))(address, request, master_stat(self), nb::arg("raiseErr") = false);
    } catch (nb::python_error &e) {
        // The local state is already closed, so an ordinary error in the farewell is only logged.
        // Errors outside Exception, such as KeyboardInterrupt, still reach the caller.
        if (!e.matches(PyExc_Exception)) throw;
        velkor::toolkin::log(frontend_logger(), LogOp::debug, "TMG-IP: failed to disconnect (error %s)",
                             peer_text(e.value()));
    }
    return nb::none();
}

// The result replaces _masterInfo even when it is None, so a failed read also clears what was
// cached; factoryReset and the rendering read that cache.
nb::object master_info(nb::handle self) {
    nb::object info = base_of(self).attr(ID("getMasterInfo"))(address_of(self), master_stat(self));
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// Repeats the discovery of this one address until it returns something truthy. At least one
// attempt is made: _retries of 0 gives max(1, 0) = 1, and 3 gives up to three. The error text
// shows the configured value, not the clamped one.
nb::object portmast_bridge(nb::handle self) {
    nb::object address = address_of(self);
    nb::object retries = get_attr(self, ID("_retries"));
    long n = std::max(1L, as_long(retries));
    nb::object bridge = nb::none();
    for (long i = 0; i < n; ++i) {
        bridge = base_of(self).attr(ID("discover"))(address);
        if (truthy(bridge)) return bridge;
    }
    raise_driver(text_join({nb::str("Failed to get master for "), address,
                            nb::str(". Please increase connectRetries parameter (actual: "), to_str(retries),
                            nb::str(")")}));
}

nb::object check_refresh(nb::handle self) {
    nb::object address = address_of(self);
    nb::object last = dict_get(get_attr(base_of(self), ID("lastConnTime")), address);
    // With no recorded time the age is the time since the epoch, far above 60, so a refresh goes
    // out. With an entry, 45 s returns without sending and 61 s sends the connect telegram.
    double dt = last.is_none() ? as_double(now()) : as_double(velkor::toolkin::seconds_since(last));
    if (dt < kRefreshSeconds) return nb::none();
    velkor::toolkin::log(frontend_logger(), LogOp::debug, "TMG-IP: %s: sending connection refresh (%.1f s)", address,
                         nb::float_(dt));
    self.attr(ID("_sendConnectCmd"))();
    return nb::none();
}

// The protocol's exchange.  A refresh that falls due while the caller holds
// the exchange lock (noLock) waits for the next exchange that takes it.
nb::object hook_process(nb::handle self, nb::handle data, nb::handle stat, nb::handle confCode, nb::handle wait,
                        nb::handle raiseErr, nb::handle errStr, nb::handle iodd, nb::handle, nb::handle noLock) {
    // The refresh must come before the exchange is handed over, because it is a complete exchange
    // of its own. The retPort argument of the caller is dropped, and True is passed in its place
    // below.
    if (!truthy(noLock)) self.attr(ID("_checkRefreshConnection"))();
    return base_of(self).attr(ID("_processTMG"))(address_of(self), data, stat, confCode, wait, raiseErr, errStr, iodd,
                                                 true, noLock);
}

// Renders the driver as JSON. An invalid driver is reduced to one word, since its other attributes
// are not asked for at all.
nb::str master_repr(nb::handle self) {
    bool locked = truthy(get_attr(self, ID("_threadLock")).attr(ID("locked"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["PortmastDriver"] = "invalid";
        return json_dumps(outer);
    }
    nb::object info = get_attr(self, ID("_masterInfo"));
    // Missing master information is fetched over the network, but not while _threadLock is held:
    // then the rendering makes do with the cached value, and undefIfNone handles a None.
    if (!locked && (info.is_none() || !truthy(info))) self.attr(ID("getMasterInfo"))();
    nb::object undefIfNone = get_attr(tk().module, ID("undefIfNone"));
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object ports = nb::none();
    if (!modes.is_none()) {
        nb::list l;
        for (nb::handle m : modes) l.append(to_str(m));
        ports = l;
    }
    nb::dict d;
    d["address"] = address_of(self);
    d["driverInfo"] = undefIfNone(self.attr(ID("getDriverInfo"))());
    d["masterInfo"] = undefIfNone(get_attr(self, ID("_masterInfo")));
    d["portInfo"] = undefIfNone(ports);
    d["connected"] = self.attr(ID("connected"))();
    outer["PortmastDriver"] = d;
    return json_dumps(outer);
}

}  // namespace

void fill_ip_master(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    c.def("connect", &master_connect, nb::arg("options") = none, nb::arg("check") = f, nb::arg("activatePorts") = true);
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("disconnect", &master_disconnect, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("check") = f);
    c.def("getMasterInfo", &master_info);
    c.def("getPortmastBridge", &portmast_bridge);
    // Activation through this hook passes the fixed mode "auto" on to _activatePortsEx; the caller
    // chooses only ports, options and locking.
    c.def("_activatePorts", [](nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
        return self.attr(ID("_activatePortsEx"))(ports, options, "auto", noLock);
    }, nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = f);
    c.def("_checkRefreshConnection", &check_refresh);
    c.def("_sendConnectCmd", &send_connect_cmd);
    c.def("_processTMGmsg", [](nb::handle, nb::handle ret, nb::handle confCode, nb::handle) {
        return check_message(bytes_arg(ret), confCode, true);
    }, nb::arg("ret"), nb::arg("confCode"), nb::arg("retPort") = none);
    c.def("_processTMG", &hook_process, nb::arg("data"), nb::arg("stat"), nb::arg("confCode") = none,
          nb::arg("wait") = 0.001, nb::arg("raiseErr") = true, nb::arg("errStr") = none, nb::arg("iodd") = none,
          nb::arg("retPort") = none, nb::arg("noLock") = f);
    c.def("_sendTMGdata", [](nb::handle self, nb::handle data, nb::handle wait) {
        return base_of(self).attr(ID("_sendTMGdata"))(address_of(self), data, wait);
    }, nb::arg("data"), nb::arg("wait") = 0);
    // The base driver returns the pair (datagram, sender). The address is already fixed by this
    // master, so only the datagram is passed on.
    c.def("_recvTMG", [](nb::handle self, nb::handle stat, nb::handle readStream) {
        return item_of(base_of(self).attr(ID("_recvTMG"))(address_of(self), stat, readStream), 0);
    }, nb::arg("stat"), nb::arg("readStream") = f);
    c.def("__repr__", &master_repr);
    c.def_static("driverName", []() { return get_attr(tmg_types().TmgIpBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(tmg_types().TmgIpBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(tmg_ip_types().TmgIp); });
}

}  // namespace velkor::families::tmg
