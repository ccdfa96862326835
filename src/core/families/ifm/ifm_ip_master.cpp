// IfmIpMasterDriver: one ifm master on the network, reached through the base
// driver's HTTP exchange: construction, connection and link check, the
// IO-Link event subscriptions, hardware process-data streaming by timer or
// smob pushes, and the timer subscriptions kept consistent with the base
// driver's registry.  IfmIp: the device driver of one of its ports.
#include <cxxabi.h>
#include <chrono>
#include <thread>

#include "families/ifm/ifm_internal.hpp"
#include "framework/device/behaviour.hpp"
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
#include "host/thread_exit.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::framework::master_core::equal;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::register_port;
using velkor::framework::master_core::registry;
using velkor::framework::master_core::unregister_port;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object attr(nb::handle self, const char *name) { return get_attr(self, interned(name)); }
nb::object base_of(nb::handle self) { return attr(self, "baseDrv"); }
nb::object address_of(nb::handle self) { return attr(self, "address"); }
// Port -1 selects the statistics entry for requests made on behalf of the whole master; the
// per-port event subscriptions pass the real port instead.
nb::object stat_master(nb::handle self) { return self.attr("_getStat")(-1); }
nb::object cid_of(nb::handle self) { return attr(base_of(self), "_cid"); }
nb::str text(const std::string &s) { return velkor::host::text_from(s); }

using velkor::host::has_key;

// Uses Python's own addition, so the sum is a new object and cannot overflow as a C long would;
// operands that cannot be added raise.
nb::object add(nb::handle a, long b) { return check(PyNumber_Add(a.ptr(), nb::int_(b).ptr())); }

// ---------------------------------------------------------------- construction and connection

nb::object init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle optionsArg, nb::handle connect) {
    // The two base initialisers run first, so the fields set after them win over anything they
    // stored under the same names. The trial or lasting connection comes next and the registry
    // entry last.
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(types().IfmMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(fw::types().IpMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    set_attr(self, ID("_commAddr"), address_of(self));
    set_attr(self, ID("_sendRcv"), attr(baseDrv, "_sendRcv"));
    set_attr(self, ID("_urlStart"), nb::str("http://"));
    set_attr(self, ID("_netip"), self.attr("_initEventCallbackIp")());
    set_attr(self, ID("_netport"), attr(baseDrv, "_eventListenPort"));
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    set_attr(self, ID("commands"), types().IfmMasterCommands(self));
    // With `connect` false the master is still contacted once: a check-only connect proves that it
    // answers, and the disconnect further down ends that session again.
    bool stay = truthy(connect);
    try {
        self.attr("connect")(options, nb::arg("check") = !stay);
    } catch (abi::__forced_unwind &) {
        // A forced unwind is how glibc ends a thread. It has to travel on untouched: swallowing it
        // aborts the process, and running Python code here would act in a thread that is already
        // going away.
        throw;
    } catch (...) {
        // A trial connection may fail after `_connected` was set, so it is closed here as far as
        // possible. A failing disconnect is ignored because the first error is the one worth
        // reporting.
        if (!stay && truthy(attr(self, "_connected"))) {
            try {
                self.attr("disconnect")(options, nb::arg("check") = true);
            } catch (nb::python_error &) {
            }
        }
        // The inner handler has finished by now, so this rethrows the original connection error
        // and not the one from the disconnect.
        throw;
    }
    if (!stay && truthy(attr(self, "_connected"))) self.attr("disconnect")(options, nb::arg("check") = true);
    // Comes last, so a master whose connection attempt raised is not entered in the registry here.
    registry().attr("addMasterDriver")(address_of(self), self);
    return nb::none();
}

// Builds the session step by step: identify the master, reset the event-check state, clear old
// timers, read the ports, register, then start the event timer. A check-only run skips the port
// steps and the event timer. Python errors in between are rolled back through `undo`.
nb::object connect(nb::handle self, nb::handle options, nb::handle checkArg, nb::handle activatePorts) {
    if (truthy(self.attr("connected")()))
        raise(tk().DriverException, percent_format(nb::str("Master %s already connected."),
                                                   nb::make_tuple(address_of(self))));
    bool checkOnly = truthy(checkArg);
    fw::master_core::ConnectUndo undo(self);
    try {
        // A monotonic clock keeps changes of the system time out of the measured duration, which
        // covers everything up to the registration but not the event timer.
        double t0 = velkor::toolkin::monotonic_seconds();
        // The first exchange doubles as the presence test: an empty answer counts as no master,
        // just as None does.
        nb::object info = self.attr("getMasterInfo")();
        if (info.is_none() || !truthy(info))
            raise(tk().DriverException, concat(nb::str("ifm-IP master not found at "), to_str(address_of(self))));
        nb::object base = base_of(self);
        // The info request has just succeeded, so idle time counts from now. The disable counter
        // restarts at 0, which drops disables left over from an earlier session at this address.
        attr(base, "_lastEventCheckTime")[address_of(self)] = velkor::toolkin::wall_time_now();
        attr(base, "_eventCheckDisabled")[address_of(self)] = nb::int_(0);
        self.attr("_getTree")();
        // Clears timer subscriptions the device may still hold from an earlier session, in
        // check-only runs too. It consults the device tree to see which timers exist.
        self.attr("_unsubscribeTimers")();
        if (!checkOnly) {
            // The port count is asked for only while it is unset or zero, so a reconnect keeps the
            // known number.
            if (!truthy(attr(self, "numPorts"))) self.attr("_getNumPorts")(options);
            if (truthy(activatePorts)) self.attr("_activatePorts")(nb::none(), options);
        }
        registry().attr("addActiveMasterDriver")(address_of(self), self);
        if (!checkOnly) self.attr("_connectStat")(velkor::toolkin::monotonic_seconds() - t0);
        set_attr(self, ID("_connected"), Py_True);
        // `_connected` is already true here although no event timer runs, so whoever asks for a
        // check has to disconnect afterwards, as the constructor does.
        if (checkOnly) return nb::none();
        // The lock covers only the timer setup. It is released when the try block is left, also by
        // an exception, so the undo step runs without it.
        HeldLock held(attr(self, "_threadLock"));
        self.attr("_setupEventTimer")();
    } catch (nb::python_error &) {
        // The event subscription, if made, goes with the timer.
        undo({});
        throw;
    }
    return nb::none();
}

// Runs `_disconnectMaster` twice. The first call passes `checkOnly` before any state has changed,
// so an error raised there leaves `_connected` as it was; the second follows once the ports are
// handled and the flag is false.
nb::object disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                      nb::handle checkArg) {
    // With `removeDriverOrigin` set, a master that is already disconnected passes, so that its
    // driver can still be removed.
    if (!truthy(self.attr("connected")()) && !truthy(removeDriverOrigin))
        raise(tk().DriverException, percent_format(nb::str("Master %s already disconnected."),
                                                   nb::make_tuple(address_of(self))));
    self.attr("_disconnectMaster")(options, force, nb::arg("checkOnly") = true);
    self.attr("_disconnectDefault")(nb::none(), options, checkArg);
    set_attr(self, ID("_connected"), Py_False);
    self.attr("_disconnectMaster")(options, force, removeDriverOrigin);
    return nb::none();
}

// Keeps the answer in `_masterInfo`, which the port driver's `__repr__` shows without a new
// request. If the exchange raises, the earlier value stays.
nb::object master_info(nb::handle self) {
    nb::object info = base_of(self).attr("getMasterInfo")(address_of(self), stat_master(self));
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

nb::object check_master_comm(nb::handle self, nb::handle stat) {
    nb::object base = base_of(self);
    nb::object disabled = dict_get(attr(base, "_eventCheckDisabled"), address_of(self));
    // Any nonzero counter suspends the check; a missing entry counts as enabled.
    if (!disabled.is_none() && truthy(disabled)) return nb::none();
    nb::object last = dict_get(attr(base, "_lastEventCheckTime"), address_of(self));
    // never exchanged: as long ago as the epoch
    if (last.is_none()) last = nb::float_(0.0);
    double idle = nb::cast<double>(nb::float_(velkor::toolkin::seconds_since(last)));
    double minTime = nb::cast<double>(nb::float_(attr(self, "minEventcheckTime")));
    if (idle < minTime) return nb::none();
    // The serial number itself is discarded. What matters is that the exchange works, and an error
    // from it goes to the caller.
    self.attr("_getTlg")("/deviceinfo/serialnumber/getdata", stat, nb::arg("timeout") = 2.0);
    return nb::none();
}

// Disabling is counted, so nested users do not switch the check back on for each other: two
// disables and one enable go 1, 2, 1 and leave it off. Each enable must pair with an earlier
// disable, since any nonzero value holds the check off.
void add_check_counter(nb::handle self, long delta) {
    nb::object map = attr(base_of(self), "_eventCheckDisabled");
    nb::object cur = dict_get(map, address_of(self));
    map[address_of(self)] = add(cur.is_none() ? nb::object(nb::int_(0)) : cur, delta);
}

// ---------------------------------------------------------------- event subscriptions

nb::object subscription_callback(nb::handle self, nb::handle cb) {
    // Turns the accepted callback forms into one URL. A tuple names host and port itself, None and
    // a bare path use this driver's own listener, and any other text is taken as complete.
    nb::object start = attr(self, "_urlStart");
    auto join = [&](nb::handle host, nb::handle port, nb::handle path) {
        return percent_format(nb::str("%s%s:%s%s"), nb::make_tuple(start, to_str(host), to_str(port), path));
    };
    if (PyTuple_Check(cb.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(cb.ptr());
        if (n < 2) raise(tk().DriverException, "ifm: a callback address holds an IP address and a port");
        nb::object t = nb::borrow(cb);
        // Only a tuple of exactly three brings its own path: ("host", 8080, "/cb") ends in
        // host:8080/cb. Two elements, or more than three, get the base driver's `_cbAdr`.
        return join(t[0], t[1], n == 3 ? nb::object(to_str(t[2])) : attr(base_of(self), "_cbAdr"));
    }
    nb::object ip = attr(self, "_netip"), port = attr(self, "_netport");
    // None has to be tested before the general falsy case below, because it is falsy too but
    // receives the base driver's path.
    if (cb.is_none()) return join(ip, port, attr(base_of(self), "_cbAdr"));
    nb::object t = nb::borrow(cb);
    if (!truthy(t)) return join(ip, port, nb::str(""));
    // Direction -1 makes this a prefix match, so text that starts with a slash is a path to put
    // behind the own host and port.
    if (PyUnicode_Tailmatch(t.ptr(), nb::str("/").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) return join(ip, port, t);
    return t;
}

nb::object event_callback_addr(nb::handle self) { return nb::make_tuple(attr(self, "_netip"), attr(self, "_netport")); }

// Subscribes at the device first and starts the local listener second. A library error is logged
// and swallowed, which leaves the port without a listener, and the caller carries on with polling.
nb::object add_event_listener(nb::handle self, nb::handle port) {
    nb::object netAddr = self.attr("_getEventCallbackAddr")();
    try {
        self.attr("_subscribeIolEvents")(port, nb::none(), self.attr("_getStat")(port), nb::arg("cid") = cid_of(self));
        base_of(self).attr("_startEventListener")(address_of(self), port, netAddr);
    } catch (nb::python_error &e) {
        // Only the library's own errors mean that pushes are unavailable; anything else, such as a
        // programming error or an interrupt, is passed on.
        if (!e.matches(tk().LinquoException)) throw;
        nb::object line = percent_format(
            nb::str("ifm failed to subscribe IO-Link events at %s port %s: callback %s:%s: %s. Use polling instead..."),
            nb::make_tuple(address_of(self), port, netAddr[0], netAddr[1], velkor::toolkin::peer_text(e.value())));
        log(net::optional_logger(), LogOp::debug, "%s", line);
    }
    return nb::none();
}

// The unsubscribe comes before the local stop, so if it raises, the listener stays registered and
// the call can be repeated.
nb::object remove_event_listener(nb::handle self, nb::handle port) {
    nb::object netAddr = self.attr("_getEventCallbackAddr")();
    // The subscription of a master a forked child inherited is the parent's:
    // the child stops only its copy of the listener.
    if (!fw::inherited_session(self))
        self.attr("_unsubscribeIolEvents")(port, nb::none(), self.attr("_getStat")(port), nb::arg("cid") = cid_of(self));
    base_of(self).attr("_stopEventListener")(address_of(self), port, netAddr);
    return nb::none();
}

// One port that cannot be subscribed does not end the loop, because `_addEventListener` absorbs
// library errors.
nb::object start_event_callback(nb::handle self) {
    for (nb::handle p : registry().attr("getConnectedDevPorts")(address_of(self))) self.attr("_addEventListener")(p);
    return nb::none();
}

nb::object stop_event_callback(nb::handle self, nb::handle) {
    // Ports whose subscription failed are polled: nothing to remove there.
    for (nb::handle p : registry().attr("getConnectedDevPorts")(address_of(self)))
        if (truthy(self.attr("_hasEventListener")(p))) self.attr("_removeEventListener")(p);
    return nb::none();
}

// Combines two sources: subscribed ports are answered from the buffer of received pushes, the
// others by a direct request. For a single port the result is one value, for None a list indexed
// by port.
nb::object status_event_available(nb::handle self, nb::handle port) {
    nb::object split = self.attr("_getEventPorts")(port);
    nb::object pushed = split[0], polled = split[1];
    nb::object numPorts = attr(self, "numPorts");
    nb::object result = nb::none();
    // The buffer is consulted only while the event timer exists; without it, subscribed ports fall
    // through to the default of false.
    if (truthy(pushed) && !attr(self, "_eventTimer").is_none()) {
        nb::object which = port.is_none() ? nb::none() : nb::borrow(pushed[0]);
        result = base_of(self).attr("_getStatusEventAvailableFromBuffer")(address_of(self), which, numPorts);
    }
    auto falses = [&]() {
        nb::list l;
        for (long i = 0; i < velkor::host::as_int64(nb::int_(numPorts)); ++i) l.append(false);
        return l;
    };
    if (truthy(polled)) {
        if (port.is_none()) {
            nb::object answers = self.attr("_getStatusEventAvailableDirect")(polled);
            if (result.is_none()) result = falses();
            Py_ssize_t i = 0;
            // Answers come in the order of `polled`, but the result is indexed by port. With
            // polled ports 1 and 3, answer 0 goes to entry 1 and answer 1 to entry 3, and the
            // buffered entries between them stay untouched.
            for (nb::handle p : polled) result[p] = nb::borrow(answers[i++]);
        } else {
            result = self.attr("_getStatusEventAvailableDirect")(polled[0]);
        }
    }
    // Reached without a result when no source applied; callers still get the usual shape, a list
    // for all ports or a single false.
    if (result.is_none()) result = port.is_none() ? nb::object(falses()) : nb::object(nb::bool_(false));
    return result;
}

// ---------------------------------------------------------------- timer and smob subscriptions

nb::object resubscribe_timer(nb::handle self, nb::handle idx, nb::handle netAddr, nb::handle addArg,
                             nb::handle removeArg) {
    // A timer is always subscribed with its complete path list, so the current list is first
    // rebuilt from the base driver's (address, timer, path) entries for this callback. This
    // function does not change those entries; its callers do so afterwards.
    nb::object addrAdrs = base_of(self).attr("_getTimerListenerAddrAdrs")(netAddr);
    nb::list tmrAdrs;
    if (!addrAdrs.is_none())
        for (nb::handle t : addrAdrs) {
            nb::object e = nb::borrow(t);
            if (equal(e[0], address_of(self)) && equal(e[1], idx)) tmrAdrs.append(e[2]);
        }
    if (!addArg.is_none() && truthy(addArg)) {
        // All paths are checked before the first one is appended, and the list is local, so a
        // refused call leaves both device and registry as they were.
        for (nb::handle a : addArg)
            if (has_key(tmrAdrs, a))
                raise(tk().DriverException,
                      concat(nb::str("ifm timer cannot add elements: already registered for timer "), to_str(idx)));
        for (nb::handle a : addArg) tmrAdrs.append(a);
    }
    if (!removeArg.is_none() && truthy(removeArg)) {
        // Removal also works on the local copy, so an unknown path raises before anything has been
        // sent.
        for (nb::handle a : removeArg) {
            if (!has_key(tmrAdrs, a))
                raise(tk().DriverException,
                      concat(nb::str("ifm timer cannot remove elements: not registered for timer "), to_str(idx)));
            tmrAdrs.attr("remove")(a);
        }
    }
    nb::object stat = stat_master(self);
    // With a and b registered, removing b subscribes again with a alone; removing both leaves an
    // empty list, and the timer is unsubscribed altogether.
    if (truthy(tmrAdrs))
        self.attr("_subscribeTimer")(idx, nb::none(), tmrAdrs, stat, nb::arg("cid") = cid_of(self));
    else
        self.attr("_unsubscribeTimer")(idx, nb::none(), stat, nb::arg("cid") = cid_of(self));
    return nb::none();
}

// True when the timer was subscribed and registered.
nb::object add_timer_listener(nb::handle self, nb::handle idx, nb::handle adrs, nb::handle dtMs, nb::handle netAddr) {
    // The device comes before the registry for a reason: `_resubscribeTimer` reads the registry
    // and would reject the new paths as already registered if they were entered first.
    try {
        self.attr("_resubscribeTimer")(idx, netAddr, nb::arg("add") = adrs);
        base_of(self).attr("_startTimerListener")(address_of(self), idx, adrs, dtMs, netAddr);
    } catch (nb::python_error &e) {
        // Wider than the event case: every ordinary exception means no pushes, while
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        log(net::optional_logger(), LogOp::debug,
            "ifm failed to subscribe timer %s at %s: callback %s:%s: %s. Use polling instead...", idx,
            address_of(self), nb::borrow(netAddr)[0], nb::borrow(netAddr)[1], velkor::toolkin::peer_text(e.value()));
        return nb::bool_(false);
    }
    return nb::bool_(true);
}

// The registry entries must outlive the resubscription, because `_resubscribeTimer` looks the
// paths up there and raises for those it does not find. Unlike adding, a failure here reaches the
// caller.
nb::object remove_timer_listener(nb::handle self, nb::handle idx, nb::handle adrs, nb::handle netAddr) {
    self.attr("_resubscribeTimer")(idx, netAddr, nb::arg("remove") = adrs);
    base_of(self).attr("_stopTimerListener")(address_of(self), idx, adrs, netAddr);
    return nb::none();
}

// Index 0 stands for the smob pushes, beside the hardware timers 1 and 2.
nb::object unsubscribe_smob_timer(nb::handle self) {
    self.attr("_unsubscribeTimer")(0, "/", stat_master(self), nb::arg("cid") = kSmobCid, nb::arg("check") = true);
    return nb::none();
}

nb::object unsubscribe_timers(nb::handle self) {
    self.attr("_unsubscribeSmobTimer")();
    nb::object stat = stat_master(self);
    nb::object tree = self.attr("_getTree")();
    nb::object hasService = get_attr(types().IfmCommDriver, ID("_hasService"));
    for (int idx : {1, 2}) {
        std::string a = "/timer[" + std::to_string(idx) + "]/counter";
        // A timer is touched only if its counter appears in the device tree, so models with fewer
        // timers are not sent requests for services they lack.
        if (truthy(hasService(tree, text(a))))
            self.attr("_unsubscribeTimer")(idx, nb::none(), stat, nb::arg("cid") = cid_of(self),
                                           nb::arg("check") = true);
    }
    return nb::none();
}

// Asks all ports for their smob flag in one combined request and then switches off only those that
// report it set.
nb::object disable_smob_all(nb::handle self, nb::handle stat) {
    nb::list adrs;
    long n = velkor::host::as_int64(nb::int_(attr(self, "numPorts")));
    for (long p = 0; p < n; ++p) adrs.append(text(port_adr(p) + "senddatatosmob"));
    nb::object ret = self.attr("_getTlgMulti")(adrs, stat, nb::arg("strip") = "/iolinkmaster/");
    nb::list ports;
    nb::object parse = get_attr(types().IfmMasterDriver, ID("_parseAdrPort"));
    for (nb::handle kv : ret.attr("items")())
        if (truthy(nb::borrow(kv)[1])) ports.append(parse(nb::borrow(kv)[0], 5));
    if (truthy(ports)) {
        log(net::optional_logger(), LogOp::info, "ifm disable all smobs: %s ports %s", address_of(self), ports);
        for (nb::handle p : ports) self.attr("_disableSmobPort")(p, stat);
    }
    // Done even when no port had the flag set, so a push subscription left on its own is removed
    // as well.
    self.attr("_unsubscribeSmobTimer")();
    return nb::none();
}

// ---------------------------------------------------------------- streaming

nb::object start_pd_listener(nb::handle self, nb::handle ports, nb::handle dtArg) {
    // Chooses the push source for process data and returns code and interval. Code 0 means samples
    // will arrive by push, -1 that the caller has to sample by itself.
    nb::object dtMs = nb::int_(dtArg);
    long dt = velkor::host::as_int64(dtMs);
    nb::object netAddr = self.attr("_getEventCallbackAddr")();
    nb::object base = base_of(self);
    bool smob = truthy(attr(base, "_smobEnabled"));
    nb::object stat = stat_master(self);
    nb::object adrs = get_attr(types().IfmMasterDriver, ID("_getPdInAdrs"))(ports);
    // Smob pushes need an interval of at least 500 ms. With smob enabled, 500 takes that path and
    // 499 tries a hardware timer. A smob subscription that fails ends in -1, without a second
    // attempt on a timer.
    bool ok = smob && dt >= 500;
    if (ok) {
        self.attr("_setSmobAddr")(attr(self, "_netip"), stat);
        self.attr("_setSmobInterval")(dtMs, stat);
        // Must precede the new subscription, because it ends by unsubscribing the smob timer and
        // would otherwise remove what the next step sets up.
        self.attr("_disableSmobAll")(stat);
        ok = truthy(self.attr("_addTimerListener")(0, adrs, dtMs, netAddr));
    } else if (dt >= 50) {
        for (nb::handle tmr : attr(base, "_timersEnabled")) {
            nb::object recorded = base.attr("_getTimerListenerDtMs")(tmr, address_of(self));
            // A timer fits if its interval can be set and it is either unused, recorded as 0, or
            // already running at the wanted rate. For 100 ms, with timer 1 recorded at 200 and
            // timer 2 at 0, timer 1 is skipped and timer 2 is used.
            ok = has_key(attr(self, "_timerWithIntervals"), tmr) &&
                 (equal(recorded, nb::int_(0)) || equal(recorded, dtMs));
            if (!ok) continue;
            // Only an unused timer is programmed; one that is already running at this interval is
            // shared and left alone.
            if (equal(recorded, nb::int_(0))) self.attr("_setTimerInterval")(tmr, dtMs, stat);
            // A subscription that failed gives no samples: no push.
            ok = truthy(self.attr("_addTimerListener")(tmr, adrs, dtMs, netAddr));
            // The search ends at the first fitting timer even if its subscription failed, so the
            // remaining timers are not tried.
            break;
        }
    }
    return nb::make_tuple(ok ? 0 : -1, dtMs);
}

// The ports may be spread over several timers, so each active timer of this master is asked to
// drop just the paths registered with it.
nb::object stop_pd_listener(nb::handle self, nb::handle ports) {
    nb::object netAddr = self.attr("_getEventCallbackAddr")();
    nb::object base = base_of(self);
    nb::object addrAdrs = base.attr("_getTimerListenerAddrAdrs")(netAddr);
    nb::object adrs = get_attr(types().IfmMasterDriver, ID("_getPdInAdrs"))(ports);
    for (nb::handle tmr : base.attr("_getTimerActiveIndexes")(address_of(self))) {
        nb::list stop;
        if (!addrAdrs.is_none())
            for (nb::handle a : adrs)
                if (has_key(addrAdrs, nb::make_tuple(address_of(self), tmr, a))) stop.append(a);
        if (truthy(stop)) self.attr("_removeTimerListener")(tmr, stop, netAddr);
    }
    return nb::none();
}

// Starts pushes if possible, else tells the caller to sample by time. The answer is a code and a
// time; -1 as code asks for timed sampling.
nb::object stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr("getStreamingSpec")();
    nb::object r = self.attr("_checkStreamSetup")(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], timedSampling);
    // The setup check has already settled on timed sampling, so nothing is subscribed. A result of
    // (20, 5, True) is answered with (-1, 100).
    if (truthy(r[2])) return nb::make_tuple(-1, check(PyNumber_Multiply(nb::borrow(r[0]).ptr(), nb::borrow(r[1]).ptr())));
    // Emptied before the subscription is made, so samples of an earlier stream are not read as
    // part of the new one.
    self.attr("clearStreamBuffer")();
    nb::list ports;
    ports.append(port);
    nb::object ret = self.attr("_startPdListener")(ports, sampleTimeMs);
    nb::object code = ret[0];
    // The switch to timed sampling happens only if the caller left the choice open. An explicit
    // choice gets the -1 back unchanged. The setup is computed again because its factors were
    // found without timed sampling being requested.
    if (timedSampling.is_none() && equal(code, nb::int_(-1))) {
        nb::object again = self.attr("_checkStreamSetup")(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], true);
        log(net::optional_logger(), LogOp::info, "%s: PD streaming not possible, switch to timed sampling",
            address_of(self));
        return nb::make_tuple(-1, check(PyNumber_Multiply(nb::borrow(again[0]).ptr(), nb::borrow(again[1]).ptr())));
    }
    return nb::make_tuple(code, check(PyNumber_Multiply(nb::borrow(ret[1]).ptr(), nb::borrow(r[1]).ptr())));
}

// Takes the next sample out of the queue without waiting, so the returned item is the only copy
// and the caller must use it. An empty queue gives length 0 and empty bytes.
nb::object has_data(nb::handle self) {
    nb::object q = self.attr("getStreamBuffer")();
    nb::object empty = nb::borrow(host_class("queue", "Empty"));
    try {
        nb::object item = q.attr("get_nowait")();
        return nb::make_tuple(nb::len(item), item);
    } catch (nb::python_error &e) {
        // Only the queue's own Empty signal means that there is no data; other errors go on.
        if (!e.matches(empty)) throw;
        return nb::make_tuple(0, nb::bytes("", 0));
    }
}

nb::object parse_stream(nb::handle self, nb::handle data, nb::handle) {
    if (data.is_none() || !truthy(data)) return nb::none();
    if (nb::len(data) != 3) raise(PyExc_ValueError, "ifm: a pushed sample holds timer, counter and process data");
    nb::object pdIn = nb::borrow(data)[2];
    // A push may carry the process data of several ports, and `_pdPort` picks the one being
    // streamed.
    return check(PyObject_GetItem(pdIn.ptr(), attr(self, "_pdPort").ptr()));
}

// ---------------------------------------------------------------- IfmIp

nb::object ip_dev_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    // A port driver needs a connected master from the start; the check comes before any attribute
    // is set.
    if (!truthy(master.attr("connected")())) raise(tk().MasterNotConnectedException);
    // Filled on demand by `__repr__`, so constructing the object does not wait for the device
    // identification.
    set_attr(self, ID("_devIdent"), Py_None);
    get_attr(fw::types().Portdev, ID("__init__"))(self, master, port, iodd);
    return nb::none();
}

// Reads the device first and registers the port only when that worked, so a port without an
// answering device leaves no registry entry. Events and statistics follow, each under the master's
// lock.
nb::object ip_dev_connect(nb::handle self, nb::handle, nb::handle iodd) {
    nb::object master = attr(self, "master");
    if (!truthy(master.attr("connected")())) raise(tk().MasterNotConnectedException);
    double t0 = velkor::toolkin::monotonic_seconds();
    self.attr("_connectReadPage1")();
    register_port(address_of(master), attr(self, "port"), self);
    set_attr(self, ID("_connectediodd"), iodd);
    // Subscribes at once only when a listener port is configured and event collection is running.
    // Otherwise the registry entry made above is what `_startEventCallback` later goes by.
    if (truthy(attr(attr(self, "baseDrv"), "_eventListenPort")) && truthy(master.attr("_isEventCollectionEnabled")())) {
        HeldLock held(attr(master, "_threadLock"));
        master.attr("_addEventListener")(attr(self, "port"));
    }
    {
        HeldLock held(attr(master, "_threadLock"));
        attr(attr(self, "stat"), "drvConnectDuration").attr("add")(velkor::toolkin::monotonic_seconds() - t0);
    }
    // Set last: until then `read` and `write` on this device raise NotConnectedException.
    set_attr(self, ID("_connected"), Py_True);
    return nb::bool_(true);
}

// Releases the port at the master, then its registry entry, then the event subscription. The
// listener is still found after unregistering because the base driver keeps its own record of
// subscribed ports.
nb::object ip_dev_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = attr(self, "master");
    nb::object port = attr(self, "port");
    master.attr("_disconnectDefault")(port, options, false, iodd);
    unregister_port(address_of(master), port, self, nb::none());
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_connectediodd"), Py_None);
    if (truthy(attr(attr(self, "baseDrv"), "_eventListenPort")) && truthy(master.attr("_hasEventListener")(port))) {
        // The running tick clears its flag under the master's lock: wait for
        // it without the lock (not for the tick that makes this call), then
        // take the lock to remove the subscription.
        velkor::framework::master_core::await_event_tick(master);
        HeldLock held(attr(master, "_threadLock"));
        master.attr("_removeEventListener")(port);
    }
    return nb::none();
}

nb::object ip_dev_update_timeout(nb::handle self, nb::handle minTimeout) {
    // Merged into the options in force, so the base driver's other options stay.
    nb::object base = attr(self, "baseDrv");
    fw::raise_timeout(base, attr(base, "_httpTimeout"), minTimeout);
    return nb::none();
}

// Describes the device as JSON and may fetch missing master or device information, but only while
// nobody holds the master's lock.
nb::object ip_dev_repr(nb::handle self) {
    nb::object master = attr(self, "master");
    // If the lock is taken, by another thread or by the caller itself, no request is made and the
    // text shows what is already known. Printing a driver in the middle of an exchange therefore
    // does not block.
    bool locked = truthy(attr(master, "_threadLock").attr("locked")());
    nb::dict outer;
    if (!truthy(self.attr("isValid")())) {
        outer["Portdev"] = "invalid";
        return json_dumps(outer);
    }
    if (!locked) {
        if (!truthy(attr(master, "_masterInfo"))) master.attr("getMasterInfo")();
        if (!truthy(attr(self, "_devIdent"))) set_attr(self, ID("_devIdent"), master.attr("getDeviceInfo")(attr(self, "port")));
    }
    nb::object undef = nb::getattr(tk().module, "undefIfNone");
    nb::object modes = attr(master, "_portModes");
    nb::object port = attr(self, "port");
    // The mode list can be shorter than the port number, for instance while it is still empty;
    // with four entries, port 4 is reported as "None" instead of raising.
    nb::object mode = nb::len(modes) > (size_t) velkor::host::as_int64(nb::int_(port)) ? nb::object(modes[port]) : nb::none();
    nb::dict inner;
    inner["address"] = address_of(master);
    inner["port"] = port;
    inner["driverInfo"] = undef(attr(self, "baseDrv").attr("getDriverInfo")());
    inner["masterInfo"] = undef(attr(master, "_masterInfo"));
    inner["mode"] = mode.is_none() ? nb::str("None") : to_str(mode);
    inner["connected"] = self.attr("connected")();
    inner["deviceInfo"] = undef(attr(self, "_devIdent"));
    outer["Portdev"] = inner;
    return json_dumps(outer);
}

// A parameter access of a connected device, forwarded to the master.
nb::object ip_dev_read(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle, nb::handle) {
    // Built on the first read, when the class table has been filled. A master that uses the
    // class's own `read` is served by a direct C++ call; one with a different `read` goes through
    // the Python method below.
    static OwnOperation own(types().IfmMasterDriver, "read");
    if (!truthy(attr(self, "_connected"))) raise(tk().NotConnectedException);
    nb::object master = attr(self, "master");
    if (own(master))
        return master_read(master, attr(self, "port"), index, subIdx, attr(self, "stat"), attr(self, "iodd"),
                           Py_False);
    return master.attr("read")(attr(self, "port"), index, subIdx, attr(self, "stat"), attr(self, "iodd"));
}

// Goes through the Python method each time, without the direct path that `read` has. The two
// simulation flags are accepted for the common signature and ignored.
nb::object ip_dev_write(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle,
                        nb::handle) {
    if (!truthy(attr(self, "_connected"))) raise(tk().NotConnectedException);
    return attr(self, "master").attr("write")(attr(self, "port"), index, subIdx, data, attr(self, "stat"),
                                              attr(self, "iodd"));
}

}  // namespace

// Needs the base classes in the type tables before it runs, since both class definitions use them
// as bases.
void define_ip_master(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    // The order of the bases sets Python's method lookup: a method found in both comes from
    // IpMasterDriver, unless it is defined here.
    ClassBuilder c(m, "IfmIpMasterDriver", {fw::types().IpMasterDriver, types().IfmMasterDriver},
                   "ifm IP master driver.");
    // The released reference is kept in the type table, so the class object stays alive for later
    // lookups from C++.
    types().IfmIpMasterDriver = c.type().release();
    c.def("__init__", &init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    c.def("connect", &connect, nb::arg("options") = none, nb::arg("check") = f, nb::arg("activatePorts") = true);
    c.def("connected", [](nb::handle self) { return nb::bool_(truthy(attr(self, "_connected"))); });
    c.def("disconnect", &disconnect, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("check") = f);
    c.def("getMasterInfo", &master_info);
    // Registered only to refuse: the call raises for every port.
    c.def("getStatusPdInvalid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("port"));
    c.def("disableEventChecking", [](nb::handle self) { add_check_counter(self, 1); });
    c.def("enableEventChecking", [](nb::handle self) { add_check_counter(self, -1); });
    c.def("_checkMasterComm", &check_master_comm, nb::arg("stat") = none);
    c.def_static("getMinEventCheckPeriod", []() { return 1.0; });
    // Looked up when called, not while the class is defined, so the base driver class may be added
    // to the table later.
    c.def_static("driverName", []() { return get_attr(types().IfmIpBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(types().IfmIpBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(types().IfmIp); });
    c.def("getStatusEventAvailable", &status_event_available, nb::arg("port") = none);
    c.def("_processEvent",
          [](nb::handle self, nb::handle port, nb::handle ret, nb::handle address, nb::handle parse,
             nb::handle processMasterEvents, nb::handle store) {
              return base_of(self).attr("_processEvent")(port, ret, address, parse, processMasterEvents, store);
          },
          nb::arg("port"), nb::arg("ret"), nb::arg("address"), nb::arg("parseRawEvent"),
          nb::arg("processMasterEvents") = none, nb::arg("store") = true);
    c.def("_getSubscriptionCallback", &subscription_callback, nb::arg("callbackAddr"));
    c.def("_initEventCallbackIp", [](nb::handle self) {
        return get_attr(fw::types().TcpListenerBaseDriver, ID("_initCallbackIp"))(address_of(self));
    });
    c.def("_getEventCallbackAddr", &event_callback_addr);
    c.def("_startEventCallback", &start_event_callback);
    c.def("_stopEventCallback", &stop_event_callback, nb::arg("disconnect") = f);
    c.def("_hasEventListener",
          [](nb::handle self, nb::handle port) {
              return base_of(self).attr("_hasEventSubscribedPort")(address_of(self), port);
          },
          nb::arg("port"));
    c.def("_addEventListener", &add_event_listener, nb::arg("port"));
    c.def("_removeEventListener", &remove_event_listener, nb::arg("port"));
    // The default of 100 ms is under the 500 ms smob limit, so a default start can only be served
    // by a hardware timer.
    c.def("streamProcessDataStartCmd", &stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    c.def("parseStreamProcessDataCmd", &parse_stream, nb::arg("data"), nb::arg("finish") = f);
    // Takes no port argument: it stops the port in `_pdPort`, the same one
    // `parseStreamProcessDataCmd` selects from each sample.
    c.def("streamProcessDataStopCmd", [](nb::handle self) {
        nb::list ports;
        ports.append(attr(self, "_pdPort"));
        self.attr("_stopPdListener")(ports);
        return nb::none();
    });
    c.def("_hasData", &has_data);
    c.def("_startPdListener", &start_pd_listener, nb::arg("ports"), nb::arg("dtMs"));
    c.def("_stopPdListener", &stop_pd_listener, nb::arg("ports"));
    c.def("_resubscribeTimer", &resubscribe_timer, nb::arg("idx"), nb::arg("netAddr"), nb::arg("add") = none,
          nb::arg("remove") = none);
    c.def("_addTimerListener", &add_timer_listener, nb::arg("idx"), nb::arg("adrs"), nb::arg("dtMs"),
          nb::arg("netAddr"));
    c.def("_removeTimerListener", &remove_timer_listener, nb::arg("idx"), nb::arg("adrs"), nb::arg("netAddr"));
    c.def("_unsubscribeTimers", &unsubscribe_timers);
    c.def("_unsubscribeSmobTimer", &unsubscribe_smob_timer);
    c.def("_disableSmobAll", &disable_smob_all, nb::arg("stat"));
    c.def("_hasTimerListener",
          [](nb::handle self, nb::handle idx) {
              return has_key(base_of(self).attr("_getTimerActiveIndexes")(address_of(self)), idx);
          },
          nb::arg("idx"));

    ClassBuilder d(m, "IfmIp", {fw::types().CommonDrv}, "ifm IP driver.");
    types().IfmIp = d.type().release();
    d.def("__init__", &ip_dev_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    d.def("connected", [](nb::handle self) { return attr(self, "_connected"); });
    d.def("connect", &ip_dev_connect, nb::arg("options") = none, nb::arg("iodd") = none);
    d.def("disconnect", &ip_dev_disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    d.def("read", &ip_dev_read, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = true,
          nb::arg("data") = none);
    d.def("write", &ip_dev_write, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("simAccessRightsCheck") = true, nb::arg("simWriteValueCheck") = true);
    // Present for the common driver interface, but each call raises NotSupportedError.
    d.def("setWriteProcessDataValid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("pdValid"));
    d.def("_updateTimeout", &ip_dev_update_timeout, nb::arg("minTimeout"));
    d.def("__repr__", &ip_dev_repr, "Returns the object data in JSON format");
    d.def_static("getBaseDriverType", []() { return nb::borrow(types().IfmIpBaseDriver); });
    d.def_static("getMasterDriverType", []() { return nb::borrow(types().IfmIpMasterDriver); });
}

}  // namespace velkor::families::ifm
