// HttpBaseDriver: one urllib3 pool per base driver, GET/POST/DELETE to
// "http://" + address + path, and the JSON exchange `_sendRcv` with its
// per-master request lock, trace and connection-error bookkeeping.
#include <arpa/inet.h>

#include "framework/driver/base_driver.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "framework/net/failures.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Filled on first use by connection_failures(), which adds socket.gaierror as a fourth kind. The
// tuple's reference is released into this handle and never dropped.
nb::handle connection_failures_;  // MaxRetryError, ConnectTimeoutError, ReadTimeoutError

// The driver's own attributes are set before the base constructors run, so code those reach
// through the object finds them in place. `_http` stays None until initHttp builds the pool with
// the timeout stored here.
nb::object http_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering,
                     nb::handle timeout) {
    set_attr(self, ID("_active"), Py_False);
    set_attr(self, ID("_http"), Py_None);
    set_attr(self, ID("_connected"), nb::list());
    set_attr(self, ID("_hasConnErr"), nb::dict());
    set_attr(self, ID("_firstPing"), Py_True);
    set_attr(self, ID("_version"), Py_None);
    set_attr(self, ID("_build"), Py_None);
    set_attr(self, ID("_datum"), Py_None);
    set_attr(self, ID("_httpTimeout"), timeout);
    set_attr(self, ID("_maxNumParallelDiscoveries"), nb::int_(32));
    // Both base constructors are called by class, because their arguments differ: EthBaseDriver's
    // takes none. It runs last and leaves `_addresses` an empty list.
    get_attr(types().IoddBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    get_attr(types().EthBaseDriver, ID("__init__"))(self);
    return nb::none();
}

// The masters disconnect through the pool, which is emptied after them.
nb::object http_close(nb::handle self) {
    close_masters_then_links(self, [self] {
        nb::object pool = get_attr(self, ID("_http"));
        // A driver closed before initHttp has None here and nothing to empty. The pool object
        // stays in `_http` after the clear.
        if (truthy(pool)) pool.attr(ID("clear"))();
    });
    return nb::none();
}

using velkor::host::contains;

[[noreturn]] void internal_error() { raise(tk().DriverException, "Internal error. Please contact support"); }

// An address may be listed only once, because removeConnected takes out a single entry. The check
// goes through the object, so a class that overrides isConnected decides it.
nb::object add_connected(nb::handle self, nb::handle address) {
    if (truthy(self.attr(ID("isConnected"))(address))) internal_error();
    get_attr(self, ID("_connected")).attr(ID("append"))(address);
    return nb::none();
}

nb::object remove_connected(nb::handle self, nb::handle address) {
    // Without this check, removing an unlisted address would surface as the list's ValueError
    // instead of the driver's exception.
    if (!truthy(self.attr(ID("isConnected"))(address))) internal_error();
    get_attr(self, ID("_connected")).attr(ID("remove"))(address);
    return nb::none();
}

nb::object init_http(nb::handle self, nb::handle maxsize) {
    // A second call keeps the pool already made, and its `maxsize` has no effect.
    if (truthy(get_attr(self, ID("_http")))) return nb::none();
    set_attr(self, ID("_http"), master_pool(maxsize, get_attr(self, ID("_httpTimeout"))));
    return nb::none();
}

// The host part of a request's address: what comes before its path, without
// a ":port" after it.
std::string host_of(const std::string &addr) {
    std::string host = addr.substr(0, addr.find_first_of("/?#"));
    std::size_t colon = host.find(':');
    // A port is removed only after a sole colon followed by nothing but digits. "fe80::1" has two
    // colons and stays whole, so it reaches the resolver as an IPv6 text instead of being cut to
    // "fe80".
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        host.resize(colon);
    return host;
}

// The masters are IPv4 hosts: an address the driver cannot use (an IPv6
// address, bracketed or not, a name that does not resolve) fails as the
// resolver fails it, socket.gaierror, before the HTTP client sees it.
void check_usable_host(nb::handle addr) {
    if (!PyUnicode_Check(addr.ptr())) return;  // the URL's own TypeError follows
    std::string host = host_of(host_text(addr));
    // An address that starts with its path has no host to judge and is left to the HTTP client.
    if (host.empty()) return;
    // A dotted address, the masters' usual one, needs no resolver: it is
    // judged here, without a GIL hand-over on each request.
    in_addr numeric{};
    // inet_pton accepts only the full four-part form; a short one such as "10.1" goes on to the
    // resolver.
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return;
    try {
        // The GIL is released only inside the try block. Unwinding takes it back before a handler
        // runs, which the handlers need to raise a host error.
        velkor::host::ReleasedGil release;
        (void) velkor::transport::resolve_ipv4(host, 0);
    } catch (const velkor::transport::ResolveError &e) {
        raise_engine_error(e);
    } catch (const std::system_error &e) {
        raise_engine_error(e);
    }
}

// The address is checked before the pool is touched, so an unusable host fails without a request.
// initHttp must have run by then, as `_http` is None until it has.
nb::object req_http(nb::handle self, nb::handle meth, nb::handle addr, nb::handle body, nb::handle headers,
                    nb::handle timeout) {
    check_usable_host(addr);
    nb::object pool = get_attr(self, ID("_http"));
    return pool_request(pool, meth, concat(nb::str("http://"), addr), body, headers, timeout);
}

// The steps of a request through the object (getHttp, postHttp, deleteHttp,
// each handing on to _reqHttp), or their C++ where the class overrides none.
nb::object req_step(nb::handle self, const char *meth, nb::handle addr, nb::handle body, nb::handle headers,
                    nb::handle timeout) {
    // Built on the first call and kept, so the class must be in types() with its operations
    // attached by then. A class with its own `_reqHttp` takes the route through the object.
    static OwnOperation own(types().HttpBaseDriver, "_reqHttp");
    if (own(self)) return req_http(self, nb::str(meth), addr, body, headers, timeout);
    return self.attr(ID("_reqHttp"))(meth, addr, body, headers, timeout);
}

}  // namespace

// Two overrides are looked for on this road: getHttp here and `_reqHttp` in req_step. Replacing
// either one alone in a derived class therefore still takes effect.
nb::object http_get(nb::handle self, nb::handle addr, nb::handle headers, nb::handle timeout) {
    static OwnOperation own(types().HttpBaseDriver, "getHttp");
    if (own(self)) return req_step(self, "GET", addr, nb::none(), headers, timeout);
    return self.attr(ID("getHttp"))(addr, headers, timeout);
}

nb::object http_post(nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout) {
    static OwnOperation own(types().HttpBaseDriver, "postHttp");
    if (own(self)) return req_step(self, "POST", addr, body, headers, timeout);
    return self.attr(ID("postHttp"))(addr, body, headers, timeout);
}

nb::object http_delete(nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout) {
    static OwnOperation own(types().HttpBaseDriver, "deleteHttp");
    if (own(self)) return req_step(self, "DELETE", addr, body, headers, timeout);
    return self.attr(ID("deleteHttp"))(addr, body, headers, timeout);
}

namespace {

// The request lock of a master, made on its first request.  The look-up and
// the store run without any host code between them, so two first requests
// to one master end with one lock.
nb::object master_lock(nb::handle self, nb::handle address) {
    nb::object locks = get_attr(self, ID("_masterThreadLocks"));
    nb::object lock = dict_get(locks, address);
    if (truthy(lock)) return lock;
    // Made before the second look-up, because making it may let another thread in. If threads A
    // and B both miss above and A stores first, B finds A's lock below, returns it and drops its
    // own.
    nb::object fresh = own_lock(get_threading_lock());
    if (PyDict_CheckExact(locks.ptr())) {
        // The result is a borrowed reference, and null means either "absent" or "failed". The
        // error check tells them apart, for instance for an unhashable address, which must not
        // pass as a missing lock.
        PyObject *cur = PyDict_GetItemWithError(locks.ptr(), address.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        if (cur && truthy(cur)) return nb::borrow(cur);
        if (PyDict_SetItem(locks.ptr(), address.ptr(), fresh.ptr()) != 0) throw nb::python_error();
        return fresh;
    }
    // Any other kind of mapping is written through its own item assignment, without the second
    // look-up.
    locks[address] = fresh;
    return fresh;
}

// Sends one request under the master's lock and returns the reply's body as text, leaving the JSON
// unparsed. A failed request goes on to the caller as raised, and an unaccepted reply raises
// DriverException.
nb::object send_rcv(nb::handle self, nb::handle address, nb::handle adr, nb::handle data, nb::handle stat,
                    nb::handle auth, nb::handle noLock, nb::handle timeout, nb::handle wait, nb::handle req) {
    // Noted before the lock is waited for, so the time marks the attempt and is kept even if the
    // request fails.
    get_attr(self, ID("_lastEventCheckTime"))[address] = velkor::toolkin::wall_time_now();
    nb::object logger = required_logger();
    nb::object lock = master_lock(self, address);
    nb::object tail = concat(address, adr);
    nb::object errs = get_attr(self, ID("_hasConnErr"));
    nb::object response;
    {
        // Keeps requests to one master one after another. The block ends right after the request,
        // so the reply is judged, decoded and logged without holding up the next one.
        HeldLock held(lock);
        bool hasData = truthy(data);
        if (hasData)
            log_named(logger, LogOp::debugSendRecv, "%s %s: send %s", self, address, data);
        else
            log_named(logger, LogOp::debugSendRecv, "%s %s: req", self, address);
        nb::dict headers;
        headers["Content-Type"] = "application/json";
        nb::object reqMode = nb::borrow(req);
        try {
            // Data decides first: a non-empty body is posted whatever `req` says, even REQ_DELETE.
            // Without data, `req` picks POST or DELETE, and None or any other value means GET. The
            // authorization header is set on the first two roads only.
            if (hasData || (!reqMode.is_none() && equal(reqMode, get_attr(types().ReqMode, ID("REQ_POST"))))) {
                if (truthy(auth)) headers["Authorization"] = auth;
                response = http_post(self, tail, data, headers, timeout);
            } else if (!reqMode.is_none() && equal(reqMode, get_attr(types().ReqMode, ID("REQ_DELETE")))) {
                if (truthy(auth)) headers["Authorization"] = auth;
                response = http_delete(self, tail, data, headers, timeout);
            } else {
                response = http_get(self, tail, headers, timeout);
            }
        } catch (nb::python_error &e) {
            // Only a master listed as connected gets the error flag. One that is still being tried
            // fails without a log line, and its error goes to the caller just the same.
            if (e.matches(connection_failures()) && truthy(self.attr(ID("isConnected"))(address))) {
                // Three failures in a row log one line: the first sets the flag and the others
                // find it set. The next answered request clears it.
                if (!truthy(dict_get(errs, address))) {
                    log_named(logger, LogOp::debug, "%s %s: connection error", self, address);
                    errs[address] = true;
                }
            }
            throw;
        }
    }
    // Done before the status is judged, because any reply, even a refusal, shows that the master
    // can be reached again.
    if (clear_connection_error(errs, address))
        log_named(logger, LogOp::debug, "%s %s: connection back again", self, address);
    nb::object body = get_attr(response, ID("data"));
    // Raw bytes are decoded strictly, so a body that is not valid UTF-8 raises here. A body that
    // is already text is left alone.
    if (PyBytes_Check(body.ptr()) || PyByteArray_Check(body.ptr()))
        body = body.attr(ID("decode"))("utf-8");
    nb::object status = get_attr(response, ID("status"));
    // A status that is not an integer counts as -1 and so as not accepted. One too large for a
    // long also gives -1, with an error set that must be cleared before further host calls.
    long code = PyLong_Check(status.ptr()) ? PyLong_AsLong(status.ptr()) : -1;
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    bool accepted = code >= 200 && code <= 204;
    // A status outside 200 to 204 is still accepted when the body looks like the master's own JSON
    // answer: status 400 with {"code":530} is returned for the caller to read, while 404 with "Not
    // Found" raises. The -1 asks for a match at the start, so the brace must be the very first
    // character.
    if (!accepted && truthy(body) && PyUnicode_Check(body.ptr()) &&
        PyUnicode_Tailmatch(body.ptr(), nb::str("{").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        bool r = velkor::host::contains(body, nb::str("\"code\":"));
        accepted = r != 0;
    }
    if (!accepted)
        raise(tk().DriverException,
              percent_format(nb::str("Failed to read request for %s: %s"), nb::make_tuple(address, status)));
    // The whole body, its control characters escaped so that it stays on its line.
    if (velkor::toolkin::log_wanted(logger, LogOp::debugSendRecv))
        log_named(logger, LogOp::debugSendRecv, "%s %s: recv %s", self, address,
                  velkor::toolkin::peer_text(body, velkor::toolkin::PeerTextLength::whole));
    return body;
}

}  // namespace

nb::object http_send_rcv(nb::handle sendRcv, nb::handle address, nb::handle adr, nb::handle data, nb::handle stat,
                         nb::handle auth, nb::handle noLock, nb::handle timeout, nb::handle req) {
    static OwnOperation own(types().HttpBaseDriver, "_sendRcv");
    // bound_self yields the driver only for the class's own `_sendRcv`, and null for any other
    // callable. The 0 passed here is the default of `wait`, so both roads give the same arguments.
    if (PyObject *drv = own.bound_self(sendRcv))
        return send_rcv(drv, address, adr, data, stat, auth, noLock, timeout, nb::int_(0), req);
    static nb::handle kwReq = nb::make_tuple("req").release();
    // The count of 7 given to the call covers the positional arguments only. `req` is the eighth
    // entry and is matched to the name in kwReq, so it must stay last.
    PyObject *args[] = {address.ptr(), adr.ptr(), data.ptr(), stat.ptr(), auth.ptr(), noLock.ptr(), timeout.ptr(),
                        req.ptr()};
    return check(velkor::host::host_call([&] { return PyObject_Vectorcall(sendRcv.ptr(), args, 7, kwReq.ptr()); }));
}

nb::handle connection_failures() {
    // urllib3 is looked up on the first call, not while the module loads. The tuple can be passed
    // as it is to an exception match, which then accepts any of its kinds.
    if (!connection_failures_.is_valid()) {
        nb::object exc = host_module("urllib3").attr(ID("exceptions"));
        connection_failures_ = nb::make_tuple(exc.attr(ID("MaxRetryError")), exc.attr(ID("ConnectTimeoutError")),
                                              exc.attr(ID("ReadTimeoutError")), host_class("socket", "gaierror"))
                                   .release();
    }
    return connection_failures_;
}

// Leaves out ReadTimeoutError, where a connection was made but no answer came in time, and
// gaierror, where the address itself was unusable.
nb::handle connect_failures() {
    static nb::handle kinds;
    if (!kinds.is_valid()) {
        nb::object exc = host_module("urllib3").attr(ID("exceptions"));
        kinds = nb::make_tuple(exc.attr(ID("MaxRetryError")), exc.attr(ID("ConnectTimeoutError"))).release();
    }
    return kinds;
}

void fill_http(nb::module_ &m) {
    // Comes first so that the pool's classes know their module before a driver can ask for a pool.
    define_master_pool(m);
    nb::object none = nb::none();
    ClassBuilder c(types().HttpBaseDriver);
    c.def("__init__", &http_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0, nb::arg("timeout") = 5.0);
    c.def("close", &http_close);
    c.def("isConnected", [](nb::handle self, nb::handle address) {
        return contains(get_attr(self, ID("_connected")), address);
    }, nb::arg("address"));
    c.def("addConnected", &add_connected, nb::arg("address"));
    c.def("removeConnected", &remove_connected, nb::arg("address"));
    c.def("initHttp", &init_http, nb::arg("maxsize") = 3,
          "Initialize http manager.\n\nArgs:\n    maxsize (int): max number of concurrent connections");
    // Bound to req_step and not to http_get. With a class that overrides getHttp and calls the
    // base version, http_get would see the override and call it again without end. The same holds
    // for postHttp and deleteHttp.
    c.def("getHttp", [](nb::handle self, nb::handle addr, nb::handle headers, nb::handle timeout) {
        return req_step(self, "GET", addr, nb::none(), headers, timeout);
    }, nb::arg("addr"), nb::arg("headers"), nb::arg("timeout") = 0, "Read http address");
    c.def("postHttp", [](nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout) {
        return req_step(self, "POST", addr, body, headers, timeout);
    }, nb::arg("addr"), nb::arg("body"), nb::arg("headers"), nb::arg("timeout") = 0, "Post http address");
    c.def("deleteHttp", [](nb::handle self, nb::handle addr, nb::handle body, nb::handle headers, nb::handle timeout) {
        return req_step(self, "DELETE", addr, body, headers, timeout);
    }, nb::arg("addr"), nb::arg("body"), nb::arg("headers"), nb::arg("timeout") = 0, "Delete http address");
    c.def("_reqHttp", &req_http, nb::arg("meth"), nb::arg("addr"), nb::arg("body"), nb::arg("headers"),
          nb::arg("timeout") = 0);
    // The defaults lead to a plain GET when the caller passes empty data: no authorization, no
    // `req`, and a timeout of 0 handed on to the request as it is.
    c.def("_sendRcv", &send_rcv, nb::arg("address"), nb::arg("adr"), nb::arg("data"), nb::arg("stat") = none,
          nb::arg("auth") = none, nb::arg("noLock") = false, nb::arg("timeout") = 0, nb::arg("wait") = 0,
          nb::arg("req") = none);
}

}  // namespace velkor::framework::net
