// The client pool of the HTTP base drivers: urllib3's pool manager, with
// what a master's answer may cost bounded for every request it makes.
//
// - No redirect is followed: a 3xx answer is the master's answer, and the
//   caller fails it by its status.  Nothing of a request (a body, a login)
//   ever leaves for another host.
// - The body is read within a size bound, and only in the coding asked for
//   (urllib3 asks for "identity"): a reply larger than the bound, or in a
//   content coding, fails with DriverException and its connection is
//   dropped, so a small compressed reply never becomes a large one.
// - The whole request (connecting, sending, the head and the body of the
//   answer, retries included) ends within its time-out and a small margin:
//   a deadline resets the request's connections when it passes, however
//   slowly the master sends, and the failure is reported as the client's
//   read time-out.
// - A close of the driver cuts its requests in flight at once (their
//   connections reset), and those that other threads start while it runs;
//   they fail with the error of a closed socket.
// - A connection given up (its request unanswered, or bytes of it not yet
//   acknowledged) is reset, never closed: nothing of a request that failed
//   reaches the master after the requests that followed it.
#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "framework/net/failures.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/seconds.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/fork_child.hpp"
#include "transport/request_deadline.hpp"
#include "transport/socket_base.hpp"
#include "host/thread_exit.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::transport::RequestDeadline;

namespace {

// The largest reply body read: far above any master's answer.
constexpr Py_ssize_t kReplyLimit = 4 * 1024 * 1024;
// How much of a body of unknown length is read at a time.
constexpr Py_ssize_t kReadChunk = 64 * 1024;
// Time beyond a request's time-out before its sockets are shut down, so that
// a master that stays silent fails as before, by the client's own time-out.
constexpr double kMargin = 0.1;

nb::handle module_name_, pool_class_, connection_pool_class_;

nb::handle u3(const char *name) { return host_class("urllib3", name); }
nb::handle u3_error(const char *name) { return host_class("urllib3.exceptions", name); }

// The seconds of a time-out (a number or the client's Timeout: its total, or
// else its read time-out); nothing for none, zero or anything else.
std::optional<double> seconds_of(nb::handle t) {
    if ((PyFloat_Check(t.ptr()) || PyLong_Check(t.ptr())) && !PyBool_Check(t.ptr())) {
        double v = as_double(t);
        if (v > 0) return v;
        return std::nullopt;
    }
    if (is_instance(t, u3("Timeout"))) {
        nb::object total = get_attr(t, ID("total"));
        if (auto s = seconds_of(total)) return s;
        return seconds_of(get_attr(t, ID("read_timeout")));
    }
    return std::nullopt;
}

// The time-out of the pool's requests.
std::optional<double> pool_seconds(nb::handle pool) {
    nb::object preset = find_item(get_attr(pool, ID("connection_pool_kw")), ID("timeout"));
    return preset.is_valid() ? seconds_of(preset) : std::nullopt;
}

// The request's time-out: its own, else the pool's.
std::optional<double> request_seconds(nb::handle pool, nb::handle kw) {
    nb::object own = find_item(kw, ID("timeout"));
    if (own.is_valid())
        if (auto s = seconds_of(own)) return s;
    return pool_seconds(pool);
}

// Closes the response's connection with what is left unread, and hands it
// back to its host pool (which opens a new one for the next request).
void drop(nb::handle response) {
    response.attr(ID("close"))();
    response.attr(ID("release_conn"))();
}

[[noreturn]] void refuse(nb::handle response, const char *format, nb::handle url, nb::handle what) {
    drop(response);
    raise(velkor::toolkin::types().DriverException, percent_format(nb::str(format), nb::make_tuple(url, what)));
}

constexpr const char *kTooLarge = "HTTP reply from %s larger than %s bytes";

// Reads the body of `response` (its head read, nothing of the body yet)
// within the bound; `response.data` then gives it.
void read_body(nb::handle response, nb::handle url) {
    nb::object headers = get_attr(response, ID("headers"));
    if (contains(headers, ID("Content-Encoding"))) {
        nb::object coding = get_item(headers, ID("Content-Encoding")).attr(ID("strip"))().attr(ID("lower"))();
        if (length(coding) != 0 && !equal(coding, ID("identity")))
            refuse(response, "HTTP reply from %s in the content coding %s, which was not asked for", url, coding);
    }
    static nb::handle readKw = nb::make_tuple("decode_content", "cache_content").release();
    static nb::handle chunkKw = nb::make_tuple("decode_content").release();
    nb::object known = get_attr(response, ID("length_remaining"));
    nb::object limit = nb::int_(kReplyLimit);
    if (!known.is_none()) {
        if (compare(known, limit, Py_GT)) refuse(response, kTooLarge, url, limit);
        // Its length is known and within the bound: read whole, and kept as
        // the response's data.
        call_method(response, ID("read"), {nb::none(), nb::handle(Py_False), nb::handle(Py_True)}, readKw);
        return;
    }
    // Chunked, or to the end of the connection: read in pieces, and refused
    // once they pass the bound (before the end of the reply is read, so its
    // connection is still held, and dropped).
    nb::list parts;
    Py_ssize_t total = 0;
    for (;;) {
        nb::object amount = nb::int_(std::min(kReadChunk, kReplyLimit + 1 - total));
        nb::object part = call_method(response, ID("read"), {amount, nb::handle(Py_False)}, chunkKw);
        Py_ssize_t n = length(part);
        if (n == 0) break;
        total += n;
        if (total > kReplyLimit) refuse(response, kTooLarge, url, limit);
        append(parts, part);
    }
    // One piece is the body as it is; more are joined.
    nb::object body = parts.size() == 1 ? item_at(parts, 0) : nb::bytes("", 0).attr(ID("join"))(parts);
    // What `data` returns once the body has been read in pieces.
    set_attr(response, ID("_body"), body);
}

// The failure of a request whose deadline shut its sockets down: what it is,
// the master's answer not in time.
[[noreturn]] void raise_total_timeout(nb::handle pool, nb::handle url, double seconds, nb::handle cause) {
    nb::object host = pool.attr(ID("connection_from_url"))(url);
    nb::object err = u3_error("ReadTimeoutError")(
        host, url, percent_format(nb::str("Read timed out. (total time-out=%s)"), nb::make_tuple(seconds)));
    if (cause.is_valid()) PyException_SetCause(err.ptr(), nb::borrow(cause).release().ptr());
    raise_object(err);
}

// The manager's own urlopen.
nb::handle manager_urlopen() {
    static nb::handle f = get_attr(u3("PoolManager"), ID("urlopen")).release();
    return f;
}

// The failure of a request that the driver's close cut: its socket closed.
[[noreturn]] void raise_cut(nb::handle response) {
    if (response.is_valid()) {
        try {
            drop(response);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    raise_os_error(EBADF);
}

// One request of a master pool: `send` makes it (with no redirect followed
// and the body left unread), under the deadline of its time-out `seconds`
// (none: none but a close's); then the body is read within the bound.
template <typename Send>
nb::object bounded(nb::handle pool, nb::handle url, std::optional<double> seconds, Send &&send) {
    RequestDeadline deadline(seconds ? *seconds + kMargin : HUGE_VAL, pool.ptr());
    nb::object response;
    try {
        response = send();
        read_body(response, url);
    } catch (nb::python_error &e) {
        if (deadline.cut() && e.matches(PyExc_Exception)) raise_cut(response);
        // A socket shut down by the deadline fails as a broken connection.
        // The client's own time-outs and retries given up on pass unchanged.
        if (!seconds || !deadline.expired() || !e.matches(PyExc_Exception)) throw;
        if (e.matches(nb::make_tuple(u3_error("TimeoutError"), u3_error("MaxRetryError"),
                                     velkor::toolkin::types().DriverException)))
            throw;
        raise_total_timeout(pool, url, *seconds, e.value());
    }
    if (deadline.cut()) raise_cut(response);
    // A head cut short by the deadline can still parse as a whole answer.
    if (seconds && deadline.expired()) {
        drop(response);
        raise_total_timeout(pool, url, *seconds, nb::handle());
    }
    return response;
}

// MasterPool.urlopen: the manager's own, without redirects, bounded.
nb::object pool_urlopen(nb::handle self, nb::handle method, nb::handle url, nb::handle, nb::kwargs kw) {
    kw["redirect"] = false;
    kw["preload_content"] = false;
    kw["decode_content"] = false;
    // The close's own request: one attempt.
    if (velkor::transport::ClosingGroup::held_here(self.ptr())) kw["retries"] = false;
    return bounded(self, url, request_seconds(self, kw), [&] {
        nb::tuple args = nb::make_tuple(self, method, url);
        PyObject *urlopen = manager_urlopen().ptr();
        return check(velkor::host::host_call([&] { return PyObject_Call(urlopen, args.ptr(), kw.ptr()); }));
    });
}

// Watches the connection's socket under the deadline.  A connection that
// another process opened (a forked child's inherited pool) holds that
// process's socket too: the deadline's shutdown would end it there as
// well, so such a request is left to the client's own time-outs.
bool opened_here(nb::handle conn) {
    nb::object opener = nb::getattr(conn, "_openerPid", nb::none());
    return opener.is_none() || equal(opener, nb::int_(long(velkor::transport::process_id())));
}

void watch_socket(RequestDeadline &deadline, nb::handle conn, bool again) {
    nb::object sock = get_attr(conn, ID("sock"));
    if (sock.is_none()) return;
    if (!opened_here(conn)) return;
    int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) throw nb::python_error();
    if (!again && fd == deadline.last_watched()) return;
    if (int err = deadline.watch(fd)) raise_os_error(err);
}

// MasterConnection.connect: within what is left of the request's deadline.
nb::object connection_connect(nb::handle self) {
    RequestDeadline *deadline = RequestDeadline::current();
    if (deadline) {
        double left = deadline->remaining();
        if (left <= 0)
            raise(u3_error("ConnectTimeoutError"), self,
                  percent_format(nb::str("Connection to %s timed out. (total time-out)"),
                                 nb::make_tuple(get_attr(self, ID("host")))));
        nb::object own = get_attr(self, ID("timeout"));
        std::optional<double> s = seconds_of(own);
        if (!s || left < *s) set_attr(self, ID("timeout"), nb::float_(left));
    }
    static nb::handle base = get_attr(host_class("urllib3.connection", "HTTPConnection"), ID("connect")).release();
    base(self);
    set_attr(self, ID("_openerPid"), nb::int_(long(velkor::transport::process_id())));
    if (deadline) watch_socket(*deadline, self, true);
    return nb::none();
}

// The wait for the answer's first bytes, within the connection's read
// time-out, on the thread that runs the signal handlers in turns with the
// interrupt check after each, elsewhere in one wait
// (transport/interrupt.hpp): the client's own wait is the host's socket
// wait, which a Ctrl-C that another thread took does not end.  Returns
// false when the time-out passed with nothing come.  What this wait cannot
// judge it leaves to the client's (true): a socket of another kind (a TLS
// socket can hold bytes its descriptor does not show), a time-out that is
// no positive number or none, a descriptor that is gone.
bool answer_came(nb::handle self) {
    static nb::handle plainSocket = host_class("socket", "socket");
    nb::object sock = get_attr(self, ID("sock"));
    if (Py_TYPE(sock.ptr()) != (PyTypeObject *) plainSocket.ptr()) return true;
    nb::object t = get_attr(self, ID("timeout"));
    velkor::transport::Timeout wait;  // none: no bound
    if (!t.is_none()) {
        if (!(PyFloat_Check(t.ptr()) || PyLong_Check(t.ptr())) || PyBool_Check(t.ptr())) return true;
        double seconds = as_double(t);
        if (!(seconds > 0) || !std::isfinite(seconds)) return true;
        wait = seconds;
    }
    int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) {
        PyErr_Clear();
        return true;
    }
    return blocking([&] { return velkor::transport::poll_ready(fd, POLLIN, wait); });
}

// MasterConnection.getresponse: a connection reused from the pool is
// watched from here on.  The client reads the answer once it has come; when
// the read time-out passed first, the wait fails as the client's own socket
// wait fails (the pool reports it as its read time-out and drops the
// connection).
nb::object connection_getresponse(nb::handle self) {
    if (RequestDeadline *deadline = RequestDeadline::current()) watch_socket(*deadline, self, false);
    static nb::handle base =
        get_attr(host_class("urllib3.connection", "HTTPConnection"), ID("getresponse")).release();
    if (!answer_came(self)) raise(nb::handle(PyExc_TimeoutError), "timed out");
    return base(self);
}

// MasterConnection.close: a connection dropped with its request unanswered
// (the pool drops it after a read time-out, a broken answer, an interrupt)
// or with bytes the master has not acknowledged is reset rather than
// closed.  A plain close keeps what is queued on it, and the system would
// deliver a request sent as the link went dark once the link is back, after
// the requests that followed on a new connection: a write that failed would
// then overwrite one that succeeded.  A connection that another process
// opened is left to it.
nb::object connection_close(nb::handle self) {
    nb::object sock = get_attr(self, ID("sock"));
    if (!sock.is_none() && opened_here(self)) {
        int fd = PyObject_AsFileDescriptor(sock.ptr());
        if (fd < 0) {
            PyErr_Clear();  // closed already: the client's close has nothing to send
        } else {
            // The client's state of its request: idle once its answer's
            // head was read (or before any request).
            nb::object state = nb::getattr(self, "_HTTPConnection__state", nb::none());
            bool owed = !state.is_none() && !equal(state, nb::str("Idle"));
            if (owed || velkor::transport::unacknowledged_bytes(fd)) velkor::transport::reset_connection(fd);
        }
    }
    static nb::handle base = get_attr(host_class("urllib3.connection", "HTTPConnection"), ID("close")).release();
    return base(self);
}

}  // namespace

void define_master_pool(nb::module_ &m) { module_name_ = nb::getattr(m, "__name__").release(); }

namespace {

// The pool's classes, made on first use (the HTTP client is imported only
// when a pool is first wanted).  They belong to HttpBaseDriver's pool and
// are no attributes of the module.
void make_classes() {
    if (pool_class_.is_valid()) return;
    nb::object scope = host_class("types", "SimpleNamespace")();
    set_attr(scope, ID("__module__"), module_name_);
    set_attr(scope, ID("__qualname__"), nb::str("HttpBaseDriver"));
    ClassBuilder conn(scope, "_MasterConnection", {host_class("urllib3.connection", "HTTPConnection")},
                      "A master's HTTP connection: its request's deadline watches its socket.");
    conn.def("connect", &connection_connect);
    conn.def("getresponse", &connection_getresponse);
    conn.def("close", &connection_close);
    ClassBuilder hostPool(scope, "_MasterConnectionPool",
                          {host_class("urllib3.connectionpool", "HTTPConnectionPool")}, "The connections to one master.");
    hostPool.attr("ConnectionCls", conn);
    ClassBuilder pool(scope, "_MasterPool", {u3("PoolManager")},
                      "The connection pools to the masters of a driver: no redirect followed, the reply "
                      "body bounded and not decoded, every request bounded in total time.");
    pool.def("urlopen", &pool_urlopen, nb::arg("method"), nb::arg("url"), nb::arg("redirect") = true,
             nb::arg("kw"));
    connection_pool_class_ = hostPool.type().release();
    pool_class_ = pool.type().release();
}

}  // namespace

nb::object pool_request(nb::handle pool, nb::handle method, nb::handle url, nb::handle body, nb::handle headers,
                        nb::handle timeout) {
    bool timed = truthy(timeout);
    bool ours = pool_class_.is_valid() && Py_TYPE(pool.ptr()) == (PyTypeObject *) pool_class_.ptr();
    // The close's own request makes one attempt, within the pool's time-out
    // when it has none of its own.
    nb::object poolTimeout;
    if (ours && !timed && velkor::transport::ClosingGroup::held_here(pool.ptr())) {
        poolTimeout = find_item(get_attr(pool, ID("connection_pool_kw")), ID("timeout"));
        if (poolTimeout.is_valid() && truthy(poolTimeout)) {
            timeout = poolTimeout;
            timed = true;
        }
    }
    if (!ours) {
        static nb::handle plain = nb::make_tuple("body", "headers").release();
        static nb::handle withTime = nb::make_tuple("body", "headers", "timeout", "retries").release();
        if (timed)
            return call_method(pool, ID("request"), {method, url, body, headers, timeout, nb::handle(Py_False)},
                               withTime);
        return call_method(pool, ID("request"), {method, url, body, headers}, plain);
    }
    // What the manager's `request` would do for a body or none (the method
    // in capitals, its default headers when none are given), then its
    // urlopen directly.
    static nb::handle names[4] = {
        nb::make_tuple("headers", "redirect", "preload_content", "decode_content").release(),
        nb::make_tuple("body", "headers", "redirect", "preload_content", "decode_content").release(),
        nb::make_tuple("headers", "redirect", "preload_content", "decode_content", "timeout", "retries").release(),
        nb::make_tuple("body", "headers", "redirect", "preload_content", "decode_content", "timeout", "retries")
            .release()};
    nb::object upper = method.attr(ID("upper"))();
    nb::object head = headers.is_none() ? get_attr(pool, ID("headers")) : nb::borrow(headers);
    PyObject *argv[10] = {pool.ptr(), upper.ptr(), url.ptr()};
    size_t n = 3;
    bool hasBody = !body.is_none();
    if (hasBody) argv[n++] = body.ptr();
    argv[n++] = head.ptr();
    for (int i = 0; i < 3; ++i) argv[n++] = Py_False;
    if (timed) {
        argv[n++] = timeout.ptr();
        argv[n++] = Py_False;
    }
    nb::handle kwnames = names[(timed ? 2 : 0) + (hasBody ? 1 : 0)];
    std::optional<double> seconds = timed ? seconds_of(timeout) : pool_seconds(pool);
    if (timed && !seconds) seconds = pool_seconds(pool);
    return bounded(pool, url, seconds, [&] {
        PyObject *urlopen = manager_urlopen().ptr();
        return check(velkor::host::host_call([&] { return PyObject_Vectorcall(urlopen, argv, 3, kwnames.ptr()); }));
    });
}

std::unique_ptr<velkor::transport::ClosingGroup> close_pool_requests(nb::handle pool) {
    if (!pool_class_.is_valid() || !pool.is_valid() || Py_TYPE(pool.ptr()) != (PyTypeObject *) pool_class_.ptr())
        return nullptr;
    auto until = RequestDeadline::clock::time_point::max();
    if (auto seconds = pool_seconds(pool))
        until = velkor::proto::deadline_after(RequestDeadline::clock::now(), *seconds + kMargin);
    return std::make_unique<velkor::transport::ClosingGroup>(pool.ptr(), until);
}

nb::object master_pool(nb::handle maxsize, nb::handle timeout) {
    make_classes();
    // One host pool per master, none ever evicted: a pool dropped from the
    // cache closes its connections, and the next request to that master
    // would open a new one.
    nb::object pool = nb::borrow(pool_class_)(nb::arg("num_pools") = nb::int_(PY_SSIZE_T_MAX),
                                              nb::arg("maxsize") = maxsize, nb::arg("block") = true,
                                              nb::arg("timeout") = timeout);
    nb::dict schemes;
    schemes["http"] = connection_pool_class_;
    schemes["https"] = host_class("urllib3", "HTTPSConnectionPool");
    set_attr(pool, ID("pool_classes_by_scheme"), schemes);
    return pool;
}

}  // namespace velkor::framework::net
