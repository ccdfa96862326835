// TcpMasterDriver: one TCP client connection per master, its connect and
// disconnect sequences, reconnection, and the request/response exchange with
// its retry, pause, reconnect and connection-error rules.
//
// An exchange sends the whole request (the time-out bounds each wait for
// progress).  A master class may define `_tcpReplyLength(data)` (the bytes so
// far -> the reply's length, or None while unknown): the exchange then reads
// until that frame is complete and returns exactly it; without it the reply
// is one read.  The rest of a frame comes within the time-out of its first
// bytes, however the master cuts it: a head announcing a long frame that then
// drips fails as a receive time-out, and never holds the master's lock
// longer.  An empty read means the master closed the connection: the
// connection error is flagged and ConnectionAbortedError raised.  An exchange
// that finds its socket closed (a reopening that failed while the master was
// away) opens it again as after a broken pipe.
#include <cxxabi.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "host/checked.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/attr_watch.hpp"
#include "host/own_operation.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"
#include "proto/seconds.hpp"

namespace velkor::framework::net {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
using velkor::transport::TcpSocket;

namespace {

constexpr double kSendPause = kTcpSendPause;
constexpr double kReceivePause = 0.01;
constexpr double kResetPause = 0.2;
constexpr long kDefaultReceive = 1024;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

nb::object tcp_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle port, nb::handle options,
                    nb::handle connect, nb::handle defTimeout, nb::handle defRecvRetries) {
    get_attr(types().PortmastDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    get_attr(types().IpMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    set_attr(self, ID("sock"), Py_None);
    set_attr(self, ID("port"), port);
    set_attr(self, ID("tcpTimeout"), defTimeout);
    set_attr(self, ID("_sendRetries"), nb::int_(10));
    set_attr(self, ID("_recvRetries"), defRecvRetries);
    self.attr(ID("refreshOptions"))(options);
    return nb::none();
}

nb::object open_connection(nb::handle self) {
    auto timeout = velkor::host::as_timeout(get_attr(self, ID("tcpTimeout")));
    std::string host = host_text(address_of(self));
    long port = nb::cast<long>(nb::int_(get_attr(self, ID("port"))));
    if (port < 0 || port > 65535) raise(nb::handle(PyExc_OverflowError), "port must be 0-65535.");
    // A socket whose connect fails closes as it goes out of scope.
    auto s = blocking([&] {
        auto sock = std::make_shared<TcpSocket>();
        sock->set_reuse_addr();
        sock->set_timeout(timeout);
        sock->connect(host, (unsigned short) port);
        return sock;
    });
    set_attr(self, ID("sock"), wrap_tcp(s));
    return nb::none();
}

bool is_connected(nb::handle self) { return !get_attr(self, ID("sock")).is_none(); }

void drop_socket(nb::handle self) {
    nb::object sock = get_attr(self, ID("sock"));
    if (!sock.is_none()) sock.attr(ID("close"))();
    set_attr(self, ID("sock"), Py_None);
}

nb::object tcp_connect(nb::handle self, nb::handle options, nb::handle check, nb::handle activatePorts) {
    nb::object address = address_of(self);
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, percent_format(nb::str("Master %s already connected."), nb::make_tuple(address)));
    double start = velkor::toolkin::monotonic_seconds();
    velkor::framework::master_core::ConnectUndo undo(self);
    self.attr(ID("_connect"))();
    // A connect that fails at any step after the socket opened (a master
    // that does not answer, a timer that cannot start, Ctrl-C) leaves no
    // socket, timer or registration behind, so that connect can be tried
    // again.
    try {
        log(required_logger(), LogOp::debug, "%s: Using TCP socket %s", driver_name(self),
            fileno_of(get_attr(self, ID("sock"))));
        nb::object info = self.attr(ID("getMasterInfo"))();
        if (!truthy(info))
            raise(tk().DriverException, concat(driver_name(self), concat(nb::str(" master not found at "), address)));
        bool checkOnly = truthy(check);
        if (!checkOnly) {
            if (!truthy(get_attr(self, ID("numPorts")))) self.attr(ID("_getNumPorts"))(options);
            if (truthy(activatePorts)) self.attr(ID("_activatePorts"))(nb::none(), options);
        }
        velkor::framework::master_core::registry().attr(ID("addActiveMasterDriver"))(address, self);
        if (!checkOnly) self.attr(ID("_connectStat"))(velkor::toolkin::monotonic_seconds() - start);
        set_attr(self, ID("_connected"), Py_True);
        if (!checkOnly) {
            HeldLock held(get_attr(self, ID("_threadLock")));
            self.attr(ID("_setupEventTimer"))();
        }
    } catch (nb::python_error &) {
        undo([self] { velkor::framework::master_core::beside_exchanges(self, [&] { drop_socket(self); }); });
        throw;
    }
    return nb::none();
}

nb::object tcp_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                          nb::handle check) {
    if (!truthy(self.attr(ID("connected"))()) && !truthy(removeDriverOrigin))
        raise(tk().DriverException,
              percent_format(nb::str("Master %s already disconnected."), nb::make_tuple(address_of(self))));
    nb::object disconnectMaster = get_attr(types().PortmastDriver, ID("_disconnectMaster"));
    disconnectMaster(self, options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    // An exchange in flight ends before its socket goes: closed under it,
    // its failure would look like a broken link to be reopened.
    velkor::framework::master_core::beside_exchanges(self, [&] { drop_socket(self); });
    disconnectMaster(self, options, force, removeDriverOrigin);
    return nb::none();
}

// Only a master that holds its connection reconnects: a disconnected one
// stays disconnected.  Called inside an exchange (a broken pipe, a link to
// reopen) or, from outside, through beside_exchanges.
nb::object tcp_reconnect(nb::handle self) {
    master_socket(self).attr(ID("close"))();
    self.attr(ID("_connect"))();
    return nb::none();
}

nb::object at_least_one(nb::handle value) {
    nb::object v = check(PyNumber_Long(value.ptr()));
    return velkor::host::compare(v, nb::int_(1), Py_LT) ? nb::int_(1) : v;
}

nb::object tcp_refresh_options(nb::handle self, nb::handle options) {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    host_class("builtins", "super")(types().TcpMasterDriver, self).attr(ID("refreshOptions"))(opts);
    nb::object v = dict_get(opts, nb::str("sendRetries"));
    if (!v.is_none()) set_attr(self, ID("_sendRetries"), at_least_one(v));
    v = dict_get(opts, nb::str("receiveRetries"));
    if (!v.is_none()) set_attr(self, ID("_recvRetries"), at_least_one(v));
    v = dict_get(opts, nb::str("tcpTimeout"));
    if (!v.is_none()) {
        set_attr(self, ID("tcpTimeout"), v);
        if (!get_attr(self, ID("sock")).is_none())
            velkor::framework::master_core::beside_exchanges(self, [&] {
                if (!get_attr(self, ID("sock")).is_none()) self.attr(ID("tcpReconnect"))();
            });
    }
    return nb::none();
}

// ---------------------------------------------------------------- exchange
//
// Two roads give the same exchange.  Through the object, each step is a call
// by name (`_tcpWriteReadLock`, `_tcpWriteReadNoLock`, `_tcpWriteNoLock`,
// `_tcpReadNoLock`, `_tcpReplyLength`), so a subclass may replace any of
// them.  Where the object's class overrides none of them (decided once per
// class), the steps run directly and the drop of waiting bytes, both pauses,
// the send and the framed receive run in one call with the GIL released;
// a step that needs the host (a reopened link, a broken pipe) leaves that
// call and the exchange goes on step by step from there.

nb::object tcp_write_read_lock(nb::handle self, nb::handle data, nb::handle num);
nb::object tcp_write_read_nolock(nb::handle self, nb::handle data, nb::handle num);
nb::object tcp_write_nolock(nb::handle self, nb::handle data);
nb::object tcp_read_nolock(nb::handle self, nb::handle num);

struct Family {
    TcpFamilySteps steps;
    OwnOperation write, length;
    explicit Family(const TcpFamilySteps &s)
        : steps(s), write(s.owner, "_tcpWriteNoLock"), length(s.owner, "_tcpReplyLength") {}
};

std::vector<std::unique_ptr<Family>> &families() {
    static auto *registered = new std::vector<std::unique_ptr<Family>>();
    return *registered;
}

struct Road {
    bool direct = false;
    const TcpFamilySteps *family = nullptr;  // the family's write step and frame length, if any
};

// The road of the object's class: direct when it takes every step from the
// TCP master or from one registered family class.
Road road_of(nb::handle self) {
    static OwnOperation lock(types().TcpMasterDriver, "_tcpWriteReadLock");
    static OwnOperation noLock(types().TcpMasterDriver, "_tcpWriteReadNoLock");
    static OwnOperation write(types().TcpMasterDriver, "_tcpWriteNoLock");
    static OwnOperation read(types().TcpMasterDriver, "_tcpReadNoLock");
    Road road;
    if (!lock(self) || !noLock(self) || !read(self)) return road;
    Family *family = nullptr;
    for (auto &f : families())
        if (f->write(self)) family = f.get();
    if (!family && !write(self)) return road;
    // The frame length: the family's own, or none at all.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), ID("_tcpReplyLength").ptr()) && !(family && family->length(self)))
        return road;
    road.direct = true;
    road.family = family ? &family->steps : nullptr;
    return road;
}

// ---------------------------------------------------------------- link context
//
// What an exchange reads of its master (the road, the retry counts, the
// lock, the socket's engine, the family's reopening mark and the address) is decided once per link and kept, not read again per
// exchange.  The master's class writes and deletes attributes through its
// own `__setattr__`/`__delattr__`, which drop the kept context when one of
// those attributes or one of the exchange's steps changes (an option, a
// reconnect, a replaced socket, a mark, a step written on the master or
// patched), so the next exchange decides again; so does a change of the
// class or one of its bases (its version tag) and a class assignment (the
// other class's tag).  A class that writes its attributes some other way
// (its own `__setattr__`) keeps no context, nor does a master whose
// attributes are no plain reads (a property computes its value anew).

struct LinkContext {
    unsigned int typeTag = 0;
    Road road;
    long sendRetries = 0;
    long recvRetries = 0;
    bool marked = false;  // the family's link marked for reopening
    // Not the base driver: it holds its masters, and a context kept
    // outside the collector's sight would keep such a cycle alive.
    nb::object threadLock, address, sock;
    std::shared_ptr<TcpSocket> engine;  // the socket's engine, when the exchange may read it directly
    nb::object ref;                     // weak reference to the master; its callback drops the entry
};

// Per master; only touched with the GIL held.  Never destroyed: contexts
// of masters alive at exit are left to the process's end.
std::unordered_map<PyObject *, std::shared_ptr<LinkContext>> &link_contexts() {
    static auto *table = new std::unordered_map<PyObject *, std::shared_ptr<LinkContext>>();
    return *table;
}

void forget_link(nb::handle master) {
    auto &table = link_contexts();
    auto it = table.find(master.ptr());
    if (it == table.end()) return;
    std::shared_ptr<LinkContext> gone = std::move(it->second);
    table.erase(it);
}

bool watched_name(nb::handle name) {
    static const nb::handle names[] = {ID("sock"),           ID("_sendRetries"),        ID("_recvRetries"),
                                       ID("_reopenLink"),    ID("_threadLock"),         ID("address"),
                                       ID("_tcpWriteReadLock"), ID("_tcpWriteReadNoLock"), ID("_tcpWriteNoLock"),
                                       ID("_tcpReadNoLock"), ID("_tcpReplyLength")};
    for (nb::handle n : names)
        if (n.ptr() == name.ptr()) return true;
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CHECK_INTERNED(name.ptr())) return false;
    for (nb::handle n : names)
        if (PyUnicode_Compare(n.ptr(), name.ptr()) == 0) return true;
    PyErr_Clear();
    return false;
}

nb::object master_setattr(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
    if (watched_name(name)) forget_link(self);
    return nb::none();
}

nb::object master_delattr(nb::handle self, nb::handle name) {
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) != 0) throw nb::python_error();
    if (watched_name(name)) forget_link(self);
    return nb::none();
}

bool own_attribute_writes(nb::handle self) {
    static OwnOperation set(types().TcpMasterDriver, "__setattr__");
    static OwnOperation del(types().TcpMasterDriver, "__delattr__");
    return set(self) && del(self);
}

// Drops the entry of a master that is gone.
nb::handle link_gone_callback() {
    static nb::handle callback = host_function([](nb::handle ref) {
        auto &table = link_contexts();
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->second->ref.ptr() == ref.ptr()) {
                std::shared_ptr<LinkContext> gone = std::move(it->second);
                table.erase(it);
                return;
            }
    }).release();
    return callback;
}

std::shared_ptr<LinkContext> make_link_context(nb::handle self) {
    auto c = std::make_shared<LinkContext>();
    for (nb::handle name : {ID("_sendRetries"), ID("_recvRetries"), ID("_threadLock"), ID("address"), ID("sock")})
        if (!velkor::host::AttrWatch::plain_value(self, name)) return nullptr;
    try {
        c->road = road_of(self);
        if (c->road.family && !velkor::host::AttrWatch::plain_value(self, ID("_reopenLink"))) return nullptr;
        c->sendRetries = long(velkor::host::as_int64(nb::int_(get_attr(self, ID("_sendRetries")))));
        c->recvRetries = long(velkor::host::as_int64(nb::int_(get_attr(self, ID("_recvRetries")))));
        c->threadLock = get_attr(self, ID("_threadLock"));
        c->address = get_attr(self, ID("address"));
        c->sock = get_attr(self, ID("sock"));
        if (!c->sock.is_none()) c->engine = engine_tcp(c->sock);
        if (c->road.family) c->marked = c->road.family->marked(self);
    } catch (nb::python_error &e) {
        // What cannot be decided here is read by the exchange itself, which
        // answers it; an interrupt is no such case.
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
    // Reading the attributes may have changed the class (a look-up that
    // ran code); its tag is taken after them.
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) return nullptr;
    c->typeTag = type->tp_version_tag;
    PyObject *ref = PyWeakref_NewRef(self.ptr(), link_gone_callback().ptr());
    if (!ref) {
        PyErr_Clear();
        return nullptr;
    }
    c->ref = nb::steal(ref);
    link_contexts()[self.ptr()] = c;
    return c;
}

// The master's link context, made when it has none; none when the master
// writes its attributes some other way or something of it cannot be read
// here (the exchange then reads everything itself, as through the object).
std::shared_ptr<LinkContext> link_context(nb::handle self) {
    if (!own_attribute_writes(self)) return nullptr;
    auto &table = link_contexts();
    auto it = table.find(self.ptr());
    if (it != table.end()) {
        const auto &c = it->second;
        PyTypeObject *type = Py_TYPE(self.ptr());
        if (referent_is(c->ref, self) && c->typeTag == type->tp_version_tag &&
            PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
            return c;
        forget_link(self);
    }
    return make_link_context(self);
}

// The steps below with the road already decided by the exchange that runs them.
nb::object write_read_lock(nb::handle self, nb::handle data, nb::handle num, const Road &road,
                           const LinkContext *link);
nb::object write_read_nolock(nb::handle self, nb::handle data, nb::handle num, const Road &road);

nb::object tcp_write_read(nb::handle self, nb::handle data, nb::handle num, nb::handle noLock) {
    auto link = link_context(self);
    long attempts = link ? link->sendRetries : velkor::host::as_int64(nb::int_(get_attr(self, ID("_sendRetries"))));
    bool warned = false;
    nb::object lastReset;
    bool unlocked = truthy(noLock);
    nb::handle exchange = unlocked ? ID("_tcpWriteReadNoLock") : ID("_tcpWriteReadLock");
    Road road = link ? link->road : road_of(self);
    for (long i = 0; i < attempts; ++i) {
        try {
            if (!road.direct) return self.attr(exchange)(data, num);
            // A reset attempt may have opened the link again.
            if (i > 0) link = link_context(self);
            return unlocked ? write_read_nolock(self, data, num, road)
                            : write_read_lock(self, data, num, road, link.get());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ConnectionResetError)) throw;
            lastReset = nb::borrow(e.value());
        }
        if (!warned && !attached_frontend().is_none()) {
            log(required_logger(), LogOp::warning, "%s %s connection reset - retry", driver_name(self),
                address_of(self));
            warned = true;
        }
        sleep_seconds(kResetPause);
    }
    // Every attempt was reset: the last reset is the answer.
    if (lastReset.is_valid()) raise_object(lastReset);
    raise(tk().DriverException, percent_format(nb::str("%s %s: no exchange attempt (sendRetries %s)"),
                                               nb::make_tuple(driver_name(self), address_of(self), attempts)));
}
nb::object write_read_lock(nb::handle self, nb::handle data, nb::handle num, const Road &road,
                           const LinkContext *link) {
    HeldLock held(link ? link->threadLock : get_attr(self, ID("_threadLock")));
    if (road.direct) return write_read_nolock(self, data, num, road);
    return self.attr(ID("_tcpWriteReadNoLock"))(data, num);
}
nb::object tcp_write_read_lock(nb::handle self, nb::handle data, nb::handle num) {
    auto link = link_context(self);
    return write_read_lock(self, data, num, link ? link->road : road_of(self), link.get());
}

void flag_connection_error(nb::handle self, nb::handle logger) {
    nb::object errs = get_attr(get_attr(self, ID("baseDrv")), ID("_hasConnErr"));
    nb::object address = address_of(self);
    if (!truthy(dict_get(errs, address)))
        log(logger, LogOp::debug, "%s %s: connection error", driver_name(self), address);
    errs[address] = true;
}

// The end of a frame's reads: the socket's time-out from its first bytes
// (a socket without time-out: no end).
class FrameDeadline {
public:
    explicit FrameDeadline(velkor::transport::Timeout timeout) {
        if (timeout)
            end_ = velkor::proto::deadline_after(Clock::now(), *timeout);
    }
    bool passed() const { return end_ && Clock::now() >= *end_; }
    // What the next read may wait: the time left (0 once it has passed: a
    // read of what is already there).
    velkor::transport::Timeout left() const {
        if (!end_) return {};
        return std::max(0.0, std::chrono::duration<double>(*end_ - Clock::now()).count());
    }

private:
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end_;
};

[[noreturn]] void peer_closed(nb::handle self, nb::handle logger) {
    flag_connection_error(self, logger);
    raise(nb::handle(PyExc_ConnectionAbortedError), ECONNABORTED,
          percent_format(nb::str("%s %s: connection closed by the master"),
                         nb::make_tuple(driver_name(self), address_of(self))));
}

// A further read of a frame, within its deadline: the TCP master's own read
// of an engine socket waits no longer than the frame has left; a read of
// the class's own is called once more while time is left.
nb::object read_more(nb::handle self, long want, const FrameDeadline &deadline) {
    static OwnOperation ownRead(types().TcpMasterDriver, "_tcpReadNoLock");
    nb::object sock = get_attr(self, ID("sock"));
    if (ownRead(self) && !sock.is_none() && engine_socket(sock)) {
        auto s = tcp_of(sock);
        auto wait = deadline.left();
        std::string more = blocking([&] { return s->recv(std::size_t(want), wait); });
        return nb::bytes(more.data(), more.size());
    }
    if (deadline.passed()) raise_engine_error(velkor::transport::TimedOut());
    return self.attr(ID("_tcpReadNoLock"))(want);
}

// The time-out of the master's engine socket; none for a socket of the
// caller's own, whose reads keep their own time-outs.
velkor::transport::Timeout socket_timeout(nb::handle self) {
    nb::object sock = get_attr(self, ID("sock"));
    if (!sock.is_none() && engine_socket(sock)) return tcp_of(sock)->timeout();
    return {};
}

// The reply: one read, or, with `_tcpReplyLength`, the reads that complete
// one frame.  The first read waits at most the socket's time-out, the rest
// of the frame comes within that time-out of it.
nb::object receive_reply(nb::handle self, nb::handle logger, long num) {
    nb::handle read = ID("_tcpReadNoLock");
    nb::object frameLength = get_attr_opt(self, ID("_tcpReplyLength"));
    sleep_seconds(kReceivePause);
    nb::object reply = self.attr(read)(num);
    if (nb::len(reply) == 0) peer_closed(self, logger);
    if (!frameLength.is_valid() || frameLength.is_none()) return reply;
    FrameDeadline deadline(socket_timeout(self));
    for (;;) {
        nb::object length = frameLength(reply);
        Py_ssize_t have = nb::len(reply);
        long want = num;
        if (!length.is_none()) {
            Py_ssize_t total = velkor::host::as_int64(nb::int_(length));
            if (have >= total) return check(PySequence_GetSlice(reply.ptr(), 0, total));
            want = long(total - have);
        }
        nb::object more = read_more(self, want, deadline);
        if (nb::len(more) == 0) peer_closed(self, logger);
        reply = concat(reply, more);
    }
}

long receive_attempts(nb::handle self) {
    long attempts = velkor::host::as_int64(nb::int_(get_attr(self, ID("_recvRetries"))));
    if (attempts < 1)
        raise(tk().DriverException, percent_format(nb::str("%s %s: no receive attempt (receiveRetries %s)"),
                                                   nb::make_tuple(driver_name(self), address_of(self), attempts)));
    return attempts;
}

// The exchange once its request is sent: a connection back again is
// logged, the connection error flag cleared.
nb::object received(nb::handle self, nb::handle logger, nb::object reply, const LinkContext *link = nullptr) {
    nb::object errs = get_attr(get_attr(self, ID("baseDrv")), ID("_hasConnErr"));
    nb::object address = link ? link->address : address_of(self);
    if (clear_connection_error(errs, address))
        log(logger, LogOp::debug, "%s %s: connection back again", driver_name(self), address);
    return reply;
}

nb::object after_write(nb::handle self, long n) {
    nb::object logger = required_logger();
    receive_attempts(self);
    nb::object reply;
    try {
        reply = receive_reply(self, logger, n);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TimeoutError)) flag_connection_error(self, logger);
        throw;
    }
    return received(self, logger, std::move(reply));
}

// A send that found the connection gone: the master closed it, or the
// socket was closed (its reopening failed).
bool broken_pipe(const std::system_error &e) {
    int code = e.code().value();
    return code == EPIPE || code == ESHUTDOWN || code == EBADF;
}

// The direct road of one frame.  What the one call needs is read first,
// without effects; when something is not as the call needs it (no socket,
// a link marked for reopening, no front-end ...), the steps run one by one
// and fail or go on exactly as through the object.
nb::object direct_write_read(nb::handle self, nb::handle data, long n, const TcpFamilySteps *family) {
    auto stepwise = [&] {
        self.attr(ID("_tcpWriteNoLock"))(data);
        return after_write(self, n);
    };
    // The link as the exchange finds it once it holds the lock.
    auto link = link_context(self);
    std::shared_ptr<TcpSocket> s;
    if (link) {
        if (n >= 0) s = link->engine;
        if (!s || (family && link->marked)) return stepwise();
    } else {
        nb::object sock = get_attr(self, ID("sock"));
        if (n >= 0 && !sock.is_none()) s = engine_tcp(sock);
        if (!s || (family && family->marked(self))) return stepwise();
    }
    nb::object logger;
    std::string bytes;
    try {
        logger = required_logger();
        long receives = link ? link->recvRetries : velkor::host::as_int64(nb::int_(get_attr(self, ID("_recvRetries"))));
        if (receives < 1) return stepwise();
        bytes = bytes_of(data);
    } catch (nb::python_error &e) {
        // What the fast road cannot take goes the stepwise road, which
        // answers it; an interrupt is no such case.
        if (!e.matches(PyExc_Exception)) throw;
        return stepwise();
    }
    auto frameLength = family ? family->frameLength : nullptr;
    enum class Stop { Done, Reopen, BrokenPipe, Send, Receive, Closed };
    struct Outcome {
        Stop stop = Stop::Done;
        std::exception_ptr error;
        std::string reply;
    } out;
    {
        Pause pause;
        velkor::host::ReleasedGil release;
        [&] {
            if (family && drop_waiting(*s)) {
                out.stop = Stop::Reopen;
                return;
            }
            if (!s->is_open()) {
                out.stop = Stop::BrokenPipe;
                return;
            }
            try {
                pause(kSendPause);
                s->send_all({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
            } catch (const std::system_error &e) {
                out.stop = broken_pipe(e) ? Stop::BrokenPipe : Stop::Send;
                if (out.stop == Stop::Send) out.error = std::current_exception();
                return;
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                out.stop = Stop::Send;
                out.error = std::current_exception();
                return;
            }
            try {
                // After the pause the answer is usually there; without
                // one (a replaced host sleep) it cannot be yet, and the
                // receive waits for it first.
                bool paused = pause(kReceivePause);
                out.reply = paused ? s->recv(std::size_t(n)) : s->recv_awaited(std::size_t(n));
                if (out.reply.empty()) {
                    out.stop = Stop::Closed;
                    return;
                }
                if (!frameLength) return;
                FrameDeadline deadline(s->timeout());
                for (;;) {
                    auto total = frameLength(out.reply);
                    std::size_t want = std::size_t(n);
                    if (total) {
                        if (out.reply.size() >= *total) {
                            out.reply.resize(*total);
                            return;
                        }
                        want = *total - out.reply.size();
                    }
                    std::string more = s->recv(want, deadline.left());
                    if (more.empty()) {
                        out.stop = Stop::Closed;
                        return;
                    }
                    out.reply += more;
                }
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                out.stop = Stop::Receive;
                out.error = std::current_exception();
            }
        }();
    }
    switch (out.stop) {
    case Stop::Reopen:
        family->reopen(self);
        tcp_write_nolock(self, data);
        return after_write(self, n);
    case Stop::BrokenPipe:
        resend_after_broken_pipe(self, logger, bytes);
        return after_write(self, n);
    case Stop::Send:
        rethrow_engine(out.error);
    case Stop::Receive:
        try {
            rethrow_engine(out.error);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_TimeoutError)) flag_connection_error(self, logger);
            throw;
        }
    case Stop::Closed:
        peer_closed(self, logger);
    case Stop::Done:
        break;
    }
    return received(self, logger, nb::bytes(out.reply.data(), out.reply.size()), link.get());
}

nb::object write_read_nolock(nb::handle self, nb::handle data, nb::handle num, const Road &road) {
    long n = num.is_none() ? kDefaultReceive : velkor::host::as_int64(nb::int_(num));
    if (road.direct) return direct_write_read(self, data, n, road.family);
    self.attr(ID("_tcpWriteNoLock"))(data);
    return after_write(self, n);
}
nb::object tcp_write_read_nolock(nb::handle self, nb::handle data, nb::handle num) {
    return write_read_nolock(self, data, num, road_of(self));
}

void send_whole(nb::handle sock, const std::string &bytes) {
    auto s = tcp_of(sock);
    blocking([&] { s->send_all({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}); });
}

nb::object tcp_write_nolock(nb::handle self, nb::handle data) {
    sleep_seconds(kSendPause);
    nb::object logger = required_logger();
    std::string bytes = bytes_of(data);
    nb::object sock = master_socket(self);
    auto s = tcp_of(sock);
    try {
        send_whole(sock, bytes);
    } catch (nb::python_error &e) {
        // A socket found closed (its reopening failed while the master was
        // away) takes the road of a broken pipe too.
        if (!e.matches(PyExc_BrokenPipeError) && (s->is_open() || !e.matches(PyExc_OSError))) throw;
        resend_after_broken_pipe(self, logger, bytes);
    }
    return nb::none();
}

nb::object tcp_read_nolock(nb::handle self, nb::handle num) {
    return master_socket(self).attr(ID("recv"))(num);
}

}  // namespace

void resend_after_broken_pipe(nb::handle master, nb::handle logger, const std::string &bytes) {
    log(logger, LogOp::warning, "%s %s broken pipe - reconnect", driver_name(master), address_of(master));
    master.attr(ID("tcpReconnect"))();
    send_whole(get_attr(master, ID("sock")), bytes);
}

nb::object tcp_exchange(nb::handle master, nb::handle data, bool noLock) {
    static OwnOperation own(types().TcpMasterDriver, "_tcpWriteRead");
    if (own(master)) return tcp_write_read(master, data, nb::none(), nb::bool_(noLock));
    return master.attr(ID("_tcpWriteRead"))(data, nb::none(), noLock);
}

namespace {

constexpr const char *kGuardName = "velkor.TcpLinkGuard";

}  // namespace

velkor::transport::ExchangeLock *link_guard_of(nb::handle master, nb::object &keep) {
    keep = get_attr_opt(master, ID("_linkGuard"));
    if (!keep.is_valid() || !PyCapsule_IsValid(keep.ptr(), kGuardName)) return nullptr;
    return static_cast<velkor::transport::ExchangeLock *>(PyCapsule_GetPointer(keep.ptr(), kGuardName));
}

std::unique_lock<velkor::transport::ExchangeLock> hold_link_guard(nb::handle master, nb::object &keep, bool create) {
    using velkor::transport::ExchangeLock;
    ExchangeLock *guard = link_guard_of(master, keep);
    if (!guard) {
        if (!create) return {};
        // Renews itself in a forked child: an exchange of the parent may
        // have held it at the fork.
        auto *made = new ExchangeLock();
        PyObject *cap = PyCapsule_New(made, kGuardName, [](PyObject *c) {
            delete static_cast<ExchangeLock *>(PyCapsule_GetPointer(c, kGuardName));
        });
        if (!cap) {
            delete made;
            throw nb::python_error();
        }
        keep = nb::steal(cap);
        set_attr(master, ID("_linkGuard"), keep);
        guard = made;
    }
    velkor::host::ReleasedGil release;
    return std::unique_lock<ExchangeLock>(*guard);
}

void add_tcp_family_steps(const TcpFamilySteps &steps) { families().push_back(std::make_unique<Family>(steps)); }

bool own_tcp_write(nb::handle master) {
    static OwnOperation write(types().TcpMasterDriver, "_tcpWriteNoLock");
    return write(master);
}

bool drop_waiting(TcpSocket &sock) {
    if (!sock.is_open()) return true;
    auto u = sock.use("recv");
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(u.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

nb::object master_socket(nb::handle master) {
    nb::object sock = get_attr(master, ID("sock"));
    if (sock.is_none()) raise(tk().MasterNotConnectedException);
    return sock;
}

void fill_tcp_master(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    ClassBuilder c(types().TcpMasterDriver);
    c.def("__init__", &tcp_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("port"), nb::arg("options") = none,
          nb::arg("connect") = f, nb::arg("defTimeout") = 2.0, nb::arg("defRecvRetries") = 30);
    c.def("connect", &tcp_connect, nb::arg("options") = none, nb::arg("check") = f, nb::arg("activatePorts") = true);
    c.def("tcpReconnect", &tcp_reconnect, "Reconnect TCP socket");
    c.def("connected", [](nb::handle self) { return is_connected(self); });
    c.def("disconnect", &tcp_disconnect, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("check") = f);
    c.def("refreshOptions", &tcp_refresh_options, nb::arg("options"));
    c.def("_tcpWriteRead", &tcp_write_read, nb::arg("data"), nb::arg("num") = none, nb::arg("noLock") = f);
    c.def("_tcpWriteReadLock", &tcp_write_read_lock, nb::arg("data"), nb::arg("num") = none);
    c.def("_tcpWriteReadNoLock", &tcp_write_read_nolock, nb::arg("data"), nb::arg("num") = none);
    c.def("_tcpWriteNoLock", &tcp_write_nolock, nb::arg("data"));
    c.def("_tcpReadNoLock", &tcp_read_nolock, nb::arg("num"));
    c.def("_connect", &open_connection);
    c.def("__setattr__", &master_setattr, nb::arg("name"), nb::arg("value"));
    c.def("__delattr__", &master_delattr, nb::arg("name"));
}

void set_master_attr(nb::handle master, nb::handle name, nb::handle value) {
    // An attribute the link context does not keep, written as the class's
    // own `__setattr__` would, without the call through it.
    if (own_attribute_writes(master)) {
        if (PyObject_GenericSetAttr(master.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
        return;
    }
    set_attr(master, name, value);
}

}  // namespace velkor::framework::net
