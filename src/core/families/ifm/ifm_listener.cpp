// The callback listener of IfmIpBaseDriver: the registry of event, timer and
// smob registrations per listen address (one listener thread per address,
// started by the first registration and stopped when the last one goes), and
// the thread body that reads the masters' pushed HTTP POSTs, files IO-Link
// events in the event buffers and queues timer samples for the stream
// readers.
//
// A connection is read only from a master that is registered at the listen
// address or from the listen IP itself; any other sender's connection is
// closed as it is accepted, and a push of a master whose registration went
// meanwhile is dropped without creating any state.  The stop command is
// obeyed only from the listen IP.  Registry operations
// run one at a time under the driver's registry lock; the thread body never
// takes that lock (a stop waits for the thread to end), it reads the
// registration lists in single steps under the GIL.
//
// The thread serves one connection at a time, so each connection is bounded
// in time from its accept and each message in size (see kPushTimeLimit), no
// failure of a message ends the thread, and close ends it within a receive
// slice whatever its connection does.
#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <memory>
#include <thread>

#include "families/ifm/engine/ifm_push_reader.hpp"
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/tcp_listener.hpp"
#include "host/thread_exit.hpp"
#include "proto/seconds.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
using velkor::toolkin::peer_text;
using velkor::transport::TcpSocket;
namespace fw = velkor::framework;
namespace net = velkor::framework::net;


namespace {

constexpr double kReceiveTimeout = 0.5;
// The bounds of one connection and of one pushed message.  A master sends a
// push at once (within milliseconds) and closes its connection, and the
// biggest push, a timer push of many data points, is some tens of kilobytes.
// A connection still open kPushTimeLimit seconds after its accept, or a
// message grown past kPushSizeLimit bytes, is dropped, so that a sender that
// trickles, pipelines without end or never ends holds the listener (one
// connection at a time) no longer than that, and the pushes of other masters
// wait in the backlog meanwhile.
constexpr double kPushTimeLimit = 3.0;
constexpr std::size_t kPushSizeLimit = std::size_t(1) << 20;
// A receive waits in slices of this length, so that close is seen within one.
constexpr double kStopSlice = 0.1;
constexpr long kPortPrefix = 19;  // "/iolinkmaster/port["

nb::object attr(nb::handle self, const char *name) { return get_attr(self, nb::str(name)); }

using velkor::host::has_key;

bool starts(nb::handle text, const char *head) {
    return PyUnicode_Check(text.ptr()) &&
           PyUnicode_Tailmatch(text.ptr(), nb::str(head).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}
bool ends(nb::handle text, const char *tail) {
    return PyUnicode_Check(text.ptr()) &&
           PyUnicode_Tailmatch(text.ptr(), nb::str(tail).ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

nb::object kind_lists(nb::handle self) {
    return nb::make_tuple(attr(self, "_smobListenerPorts"), attr(self, "_timerListenerAdrs"),
                          attr(self, "_eventListenerPorts"));
}

// ---------------------------------------------------------------- registry

// A listener thread of the address that has ended without a stop (it can
// no longer serve) is forgotten, so that the registration starts a new one.
void forget_ended_thread(nb::handle self, nb::handle netAddr) {
    nb::object threads = attr(self, "_eventListenerThreads");
    nb::object thread = find_item(threads, netAddr);
    if (thread.is_valid() && !truthy(thread.attr("is_alive")())) discard_item(threads, netAddr);
}

void start_one(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr, const char *kind,
               nb::handle entry, const char *kindList, nb::handle perMaster, nb::handle dtMs, nb::handle dtKey,
               nb::handle dtMap) {
    forget_ended_thread(self, netAddr);
    self.attr("_startListener")(address, port, netAddr, kind, attr(self, "_eventListenerThreads"), entry,
                                attr(self, kindList), perMaster, attr(self, "_eventListener"), dtMs, dtKey, dtMap,
                                true);
}

void stop_one(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr, const char *kind,
              nb::handle entry, const char *kindList, nb::handle perMaster, nb::handle dtKey, nb::handle dtMap) {
    self.attr("_stopListener")(address, port, netAddr, kind, attr(self, "_eventListenerThreads"), entry,
                               attr(self, kindList), perMaster, dtKey, dtMap, kind_lists(self));
}

nb::object start_event(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    nb::object none = nb::none();
    start_one(self, address, port, netAddr, "event", nb::make_tuple(address, port), "_eventListenerPorts",
              attr(self, "_eventSubscribedPorts"), none, none, none);
    return nb::none();
}

nb::object stop_event(nb::handle self, nb::handle address, nb::handle port, nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    nb::object none = nb::none();
    stop_one(self, address, port, netAddr, "event", nb::make_tuple(address, port), "_eventListenerPorts",
             attr(self, "_eventSubscribedPorts"), none, none);
    return nb::none();
}

nb::object start_timer(nb::handle self, nb::handle address, nb::handle tmr, nb::handle adrs, nb::handle dtMs,
                       nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    for (nb::handle a : adrs)
        start_one(self, address, a, netAddr, "timer", nb::make_tuple(address, tmr, a), "_timerListenerAdrs",
                  attr(self, "_timerSubscribedPorts"), dtMs, nb::make_tuple(address, tmr),
                  attr(self, "_timerListenerDtMs"));
    return nb::none();
}

nb::object stop_timer(nb::handle self, nb::handle address, nb::handle tmr, nb::handle adrs, nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    for (nb::handle a : adrs)
        stop_one(self, address, a, netAddr, "timer", nb::make_tuple(address, tmr, a), "_timerListenerAdrs",
                 attr(self, "_timerSubscribedPorts"), nb::make_tuple(address, tmr), attr(self, "_timerListenerDtMs"));
    return nb::none();
}

nb::object start_smob(nb::handle self, nb::handle address, nb::handle ports, nb::handle dtMs, nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    for (nb::handle p : ports)
        start_one(self, address, p, netAddr, "smob", nb::make_tuple(address, p), "_smobListenerPorts", nb::none(),
                  dtMs, address, attr(self, "_smobListenerDtMs"));
    return nb::none();
}

nb::object stop_smob(nb::handle self, nb::handle address, nb::handle ports, nb::handle netAddr) {
    HeldLock held(attr(self, "_registryLock"));
    for (nb::handle p : ports)
        stop_one(self, address, p, netAddr, "smob", nb::make_tuple(address, p), "_smobListenerPorts", nb::none(),
                 address, attr(self, "_smobListenerDtMs"));
    return nb::none();
}

nb::object active_indexes(nb::handle self, nb::handle address) {
    nb::list out;
    nb::object periods = attr(self, "_timerListenerDtMs");
    for (nb::handle key : periods) {
        nb::object k = nb::borrow(key);
        if (!fw::master_core::equal(k[0], address)) continue;
        if (!truthy(check(PyObject_GetItem(periods.ptr(), key.ptr())))) continue;
        nb::object idx = k[1];
        if (!has_key(out, idx)) out.append(idx);
    }
    return out;
}

bool has_subscribed(nb::handle address, nb::handle port, nb::handle portList) {
    if (port.is_none()) return nb::len(portList) > 0;
    nb::object l = dict_get(portList, address);
    return truthy(l) && has_key(l, port);
}

// True when `peer` is the master of a registration at the listen address.
bool registered(nb::handle self, nb::handle netAddr, nb::handle peer) {
    for (const char *kind : {"_eventListenerPorts", "_timerListenerAdrs", "_smobListenerPorts"}) {
        nb::object map = attr(self, kind);
        nb::object lst = find_item(map, netAddr);
        if (!lst.is_valid()) continue;
        for (nb::handle entry : lst)
            if (fw::master_core::equal(nb::borrow(entry)[0], peer)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- receiver

nb::object timer_push(nb::handle self, nb::handle addr, nb::handle, nb::handle tmr, nb::handle counter,
                      nb::handle pdIn, nb::handle data, nb::handle logger) {
    if (truthy(pdIn)) {
        nb::object q = dict_get(attr(self, "_pdStreamBuffer"), addr);
        if (!q.is_none())
            q.attr("put")(nb::make_tuple(tmr, counter, pdIn));
        else
            log(logger, LogOp::warning, "ifm ignore received stream process data for %s (timer %s): not registered",
                addr, tmr);
    }
    if (truthy(data)) {
        nb::object q = dict_get(attr(self, "_dataStreamBuffer"), addr);
        if (!q.is_none())
            q.attr("put")(nb::make_tuple(tmr, counter, data));
        else
            log(logger, LogOp::warning, "ifm ignore received stream data for %s (timer %s): not registered", addr, tmr);
    }
    return nb::none();
}

nb::object from_hex(nb::handle text) { return nb::borrow((PyObject *) &PyBytes_Type).attr("fromhex")(text); }

bool is_code_200(nb::handle code) { return fw::master_core::equal(code, nb::int_(200)); }

nb::object process_timer(nb::handle self, nb::handle evnum, nb::handle pload, nb::handle addr) {
    nb::object logger = net::optional_logger();
    nb::object tmr = nb::none(), counter = nb::none();
    nb::dict pdIn, values;
    for (nb::handle kv : pload.attr("items")()) {
        nb::object adr = nb::borrow(kv)[0], item = nb::borrow(kv)[1];
        nb::object code = item["code"];
        if (!is_code_200(code)) {
            log(logger, LogOp::warning, "ifm received stream data with error code %s at %s from %s", peer_text(code),
                peer_text(adr), addr);
            continue;
        }
        nb::object value = item["data"];
        if (starts(adr, "/timer[") && ends(adr, "/counter")) {
            counter = value;
            nb::object rest = check(PySequence_GetSlice(adr.ptr(), 7, PY_SSIZE_T_MAX));
            nb::object digits = rest.attr("split")("]")[0];
            tmr = check(PyLong_FromUnicodeObject(digits.ptr(), 10));
        } else {
            nb::object raw = from_hex(value);
            if (ends(adr, "/iolinkdevice/pdin"))
                pdIn[parse_adr_port(adr, kPortPrefix)] = raw;
            else
                values[adr] = raw;
        }
    }
    HeldLock held(attr(self, "_threadLock"));
    self.attr("_timerPush")(addr, evnum, tmr, counter, pdIn, values, logger);
    return nb::none();
}

// The warning of a message that brought no document: the received text,
// escaped and cut.
void warn_empty(nb::handle peer, const PushMessage &msg, nb::handle logger) {
    if (!velkor::toolkin::log_wanted(logger, LogOp::warning)) return;
    nb::object received = nb::bytes(msg.received.data(), msg.received.size()).attr("decode")("utf-8", "replace");
    log(logger, LogOp::warning, "ifm failed to process event for %s: %s", peer, peer_text(received));
}

void dispatch(nb::handle self, nb::handle netAddr, nb::handle peer, const PushMessage &msg, nb::handle logger) {
    if (msg.body.empty()) {
        warn_empty(peer, msg, logger);
        return;
    }
    nb::object text = nb::bytes(msg.body.data(), msg.body.size()).attr("decode")("utf-8");
    nb::object doc = host_module("json").attr("loads")(text);
    if (!truthy(doc)) {
        warn_empty(peer, msg, logger);
        return;
    }
    nb::object cid = doc["cid"];
    nb::object adr;
    bool own = fw::master_core::equal(cid, attr(self, "_cid"));
    if (own) {
        adr = doc["adr"];
        own = fw::master_core::equal(adr, attr(self, "_cbAdr"));
    } else {
        adr = dict_get(doc, nb::str("adr"));
    }
    if (!own) {
        if (velkor::toolkin::log_wanted(logger, LogOp::debugPeriodic))
            log(logger, LogOp::debugPeriodic, "ifm event listener %s: foreign event discarded (cid %s, adr %s)", peer,
                peer_text(cid), peer_text(adr));
        return;
    }
    if (!registered(self, netAddr, peer)) {
        log(logger, LogOp::debugPeriodic, "ifm event listener %s: event of an unregistered master discarded", peer);
        return;
    }
    nb::object data = doc["data"];
    nb::object evnum = nb::int_(data["eventno"]);
    nb::object parts = data["srcurl"].attr("split")("/", 1);
    if (nb::len(parts) != 2)
        raise(PyExc_ValueError, percent_format(nb::str("not enough values to unpack (expected 2, got %s)"),
                                               nb::make_tuple(nb::len(parts))));
    nb::object source = parts[1];
    nb::object payload = data["payload"];
    if (starts(source, "timer[")) {
        self.attr("_processTimer")(evnum, payload, peer);
        return;
    }
    nb::object parser = get_attr(fw::types().CommDriver, ID("_parseTmgRawEvent"));
    for (nb::handle kv : payload.attr("items")()) {
        nb::object itemAdr = nb::borrow(kv)[0], item = nb::borrow(kv)[1];
        nb::object code = item["code"];
        if (!is_code_200(code)) {
            log(logger, LogOp::warning, "ifm received event with error code %s from %s", peer_text(code), peer);
            continue;
        }
        nb::object raw = from_hex(item["data"]);
        nb::object port = starts(itemAdr, "/iolinkmaster/port[") ? parse_adr_port(itemAdr, kPortPrefix) : nb::none();
        if (ends(itemAdr, "/iolinkevent")) {
            HeldLock held(attr(self, "_threadLock"));
            self.attr("_processEvent")(port, raw, peer, parser);
        } else {
            log(logger, LogOp::warning, "ifm received unknown event type from %s: %s", peer, peer_text(itemAdr));
        }
    }
}

// ---------------------------------------------------------------- stopping

// Thrown out of a push receive: close asked the thread to end.
struct ListenerStopping {};
// Thrown out of a push receive: the message passed one of its bounds.
struct PushOverrun {
    const char *what;
};

// One receive of a push message: at most kReceiveTimeout of silence (then
// PushTimeout), within the message's bounds, watching the stop flag.
std::string receive_bounded(TcpSocket &c, std::size_t n, const velkor::transport::ListenerStopFlag &stop,
                            std::chrono::steady_clock::time_point deadline, std::size_t &received) {
    using Clock = std::chrono::steady_clock;
    const auto quietUntil = Clock::now() + std::chrono::duration<double>(kReceiveTimeout);
    for (;;) {
        if (stop.requested()) throw ListenerStopping{};
        if (Clock::now() >= deadline) throw PushOverrun{"not complete in time"};
        std::string got;
        try {
            got = c.recv(n);
        } catch (const velkor::transport::TimedOut &) {
            if (Clock::now() >= quietUntil) throw PushTimeout();
            continue;
        }
        received += got.size();
        if (received > kPushSizeLimit) throw PushOverrun{"too long"};
        return got;
    }
}

// Logs the failure of a message cycle (an exception or a text).  A failure
// of the report itself (a logger or an exception text that fails in turn)
// is left alone: the listener goes on with the next message either way.
void report_failure(nb::handle logger, nb::handle peer, nb::handle text) {
    try {
        log(logger, LogOp::error, "ifm failed to process received event from %s: %s", peer, peer_text(text));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The thread body.  Only the listen IP (the stop command, a master on this
// host) and the masters registered at the listen address are read; any other
// sender's connection is closed as it is accepted.  A connection is bounded
// in time from its accept, whatever it sends, and every failure of a message
// cycle is logged and followed by the next message, so that nothing a peer
// sends ends the thread.
nb::object event_listener(nb::handle self, nb::handle netAddr, nb::handle sock) {
    using Clock = std::chrono::steady_clock;
    nb::object logger = net::optional_logger();
    auto listening = net::tcp_of(sock);
    // The sockets are closed on every way out, an unforeseen one included.
    std::unique_ptr<TcpSocket> conn;
    struct Closer {
        std::shared_ptr<TcpSocket> &listening;
        std::unique_ptr<TcpSocket> &conn;
        ~Closer() {
            if (conn) conn->close();
            listening->close();
        }
    } closer{listening, conn};
    int backlog = velkor::host::as_int(nb::int_(attr(self, "_eventListenerMaxConnections")));
    net::blocking([&] { listening->listen(backlog); });
    std::string listenIp = velkor::host::text_bytes(to_str(nb::borrow(netAddr)[0]));
    velkor::transport::ListenerStopFlag stop(net::listener_key(self, netAddr));
    std::string peer, leftover;
    Clock::time_point deadline;
    long count = 0;
    auto close_conn = [&] {
        if (!conn) return;
        velkor::host::ReleasedGil release;
        conn->close();
        conn.reset();
    };
    for (;;) {
        nb::str peerText(peer.c_str(), peer.size());
        bool accepting = false;
        try {
            if (leftover.empty()) {
                if (!peer.empty() && count > 0)
                    log(logger, LogOp::debugPeriodic, "ifm event listener %s: %s events processed", peerText, count);
                close_conn();
                if (stop.requested()) break;
                count = 0;
                peer.clear();
                accepting = true;
                auto accepted = net::blocking([&] { return listening->accept(); });
                accepting = false;
                conn = std::move(accepted.first);
                peer = velkor::transport::address_text(accepted.second);
                peerText = nb::str(peer.c_str(), peer.size());
                if (peer != listenIp && !registered(self, netAddr, peerText)) {
                    close_conn();
                    log(logger, LogOp::debugPeriodic, "ifm event listener %s: connection of an unregistered sender closed",
                        peerText);
                    peer.clear();
                    continue;
                }
                conn->set_timeout(kStopSlice);
                deadline = velkor::proto::deadline_after(Clock::now(), kPushTimeLimit);
            }
            ++count;
            TcpSocket *c = conn.get();
            std::size_t received = leftover.size();
            PushMessage msg = net::blocking([&] {
                return read_push(
                    [&](std::size_t n) { return receive_bounded(*c, n, stop, deadline, received); }, leftover);
            });
            leftover.clear();
            if (msg.stop) {
                if (velkor::transport::is_stop_command(msg.received, peer, listenIp)) break;
                close_conn();  // only the listen IP stops a listener
                continue;
            }
            if (!msg.started) {
                close_conn();
                continue;
            }
            for (auto &[len, expected] : msg.overlongChunks)
                log(logger, LogOp::warning, "ifm event invalid chunk length: %s (expected: %s)", len, expected);
            if (!msg.timedOut) leftover = msg.leftover;
            if (leftover.empty()) close_conn();
            dispatch(self, netAddr, peerText, msg, logger);
        } catch (const ListenerStopping &) {
            break;
        } catch (const PushOverrun &e) {
            log(logger, LogOp::debug, "ifm event listener %s: push %s, connection dropped", peerText, e.what);
            leftover.clear();
            close_conn();
        } catch (nb::python_error &e) {
            leftover.clear();
            close_conn();
            report_failure(logger, peerText, e.value());
        } catch (const std::exception &e) {
            leftover.clear();
            close_conn();
            // The text may quote the peer's bytes, which need not be UTF-8; a
            // system error's is the C library's message, in the locale's encoding.
            report_failure(logger, peerText,
                           dynamic_cast<const std::system_error *>(&e)
                               ? nb::object(velkor::host::system_message(e.what()))
                               : nb::bytes(e.what(), std::strlen(e.what())).attr("decode")("utf-8", "replace"));
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            leftover.clear();
            close_conn();
            report_failure(logger, peerText, nb::str("unknown failure"));
        }
        // An accept that fails (no descriptor left, say) is tried again after
        // a pause, not in a busy loop; a listening socket closed under the
        // thread ends it (the next registration starts a new one).
        if (accepting) {
            if (!listening->is_open()) break;
            net::blocking([] { std::this_thread::sleep_for(std::chrono::duration<double>(kStopSlice)); });
        }
    }
    close_conn();
    {
        velkor::host::ReleasedGil release;
        listening->close();
    }
    log(logger, LogOp::debug, "ifm stopped event listener at %s:%s", nb::borrow(netAddr)[0], nb::borrow(netAddr)[1]);
    return nb::none();
}

// Stops a listener thread that no registration holds any more (after close).
// The flag ends a thread busy with a connection; the stop command one that
// waits for the next.
void stop_left_thread(nb::handle self, nb::handle netAddr, nb::handle thread) {
    velkor::transport::request_listener_stop(net::listener_key(self, netAddr));
    std::string ip = velkor::host::text_bytes(to_str(nb::borrow(netAddr)[0]));
    unsigned short port = (unsigned short) velkor::host::as_int64(nb::int_(nb::borrow(netAddr)[1]));
    for (int attempt = 0; attempt < 5 && truthy(thread.attr("is_alive")()); ++attempt) {
        try {
            net::blocking([&] { velkor::transport::send_stop_command(ip, port); });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        thread.attr("join")(1.0);
    }
}

nb::object ip_close(nb::handle self) {
    get_attr(fw::types().HttpBaseDriver, ID("close"))(self);
    HeldLock held(attr(self, "_registryLock"));
    nb::object threads = attr(self, "_eventListenerThreads");
    nb::list keys = nb::list(threads);
    for (nb::handle netAddr : keys) {
        nb::object thread = check(PyObject_GetItem(threads.ptr(), netAddr.ptr()));
        stop_left_thread(self, netAddr, thread);
        forget_ended_thread(self, netAddr);
    }
    return nb::none();
}

}  // namespace

void define_listener(nb::handle cls) {
    ClassBuilder c(cls);
    c.def("close", &ip_close);
    c.def("_startEventListener", &start_event, nb::arg("address"), nb::arg("port"), nb::arg("netAddr"));
    c.def("_stopEventListener", &stop_event, nb::arg("address"), nb::arg("port"), nb::arg("netAddr"));
    c.def("_startTimerListener", &start_timer, nb::arg("address"), nb::arg("tmr"), nb::arg("adrs"), nb::arg("dtMs"),
          nb::arg("netAddr"));
    c.def("_stopTimerListener", &stop_timer, nb::arg("address"), nb::arg("tmr"), nb::arg("adrs"), nb::arg("netAddr"));
    c.def("_startSmobListener", &start_smob, nb::arg("address"), nb::arg("ports"), nb::arg("dtMs"),
          nb::arg("netAddr"));
    c.def("_stopSmobListener", &stop_smob, nb::arg("address"), nb::arg("ports"), nb::arg("netAddr"));
    c.def("_getEventListenerAddrPorts",
          [](nb::handle self, nb::handle netAddr) { return dict_get(attr(self, "_eventListenerPorts"), netAddr); },
          nb::arg("netAddr"));
    c.def("_getTimerListenerAddrAdrs",
          [](nb::handle self, nb::handle netAddr) { return dict_get(attr(self, "_timerListenerAdrs"), netAddr); },
          nb::arg("netAddr"));
    c.def("_getSmobListenerAddrPorts",
          [](nb::handle self, nb::handle netAddr) { return dict_get(attr(self, "_smobListenerPorts"), netAddr); },
          nb::arg("netAddr"));
    c.def("_getTimerListenerDtMs",
          [](nb::handle self, nb::handle tmr, nb::handle address) {
              nb::object v = dict_get(attr(self, "_timerListenerDtMs"), nb::make_tuple(address, tmr));
              return v.is_none() ? nb::object(nb::int_(0)) : v;
          },
          nb::arg("tmr"), nb::arg("address"));
    c.def("_getSmobListenerDtMs",
          [](nb::handle self, nb::handle address) {
              nb::object v = dict_get(attr(self, "_smobListenerDtMs"), address);
              return v.is_none() ? nb::object(nb::int_(0)) : v;
          },
          nb::arg("address"));
    c.def("_getTimerActiveIndexes", &active_indexes, nb::arg("address"));
    c.def("_hasEventSubscribedPort",
          [](nb::handle self, nb::handle address, nb::handle port) {
              return has_subscribed(address, port, attr(self, "_eventSubscribedPorts"));
          },
          nb::arg("address"), nb::arg("port"));
    c.def("_hasTimerSubscribedPort",
          [](nb::handle self, nb::handle address, nb::handle port) {
              return has_subscribed(address, port, attr(self, "_timerSubscribedPorts"));
          },
          nb::arg("address"), nb::arg("port"));
    c.def_static("_hasSubscribedPort", &has_subscribed, nb::arg("address"), nb::arg("port"), nb::arg("portList"));
    c.def("_eventListener", &event_listener, nb::arg("netAddr"), nb::arg("sock"));
    c.def("_processTimer", &process_timer, nb::arg("evnum"), nb::arg("pload"), nb::arg("addr"));
    c.def("_timerPush", &timer_push, nb::arg("addr"), nb::arg("evnum"), nb::arg("tmr"), nb::arg("counter"),
          nb::arg("pdIn"), nb::arg("data"), nb::arg("logger"));
}

}  // namespace velkor::families::ifm
