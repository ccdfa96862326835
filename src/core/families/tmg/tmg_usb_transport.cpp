// The serial transport of TmgUsbSerialMasterDriver: writing telegrams,
// taking the next telegram out of the byte stream (TmgLine, GIL released),
// exchanges with and without the master's lock, each in its turn on the
// line (stale answers dropped before each request, after a receive time-out
// once no more answers come), the answer check, error answers, the event poll,
// and the event and stream operations that depend on the line.
//
// The carry-over lives in the master's TmgLine; `nextdata` shows it as bytes
// after every receive, and bytes assigned to `nextdata` replace it.
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "families/tmg/engine/tmg_line.hpp"
#include "families/tmg/tmg_internal.hpp"
#include "framework/serial/port.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/answer_owed.hpp"
#include "transport/event_queues.hpp"
#include "host/checked.hpp"
#include "proto/seconds.hpp"
#include "transport/serial_line.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// The master's line state: the engine and the `nextdata` object it last
// published.
struct LineState {
    TmgLine line;
    nb::object published;
};

LineState &state_of(nb::handle self) {
    nb::object cap = get_attr_opt(self, ID("_tmgLine"));
    if (!cap.is_valid() || cap.is_none()) {
        auto *s = new LineState();
        cap = nb::steal(PyCapsule_New(s, "velkor.TmgLine", [](PyObject *c) {
            delete static_cast<LineState *>(PyCapsule_GetPointer(c, "velkor.TmgLine"));
        }));
        if (!cap.is_valid()) {
            delete s;
            throw nb::python_error();
        }
        set_attr(self, ID("_tmgLine"), cap);
    }
    void *p = PyCapsule_GetPointer(cap.ptr(), "velkor.TmgLine");
    if (!p) throw nb::python_error();
    return *static_cast<LineState *>(p);
}

// Bytes assigned to `nextdata` since the last receive replace the carry-over.
void take_nextdata(nb::handle self, LineState &s) {
    nb::object next = get_attr(self, ID("nextdata"));
    if (s.published.is_valid() && next.is(s.published)) return;
    s.line.set_carry(bytes_arg(next));
    s.published = next;
}

void publish(nb::handle self, LineState &s, const std::string &carry) {
    if (carry.empty() && s.published.is_valid() && PyBytes_Check(s.published.ptr()) &&
        PyBytes_GET_SIZE(s.published.ptr()) == 0)
        return;
    nb::object b = to_bytes(carry);
    set_attr(self, ID("nextdata"), b);
    s.published = b;
}

// A failure of the host while the engine runs without the GIL; the host's
// error indicator holds it.
struct HostFailure {};

class SerialIO : public LineIO {
public:
    SerialIO(velkor::transport::SerialLine &line, std::optional<std::chrono::microseconds> timeout)
        : line_(line), timeout_(timeout) {}
    std::string read(std::size_t n) override {
        auto v = line_.read(n, timeout_);
        return std::string(v.begin(), v.end());
    }
    std::size_t in_waiting() override { return line_.in_waiting(); }
    std::optional<std::chrono::microseconds> read_timeout() override { return timeout_; }
    std::string read_within(std::size_t n, std::chrono::microseconds left) override {
        auto v = line_.read(n, timeout_ ? std::min(*timeout_, left) : left);
        return std::string(v.begin(), v.end());
    }
    void idle(std::chrono::microseconds span) override { line_.idle(span); }

private:
    velkor::transport::SerialLine &line_;
    std::optional<std::chrono::microseconds> timeout_;
};

// Any other port object, through the host.
class HostIO : public LineIO {
public:
    explicit HostIO(nb::handle port) : port_(port) {}
    std::string read(std::size_t n) override {
        velkor::host::HeldGil gil;
        try {
            return bytes_arg(port_.attr("read")(n));
        } catch (nb::python_error &e) {
            e.restore();
            throw HostFailure{};
        }
    }
    std::size_t in_waiting() override {
        velkor::host::HeldGil gil;
        try {
            return std::size_t(as_long(get_attr(port_, ID("in_waiting"))));
        } catch (nb::python_error &e) {
            e.restore();
            throw HostFailure{};
        }
    }

private:
    nb::handle port_;
};

nb::object now() { return velkor::toolkin::wall_time_now(); }

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

std::string lower_hex_dotted(const std::string &b) {
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back('.');
        s.push_back(hex[std::uint8_t(b[i]) >> 4]);
        s.push_back(hex[std::uint8_t(b[i]) & 0xF]);
    }
    return s;
}

void send_data(nb::handle self, nb::handle bytesdata, nb::handle wait) {
    nb::object logger = frontend_logger();
    velkor::toolkin::log(logger, LogOp::debugSendRecv, "TMG-USB %s: send %s", address_of(self), bytesdata);
    nb::object data = PyUnicode_Check(bytesdata.ptr()) ? nb::object(to_bytes(bytes_arg(bytesdata))) : nb::borrow(bytesdata);
    nb::object handle = get_attr(self, ID("handle"));
    if (handle.is_none()) velkor::framework::serial::raise_port_error(0, "Port is not open.");
    try {
        handle.attr(ID("write"))(data);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) set_attr(self, ID("_hasConnErr"), Py_True);
        throw;
    }
    set_attr(self, ID("_hasConnErr"), Py_False);
    double w = velkor::host::checked_seconds(velkor::host::as_double(wait));
    if (w > 0) velkor::framework::master_core::sleep_seconds(w);
}

// The stream frames an exchange meets go into the StreamBuffer while a
// stream runs; a host queue in its place gets them after the receive.
struct FrameRoute {
    nb::object buffer;
    velkor::transport::StreamEngine *engine = nullptr;
    std::vector<std::string> later;

    void deliver() {
        for (auto &f : later) buffer.attr("put")(to_bytes(f));
        later.clear();
    }
};

void route_frames(nb::handle self, ReceiveOptions &o, FrameRoute &route) {
    if (o.readStream || get_attr(self, ID("_pdTimer")).is_none()) return;
    route.buffer = get_attr(self, ID("_pdStreamBuffer"));
    if (route.buffer.is_none()) return;
    if (velkor::transport::is_stream_buffer(route.buffer)) {
        route.engine = &velkor::transport::stream_engine(route.buffer);
        o.frames = [e = route.engine](std::string f) { e->put({nullptr, std::move(f)}); };
    } else {
        o.frames = [&route](std::string f) { route.later.push_back(std::move(f)); };
    }
}

// Runs `step` (line engine, LineIO) -> result on the open port with the GIL
// released, and publishes the carry-over it leaves, also on a failure.
template <typename Step>
auto on_line(nb::handle self, LineState &s, nb::handle handle, Step step) {
    take_nextdata(self, s);
    std::optional<std::chrono::microseconds> timeout;
    velkor::transport::SerialLine *line = velkor::framework::serial::serial_line_of(handle, timeout);
    decltype(step(s.line, std::declval<LineIO &>())) r;
    std::string carry;
    try {
        velkor::host::ReleasedGil release;
        if (line) {
            SerialIO io(*line, timeout);
            r = step(s.line, io);
        } else {
            HostIO io(handle);
            r = step(s.line, io);
        }
        carry = s.line.carry();
    } catch (HostFailure &) {
        publish(self, s, s.line.carry());
        throw nb::python_error();
    } catch (const std::system_error &e) {
        publish(self, s, s.line.carry());
        velkor::framework::serial::raise_port_error(e.code().value());
    }
    publish(self, s, carry);
    return std::make_pair(std::move(r), std::move(carry));
}

nb::object receive(nb::handle self, nb::handle stat, nb::handle readStreamArg) {
    set_attr(self, ID("_lastEventCheckTime"), now());
    LineState &s = state_of(self);
    bool readStream = truthy(readStreamArg);
    nb::object logger = frontend_logger();
    ReceiveOptions o;
    o.readStream = readStream;
    o.retries = int(std::max(1L, as_long(get_attr(self, ID("_recvRetries")))));
    o.trace = velkor::toolkin::log_wanted(logger, LogOp::debugSendRecv);
    FrameRoute route;
    route_frames(self, o, route);
    nb::object handle = get_attr(self, ID("handle"));
    if (handle.is_none()) velkor::framework::serial::raise_port_error(0, "Port is not open.");
    if (readStream) {
        // The answer of an exchange that gave up may come while only the
        // stream reads the line: it is that exchange's, no stream data.
        std::optional<std::chrono::microseconds> timeout;
        velkor::transport::SerialLine *line = velkor::framework::serial::serial_line_of(handle, timeout);
        o.answerOwed = line && line->late_mark().has_value();
    }
    bool recordStat = !stat.is_none() && truthy(stat);
    while (true) {
        auto [r, carry] = on_line(self, s, handle, [&](TmgLine &l, LineIO &io) { return l.receive(io, o); });
        route.deliver();
        if (recordStat) {
            nb::object duration = get_attr(stat, ID("receiveDuration")), repeats = get_attr(stat, ID("receiveRepeats"));
            for (const ReadStat &rs : r.stats) {
                duration.attr(ID("add"))(rs.seconds);
                repeats.attr(ID("add"))(rs.repeats);
            }
        }
        for (const std::string &t : r.traced)
            velkor::toolkin::log(logger, LogOp::debugSendRecv, "TMG-USB %s: recv %s", address_of(self), to_bytes(t));
        switch (r.kind) {
        case Received::Kind::Answer:
            return to_bytes(r.telegram);
        case Received::Kind::Event:
            self.attr(ID("_processEventTmg"))(to_bytes(r.telegram));
            continue;
        case Received::Kind::Nothing:
            return nb::bytes("", 0);
        case Received::Kind::Timeout:
            velkor::framework::serial::raise_timeout();
        case Received::Kind::Incomplete:
            raise_driver(percent_format(nb::str("TMG-USB %s: not enough data received (%d/%d)"),
                                        nb::make_tuple(address_of(self), r.size, r.length)));
        case Received::Kind::TooShort:
            raise_driver("Received data too short: " + lower_hex_dotted(r.telegram));
        case Received::Kind::NextIsMasterInfo:
            raise_driver(concat(nb::str("Receive failed: next = "), velkor::host::repr(to_bytes(carry))));
        case Received::Kind::Damaged:
            raise_driver(percent_format(nb::str("TMG-USB %s: damaged telegram dropped: %s"),
                                        nb::make_tuple(address_of(self), nb::str(lower_hex_dotted(r.telegram).c_str()))));
        }
    }
}

// Answers are not tagged with their request, so what is left from earlier
// exchanges (an answer the master repeated, one that came after its time-out)
// would answer the next request.  Before a request it is dropped; events and
// stream frames among it are routed as a receive routes them.  After a
// receive time-out the answer may still come: the line first falls quiet
// (at most one read time-out after the failure), counting answers only, as
// a running stream's frames never stop coming.  The mark stays until that
// wait has ended: cut, the answer is still owed to the next exchange.
void drop_stale(nb::handle self) {
    nb::object handle = get_attr(self, ID("handle"));
    if (handle.is_none()) return;  // the send reports the closed port
    LineState &s = state_of(self);
    ReceiveOptions o;
    o.retries = int(std::max(1L, as_long(get_attr(self, ID("_recvRetries")))));
    FrameRoute route;
    route_frames(self, o, route);
    std::optional<std::chrono::microseconds> timeout;
    velkor::transport::SerialLine *line = velkor::framework::serial::serial_line_of(handle, timeout);
    auto stale = on_line(self, s, handle, [&](TmgLine &l, LineIO &io) {
        StaleAnswers quiet;
        if (std::optional<TmgLine::Clock::time_point> late = line ? line->late_mark() : std::nullopt) {
            // A close's own exchange waits no longer than the close's end of
            // waits, and leaves the answer owed.
            std::optional<TmgLine::Clock::time_point> end = line->close_bound();
            bool whole = !end || *end >= *late;
            quiet = l.fall_quiet(io, o, whole ? *late : *end, velkor::transport::SerialLine::kQuietGap);
            if (whole) line->clear_late_mark();
        }
        StaleAnswers rest = l.drop_stale(io, o);
        quiet.events.insert(quiet.events.end(), rest.events.begin(), rest.events.end());
        quiet.dropped.insert(quiet.dropped.end(), rest.dropped.begin(), rest.dropped.end());
        return quiet;
    }).first;
    route.deliver();
    nb::object logger = frontend_logger();
    for (const std::string &t : stale.dropped)
        velkor::toolkin::log(logger, LogOp::debug, "TMG-USB %s: dropped stale answer: %s", address_of(self),
                             to_bytes(t));
    for (const std::string &t : stale.events) self.attr(ID("_processEventTmg"))(to_bytes(t));
}

}  // namespace

LineTurn::LineTurn(nb::handle self) {
    for (;;) {
        nb::object handle = get_attr(self, ID("handle"));
        if (handle.is_none()) return;
        std::optional<std::chrono::microseconds> timeout;
        velkor::transport::SerialLine *line = velkor::framework::serial::serial_line_of(handle, timeout);
        if (!line || line->exchange_mutex().held_here()) return;
        {
            velkor::host::ReleasedGil release;
            turn_ = std::unique_lock<velkor::transport::ExchangeLock>(line->exchange_mutex());
        }
        if (get_attr(self, ID("handle")).is(handle)) {
            handle_ = std::move(handle);
            return;
        }
        turn_ = {};
    }
}

LineTurn::~LineTurn() = default;

namespace {

// An exchange announces itself to the line for its whole duration.
class ExchangeScope {
public:
    explicit ExchangeScope(nb::handle self) : s_(state_of(self)) { s_.line.exchange_begins(); }
    ~ExchangeScope() { s_.line.exchange_ends(); }

private:
    LineState &s_;
};

// The rest of a pause: a short one is kept to the microsecond (a sleep of
// the system overshoots it by tens of microseconds), a long one sleeps.
void pause(double seconds) {
    constexpr double kSpinLimit = 0.0005;
    if (seconds >= kSpinLimit) {
        velkor::framework::master_core::sleep_seconds(seconds);
        return;
    }
    velkor::host::ReleasedGil release;
    auto until = velkor::proto::deadline_after(std::chrono::steady_clock::now(), seconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

nb::object line_exchange(nb::handle self, const std::function<nb::object()> &sendAndReceive) {
    LineTurn turn(self);
    ExchangeScope scope(self);
    // However the exchange ends after its request went out without its
    // answer, the line is marked for the late answer.
    nb::object handle = get_attr(self, ID("handle"));
    std::optional<std::chrono::microseconds> timeout;
    velkor::transport::SerialLine *line =
        handle.is_none() ? nullptr : velkor::framework::serial::serial_line_of(handle, timeout);
    velkor::transport::AnswerOwed owed([line, timeout] {
        if (line && timeout) line->mark_late_answer(*timeout);
    });
    try {
        drop_stale(self);
        owed.sent();
        nb::object ret = sendAndReceive();
        owed.answered();
        return ret;
    } catch (nb::python_error &e) {
        if (velkor::framework::serial::is_port_error(e)) set_attr(self, ID("_hasConnErr"), Py_True);
        throw;
    }
}

namespace {

// The pause after the write overlaps the wait for the answer: the answer is
// taken no earlier than `wait` after the write, and a master that answers
// later costs no extra pause.
// A port error in any step of the exchange (the drop before the write
// meets a dead line first) is a lost connection, as a failed write is.
nb::object send_no_lock(nb::handle self, nb::handle bytesdata, nb::handle stat, nb::handle wait) {
    auto t0 = std::chrono::steady_clock::now();
    double w = velkor::host::checked_seconds(velkor::host::as_double(wait));
    nb::object ret = line_exchange(self, [&] {
        // Never freed: no destructor may run after the interpreter has ended.
        static nb::handle noPause = nb::object(nb::int_(0)).release();
        self.attr(ID("_sendTMGdata"))(bytesdata, noPause);
        return self.attr(ID("_recvTMG"))(stat);
    });
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (w > elapsed) pause(w - elapsed);
    if (!stat.is_none() && truthy(stat))
        get_attr(stat, ID("sendReceiveDuration"))
            .attr(ID("add"))(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return ret;
}

nb::object send_locked(nb::handle self, nb::handle bytesdata, nb::handle stat, nb::handle wait) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    return self.attr(ID("_sendTMGnoLock"))(bytesdata, stat, wait);
}

nb::object process_msg(nb::handle, nb::handle ret, nb::handle confCode, nb::handle retPort) {
    return check_message(bytes_arg(ret), confCode, !retPort.is_none() && truthy(retPort));
}

nb::object process_tmg(nb::handle self, nb::handle data, nb::handle stat, nb::handle confCodeArg, nb::handle wait,
                       nb::handle raiseErr, nb::handle errStr, nb::handle iodd, nb::handle retPort,
                       nb::handle noLock) {
    std::string request = bytes_arg(data);
    nb::object confCode = expected_code(request, confCodeArg);
    nb::object ret = truthy(noLock) ? self.attr(ID("_sendTMGnoLock"))(data, stat, wait)
                                    : self.attr(ID("_sendTMG"))(data, stat, wait);
    nb::object result = self.attr(ID("_processTMGmsg"))(ret, confCode, retPort);
    if (truthy(raiseErr) && item_of(result, 0).is_none())
        raise_error_tail(self, bytes_arg(item_of(result, 1)), request.size() > 4 ? std::uint8_t(request[4]) : -1,
                         errStr, iodd);
    return result;
}

void check_update_events(nb::handle self, nb::handle) {
    if (!velkor::framework::master_core::equal(get_attr(self, ID("_eventCheckDisabled")), nb::int_(0))) return;
    nb::object quiet = velkor::toolkin::seconds_since(get_attr(self, ID("_lastEventCheckTime")));
    if (velkor::framework::master_core::less(quiet, get_attr(self, ID("minEventcheckTime")))) return;
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle poll = nb::object(nb::bytes("\x05\x00\x02\x67\x00", 5)).release();
    self.attr(ID("_sendTMG"))(poll, stat_of(self, -1));
}

nb::object has_data(nb::handle self) {
    nb::object buffer = self.attr(ID("getStreamBuffer"))();
    if (!buffer.is_none() && !truthy(buffer.attr("empty")())) {
        nb::object frame = buffer.attr("get_nowait")();
        return nb::make_tuple(nb::len(frame), frame);
    }
    Py_ssize_t waiting = nb::len(get_attr(self, ID("nextdata")));
    nb::object handle = get_attr(self, ID("handle"));
    if (!handle.is_none()) waiting += Py_ssize_t(as_long(get_attr(handle, ID("in_waiting"))));
    return nb::make_tuple(waiting, nb::none());
}

}  // namespace

void fill_usb_transport(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("readEvent", [](nb::handle self, nb::handle port, nb::handle) {
        nb::object r = self.attr(ID("_readEventBuffer"))(port);
        return self.attr(ID("_processDioEvent"))(item_of(r, 0), item_of(r, 1));
    }, nb::arg("port") = none, nb::arg("timeout") = 0);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle port) {
        return self.attr(ID("_getStatusEventAvailableFromBuffer"))(port);
    }, nb::arg("port") = none);
    c.def("streamProcessDataStopCmd", [](nb::handle self) {
        std::string t = telegram(0x1F, byte_field(get_attr(self, ID("_pdPort")), "port"));
        // Never between another exchange's request and its answer.
        LineTurn turn(self);
        self.attr(ID("_sendTMGdata"))(to_bytes(t));
    });
    c.def("getLostDeviceInfo", [](nb::handle self, nb::handle port) {
        return get_attr(self, ID("_lostDevice")).attr("get")(port, false);
    }, nb::arg("port"));
    c.def("_sendTMG", &send_locked, nb::arg("bytesdata"), nb::arg("stat"), nb::arg("wait") = 0.0001);
    c.def("_sendTMGnoLock", &send_no_lock, nb::arg("bytesdata"), nb::arg("stat"), nb::arg("wait") = 0);
    c.def("_sendTMGdata", &send_data, nb::arg("bytesdata"), nb::arg("wait") = 0.0001);
    c.def("_hasData", &has_data);
    c.def("_recvTMG", &receive, nb::arg("stat"), nb::arg("readStream") = f);
    c.def("_processTMGmsg", &process_msg, nb::arg("ret"), nb::arg("confCode"), nb::arg("retPort") = none);
    c.def("_processTMG", &process_tmg, nb::arg("data"), nb::arg("stat"), nb::arg("confCode") = none,
          nb::arg("wait") = 0.0001, nb::arg("raiseErr") = true, nb::arg("errStr") = none, nb::arg("iodd") = none,
          nb::arg("retPort") = none, nb::arg("noLock") = f);
    c.def("_checkUpdateEvents", &check_update_events, nb::arg("address") = none);
}

}  // namespace velkor::families::tmg
