// The shared helpers of the network transports and the host classes of the
// socket engines: `_UdpSocket` (the `_udp` of a UDP base driver) and
// `_TcpSocket` (the `sock` of a TCP master, a listening socket and the
// connections it accepts).  Their methods keep the names and results of the
// host's own sockets, so families and test doubles use them alike.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "framework/net/eth.hpp"
#include "host/errors.hpp"
#include "host/checked.hpp"
#include "host/own_operation.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"
#include "proto/seconds.hpp"
#include "transport/interrupt.hpp"
#include "transport/sample_clock.hpp"
#include "transport/udp_answer_records.hpp"
#include "framework/master/core/internal.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::transport::TcpSocket;
using velkor::transport::Timeout;
using velkor::transport::UdpSocket;

// The frontend is looked up on the class at each call, so a caller sees the one attached now. It
// can be None, which optional_logger allows for.
nb::object attached_frontend() {
    return get_attr(velkor::toolkin::types().CommonDriverManager, ID("iodd"));
}

// Makes no check for None, unlike optional_logger, so it is for callers that run with a frontend
// attached.
nb::object required_logger() { return get_attr(attached_frontend(), ID("_logger")); }

nb::object optional_logger() {
    nb::object fe = attached_frontend();
    return fe.is_none() ? nb::none() : get_attr(fe, ID("_logger"));
}

void sleep_seconds(double secs) { velkor::host::host_sleep(secs); }

namespace {

// The host's own time.sleep: the built-in `sleep` of the time module.
bool own_host_sleep() {
    nb::handle time = host_module("time");
    // Reads the module's dict as it stands now, so a `sleep` that was replaced there is seen. The
    // reference is borrowed and needs no release.
    PyObject *sleep = PyDict_GetItemWithError(PyModule_GetDict(time.ptr()), ID("sleep").ptr());
    if (!sleep) {
        // The lookup returns null both for a missing key and for a failed lookup, and only the
        // latter leaves an error set. Clearing it lets both cases answer plain false.
        PyErr_Clear();
        return false;
    }
    // A built-in function of a module carries that module as its self, which a Python function or
    // a mock does not. The name is compared too, because another built-in of `time` bound to
    // `sleep` would pass the first two tests.
    return PyCFunction_Check(sleep) && PyCFunction_GET_SELF(sleep) == time.ptr() &&
           std::strcmp(reinterpret_cast<PyCFunctionObject *>(sleep)->m_ml->ml_name, "sleep") == 0;
}

// What the host's sleep does: a sleep to an absolute deadline on the
// monotonic clock, resumed after a signal.
void c_sleep(double secs) {
    // Written as a negation so that NaN returns at once as well: every comparison with NaN is
    // false, so `secs <= 0` would let it through.
    if (!(secs > 0)) return;
    using clock = std::chrono::steady_clock;
    velkor::transport::sleep_until(velkor::proto::deadline_after(clock::now(), secs));
}

}  // namespace

Pause::Pause() {
    // hostSleep_ serves as a flag: left unset it selects c_sleep, and None selects the call
    // through the host. The choice is made once, here, so a `sleep` replaced later does not change
    // an existing Pause. The check reads Python objects and therefore needs the GIL.
    if (!own_host_sleep()) hostSleep_ = nb::none();
}

// Returns true when the wait ran without entering Python, and false when it went through the
// host's sleep, where arbitrary Python code may have run. Only that second path takes the GIL.
bool Pause::operator()(double secs) const {
    if (!hostSleep_.is_valid()) {
        c_sleep(secs);
        return true;
    }
    HeldGil held;
    sleep_seconds(secs);
    return false;
}

nb::object driver_name(nb::handle self) { return self.attr(ID("driverName"))(); }

// Marks the address as free of error and tells whether an error was set before. An entry of True
// becomes False and gives true; an entry already False gives false.
bool clear_connection_error(nb::handle errs, nb::handle address) {
    nb::object was = dict_get(errs, address);
    // Skips a store that would change nothing. This holds for an exact dict only, since another
    // mapping may act on the assignment itself and must still receive it.
    if (was.is(Py_False) && PyDict_CheckExact(errs.ptr())) return false;
    bool set = truthy(was);
    errs[address] = false;
    return set;
}

// Tests the specific engine errors before the general ones, so a timeout or a failed name lookup
// keeps its own Python type. TimeoutError and gaierror are both subclasses of OSError, so a caller
// that matches OSError catches them too.
void raise_engine_error(const std::exception &e) {
    if (dynamic_cast<const velkor::transport::TimedOut *>(&e))
        raise(nb::handle(PyExc_TimeoutError), "timed out");
    if (auto *r = dynamic_cast<const velkor::transport::ResolveError *>(&e))
        raise(host_class("socket", "gaierror"), r->code, system_message(r->what()));
    if (auto *s = dynamic_cast<const std::system_error *>(&e)) raise_os_error(s->code().value());
    // Any other exception still becomes an OSError, but one that carries only text and no errno.
    raise(nb::handle(PyExc_OSError), e.what());
}

// Translates just the three exception types caught here; anything else leaves unchanged, without
// the OSError fallback of raise_engine_error. `error` must not be null, as std::rethrow_exception
// requires an exception to throw.
void rethrow_engine(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const velkor::transport::TimedOut &e) {
        raise_engine_error(e);
    } catch (const velkor::transport::ResolveError &e) {
        raise_engine_error(e);
    } catch (const std::system_error &e) {
        raise_engine_error(e);
    }
}

std::string bytes_of(nb::handle data) {
    if (PyBytes_CheckExact(data.ptr()))  // the common case, without a buffer view
        return std::string(PyBytes_AS_STRING(data.ptr()), std::size_t(PyBytes_GET_SIZE(data.ptr())));
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous block of bytes. On failure Python has already set the
    // error, and python_error picks it up.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    // The copy lets callers go on using the bytes without the Python object, for instance inside a
    // blocking call. The view must be released afterwards, because a bytearray cannot be resized
    // while one is held.
    std::string out(static_cast<const char *>(view.buf), std::size_t(view.len));
    PyBuffer_Release(&view);
    return out;
}

nb::object address_pair(const sockaddr_in &a) {
    return nb::make_tuple(nb::str(velkor::transport::address_text(a).c_str()),
                          velkor::transport::port_of(a));
}

namespace {

// The span only borrows the string, so the string has to outlive every use of it. Callers keep
// theirs in a local for the whole blocking call.
std::span<const std::uint8_t> span_of(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// ------------------------------------------------------------ engine holders

nb::handle udp_class, tcp_class;

// Runs when the capsule dies and drops one shared reference, not necessarily the socket: a call
// still in progress holds its own. The name is taken from the capsule itself, so the same code
// fits either tag.
template <typename E>
void destroy_holder(PyObject *capsule) {
    delete static_cast<std::shared_ptr<E> *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

template <typename E>
nb::object wrap(nb::handle cls, const char *tag, std::shared_ptr<E> s) {
    auto *holder = new std::shared_ptr<E>(std::move(s));
    PyObject *cap = PyCapsule_New(holder, tag, &destroy_holder<E>);
    // Until the capsule exists nothing else owns the holder, so it has to be deleted by hand here.
    if (!cap) {
        delete holder;
        throw nb::python_error();
    }
    // From here the capsule owns the holder; if creating the object or setting the attribute
    // throws, the capsule's destructor frees it.
    nb::object capsule = nb::steal(cap);
    nb::object obj = cls();
    set_attr(obj, ID("_engine"), capsule);
    return obj;
}

// Returns a copy of the shared pointer, which keeps the socket alive through a blocking call even
// if another thread drops the Python object meanwhile.
template <typename E>
std::shared_ptr<E> engine(nb::handle obj, const char *tag) {
    nb::object cap = get_attr_opt(obj, ID("_engine"));
    // The tag has to match before the cast below, otherwise a UDP holder could be read as a TCP
    // one. An object without a matching engine reports EBADF, as an operation on a bad descriptor
    // does.
    if (!cap.is_valid() || !PyCapsule_IsValid(cap.ptr(), tag)) raise_os_error(EBADF);
    return *static_cast<std::shared_ptr<E> *>(PyCapsule_GetPointer(cap.ptr(), tag));
}

// A capsule keeps the pointer to its name and does not copy it, so the tags must be strings that
// live as long as the program.
constexpr const char *kUdpTag = "velkor.udp_socket";
constexpr const char *kTcpTag = "velkor.tcp_socket";

nb::object timeout_value(Timeout t) { return t ? nb::object(nb::float_(*t)) : nb::none(); }

std::pair<std::string, unsigned short> host_port(nb::handle address) {
    // A host is text or the bytes of a name, as the host's own sockets take it.
    nb::object name = item(address, 0);
    std::string host;
    if (PyBytes_Check(name.ptr()) || PyByteArray_Check(name.ptr())) {
        host = bytes_of(name);
        if (host.find('\0') != std::string::npos)
            raise(nb::handle(PyExc_TypeError), "host name must not contain null character");
    } else if (PyUnicode_Check(name.ptr())) {
        host = host_text(name, "host name");
    } else {
        PyErr_Format(PyExc_TypeError, "str, bytes or bytearray expected, not %.200s", Py_TYPE(name.ptr())->tp_name);
        throw nb::python_error();
    }
    long port = nb::cast<long>(item(address, 1));
    // The range is checked before the narrowing cast, which would otherwise wrap silently: 65536
    // would turn into port 0.
    if (port < 0 || port > 65535) raise(nb::handle(PyExc_OverflowError), "port must be 0-65535.");
    return {host, (unsigned short) port};
}

// ------------------------------------------------------------ _UdpSocket

nb::object udp_fileno(nb::handle self) {
    // Answers -1 when there is no engine, where udp_of would raise EBADF, so asking for the number
    // does not fail on such an object.
    nb::object cap = get_attr_opt(self, ID("_engine"));
    if (!cap.is_valid() || !PyCapsule_IsValid(cap.ptr(), kUdpTag)) return nb::int_(-1);
    return nb::int_(udp_of(self)->fd());
}

nb::object udp_sendto(nb::handle self, nb::handle data, nb::handle address) {
    auto s = udp_of(self);
    // Data and address are turned into C++ values before the blocking call, so the lambda touches
    // no Python object.
    std::string bytes = bytes_of(data);
    auto [host, port] = host_port(address);
    // `host` and `port` are structured bindings, which C++17 does not let a plain [&] capture,
    // hence the named captures.
    return nb::int_(blocking([&, &host = host, &port = port] { return s->send_to(span_of(bytes), host, port); }));
}

nb::object udp_recvfrom(nb::handle self, long bufsize) {
    auto s = udp_of(self);
    // Must come before the cast to size_t, where -1 would become the largest possible size.
    if (bufsize < 0) raise(nb::handle(PyExc_ValueError), "negative buffersize in recvfrom");
    auto d = blocking([&] { return s->recv_from(std::size_t(bufsize)); });
    return nb::make_tuple(nb::bytes(d.data.data(), d.data.size()), address_pair(d.from));
}

// ------------------------------------------------------------ _TcpSocket

nb::object tcp_fileno(nb::handle self) {
    nb::object cap = get_attr_opt(self, ID("_engine"));
    if (!cap.is_valid() || !PyCapsule_IsValid(cap.ptr(), kTcpTag)) return nb::int_(-1);
    return nb::int_(tcp_of(self)->fd());
}

void tcp_sendall(nb::handle self, nb::handle data) {
    auto s = tcp_of(self);
    std::string bytes = bytes_of(data);
    blocking([&] { s->send_all(span_of(bytes)); });
}

nb::object tcp_recv(nb::handle self, long bufsize) {
    auto s = tcp_of(self);
    if (bufsize < 0) raise(nb::handle(PyExc_ValueError), "negative buffersize in recv");
    std::string d = blocking([&] { return s->recv(std::size_t(bufsize)); });
    return nb::bytes(d.data(), d.size());
}

nb::object tcp_accept(nb::handle self) {
    auto s = tcp_of(self);
    auto [conn, from] = blocking([&] { return s->accept(); });
    // The holder behind a Python socket stores a shared_ptr, so the accepted connection is
    // converted first. The result is an ordinary _TcpSocket with the same methods as the listener.
    std::shared_ptr<TcpSocket> shared(std::move(conn));
    return nb::make_tuple(wrap_tcp(shared), address_pair(from));
}

// The benchmarks' raw client: one send of `data` on the connected socket
// `fd` and one receive of at most `bufsize` bytes, plain system calls.
nb::object raw_exchange(int fd, nb::handle data, long bufsize) {
    std::string bytes = bytes_of(data);
    std::string reply(std::size_t(bufsize), '\0');
    ssize_t n;
    {
        velkor::host::ReleasedGil release;
        // With MSG_NOSIGNAL a send to a peer that has closed fails with an error instead of
        // raising SIGPIPE, whose default action ends the process. The receive is skipped when the
        // send fails.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) n = -1;
        else n = ::recv(fd, reply.data(), reply.size(), 0);
    }
    if (n < 0) raise_os_error(errno);
    // Only the bytes received are returned: a 12-byte reply to a bufsize of 4096 gives 12 bytes,
    // without the zero filling of the buffer.
    return nb::bytes(reply.data(), std::size_t(n));
}

}  // namespace

bool engine_socket(nb::handle sock) { return engine_tcp(sock) != nullptr; }

// Gives the engine socket for direct use, or nullptr where tcp_of would raise, so a caller can
// test any object and fall back to its Python methods.
std::shared_ptr<TcpSocket> engine_tcp(nb::handle sock) {
    // Built at the first call and kept, so define_socket_classes must have set tcp_class by then.
    static OwnOperation ownRecv(tcp_class, "recv");
    // The type check also accepts subclasses, so the `recv` check is needed as well before the
    // Python methods are bypassed.
    if (!PyObject_TypeCheck(sock.ptr(), reinterpret_cast<PyTypeObject *>(tcp_class.ptr())) || !ownRecv(sock))
        return nullptr;
    nb::object cap = get_attr_opt(sock, ID("_engine"));
    if (!cap.is_valid() || !PyCapsule_IsValid(cap.ptr(), kTcpTag)) return nullptr;
    return *static_cast<std::shared_ptr<TcpSocket> *>(PyCapsule_GetPointer(cap.ptr(), kTcpTag));
}

nb::object wrap_udp(std::shared_ptr<UdpSocket> s) { return wrap(udp_class, kUdpTag, std::move(s)); }
nb::object wrap_tcp(std::shared_ptr<TcpSocket> s) { return wrap(tcp_class, kTcpTag, std::move(s)); }
std::shared_ptr<UdpSocket> udp_of(nb::handle obj) { return engine<UdpSocket>(obj, kUdpTag); }
std::shared_ptr<TcpSocket> tcp_of(nb::handle obj) { return engine<TcpSocket>(obj, kTcpTag); }
nb::object fileno_of(nb::handle obj) { return obj.attr(ID("fileno"))(); }

void define_socket_classes(nb::module_ &m) {
    {
        ClassBuilder c(m, "_UdpSocket", {}, "UDP socket of a base driver.");
        c.def("fileno", &udp_fileno);
        c.def("gettimeout", [](nb::handle self) { return timeout_value(udp_of(self)->timeout()); });
        c.def("settimeout", [](nb::handle self, nb::handle value) { udp_of(self)->set_timeout(as_timeout(value)); },
              nb::arg("value"));
        c.def("sendto", &udp_sendto, nb::arg("data"), nb::arg("address"));
        c.def("recvfrom", &udp_recvfrom, nb::arg("bufsize"));
        c.def("getsockname", [](nb::handle self) {
            auto s = udp_of(self);
            return address_pair(blocking([&] { return s->local(); }));
        });
        c.def("close", [](nb::handle self) {
            nb::object cap = get_attr_opt(self, ID("_engine"));
            // Without an engine, close does nothing instead of raising EBADF. The capsule stays on
            // the object after closing.
            if (cap.is_valid() && PyCapsule_IsValid(cap.ptr(), kUdpTag)) udp_of(self)->close();
        });
        // The reference is released into a plain handle and not given back, so the class stays
        // alive for wrap_udp and no destructor touches it after the interpreter has shut down.
        udp_class = c.type().release();
    }
    {
        ClassBuilder c(m, "_TcpSocket", {}, "TCP socket of a master or listener.");
        c.def("fileno", &tcp_fileno);
        c.def("gettimeout", [](nb::handle self) { return timeout_value(tcp_of(self)->timeout()); });
        c.def("settimeout", [](nb::handle self, nb::handle value) { tcp_of(self)->set_timeout(as_timeout(value)); },
              nb::arg("value"));
        c.def("sendall", &tcp_sendall, nb::arg("data"));
        c.def("recv", &tcp_recv, nb::arg("bufsize"));
        c.def("listen", [](nb::handle self, int backlog) {
            auto s = tcp_of(self);
            blocking([&] { s->listen(backlog); });
        }, nb::arg("backlog") = 128);
        c.def("accept", &tcp_accept);
        c.def("getsockname", [](nb::handle self) {
            auto s = tcp_of(self);
            return address_pair(blocking([&] { return s->local(); }));
        });
        c.def("getpeername", [](nb::handle self) {
            auto s = tcp_of(self);
            return address_pair(blocking([&] { return s->peer(); }));
        });
        c.def("close", [](nb::handle self) {
            nb::object cap = get_attr_opt(self, ID("_engine"));
            if (cap.is_valid() && PyCapsule_IsValid(cap.ptr(), kTcpTag)) {
                auto s = tcp_of(self);
                // The shared pointer is taken while the GIL is still held. Being declared after
                // it, `release` is destroyed first, so the GIL is back before that reference is
                // dropped.
                velkor::host::ReleasedGil release;
                s->close();
            }
        });
        tcp_class = c.type().release();
    }
    m.attr("_benchRawExchange") = def_function(m, "_benchRawExchange", &raw_exchange, nb::arg("fd"),
                                               nb::arg("data"), nb::arg("bufsize"));
}

void report_strays(nb::handle driver, nb::handle address, const UdpSocket &socket, const std::string &addr,
                   const char *family) {
    auto strays = velkor::transport::AnswerRecords::of().take_strays(socket, addr);
    // Goes on when either there is something to count or `began` is set; otherwise the driver's
    // dicts are left untouched.
    if (strays.count <= 0 && !strays.began) return;
    // adds to the driver's count of `address` in its dict `name`
    auto count = [&](nb::handle name, long more) {
        nb::object counts = get_attr_opt(driver, name);
        // A missing attribute, or one that is not an exact dict, is replaced by a new dict, and
        // counting starts from zero there.
        if (!counts.is_valid() || !PyDict_CheckExact(counts.ptr())) {
            counts = nb::dict();
            set_attr(driver, name, counts);
        }
        nb::object before = dict_get(counts, address);
        long n = before.is_none() ? 0 : PyLong_AsLong(before.ptr());
        // -1 is also a valid stored number, so only a pending Python error marks a failed
        // conversion. With 3 stored and 2 more, the entry becomes 5.
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        set_item(counts, address, nb::int_(n + more));
    };
    // Unlike the late copies below, this is stored even when the count is 0 and only `began` is
    // set, so the address then gets an entry.
    count(ID("strayDatagrams"), strays.count);
    // copies later than the link's copy time then: no wait kept them out,
    // and one may have been taken for the answer it came before
    if (strays.late > 0) count(ID("lateCopies"), strays.late);
    // The warning depends on `began` alone; without it the counts grow silently.
    if (strays.began)
        velkor::toolkin::log(velkor::framework::master_core::frontend_logger(), velkor::toolkin::LogOp::warning,
                             "%s %s: datagrams came that no request was owed (copies or late answers): "
                             "each exchange settles first and an answer a copy could be is asked again",
                             nb::str(family), address);
}

}  // namespace velkor::framework::net
