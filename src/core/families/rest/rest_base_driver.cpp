// RestBaseDriver, RestIpCommDriver and RestIpBaseDriver: the REST-IP family's
// base driver with its options, connection pool, master creation and
// identification, and the gateway-event reader that its masters share.
//
// The event mark and the pending events are kept per master address (each
// master has its own gateway log), and one poll runs at a time per address.
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;
using velkor::toolkin::LogOp;

namespace {

// Builds the driver in a fixed order. The event state and `_active` exist before the first check,
// so they can be read even on an instance that is then refused. The settings that refreshOptions
// compares get their values before it runs, and the driver enters the registry last, so a failure
// in an earlier step leaves it unregistered.
nb::object base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    set_attr(self, ID("_active"), Py_False);
    set_attr(self, ID("_lastEvent"), Py_None);
    set_attr(self, ID("_statusEvents"), nb::dict());
    set_attr(self, ID("_eventLocks"), nb::dict());
    get_attr(rest_types().RestBaseDriver, ID("__init__"))(self);
    // The check is made on the exact class of self, so a subclass is asked about under its own
    // type.
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(nb::handle((PyObject *) Py_TYPE(self.ptr())))))
        raise(tk().DriverException, join(self.attr(ID("driverName"))(), " already active."));
    set_attr(self, ID("_hasConnErr"), nb::dict());
    set_attr(self, ID("_lastEventCheckTime"), nb::dict());
    set_attr(self, ID("lastConnTime"), nb::dict());
    set_attr(self, ID("_masterThreadLocks"), nb::dict());
    set_attr(self, ID("minEventcheckTime"), nb::float_(1.0));
    get_attr(rest_types().RestIpCommDriver, ID("__init__"))(self);
    get_attr(fw().HttpBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering, nb::float_(10.0));
    set_attr(self, ID("_version"), nb::str("1.7.0"));
    set_attr(self, ID("_build"), nb::str("0002"));
    set_attr(self, ID("_datum"), nb::str("2025/03/23"));
    set_attr(self, ID("_active"), Py_True);
    set_attr(self, ID("_discoverRetries"), nb::int_(3));
    set_attr(self, ID("_maxConnections"), nb::int_(10));
    set_attr(self, ID("_eventReadLastest"), nb::int_(0));
    // The options come before initHttp so that a given maxConnections already decides the size of
    // the first pool.
    self.attr(ID("refreshOptions"))(options);
    self.attr(ID("initHttp"))(get_attr(self, ID("_maxConnections")));
    registry().attr(ID("addBaseDriver"))(self);
    return nb::none();
}

// Converts as Python's int() does: the text "10" gives 10, 3.9 gives 3, and a text that is no
// number raises.
nb::object to_int(nb::handle v) { return check(PyNumber_Long(v.ptr())); }

// Applies the given options and leaves settings whose key is absent as they are. It runs during
// construction and can be called again later; None counts as an empty dict.
nb::object refresh_options(nb::handle self, nb::handle optionsArg) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(fw().EthBaseDriver, ID("refreshOptions"))(self, options);
    // The old values are read before they are overwritten, because the pool is rebuilt only when
    // one of the two differs afterwards.
    nb::object oldTimeout = get_attr(self, ID("_httpTimeout"));
    nb::object oldMax = get_attr(self, ID("_maxConnections"));
    nb::object v = dict_get(options, nb::str("timeout"));
    auto has = [&](const char *key) {
        return contains(options, nb::str(key));
    };
    if (has("timeout")) set_attr(self, ID("_httpTimeout"), options[nb::str("timeout")]);
    if (has("maxConnections")) set_attr(self, ID("_maxConnections"), to_int(options[nb::str("maxConnections")]));
    // This value goes onto the class, not the instance: the identification request in
    // RestCommDriver is static and reads it from there, so it holds for all drivers of this class.
    if (has("discoverTimeout"))
        set_attr(rest_types().RestIpBaseDriver, ID("_discoverTimeout"), options[nb::str("discoverTimeout")]);
    if (has("eventReadLatest")) set_attr(self, ID("_eventReadLastest"), to_int(options[nb::str("eventReadLatest")]));
    // A pool made before takes the new size and time-out: later requests
    // run with what was applied last.
    nb::object pool = get_attr_opt(self, ID("_http"));
    if (pool.is_valid() && truthy(pool)) {
        // Compared by value, so passing the same time-out and size again keeps the existing pool
        // and its connections.
        bool changed = !velkor::framework::master_core::equal(oldTimeout, get_attr(self, ID("_httpTimeout"))) ||
                       !velkor::framework::master_core::equal(oldMax, get_attr(self, ID("_maxConnections")));
        if (changed) {
            // The local `pool` keeps the old pool alive while the new one is made. The old one is
            // cleared last, when `_http` no longer refers to it.
            set_attr(self, ID("_http"), Py_None);
            self.attr(ID("initHttp"))(get_attr(self, ID("_maxConnections")));
            pool.attr(ID("clear"))();
        }
    }
    return nb::none();
}

// Turns the target into an address, merges the options and constructs the master. The master class
// is looked up at call time because it is defined after this one.
nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object address = get_attr(fw().IoddBaseDriver, ID("_targetToAddress"))(target);
    nb::object flat = velkor::framework::master_options(self, options);
    // Built once and released on purpose: the tuple lives as long as the process, so no Python
    // object is freed by a static destructor after the interpreter has ended.
    static nb::handle failures = [] {
        nb::object exc = host_module("urllib3").attr("exceptions");
        return nb::make_tuple(exc.attr("ConnectTimeoutError"), exc.attr("ReadTimeoutError"),
                              exc.attr("LocationValueError"), host_class("socket", "gaierror"))
            .release();
    }();
    try {
        return nb::borrow(rest_types().RestIpMasterDriver)(self, address, flat, connect);
    } catch (nb::python_error &e) {
        // Connect and read time-outs, a bad location and a failed name lookup become
        // CouldNotOpenMasterException with the original text; other errors reach the caller
        // unchanged.
        if (!e.matches(failures)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

nb::object base_master_info(nb::handle self, nb::handle address, nb::handle stat, nb::handle noLock) {
    nb::object info = get_attr(rest_types().RestCommDriver, ID("_getMasterInfo"))(
        address, nb::none(), get_attr(self, ID("_sendRcv")), stat, noLock);
    // Reached only after the identification succeeded, so an address that does not answer as a
    // REST master is not registered here.
    self.attr(ID("_registerMasterIp"))(address);
    return info;
}

// -- gateway events

nb::object event_lock(nb::handle self, nb::handle address) {
    nb::object locks = get_attr(self, ID("_eventLocks"));
    // The usual case: the lock exists and no new one is created.
    nb::object cur = find_item(locks, address);
    if (cur.is_valid()) return cur;
    nb::object fresh = velkor::framework::own_lock(get_attr(fw().IoddBaseDriver, ID("getThreadingLock"))());
    // setdefault: two first polls of one address end with one lock
    return (check(velkor::host::host_call([&] {
        return PyObject_CallMethod(locks.ptr(), "setdefault", "OO", address.ptr(), fresh.ptr());
    })));
}

// The pending events of one address: port -> records, newest first.
nb::object pending_of(nb::handle self, nb::handle address) {
    // The returned dict is the stored one, not a copy, so what poll_events adds or removes is seen
    // by the next poll of this address.
    nb::object all = get_attr(self, ID("_statusEvents"));
    nb::dict fresh;
    return (check(velkor::host::host_call([&] {
        return PyObject_CallMethod(all.ptr(), "setdefault", "OO", address.ptr(), fresh.ptr());
    })));
}

// The mark of an address: absent until the log was first read; None when
// that read found the log empty (every later entry is new).
bool has_mark(nb::handle self, nb::handle address) {
    nb::object marks = get_attr(self, ID("_lastEvent"));
    // `_lastEvent` itself is None until the first mark is set for some address.
    if (marks.is_none()) return false;
    return has_key(marks, address);
}

// Gives None both for an address without a mark and for one whose log was empty; callers need
// has_mark to tell the two apart.
nb::object mark_of(nb::handle self, nb::handle address) {
    nb::object marks = get_attr(self, ID("_lastEvent"));
    if (marks.is_none()) return nb::none();
    return dict_get(marks, address);
}

void set_mark(nb::handle self, nb::handle address, nb::handle mark) {
    nb::object marks = get_attr(self, ID("_lastEvent"));
    if (marks.is_none()) {
        marks = nb::dict();
        set_attr(self, ID("_lastEvent"), marks);
    }
    marks[address] = mark;
}

// The result shape of a poll: port, event record and a flag that is False in all results built
// here.
nb::object nothing() { return nb::make_tuple(nb::none(), nb::none(), false); }

void warn(const char *fmt, nb::handle a, nb::handle b) {
    nb::object logger = frontend_logger();
    if (!logger.is_none()) velkor::toolkin::log(logger, LogOp::warning, fmt, a, b);
}

// Returns one event per call. A pending record of the asked port is handed out without a request;
// otherwise the log is read, the oldest new entry that fits is returned and the other new ones
// with a port become pending. The caller must hold the lock of the address, since mark and pending
// records are read and changed in several steps.
nb::object poll_events(nb::handle self, nb::handle address, nb::handle sendRcv, nb::handle port, nb::handle stat,
                       nb::handle timeout, bool store, nb::handle parsePorts) {
    nb::object pending = pending_of(self, address);
    nb::object asked;
    if (port.is_none() && length(pending) > 0) {
        // The port of the oldest pending records.
        asked = nb::list();
        // Dicts keep insertion order and a drained port is removed below, so the first key is the
        // port that has been in the dict longest and its list is not empty.
        for (nb::handle key : pending) {
            append(asked, key);
            break;
        }
    } else {
        asked = parsePorts(port);
    }
    if (length(asked) == 1) {
        nb::object only = item_at(asked, 0);
        nb::object list = find_item(pending, only);
        if (list.is_valid()) {
            // New records are inserted at the front, so the last one is the oldest. After events A
            // and B the list is [B, A], and pop returns A.
            nb::object ev = list.attr(ID("pop"))();
            // An empty list must not stay: the choice of the first key above relies on each key
            // having at least one record.
            if (length(list) == 0) discard_item(pending, only);
            return nb::make_tuple(only, ev, false);
        }
    }
    bool marked = has_mark(self, address);
    nb::object mark = mark_of(self, address);
    nb::object readLatest = get_attr(self, ID("_eventReadLastest"));
    // With a mark five entries are requested. Without one it is the configured number, or a single
    // entry that serves just to set the mark.
    nb::object count = marked ? nb::object(nb::int_(5)) : (truthy(readLatest) ? readLatest : nb::object(nb::int_(1)));
    nb::object path = join(join(gateway_event_adr(), "?bottom="), to_str(count));
    nb::object reply = get_tlg(address, sendRcv, path, stat, nb::none(), nb::none(), nb::none(), Py_False, timeout,
                               nb::none());
    if (reply.is_none() || !truthy(reply)) {
        // An empty log has been seen: what is logged from now on is new.
        if (!marked && !truthy(readLatest)) set_mark(self, address, nb::none());
        return nothing();
    }
    // A reply without an error code can still be something other than a list, and the loops below
    // use the unchecked list macros.
    if (!PyList_Check(reply.ptr()))
        raise(tk().RequestException,
              percent_format(nb::str("Request failed for %s: Invalid event log"), nb::make_tuple(address)), 0);
    // k is the number of new entries, which lie at 0 to k - 1 because the log comes newest first.
    // It starts as the full length, so all are new when no mark is found.
    Py_ssize_t k = PyList_GET_SIZE(reply.ptr());
    // The first read with eventReadLatest at 0 only sets the starting point: the newest entry
    // becomes the mark, is found at index 0, and k = 0 reports nothing.
    if (!truthy(readLatest) && !marked) {
        mark = nb::borrow(PyList_GET_ITEM(reply.ptr(), 0));
        set_mark(self, address, mark);
    }
    if (!mark.is_none()) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reply.ptr()); ++i) {
            // The mark is a whole entry compared by value. With the reply [E7, E6, E5, E4, E3] and
            // the mark E5, k becomes 2, and E6 and then E7 are handled.
            if (velkor::framework::master_core::equal(PyList_GET_ITEM(reply.ptr(), i), mark)) {
                k = i;
                break;
            }
        }
    }
    nb::object parser = get_attr(fw().CommDriver, ID("_parseRestEvent"));
    nb::object chosenPort = nb::none(), chosen = nb::none();
    // Runs from the oldest new entry to the newest. This makes the chosen event the oldest fitting
    // one and keeps the pending lists newest first.
    for (Py_ssize_t i = k - 1; i >= 0; --i) {
        nb::handle entry = PyList_GET_ITEM(reply.ptr(), i);
        nb::object rec, evPort;
        try {
            // Storing is turned off here because this function puts the records into the pending
            // lists itself.
            rec = self.attr(ID("_processEvent"))(nb::none(), entry, address, parser, nb::arg("store") = false);
            nb::object source = (check(PySequence_GetItem(rec.ptr(), 3)));
            // Entries without a port are passed over, yet the mark still moves beyond them.
            if (source.is_none() || !truthy(source.attr(ID("hasPort"))())) continue;
            nb::object number = nb::borrow(entry)[nb::str("origin")][nb::str("portNumber")];
            // The log counts ports from 1 and the driver from 0: portNumber 3 becomes port 2.
            evPort = check(PyNumber_Subtract(number.ptr(), nb::int_(1).ptr()));
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit are not subclasses of Exception and must still get
            // through.
            if (!e.matches(PyExc_Exception)) throw;
            // An entry that cannot be handled must not hold up the log.
            warn("%s: gateway event skipped: %s", address, velkor::toolkin::peer_text(e.value()));
            continue;
        }
        bool isChosen = false;
        if (chosen.is_none()) {
            // Tested only until one event is chosen; later events of the same port go to the
            // pending records.
            isChosen = contains(asked, evPort);
        }
        // With store set, the chosen record is kept among the pending ones as well as returned.
        if (!isChosen || store) {
            nb::list fresh;
            nb::object list = (check(velkor::host::host_call([&] {
                return PyObject_CallMethod(pending.ptr(), "setdefault", "OO", evPort.ptr(), fresh.ptr());
            })));
            list.attr(ID("insert"))(0, rec);
        }
        if (isChosen) {
            chosen = rec;
            chosenPort = evPort;
        }
    }
    // Moves the mark to the newest entry even if some were skipped, so they are not read as new
    // again. With k = 0 the newest entry already is the mark.
    if (k > 0) set_mark(self, address, PyList_GET_ITEM(reply.ptr(), 0));
    if (chosen.is_none()) return nothing();
    return nb::make_tuple(chosenPort, chosen, false);
}

nb::object read_gateway_event(nb::handle self, nb::handle address, nb::handle sendRcv, nb::handle port,
                              nb::handle stat, nb::handle timeout, nb::handle store, nb::handle evtTmr,
                              nb::handle parsePorts) {
    // With evtTmr set, an event already in the buffer is returned at once, without taking the lock
    // or sending a request.
    if (truthy(evtTmr)) {
        nb::object got = self.attr(ID("_readEventBuffer"))(address, port);
        nb::object ev = (check(PySequence_GetItem(got.ptr(), 1)));
        if (truthy(ev)) return nb::make_tuple((check(PySequence_GetItem(got.ptr(), 0))), ev, false);
    }
    // Held for the whole poll, including the HTTP request. Otherwise two polls could start from
    // the same mark and report the same entries twice.
    HeldLock held(event_lock(self, address));
    return poll_events(self, address, sendRcv, port, stat, timeout, truthy(store), parsePorts);
}

}  // namespace

// The order matters: each class is stored in rest_types() before a later one names it as a base,
// and RestCommDriver must have been defined before this function runs.
void define_rest_base(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder rb(m, "RestBaseDriver", {}, "Rest API base driver.");
    rb.def("__init__", [](nb::handle self) { return nb::none(); });
    rest_types().RestBaseDriver = rb.type().release();

    ClassBuilder ic(m, "RestIpCommDriver", {rest_types().RestCommDriver, fw().IpCommDriver},
                    "REST API IP comm driver.");
    // Initialises both bases by explicit calls; the second one also loads the error-code table if
    // it is still empty.
    ic.def("__init__", [](nb::handle self) {
        get_attr(fw().IpCommDriver, ID("__init__"))(self);
        get_attr(rest_types().RestCommDriver, ID("__init__"))(self);
    });
    rest_types().RestIpCommDriver = ic.type().release();

    ClassBuilder c(m, "RestIpBaseDriver",
                   {fw().HttpBaseDriver, rest_types().RestBaseDriver, rest_types().RestIpCommDriver},
                   "Rest API IP base driver.");
    // The default for the first identification request, in force until refreshOptions gets a
    // discoverTimeout.
    c.attr("_discoverTimeout", nb::float_(5.0));
    rest_types().RestIpBaseDriver = c.type().release();
    c.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getMasterInfo", &base_master_info, nb::arg("address"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("discoveryBlink", [](nb::handle self, nb::handle target) -> nb::object { raise(tk().NotSupportedError); },
          nb::arg("target"));
    c.def("refreshOptions", &refresh_options, nb::arg("options"));
    // parsePorts has to be a callable whenever no pending record settles the port, because
    // poll_events then calls it with port.
    c.def("readGatewayEvent", &read_gateway_event, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("port") = none,
          nb::arg("stat") = none, nb::arg("timeout") = 0, nb::arg("store") = false, nb::arg("evtTmr") = false,
          nb::arg("parsePorts") = none);
    c.def_static("driverName", []() { return nb::str("REST-IP"); });
    // The type is looked up when called, since the master class does not exist yet while this
    // class is being defined.
    c.def_static("getMasterDriverType", []() { return nb::borrow(rest_types().RestIpMasterDriver); });
}

}  // namespace velkor::families::rest
