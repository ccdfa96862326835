// IfmBaseDriver (request id, tree cache, subscribed-port maps), IfmIpCommDriver
// and IfmIpBaseDriver: the one ifm-IP base driver of a process with its
// options, discovery, master creation and the HTTP exchange that every ifm-IP
// request goes through, serialised per master address.
#include <cxxabi.h>

#include "families/ifm/ifm_internal.hpp"
#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/net/failures.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;


namespace {

// Shorthand for the shared toolkin types, used here for the exception classes that get raised.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// The class is looked up by name in urllib3.exceptions on each call, so a misspelt name shows up
// only when the failure path that uses it runs.
nb::object exc(const char *name) { return nb::getattr(host_module("urllib3").attr("exceptions"), name); }

// ---------------------------------------------------------------- IfmBaseDriver

nb::object base_init(nb::handle self) {
    // The tree and subscription maps start empty and are filled per master address. The id stored
    // here is the one that later requests send, because the wrappers below read _cid and not their
    // own cid argument.
    set_attr(self, ID("_cid"), nb::int_(kCid));
    set_attr(self, ID("_tree"), nb::dict());
    set_attr(self, ID("_eventSubscribedPorts"), nb::dict());
    set_attr(self, ID("_timerSubscribedPorts"), nb::dict());
    return nb::none();
}

// Asks a master for its element tree once per address and answers later calls from _tree. The
// unnamed parameter is the caller's cid, which is not used. A request that raises leaves before
// the store, so the next call tries again. Callers get the cached object itself, so a change made
// to it is seen by everyone who asks for that address.
nb::object get_tree(nb::handle self, nb::handle address, nb::handle sendRcv, nb::handle stat, nb::handle auth,
                    nb::handle, nb::handle noLock) {
    nb::object cache = get_attr(self, ID("_tree"));
    if (has_key(cache, address)) return check(PyObject_GetItem(cache.ptr(), address.ptr()));
    // Read from the class and not from self, because refresh_options stores discoverTimeout on the
    // class.
    nb::object timeout = get_attr(types().IfmIpBaseDriver, ID("_discoverTimeout"));
    nb::object tree = get_tlg_data(address, sendRcv, nb::str("gettree"), stat, nb::none(), auth,
                                   get_attr(self, ID("_cid")), nb::none(), noLock, timeout);
    cache[address] = tree;
    return tree;
}

// For an address with subscriptions this returns the stored object itself. For any other address
// it returns a new list that is not put into the map, so appending to that list records nothing.
nb::object subscribed_ports(nb::handle self, nb::handle address) {
    nb::object ports = dict_get(get_attr(self, ID("_eventSubscribedPorts")), address);
    return ports.is_none() ? nb::object(nb::list()) : ports;
}

// ---------------------------------------------------------------- IfmIpBaseDriver

nb::object ip_base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    // The flag stays False until the base initialisers have run, so a constructor that raises
    // early leaves an object marked as not active.
    set_attr(self, ID("_active"), Py_False);
    for (const char *name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts",
                             "_timerListenerAdrs", "_smobListenerDtMs", "_timerListenerDtMs"})
        set_attr(self, nb::str(name), nb::dict());
    get_attr(types().IfmBaseDriver, ID("__init__"))(self);
    // Only one such driver may be active. The check comes before the base initialisers, the locks
    // and the HTTP pool, so a refused second instance has set up none of them. With the name
    // returned by driverName the text reads "ifm-IP already active."
    if (truthy(fw::master_core::registry().attr("checkBaseDriverActive")(types().IfmIpBaseDriver)))
        raise(tk().DriverException, concat(self.attr("driverName")(), nb::str(" already active.")));
    // Per-address state of the exchange: _hasConnErr remembers which masters failed last, and
    // _masterThreadLocks holds the lock that master_lock creates on first use.
    set_attr(self, ID("_hasConnErr"), nb::dict());
    set_attr(self, ID("_masterThreadLocks"), nb::dict());
    set_attr(self, ID("_dataStreamBuffer"), nb::dict());
    // Registry operations run one at a time.
    set_attr(self, ID("_registryLock"), fw::own_lock(fw::get_threading_lock()));
    get_attr(types().IfmIpCommDriver, ID("__init__"))(self);
    get_attr(fw::types().HttpBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering, 10.0);
    get_attr(fw::types().TcpListenerBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    set_attr(self, ID("_version"), nb::str("1.6.13"));
    set_attr(self, ID("_build"), nb::str("0005"));
    set_attr(self, ID("_datum"), nb::str("2024/11/21"));
    set_attr(self, ID("_lastEventCheckTime"), nb::dict());
    set_attr(self, ID("_eventCheckDisabled"), nb::dict());
    set_attr(self, ID("_active"), Py_True);
    set_attr(self, ID("_smobUseTimer0"), Py_True);
    set_attr(self, ID("_cbAdr"), nb::str(kCallbackPath));
    // Defaults must be in place before refreshOptions runs below, because it writes only the
    // options that are present and leaves the other attributes as they are.
    set_attr(self, ID("_discoverRetries"), nb::int_(3));
    set_attr(self, ID("_eventListenPort"), nb::int_(8080));
    set_attr(self, ID("_maxConnections"), nb::int_(10));
    set_attr(self, ID("_eventListenerMaxConnections"), nb::int_(20));
    set_attr(self, ID("_smobEnabled"), Py_True);
    set_attr(self, ID("_timersEnabled"), nb::make_tuple(1, 2));
    try {
        // Options come first because initHttp takes its pool size from _maxConnections. With
        // {"maxConnections": 4} it gets 4, without that option the default 10.
        self.attr("refreshOptions")(options);
        self.attr("initHttp")(get_attr(self, ID("_maxConnections")));
    } catch (abi::__forced_unwind &) {
        // The C++ runtime raises this while a thread is being cancelled or ended. It must travel
        // on untouched, and the general handler below would run Python operations during that
        // unwinding.
        throw;
    } catch (...) {
        // The flag was already True, so it is taken back before the error goes on to the caller.
        set_attr(self, ID("_active"), Py_False);
        throw;
    }
    // Registration is the last step, so a driver whose options or HTTP setup failed is not entered
    // here.
    fw::master_core::registry().attr("addBaseDriver")(self);
    return nb::none();
}

// Applies the options that are present and leaves the rest alone, so it serves both the
// constructor and later changes at run time. None counts as an empty dict. The two framework
// classes handle their own keys first.
nb::object refresh_options(nb::handle self, nb::handle optionsArg) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(fw::types().IoddBaseDriver, ID("refreshOptions"))(self, options);
    get_attr(fw::types().EthBaseDriver, ID("refreshOptions"))(self, options);
    nb::object timeout;
    auto has = [&](const char *k) { return has_key(options, nb::str(k)); };
    auto get = [&](const char *k) { return check(PyObject_GetItem(options.ptr(), nb::str(k).ptr())); };
    // The older key is read first so that "timeout" wins when both are given: {"httpTimeout": 5,
    // "timeout": 2} ends with 2.
    if (has("httpTimeout")) {
        log(net::optional_logger(), LogOp::deprecated, "'httpTimeout': use 'timeout' instead.");
        timeout = get("httpTimeout");
    }
    if (has("timeout")) timeout = get("timeout");
    if (has("eventListenerPort")) set_attr(self, ID("_eventListenPort"), nb::int_(get("eventListenerPort")));
    if (has("maxConnections")) set_attr(self, ID("_maxConnections"), nb::int_(get("maxConnections")));
    if (has("eventListenerMaxConnections"))
        set_attr(self, ID("_eventListenerMaxConnections"), nb::int_(get("eventListenerMaxConnections")));
    // Stored on the class, so the value applies to each later get_tree call and outlives this
    // instance.
    if (has("discoverTimeout")) set_attr(types().IfmIpBaseDriver, ID("_discoverTimeout"), get("discoverTimeout"));
    if (has("maxNumParallelDiscoveries"))
        set_attr(self, ID("_maxNumParallelDiscoveries"), nb::int_(get("maxNumParallelDiscoveries")));
    if (has("smobEnabled")) set_attr(self, ID("_smobEnabled"), nb::bool_(truthy(get("smobEnabled"))));
    // Any iterable is turned into a tuple, so [1] is stored as (1,), the same type as the default.
    if (has("timersEnabled")) set_attr(self, ID("_timersEnabled"), nb::tuple(get("timersEnabled")));
    // An unset handle means that neither key was given. An explicit None is a valid handle and is
    // stored like any other value.
    if (timeout.is_valid()) {
        set_attr(self, ID("_httpTimeout"), timeout);
        // Without a pool it is enough to store the timeout. With one, the pool has to be replaced,
        // and the new one also takes up the current _maxConnections.
        if (truthy(get_attr(self, ID("_http")))) {
            HeldLock held(get_attr(self, ID("_threadLock")));
            // The new pool is built before it replaces the old one: exchanges
            // running meanwhile keep a working pool.
            nb::object old = get_attr(self, ID("_http"));
            nb::object fresh = net::master_pool(get_attr(self, ID("_maxConnections")), timeout);
            set_attr(self, ID("_http"), fresh);
            // Cleared only after the swap, so a request that reads _http from here on already gets
            // the new pool.
            old.attr("clear")();
        }
    }
    return nb::none();
}

// Builds the master driver and turns a failure to reach or understand the device into one
// exception type, so callers need not know the HTTP client's errors.
nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object merged = velkor::framework::master_options(self, options);
    try {
        return types().IfmIpMasterDriver(self, target, merged, connect);
    } catch (nb::python_error &e) {
        // A JSONDecodeError is in the list because a host that answers with something other than
        // JSON cannot be opened as a master either. Errors outside the list pass through
        // unchanged.
        nb::object kinds = nb::make_tuple(exc("MaxRetryError"), exc("ConnectTimeoutError"),
                                          exc("NewConnectionError"), host_class("socket", "gaierror"),
                                          host_module("json").attr("JSONDecodeError"));
        if (!e.matches(kinds)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

// Gets the tree first, from the cache if it is there, and derives the information from it through
// the static function of IfmCommDriver. The address is registered only after both steps succeeded.
nb::object master_info(nb::handle self, nb::handle address, nb::handle stat, nb::handle noLock) {
    nb::object sendRcv = get_attr(self, ID("_sendRcv"));
    nb::object tree = self.attr("_getTree")(address, sendRcv, stat, nb::arg("noLock") = noLock);
    nb::object info =
        get_attr(types().IfmCommDriver, ID("_getMasterInfo"))(address, tree, nb::none(), sendRcv, stat, noLock);
    self.attr("_registerMasterIp")(address);
    return info;
}

// The connection failures of the HTTP client (no connection made) and its
// protocol failures (connection broken, reply not HTTP).
bool protocol_failure(const nb::python_error &e) {
    // A ProtocolError can arrive directly or wrapped as the reason of a MaxRetryError. A
    // MaxRetryError with reason NewConnectionError, or with no reason, gives false and is left to
    // connection_failure.
    if (e.matches(exc("ProtocolError"))) return true;
    if (e.matches(exc("MaxRetryError"))) {
        nb::object reason = get_attr_opt(e.value(), ID("reason"));
        return reason.is_valid() && is_instance(reason, exc("ProtocolError"));
    }
    return false;
}

// MaxRetryError matches here whatever its reason is, so callers must ask protocol_failure first to
// tell the two kinds apart.
bool connection_failure(const nb::python_error &e) {
    return e.matches(nb::make_tuple(exc("MaxRetryError"), exc("NewConnectionError"), exc("ConnectTimeoutError"),
                                    host_class("socket", "gaierror")));
}

// Returns the lock that serialises the exchanges with one master, creating it at the first request
// to that address.
nb::object master_lock(nb::handle self, nb::handle address) {
    nb::object locks = get_attr(self, ID("_masterThreadLocks"));
    // Look-up and store with no host code between them: one lock per master.
    nb::object cur = find_item(locks, address);
    if (cur.is_valid() && is_true(cur)) return cur;
    nb::object fresh = fw::own_lock(fw::get_threading_lock());
    // Creating the lock can run Python code and let another thread in, which may have stored a
    // lock for the same address meanwhile. That one is then used and the fresh one dropped.
    // Otherwise two threads could hold different locks for one master.
    nb::object again = find_item(locks, address);
    if (again.is_valid() && is_true(again)) return again;
    set_item(locks, address, fresh);
    return fresh;
}

// One HTTP POST to a master, returning the reply body. The unnamed parameters are stat, noLock and
// wait, which keep the signature of a transport function but have no effect here: the lock is
// taken whatever noLock says. auth serves only to mask the trace, since the credentials are
// already part of data.
nb::object send_rcv(nb::handle self, nb::handle address, nb::handle data, nb::handle, nb::handle auth, nb::handle,
                    nb::handle timeout, nb::handle) {
    // Stamped before the lock is awaited, so the time marks the attempt and is set even when the
    // request fails.
    get_attr(self, ID("_lastEventCheckTime"))[address] = velkor::toolkin::wall_time_now();
    nb::object logger = net::optional_logger();
    nb::object lock = master_lock(self, address);
    nb::object errs = get_attr(self, ID("_hasConnErr"));
    nb::object response;
    {
        // Covers the send trace, the POST and its error handling. The status check and the receive
        // trace run after release, so they do not hold up the next request to this master.
        HeldLock held(lock);
        net::log_named(logger, LogOp::debugSendRecv, "%s %s: send %s", self, address, masked_request(data, auth));
        try {
            // As bytes the body leaves with the request head in one segment
            // (a text body is sent after it, and waits for its ACK).
            nb::object body = PyUnicode_Check(data.ptr()) ? nb::object(data.attr(ID("encode"))("utf-8")) : nb::borrow(data);
            response = net::http_post(self, address, body, nb::none(), timeout);
        } catch (nb::python_error &e) {
            // Tested before connection_failure, which would also match a wrapped ProtocolError.
            // This path leaves _hasConnErr unchanged.
            if (protocol_failure(e)) raise(tk().RequestException, to_str(e.value()), 404);
            if (connection_failure(e)) {
                // Only the first failure of a row is logged: three failed requests in succession
                // give one "connection error" line. The original exception is then raised again
                // for the caller.
                if (!truthy(dict_get(errs, address)))
                    net::log_named(logger, LogOp::debug, "%s %s: connection error", self, address);
                errs[address] = true;
            }
            throw;
        }
    }
    // Reached after any HTTP reply, whatever its status, since a reply shows that the connection
    // works again.
    if (net::clear_connection_error(errs, address))
        net::log_named(logger, LogOp::debug, "%s %s: connection back again", self, address);
    nb::object status = get_attr(response, ID("status"));
    // Only the integer 200 is accepted. A reply with status 500 raises a DriverException whose
    // text ends in ": 500".
    if (!(PyLong_Check(status.ptr()) && equal(status, nb::int_(200))))
        raise(tk().DriverException,
              percent_format(nb::str("Failed to read request for %s: %s"), nb::make_tuple(address, status)));
    nb::object body = get_attr(response, ID("data"));
    net::log_named(logger, LogOp::debugSendRecv, "%s %s: recv %s", self, address, body);
    return body;
}

// The request wrappers: this driver's exchange and request id.
template <const char *Name>
nb::object wrap_tlg(nb::handle self, nb::handle address, nb::handle adr, nb::handle stat, nb::handle data,
                    nb::handle auth, nb::handle, nb::handle noLock) {
    // Hands over this driver's bound _sendRcv, which call_send_rcv can recognise and run directly.
    // The caller's cid is the unnamed parameter and is replaced by _cid. All arguments up to the
    // id are positional, so their order must match the static function.
    return get_attr(types().IfmCommDriver, nb::str(Name))(address, get_attr(self, ID("_sendRcv")), adr, stat, data,
                                                          auth, get_attr(self, ID("_cid")), nb::arg("noLock") = noLock);
}
// Named arrays are needed because a string literal cannot be a template argument. Each one selects
// the static function of IfmCommDriver that a wrapper instance calls.
constexpr char kGetTlg[] = "_getTlg", kGetTlgData[] = "_getTlgData", kGetTlgValue[] = "_getTlgValue",
               kSetTlgValue[] = "_setTlgValue", kSetTlgValueStr[] = "_setTlgValueStr";

// As wrap_tlg, but for writing: value takes the place of data, and duration follows the id as a
// further positional argument.
template <const char *Name>
nb::object wrap_set(nb::handle self, nb::handle address, nb::handle adr, nb::handle stat, nb::handle value,
                    nb::handle auth, nb::handle, nb::handle duration, nb::handle noLock) {
    return get_attr(types().IfmCommDriver, nb::str(Name))(address, get_attr(self, ID("_sendRcv")), adr, stat, value,
                                                          auth, get_attr(self, ID("_cid")), duration,
                                                          nb::arg("noLock") = noLock);
}

}  // namespace

nb::object call_send_rcv(nb::handle sendRcv, nb::handle address, nb::handle data, nb::handle stat, nb::handle auth,
                         nb::handle noLock, nb::handle timeout) {
    // Initialised at the first call, so IfmIpBaseDriver must have been defined by then.
    static OwnOperation own(types().IfmIpBaseDriver, "_sendRcv");
    // When sendRcv is the driver's own bound method, the C++ function is called without going
    // through a Python call. The last argument is wait, with the same 0 as its Python default.
    if (PyObject *drv = own.bound_self(sendRcv))
        return send_rcv(drv, address, data, stat, auth, noLock, timeout, nb::int_(0));
    // Any other callable, such as another transport's function, is called with the same six
    // positional arguments.
    return nb::borrow(sendRcv)(address, data, stat, auth, noLock, timeout);
}

void define_base_driver(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder b(m, "IfmBaseDriver", {}, "ifm base driver.");
    b.def("__init__", &base_init);
    // The cid default of -1 is only a placeholder in the signature, as get_tree sends the driver's
    // own id.
    b.def("_getTree", &get_tree, nb::arg("address"), nb::arg("sendRcv"), nb::arg("stat"), nb::arg("auth") = none,
          nb::arg("cid") = -1, nb::arg("noLock") = false);
    b.def("_getSubscribedPorts", &subscribed_ports, nb::arg("address"));
    // release gives up ownership without dropping the reference, so the plain handle in types()
    // stays valid after the builder is gone.
    types().IfmBaseDriver = b.type().release();

    // IfmCommDriver must already be in types(), so define_comm_driver has to run before this
    // function.
    ClassBuilder c(m, "IfmIpCommDriver", {types().IfmCommDriver, fw::types().IpCommDriver}, "ifm IP comm driver.");
    c.def("__init__", [](nb::handle self) {
        get_attr(fw::types().IpCommDriver, ID("__init__"))(self);
        return nb::none();
    });
    types().IfmIpCommDriver = c.type().release();
}

void define_ip_base_driver(nb::module_ &m) {
    nb::object none = nb::none();
    // Two of the bases come from define_base_driver, which therefore has to run first. The order
    // of the bases also fixes the order in which Python looks up inherited methods.
    ClassBuilder c(m, "IfmIpBaseDriver",
                   {fw::types().HttpBaseDriver, fw::types().TcpListenerBaseDriver, types().IfmBaseDriver,
                    types().IfmIpCommDriver},
                   "ifm IP base driver.");
    // Published before the members are added. The functions in this file look the class up through
    // types() when they are called.
    types().IfmIpBaseDriver = c.type().release();
    // Class-wide default, in force until refreshOptions gets a discoverTimeout.
    c.attr("_discoverTimeout", nb::float_(5.0));
    c.attr("_codes", code_table());
    c.def("__init__", &ip_base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getMasterInfo", &master_info, nb::arg("address"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("discover",
          [](nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
              return get_attr(fw::types().HttpBaseDriver, ID("discover"))(self, address, options, match,
                                                                         "00:02:01:");
          },
          nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    // Resolves the target to an address and sends one request to it. The reply is not handed back.
    c.def("discoveryBlink",
          [](nb::handle self, nb::handle target) {
              nb::object address = self.attr("_targetToAddress")(target);
              nb::object stat = self.attr("_getStat")(address, -1);
              self.attr("_getTlg")(address, "firmware/signal", stat);
              return nb::none();
          },
          nb::arg("target"));
    c.def("refreshOptions", &refresh_options, nb::arg("options"));
    // Adds the listener's members to this same class, so they share the attributes that
    // ip_base_init sets up.
    define_listener(c);
    c.def("_getTlgValue", &wrap_tlg<kGetTlgValue>, nb::arg("address"), nb::arg("adr"), nb::arg("stat"),
          nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("noLock") = false);
    // Reads several addresses in one call. Like the single-request wrappers it supplies this
    // driver's _sendRcv and _cid and ignores the cid it is given.
    c.def("_getTlgMulti",
          [](nb::handle self, nb::handle address, nb::handle adrs, nb::handle stat, nb::handle auth, nb::handle,
             nb::handle base, nb::handle strip, nb::handle noLock) {
              return get_attr(types().IfmCommDriver, ID("_getTlgMulti"))(
                  address, get_attr(self, ID("_sendRcv")), adrs, stat, auth, get_attr(self, ID("_cid")), base, strip,
                  nb::arg("noLock") = noLock);
          },
          nb::arg("address"), nb::arg("adrs"), nb::arg("stat"), nb::arg("auth") = none, nb::arg("cid") = -1,
          nb::arg("base") = "", nb::arg("strip") = none, nb::arg("noLock") = false);
    c.def("_getTlgData", &wrap_tlg<kGetTlgData>, nb::arg("address"), nb::arg("adr"), nb::arg("stat"),
          nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("noLock") = false);
    c.def("_setTlgValueStr", &wrap_set<kSetTlgValueStr>, nb::arg("address"), nb::arg("adr"), nb::arg("stat"),
          nb::arg("value"), nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none,
          nb::arg("noLock") = false);
    c.def("_setTlgValue", &wrap_set<kSetTlgValue>, nb::arg("address"), nb::arg("adr"), nb::arg("stat"),
          nb::arg("value"), nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none,
          nb::arg("noLock") = false);
    c.def("_getTlg", &wrap_tlg<kGetTlg>, nb::arg("address"), nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none,
          nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("noLock") = false);
    // The only transport the wrappers above hand on. Its defaults let it be called with just an
    // address and data.
    c.def("_sendRcv", &send_rcv, nb::arg("address"), nb::arg("data"), nb::arg("stat") = none, nb::arg("auth") = none,
          nb::arg("noLock") = false, nb::arg("timeout") = 0, nb::arg("wait") = 0);
    c.def_static("driverName", []() { return nb::str("ifm-IP"); }, "Returns driver name");
    // The handle is read when the method is called, so IfmIpMasterDriver may be defined after this
    // class.
    c.def_static("getMasterDriverType", []() { return nb::borrow(types().IfmIpMasterDriver); });
    c.def_static("_getCodeText", [](nb::handle code) { return code_text(code); }, nb::arg("code"));
    c.def_static("_getError", [](nb::handle code) { return error_text(code); }, nb::arg("code"), "Get error text");
    // A static method receives no class, so the class for the lookup is named here.
    c.def_static("_getErrorDescription",
                 [](nb::handle code) { return error_description(types().IfmIpBaseDriver, code); }, nb::arg("code"),
                 "Get error description");
}

}  // namespace velkor::families::ifm
