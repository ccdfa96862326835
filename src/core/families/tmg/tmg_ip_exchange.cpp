// TmgIpBaseDriver: the UDP telegram exchange of every TMG network master of
// the base driver, over the one socket and the exchange engine
// (engine/tmg_udp).  What masters send unasked is routed on the way: events
// into the event buffers of their sender, stream frames into the sender's
// stream queue (or, for a master of this base driver that has none, into the
// record of streams to stop), answers of other masters into `_readBuffer`
// for their next receive.  A stream stop's answer met by another exchange
// goes into the sender's stream queue, where the stop reads it after the
// last frames; a master without a queue streams on nobody's request, and
// its stream answer is stale: dropped like a stale answer.  A receive
// returns the master's stream answer only when it waits for one (a stream
// reader, the stop of a stream nobody asked for), whatever was sent last;
// an upload counts as an exchange with its master while it reads its
// chunks, so that a stream's stop beside it leaves them to it.
#include <chrono>
#include <cmath>

#include "families/tmg/engine/tmg_udp.hpp"
#include "families/tmg/tmg_ip_internal.hpp"
#include "host/checked.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "transport/interrupt.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/event_queues.hpp"
#include "proto/seconds.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;
using velkor::toolkin::LogOp;

namespace {

// Stop attempts after the first when a master does not confirm a stop.
constexpr int kStopRetries = 3;
// Datagrams of a stopped master passed over while its confirmation is awaited.
constexpr int kStopPassOver = 32;

// A callback's failure while the engine runs; the host's error indicator
// holds it.
struct HostFailure {};

// Runs an engine call without the GIL: transport failures become the host's
// errors, a callback's failure is raised again.
template <typename F>
auto engine_call(F &&f) -> decltype(f()) {
    try {
        return velkor::framework::net::blocking(std::forward<F>(f));
    } catch (HostFailure &) {
        throw nb::python_error();
    }
}

// Runs `f` with the GIL from inside the engine.
template <typename F>
void with_gil(F &&f) {
    HeldGil gil;
    try {
        f();
    } catch (nb::python_error &e) {
        e.restore();
        throw HostFailure{};
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw HostFailure{};
    }
}

std::shared_ptr<velkor::transport::UdpSocket> socket_of(nb::handle self) {
    return velkor::framework::net::udp_of(get_attr(self, ID("_udp")));
}

nb::str text(const std::string &s) { return nb::str(s.c_str(), s.size()); }

// The sender a receive waits for: none (any sender) or a master's address.
std::string address_text(nb::handle address) {
    if (address.is_none()) return {};
    return host_text(address);
}

// The pause after an exchange in seconds, refused as the host's sleep
// refuses it (NaN, beyond what its clock counts); 0 or less: no pause.
double pause_seconds(nb::handle wait) { return velkor::host::checked_seconds(as_double(wait)); }

// A master driver of this base driver is registered for `address`
// (connected or not).
bool own_master(nb::handle self, nb::handle address) {
    nb::object reg = registry();
    if (!truthy(reg.attr(ID("checkMasterDriver"))(address))) return false;
    nb::object master = reg.attr(ID("getMasterDriver"))(address);
    nb::object base = get_attr_opt(master, ID("baseDrv"));
    return base.is_valid() && base.is(self);
}

// A stream frame of `sender`: into its stream queue, or recorded to be
// stopped when it belongs to a master of this base driver; frames of
// anybody else are none of this driver's business.
nb::object stream_queue(nb::handle self, nb::handle sender) {
    return dict_get(get_attr(self, ID("_pdStreamBuffer")), sender);
}

void put_stream(nb::handle queue, const std::string &frame) {
    if (velkor::transport::is_stream_buffer(queue))
        velkor::transport::stream_engine(queue).put({nullptr, frame});
    else
        queue.attr(ID("put"))(to_bytes(frame));
}

void route_stream(nb::handle self, nb::handle sender, const std::string &frame) {
    nb::object queue = stream_queue(self, sender);
    if (!queue.is_none()) {
        put_stream(queue, frame);
        return;
    }
    if (frame.size() < 5 || !own_master(self, sender)) return;
    set_item_checked(get_attr(self, ID("_pdUnknownStreams")), sender, nb::int_(std::uint8_t(frame[4])));
}

void route(nb::handle self, DatagramKind kind, const Datagram &d) {
    nb::str sender = text(d.sender);
    switch (kind) {
    case DatagramKind::Event:
        self.attr(ID("_processEventTmg"))(to_bytes(d.data), sender);
        return;
    case DatagramKind::Stream:
        route_stream(self, sender, d.data);
        return;
    case DatagramKind::StreamControl: {
        nb::object queue = stream_queue(self, sender);
        if (!queue.is_none()) put_stream(queue, d.data);
        return;
    }
    case DatagramKind::Other:
        break;
    case DatagramKind::TooShort:
        return;
    }
    // the newest answer of that master replaces an older one
    set_item_checked(get_attr(self, ID("_readBuffer")), sender, to_bytes(d.data));
}
Route router(nb::handle self) {
    return [self](DatagramKind kind, Datagram d) { with_gil([&] { route(self, kind, d); }); };
}

// The send and receive traces, when the front-end's logger prints them.
Trace tracer(nb::handle address, nb::handle sentData) {
    Trace t;
    nb::object logger = frontend_logger();
    if (!velkor::toolkin::log_wanted(logger, LogOp::debugSendRecv)) return t;
    t.received = [logger, address](const std::string &d) {
        with_gil([&] { velkor::toolkin::log(logger, LogOp::debugSendRecv, "TMG-IP %s: recv %s", address, to_bytes(d)); });
    };
    if (sentData.is_valid())
        t.sent = [logger, address, sentData] {
            with_gil([&] { velkor::toolkin::log(logger, LogOp::debugSendRecv, "TMG-IP %s: send %s", address, sentData); });
        };
    t.settleSent = [logger, address](const std::string &d) {
        with_gil([&] { velkor::toolkin::log(logger, LogOp::debugSendRecv, "TMG-IP %s: send %s", address, to_bytes(d)); });
    };
    return t;
}

void add_stat(nb::handle stat, nb::handle field, nb::handle value) {
    get_attr(stat, field).attr(ID("add"))(value);
}

void record_reads(nb::handle stat, const std::vector<UdpReadStat> &reads) {
    if (stat.is_none() || !truthy(stat)) return;
    for (const UdpReadStat &r : reads) {
        add_stat(stat, ID("receiveDuration"), nb::float_(r.seconds));
        add_stat(stat, ID("receiveRepeats"), nb::int_(r.repeat));
    }
}

void set_conn_err(nb::handle self, nb::handle address, bool value) {
    if (address.is_none() || !truthy(address)) return;
    set_item_checked(get_attr(self, ID("_hasConnErr")), address, nb::bool_(value));
}

[[noreturn]] void raise_timeout() { raise(PyExc_TimeoutError, "timed out"); }

[[noreturn]] void raise_invalid(const std::string &d) {
    raise_driver(concat(nb::str("Invalid data received: "), velkor::host::repr(to_bytes(d))));
}

int int_of(nb::handle v) { return int(as_long(v)); }

unsigned short udp_port(nb::handle self) { return (unsigned short) as_long(get_attr(self, ID("_udpport"))); }

nb::object drop_parked(nb::handle self, nb::handle address) {
    return get_attr(self, ID("_readBuffer")).attr(ID("pop"))(address, nb::none());
}

// Drops what waits from `address` (its parked answer; its datagrams pending
// on the socket) so that only an answer to the next request answers it.
// A send beside an operation with the same master on another thread (a
// stream's stop sends without the exchange lock, beside an exchange or an
// upload) leaves the socket to that operation, which routes stream answers
// and drops stale answers itself.
// While answers of given-up attempts are owed, or strays come, the master
// is settled first, so that what the receive takes next answers this send;
// not before a stream start or stop: its answer is told by its code, and a
// stop sends without the exchange lock, where a settle of its own could run
// beside a read's exchange on another thread and take that read's answer.
void drop_stale(nb::handle self, nb::handle address, velkor::transport::UdpSocket &s, const std::string &addr,
                bool streamRequest) {
    drop_parked(self, address);
    Route r = router(self);
    unsigned short port = udp_port(self);
    int recvRetries = int_of(get_attr(self, ID("_recvRetries")));
    Trace t = tracer(address, nb::handle());
    engine_call([&] {
        if (exchange_running_elsewhere(s, addr)) return;
        // a stream start or stop settles nothing, but waits out the copies
        // of what came before it as every other send does (settle() waits)
        if (streamRequest) wait_for_quiet(s, addr, r, {}, true);
        drain(s, addr, r, {}, streamRequest);
        if (!streamRequest) settle(s, addr, port, recvRetries, r, t);
    });
    velkor::framework::net::report_strays(self, address, s, addr, "TMG-IP");
}

// ---- operations

nb::object send_data(nb::handle self, nb::handle address, nb::handle data, nb::handle wait) {
    velkor::toolkin::log(frontend_logger(), LogOp::debugSendRecv, "TMG-IP %s: send %s", address, data);
    std::string bytes = bytes_arg(data);
    auto s = socket_of(self);
    std::string addr = host_text(address);
    drop_stale(self, address, *s, addr, is_stream_control(bytes));
    unsigned short port = udp_port(self);
    engine_call([&] { send_datagram(*s, bytes, addr, port); });
    double w = pause_seconds(wait);
    if (w > 0) velkor::framework::master_core::sleep_seconds(w);
    return nb::none();
}

// A receive for an answer other than a stream answer (an upload's chunks):
// the stream answers it meets go to the stream's queue, where the stop that
// asked for them reads them.
nb::object recv(nb::handle self, nb::handle address, nb::handle stat, nb::handle readStream) {
    return receive_for(self, address, stat, truthy(readStream), true, false, true);
}

// The answer codes that `_processTMG` on this thread accepts for the request
// it sends now.  Its send goes through `_sendTMG`, a method a program may
// replace, so they travel beside the call: the exchange of that request
// (its bytes) judges answers of other codes by them (ExchangePlan); any
// other send knows none.  Scopes nest (a signal handler's call inside).
struct ExpectedAnswers {
    const std::string &request;
    CodeSet codes;
    const ExpectedAnswers *outer;
    static thread_local const ExpectedAnswers *current;
    ExpectedAnswers(const std::string &r, CodeSet c) : request(r), codes(c), outer(current) { current = this; }
    ~ExpectedAnswers() { current = outer; }
    ExpectedAnswers(const ExpectedAnswers &) = delete;
    ExpectedAnswers &operator=(const ExpectedAnswers &) = delete;
    static CodeSet of(const std::string &request) {
        return current && current->request == request ? current->codes : CodeSet();
    }
};
thread_local const ExpectedAnswers *ExpectedAnswers::current = nullptr;

nb::object send_no_lock(nb::handle self, nb::handle address, nb::handle bytesdata, nb::handle stat, nb::handle wait) {
    ExchangePlan limits;
    limits.address = host_text(address);
    limits.request = bytes_arg(bytesdata);
    limits.port = udp_port(self);
    limits.sendRetries = int_of(get_attr(self, ID("_sendRetries")));
    limits.recvRetries = int_of(get_attr(self, ID("_recvRetries")));
    limits.wait = pause_seconds(wait);
    limits.answerCodes = ExpectedAnswers::of(limits.request);
    auto s = socket_of(self);
    drop_parked(self, address);
    set_attr(self, ID("_lastEventCheckTime"), now());
    Route r = router(self);
    Trace t = tracer(address, bytesdata);
    Exchanged x = engine_call([&] { return exchange(*s, limits, r, t); });
    velkor::framework::net::report_strays(self, address, *s, limits.address, "TMG-IP");
    record_reads(stat, x.reads);
    if (x.kind == Exchanged::Kind::Timeout || (!x.heard && x.timedOutCycles > 0))
        set_conn_err(self, address, true);
    else if (x.heard)
        set_conn_err(self, address, false);
    switch (x.kind) {
    case Exchanged::Kind::Timeout:
        velkor::toolkin::log(frontend_logger(), LogOp::debug, "TMG-IP: send timeout (%s): %s", address,
                             to_bytes(limits.request).attr(ID("hex"))());
        raise_timeout();
    case Exchanged::Kind::TooShort:
        raise_invalid(x.datagram.data);
    case Exchanged::Kind::Answer:
        break;
    }
    if (!stat.is_none() && truthy(stat)) {
        add_stat(stat, ID("sendReceiveDuration"), nb::float_(x.seconds));
        add_stat(stat, ID("sendRepeats"), nb::int_(x.sendRepeat));
    }
    nb::bytes answer = to_bytes(x.datagram.data);
    self.attr(ID("_checkAndStopStreaming"))(stat);
    return answer;
}

nb::object send_locked(nb::handle self, nb::handle address, nb::handle bytesdata, nb::handle stat, nb::handle wait) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    return self.attr(ID("_sendTMGnoLock"))(address, bytesdata, stat, wait);
}

nb::object process_tmg(nb::handle self, nb::handle address, nb::handle data, nb::handle stat, nb::handle confCodeArg,
                       nb::handle wait, nb::handle raiseErr, nb::handle errStr, nb::handle iodd, nb::handle,
                       nb::handle noLock) {
    std::string request = bytes_arg(data);
    nb::object confCode = expected_code(request, confCodeArg);
    nb::bytes req = to_bytes(request);
    ExpectedAnswers expected(request, answer_codes(confCode));
    nb::object ret = truthy(noLock) ? self.attr(ID("_sendTMGnoLock"))(address, req, stat, wait)
                                    : self.attr(ID("_sendTMG"))(address, req, stat, wait);
    nb::object result = check_message(bytes_arg(ret), confCode, true);
    if (truthy(raiseErr) && item_of(result, 0).is_none())
        raise_error_tail_at(address, bytes_arg(item_of(result, 1)), request.size() > 4 ? std::uint8_t(request[4]) : -1,
                            errStr, iodd);
    return result;
}

// Stops the streams recorded in `_pdUnknownStreams`.  A master that does not
// confirm its stop is tried again at the next check, at most kStopRetries
// times; a stop never fails the exchange that found the stream.
nb::object check_and_stop_streaming(nb::handle self, nb::handle stat) {
    nb::object unknown = get_attr(self, ID("_pdUnknownStreams"));
    if (!truthy(unknown)) return nb::none();
    nb::object tries = get_attr_opt(self, ID("_streamStopTries"));
    if (!tries.is_valid() || tries.is_none()) {
        tries = nb::dict();
        set_attr(self, ID("_streamStopTries"), tries);
    }
    nb::object logger = frontend_logger();
    nb::list addresses = nb::list(unknown.attr(ID("keys"))());
    for (nb::handle address : addresses) {
        nb::object port = dict_get(unknown, address);
        if (port.is_none()) continue;
        velkor::toolkin::log(logger, LogOp::info, "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.",
                             address, port);
        self.attr(ID("_streamProcessDataStopCmd"))(address, port);
        bool confirmed = false;
        try {
            for (int i = 0; i < kStopPassOver && !confirmed; ++i) {
                std::string d = bytes_arg(item_of(receive_for(self, address, stat, false, true, true), 0));
                confirmed = d.size() >= 4 && d[2] == 0x02 && std::uint8_t(d[3]) == 0x1E;
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TimeoutError) && !e.matches(velkor::toolkin::types().DriverException)) throw;
        }
        nb::object tried = dict_get(tries, address);
        long n = tried.is_none() ? 0 : as_long(tried);
        if (!confirmed) {
            velkor::toolkin::log(logger, LogOp::warning, "TMG-IP: stop of the stream at %s port %s not confirmed",
                                 address, port);
            if (n < kStopRetries) {
                set_item_checked(tries, address, nb::int_(n + 1));
                continue;
            }
        }
        unknown.attr(ID("pop"))(address, nb::none());
        tries.attr(ID("pop"))(address, nb::none());
    }
    return nb::none();
}

nb::object stop_cmd(nb::handle self, nb::handle addr, nb::handle port) {
    self.attr(ID("_sendTMGdata"))(addr, to_bytes(telegram(0x1E, byte_field(port, "port"))));
    return nb::none();
}

// A stream frame met during a discovery: it and every further stream frame
// pending are routed, events too; the first other datagram of the same
// sender goes back to the discovery, one of another sender is dropped.  The
// datagrams pending are taken for one socket time-out at most, so that a
// flood cannot keep the discovery here.
nb::object process_stream(nb::handle self, nb::handle addr, nb::handle data) {
    route_stream(self, addr, bytes_arg(data));
    auto s = socket_of(self);
    std::string first = address_text(addr);
    std::optional<std::chrono::steady_clock::time_point> until;
    if (auto T = s->timeout()) until = velkor::proto::deadline_after(std::chrono::steady_clock::now(), *T);
    while (!until || std::chrono::steady_clock::now() < *until) {
        std::optional<Datagram> d = engine_call([&] { return try_read(*s); });
        if (!d) return nb::make_tuple(nb::none(), addr);
        auto *b = reinterpret_cast<const std::uint8_t *>(d->data.data());
        DatagramKind kind = classify_datagram(b, d->data.size());
        if (kind == DatagramKind::Event || kind == DatagramKind::Stream || kind == DatagramKind::StreamControl) {
            route(self, kind, *d);
            continue;
        }
        if (kind == DatagramKind::Other && d->sender == first) return nb::make_tuple(to_bytes(d->data), addr);
    }
    return nb::make_tuple(nb::none(), addr);
}

// The event poll: the master-information request of `address` when the
// socket has been quiet for minEventcheckTime; its receive routes the
// events that wait.
nb::object check_update_events(nb::handle self, nb::handle address) {
    nb::object t = now();
    if (!velkor::framework::master_core::equal(get_attr(self, ID("_eventCheckDisabled")), nb::int_(0)))
        return nb::none();
    nb::object quiet = velkor::toolkin::seconds_since(get_attr(self, ID("_lastEventCheckTime")));
    if (velkor::framework::master_core::less(quiet, get_attr(self, ID("minEventcheckTime")))) return nb::none();
    set_item_checked(get_attr(self, ID("lastConnTime")), address, t);
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle poll = nb::object(to_bytes(telegram(0x67, 0))).release();
    self.attr(ID("_sendTMG"))(address, poll, self.attr(ID("_getStat"))(address, -1));
    return nb::none();
}

}  // namespace

nb::object as_exchange(nb::handle self, nb::handle address, const std::function<nb::object()> &operation) {
    auto s = socket_of(self);
    ExchangeRunning running(*s, host_text(address));
    return operation();
}

nb::object receive_for(nb::handle self, nb::handle address, nb::handle stat, bool readStream, bool wait,
                       bool streamAnswer, bool chunks) {
    set_attr(self, ID("_lastEventCheckTime"), now());
    std::string addr = address_text(address);
    if (!addr.empty()) {
        nb::object held = drop_parked(self, address);
        if (!held.is_none()) return nb::make_tuple(held, address);
    }
    ReceivePlan limits;
    limits.address = addr;
    limits.readStream = readStream;
    limits.retries = int_of(get_attr(self, ID("_recvRetries")));
    limits.wait = wait;
    limits.routeStreamControl = !readStream && !addr.empty() && !streamAnswer;
    limits.chunks = chunks && !readStream && !addr.empty();
    limits.streamAnswer = !addr.empty() && !limits.routeStreamControl;
    // A stream reader without the exchange lock (a stream's stop) meets
    // exchanges on other threads: it leaves the socket to them, and they
    // route its frames and its stop answer into its queue, which ends its
    // wait once filled.
    nb::object queue;
    if (readStream && !addr.empty()) {
        queue = stream_queue(self, address);
        if (velkor::transport::is_stream_buffer(queue)) {
            velkor::transport::StreamEngine *engine = &velkor::transport::stream_engine(queue);
            limits.besideExchanges = true;
            if (wait) limits.elsewhere = [engine] { return engine->size() > 0; };
        }
    }
    auto s = socket_of(self);
    Route r = router(self);
    Trace t = tracer(address, nb::handle());
    UdpReceived got = engine_call([&] { return receive(*s, limits, r, t); });
    if (!addr.empty()) velkor::framework::net::report_strays(self, address, *s, addr, "TMG-IP");
    record_reads(stat, got.reads);
    if (got.heard) set_conn_err(self, address, false);
    switch (got.kind) {
    case UdpReceived::Kind::Timeout:
        set_conn_err(self, address, true);
        raise_timeout();
    case UdpReceived::Kind::Nothing:
        return nb::make_tuple(nb::bytes("", 0), nb::none());
    case UdpReceived::Kind::TooShort:
        raise_invalid(got.datagram.data);
    case UdpReceived::Kind::Answer:
        break;
    }
    return nb::make_tuple(to_bytes(got.datagram.data), text(got.datagram.sender));
}

void fill_ip_exchange(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("readEvent", [](nb::handle self, nb::handle address, nb::handle port, nb::handle) {
        return self.attr(ID("_readEventBuffer"))(address, port);
    }, nb::arg("address"), nb::arg("port") = none, nb::arg("timeout") = 0);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle address, nb::handle port, nb::handle numPorts) {
        return self.attr(ID("_getStatusEventAvailableFromBuffer"))(address, port, numPorts);
    }, nb::arg("address"), nb::arg("port") = none, nb::arg("numPorts") = 0);
    c.def("_processStream", &process_stream, nb::arg("addr"), nb::arg("data"));
    c.def("_checkAndStopStreaming", &check_and_stop_streaming, nb::arg("stat"));
    c.def("_streamProcessDataStopCmd", &stop_cmd, nb::arg("addr"), nb::arg("port"));
    c.def("_sendTMG", &send_locked, nb::arg("address"), nb::arg("bytesdata"), nb::arg("stat"), nb::arg("wait") = 0);
    c.def("_sendTMGnoLock", &send_no_lock, nb::arg("address"), nb::arg("bytesdata"), nb::arg("stat"),
          nb::arg("wait") = 0);
    c.def("_sendTMGdata", &send_data, nb::arg("address"), nb::arg("data"), nb::arg("wait") = 0);
    c.def("_recvTMG", &recv, nb::arg("address"), nb::arg("stat"), nb::arg("readStream") = f);
    c.def("_processTMG", &process_tmg, nb::arg("address"), nb::arg("data"), nb::arg("stat"),
          nb::arg("confCode") = none, nb::arg("wait") = 0, nb::arg("raiseErr") = true, nb::arg("errStr") = none,
          nb::arg("iodd") = none, nb::arg("retPort") = none, nb::arg("noLock") = f);
    c.def("_checkUpdateEvents", &check_update_events, nb::arg("address") = none);
}

}  // namespace velkor::families::tmg
