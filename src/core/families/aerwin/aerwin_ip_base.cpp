// The Aerwin network base driver: the one UDP socket on port 5010 of every
// Aerwin master, its options, discovery and master information, and the
// command channel over the socket.  An exchange (stale answers dropped,
// sends, receive windows, routing of events and process data, parking of
// other masters' replies, reply checks, timings) is one engine call with the
// GIL released; the notes it brings back are replayed in their order, in
// batches while it runs and the rest after it.
#include <optional>
#include <vector>

#include "families/aerwin/aerwin_internal.hpp"
#include "families/aerwin/engine/aerwin_channel.hpp"
#include "families/aerwin/engine/aerwin_frames.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/own_operation.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/event_queues.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::aerwin {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace engine = velkor::aerwin;
using fw::master_core::equal;
using fw::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Used to set up the socket. Requests go to the port in the _udpport attribute, which run and send
// read at each call.
constexpr unsigned short kPort = 5010;
const char kDriverName[] = "aerwin-IP";

// Builds 20 bytes counting down from 0xFF: i = 0 gives 0xFF and i = 19 gives 0xEC.
nb::bytes discovery_request() {
    std::string r;
    for (int i = 0; i < 20; ++i) r.push_back(char(0xFF - i));
    return to_bytes(r);
}

nb::object registry() { return get_attr(fw::types().IoddBaseDriver, ID("commonDrivers")); }

// ---------------------------------------------------------------- construction

void close_socket(nb::handle self) {
    // The attribute may be absent or None, and both mean there is nothing to close. Setting it to
    // None afterwards makes a second call harmless.
    nb::object sock = get_attr_opt(self, ID("_udp"));
    if (sock.is_valid() && !sock.is_none()) {
        sock.attr(ID("close"))();
        set_attr(self, ID("_udp"), Py_None);
    }
}

void ip_base_init(nb::handle self, nb::handle driverPaths, nb::handle optionsArg, nb::handle portNumbering) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    // Set before anything can raise, so a driver whose construction fails early still has a
    // readable _active.
    set_attr(self, ID("_active"), Py_False);
    get_attr(fw::types().IoddBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    // The object's real type is passed, so a subclass is checked as itself. The check comes before
    // the socket is opened: a refused second driver raises "aerwin-IP already active." without
    // having touched the port.
    nb::handle cls = nb::handle((PyObject *) Py_TYPE(self.ptr()));
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(cls)))
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    // These dictionaries are created before the socket is opened because run and replay index into
    // them without testing for their presence. The ones used there are keyed by master address.
    for (auto name : {"_readBuffer", "_hasConnErr", "lastConnTime", "_masterThreadLocks", "_pdIn", "_streamDiscard",
                      "_pdSampleTimeMs"})
        set_attr(self, nb::str(name), nb::dict());
    set_attr(self, ID("_seenDiscovery"), nb::set());
    get_attr(classes().AerwinIpCommDriver, ID("__init__"))(self);
    get_attr(fw::types().UdpBaseDriver, ID("__init__"))(self, kPort, driverPaths, options, portNumbering, 2.1);
    set_attr(self, ID("_version"), nb::str("1.9.2"));
    set_attr(self, ID("_build"), nb::str("0001"));
    set_attr(self, ID("_datum"), nb::str("2026/02/02"));
    set_attr(self, ID("_lastEventCheckTime"), nb::dict());
    set_attr(self, ID("_eventCheckDisabled"), nb::dict());
    self.attr(ID("initUdp"))(kPort);
    try {
        // The defaults of 3 are set before refreshOptions, which overwrites those that the options
        // name. Registration comes last, so a driver whose options are rejected never reaches the
        // registry.
        set_attr(self, ID("_active"), Py_True);
        set_attr(self, ID("_discoverRetries"), nb::int_(3));
        set_attr(self, ID("_sendRetries"), nb::int_(3));
        set_attr(self, ID("_recvRetries"), nb::int_(3));
        self.attr(ID("refreshOptions"))(optionsArg);
        registry().attr(ID("addBaseDriver"))(self);
    } catch (nb::python_error &) {
        // a driver that is not registered keeps no socket
        set_attr(self, ID("_active"), Py_False);
        close_socket(self);
        throw;
    }
}

// Converts to an integer and lifts anything below 1 to 1, so an exchange gets at least one try: 0
// and -2 give 1, 5 stays 5.
nb::object retries_value(nb::handle value) {
    nb::object n = fw::master_core::to_int(value);
    return fw::master_core::less(n, nb::int_(1)) ? nb::object(nb::int_(1)) : n;
}

// Both base classes refresh first, then the keys of this driver. A key that is missing leaves its
// current value alone, so a partial dictionary changes just what it names, and None changes
// nothing here.
void ip_base_refresh(nb::handle self, nb::handle optionsArg) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(fw::types().IoddBaseDriver, ID("refreshOptions"))(self, options);
    get_attr(fw::types().EthBaseDriver, ID("refreshOptions"))(self, options);
    auto has = [&](const char *key) {
        return velkor::host::contains(options, nb::str(key));
    };
    auto value = [&](const char *key) { return check(PyObject_GetItem(options.ptr(), nb::str(key).ptr())); };
    if (has("timeout")) {
        set_attr(self, ID("_udpTimeout"), value("timeout"));
        // send_rcv holds the same lock for a whole exchange, so the socket's time-out does not
        // change in the middle of one. Without a socket the value is merely stored.
        HeldLock held(get_attr(self, ID("_threadLock")));
        if (!get_attr(self, ID("_udp")).is_none()) self.attr(ID("setUdpTimeout"))();
    }
    if (has("discoverRetries")) set_attr(self, ID("_discoverRetries"), retries_value(value("discoverRetries")));
    if (has("sendRetries")) set_attr(self, ID("_sendRetries"), retries_value(value("sendRetries")));
    if (has("receiveRetries")) set_attr(self, ID("_recvRetries"), retries_value(value("receiveRetries")));
}

// ---------------------------------------------------------------- the channel

nb::object stat_add(nb::handle stat, nb::handle name, nb::handle value) {
    return get_attr(stat, name).attr(ID("add"))(value);
}

// The arguments of one exchange. The handles are borrowed from the calling method's arguments, so
// a Run must not outlive that call. rwIsdu is None or a sequence of index, subIdx and iodd;
// stopRet is None or the command number whose reply is awaited.
struct Run {
    nb::handle self;
    nb::object address;   // None or the master's address text
    std::string request;  // empty: receive only
    nb::handle stat, stopRet, rwIsdu, retries;
    bool readStream = false;
};

// What an exchange met on the way, in its order: traces and debug lines,
// events, process data, parked replies, discovery answers.
void replay(nb::handle self, nb::handle address, const std::vector<engine::Note> &notes) {
    nb::object lg = logger();
    for (const auto &note : notes) {
        nb::str sender = velkor::host::text_from(note.sender);
        switch (note.kind) {
        case engine::Note::Send:
            // A sent frame is logged under the address asked for, a received one under its actual
            // sender, because a datagram of another master can arrive during the exchange.
            log(lg, LogOp::debugSendRecv, "aerwin-IP %s: send %s", address, to_bytes(note.bytes));
            break;
        case engine::Note::Recv:
            log(lg, LogOp::debugSendRecv, "aerwin-IP %s: recv %s", sender, to_bytes(note.bytes));
            break;
        case engine::Note::Debug:
            log(lg, LogOp::debug, "%s", nb::str(note.text.c_str()));
            break;
        case engine::Note::Discard:
            log(lg, LogOp::debugPeriodic, "aerwin-IP %s: discard PD: %s", sender, to_bytes(note.bytes));
            break;
        case engine::Note::Event:
            // The event goes through the object's _processEvent, which is handed the parser of raw
            // frames and this object's handler for master events. An exception from there leaves
            // replay and is reported by run.
            self.attr(ID("_processEvent"))(0, to_bytes(note.bytes), sender,
                                            get_attr(classes().AerwinMasterDriver, ID("_parseAerwinRawEvent")),
                                            self.attr(ID("_processMasterEventsState")), false);
            break;
        case engine::Note::PdIn:
            // One entry per sender: newer process data replaces the older, so readers see the
            // latest value and not a queue.
            get_attr(self, ID("_pdIn"))[sender] = to_bytes(note.bytes);
            break;
        case engine::Note::Parked:
            // Also one entry per sender. rcv takes it out, and run throws it away before the next
            // request to that master.
            get_attr(self, ID("_readBuffer"))[sender] = to_bytes(note.bytes);
            break;
        case engine::Note::DiscoverySeen:
            // Collected for discover, which asks these masters again once the shared round is
            // over.
            get_attr(self, ID("_seenDiscovery")).attr(ID("add"))(sender);
            break;
        }
    }
}

// Keeps the connection state per master. An exchange without an address belongs to no single
// master and records nothing.
void set_conn_err(nb::handle self, nb::handle address, bool on) {
    if (address.is_none()) return;
    get_attr(self, ID("_hasConnErr"))[address] = on;
}

// Carries out one exchange in three phases: Python state is copied into the engine's call, the
// engine runs without the GIL, and its notes, counters and outcome are brought back. It takes no
// lock itself; send_rcv holds _threadLock around it. It returns the reply's bytes or raises
// according to the result kind.
nb::object run(const Run &x) {
    nb::handle self = x.self;
    engine::ChannelCall call;
    bool sending = !x.request.empty();
    nb::object lastConn = get_attr(self, ID("lastConnTime"));
    if (!x.address.is_none()) {
        call.address = host_text(x.address);
        if (sending) {
            // Stamped before the known addresses are gathered below, so a master is among them
            // from its very first request. A receive without a request leaves the time alone.
            lastConn[x.address] = velkor::toolkin::wall_time_now();
            // a reply parked for this master answers an earlier request
            velkor::host::discard_item(get_attr(self, ID("_readBuffer")), x.address);
        }
    }
    call.port = (unsigned short) int_arg(get_attr(self, ID("_udpport")));
    call.request = x.request;
    // -1 tells the engine that no particular command is awaited.
    call.stopRet = x.stopRet.is_none() ? -1 : int_arg(x.stopRet);
    call.readStream = x.readStream;
    // Without retries the two options apply separately, sends from _sendRetries and receive
    // windows from _recvRetries. A given value replaces both: retries = 2 means 2 attempts and 2
    // windows, and 0 is lifted to 1.
    long n = x.retries.is_none() ? int_arg(get_attr(self, ID("_sendRetries"))) : int_arg(x.retries);
    long w = x.retries.is_none() ? int_arg(get_attr(self, ID("_recvRetries"))) : int_arg(x.retries);
    call.attempts = int(std::max(1L, n));
    call.windows = int(std::max(1L, w));
    nb::object iodd = nb::none();
    // The iodd stays on this side; it is needed again if the engine reports an IO-Link error to
    // raise.
    if (!x.rwIsdu.is_none()) {
        call.isdu = true;
        call.index = int_arg(x.rwIsdu[0]);
        call.subIdx = int_arg(x.rwIsdu[1]);
        iodd = x.rwIsdu[2];
    }
    for (nb::handle key : lastConn) call.known.insert(velkor::host::text_bytes(nb::str(key)));
    std::vector<nb::object> buffers;  // kept alive while the engine puts into them
    nb::object discard = get_attr(self, ID("_streamDiscard"));
    nb::object sampleTimes = get_attr(self, ID("_pdSampleTimeMs"));
    nb::object queues = get_attr(self, ID("_pdStreamBuffer"));
    // Each address in _streamDiscard gets a route with its discard count and its sample time, 0 if
    // none is set. A route has a put function if a stream buffer is registered for the address;
    // otherwise it stays empty.
    for (const auto &item : velkor::host::items_of(discard)) {
        engine::StreamRoute route;
        route.discard = int_arg(item.second);
        nb::object ms = sampleTimes.attr(ID("get"))(item.first, 0);
        route.sampleMs = int_arg(fw::master_core::to_int(ms));
        nb::object q = queues.attr(ID("get"))(item.first);
        if (!q.is_none() && velkor::transport::is_stream_buffer(q)) {
            buffers.push_back(q);
            auto *eng = &velkor::transport::stream_engine(q);
            // Called from inside the exchange, where the GIL is released, so it works on the
            // buffer's engine directly and must not touch Python objects. The raw pointer stays
            // valid because buffers holds a reference to the queue.
            route.put = [eng](std::string s) { eng->put(velkor::transport::StreamMessage{nullptr, std::move(s)}); };
        }
        call.streams[velkor::host::text_bytes(nb::str(item.first))] = std::move(route);
    }
    nb::object lg = logger();
    using velkor::toolkin::log_wanted;
    // The log levels are looked up once, while the GIL is held; a change of level takes effect
    // with the next exchange.
    call.traces = log_wanted(lg, LogOp::debugSendRecv);
    call.debugLines = log_wanted(lg, LogOp::debug);
    call.periodicLines = log_wanted(lg, LogOp::debugPeriodic);
    // A full batch of notes is replayed while the exchange goes on, the GIL
    // taken back for it; a failure of the replay ends the exchange and is
    // raised once the exchange is over.
    std::optional<nb::python_error> failed;
    auto sock = fw::net::udp_of(get_attr(self, ID("_udp")));
    engine::ChannelResult r;
    {
        ReleasedGil released;
        call.replay = [&](std::vector<engine::Note> &notes) {
            // Needed before any Python call in the callback. Catching the Python error here keeps
            // it from unwinding through the engine; false tells the engine to stop.
            HeldGil gil;
            try {
                replay(self, x.address, notes);
                return true;
            } catch (nb::python_error &e) {
                failed.emplace(std::move(e));
                return false;
            }
        };
        r = engine::exchange(*sock, call);
    }
    // Comes first, so a failed replay hides the outcome of the exchange: the notes still left in
    // the result are not replayed and the connection state is not changed.
    if (failed) {
        failed->restore();
        throw nb::python_error();
    }
    // Replayed before the outcome is judged, so events and process data that arrived during an
    // exchange that timed out are still delivered.
    replay(self, x.address, r.notes);
    if (!call.address.empty()) fw::net::report_strays(self, x.address, *sock, call.address, "aerwin-IP");
    // While the GIL was released, a stream may have been removed from the dictionary. Counts are
    // written back just for addresses still present, so an ended stream does not come back.
    for (auto &[a, d] : r.discard) {
        nb::str key = velkor::host::text_from(a);
        if (velkor::host::contains(discard, key)) discard[key] = d;
    }
    switch (r.kind) {
    case engine::ChannelResult::TimedOut:
        // Logged for requests that had more than one try available; a caller passing retries = 1
        // gets the exception without a debug line.
        if (sending && (x.retries.is_none() || int_arg(x.retries) > 1))
            log(logger(), LogOp::debug, "aerwin-IP: send timeout (%s): %s", x.address,
                nb::str(engine::hex_bytes(x.request).c_str()));
        // A caller that sets its own retries is not taken as proof of a broken connection: with
        // retries = 1 a time-out raises but leaves _hasConnErr unchanged. Failed sends and
        // unresolved addresses below mark the master regardless.
        if (x.retries.is_none()) set_conn_err(self, x.address, true);
        raise(nb::handle(PyExc_TimeoutError), "timed out");
    case engine::ChannelResult::SendFailed:
        set_conn_err(self, x.address, true);
        raise_os_error(int(r.code));
    case engine::ChannelResult::Unresolved:
        set_conn_err(self, x.address, true);
        fw::net::raise_engine_error(velkor::transport::ResolveError(int(r.code), r.data));
    case engine::ChannelResult::IoLink:
        // The error came in an answer, so the connection is not marked as broken. The statistics
        // below are skipped as well.
        raise_iolink(r.code, iodd);
    default:
        break;
    }
    // Reached by a successful exchange alone, as the failures above have all raised. The send
    // figures are left out for a pure receive.
    if (!x.stat.is_none()) {
        stat_add(x.stat, ID("receiveDuration"), nb::float_(r.receive));
        stat_add(x.stat, ID("receiveRepeats"), nb::int_(r.window));
        if (sending) {
            stat_add(x.stat, ID("sendReceiveDuration"), nb::float_(r.sendReceive));
            stat_add(x.stat, ID("sendRepeats"), nb::int_(r.attempt));
        }
    }
    set_conn_err(self, x.address, false);
    return to_bytes(r.data);
}

// For callers that already hold _threadLock, as send_rcv does. An empty request is refused because
// run would take it for a receive without a send.
nb::object send_rcv_no_lock(nb::handle self, nb::handle address, nb::handle udp, nb::handle stat, nb::handle stopRet,
                            nb::handle rwIsdu, nb::handle retries) {
    Run x{self, nb::borrow(address), bytes_arg(udp), stat, stopRet, rwIsdu, retries};
    if (x.request.empty()) raise(nb::handle(PyExc_ValueError), "empty request");
    return run(x);
}

// The exchange's steps run directly where the driver's class takes them
// unchanged, and through the object where a class overrides them.
OwnOperation &own_unlocked() {
    // Built on first use, by which time define_ip_base has stored the class object it refers to.
    static OwnOperation own(classes().AerwinIpBaseDriver, "_sendRcvNoLock");
    return own;
}

// The lock covers sending and receiving together, so two threads using this driver cannot take
// each other's replies. Whether the inner step is overridden is decided with the lock already
// held.
nb::object send_rcv(nb::handle self, nb::handle address, nb::handle udp, nb::handle stat, nb::handle stopRet,
                    nb::handle rwIsdu, nb::handle retries) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    if (own_unlocked()(self)) return send_rcv_no_lock(self, address, udp, stat, stopRet, rwIsdu, retries);
    return self.attr(ID("_sendRcvNoLock"))(address, udp, stat, stopRet, rwIsdu, retries);
}

// A reply parked for the address during another master's exchange is handed out first and removed,
// so it is delivered once. It is returned without comparing it with stopRet and without adding to
// stat. Stream reads and receives without an address go straight to the socket.
nb::object rcv(nb::handle self, nb::handle address, nb::handle stat, nb::handle stopRet, nb::handle rwIsdu,
               nb::handle readStream, nb::handle retries) {
    bool stream = truthy(readStream);
    if (!address.is_none() && !stream) {
        nb::object parked = get_attr(self, ID("_readBuffer"));
        if (velkor::host::contains(parked, address)) return parked.attr(ID("pop"))(address);
    }
    Run x{self, nb::borrow(address), {}, stat, stopRet, rwIsdu, retries, stream};
    return run(x);
}

// Sends without waiting for an answer and without taking the lock. An OSError marks the master's
// connection as broken before it is passed on; a successful send does not clear the mark, which is
// left to a completed exchange.
void send(nb::handle self, nb::handle address, nb::handle udp) {
    log(logger(), LogOp::debugSendRecv, "aerwin-IP %s: send %s", address, udp);
    try {
        get_attr(self, ID("_udp")).attr(ID("sendto"))(udp, nb::make_tuple(address, get_attr(self, ID("_udpport"))));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) set_conn_err(self, address, true);
        throw;
    }
}

nb::object write_cmd_ex(nb::handle self, nb::handle address, nb::handle cmd, nb::handle stat, nb::handle value,
                        nb::handle noLock, nb::handle rwIsdu, nb::handle retries) {
    // The frame is built before any lock is taken, so a command or value that does not fit raises
    // OverflowError or IndexError with nothing sent.
    long c = int_arg(cmd);
    std::string data = bytes_arg(value);
    nb::object request = to_bytes(frame_step([&] { return engine::gen_cmd(c, data); }));
    static OwnOperation ownLocked(classes().AerwinIpBaseDriver, "_sendRcv");
    bool unlocked = truthy(noLock);
    // cmd is passed on as stopRet, so the exchange waits for the answer to this very command. Both
    // routes are tested for an override: one in a subclass is called through the object, otherwise
    // the C++ function is called directly.
    if (unlocked ? own_unlocked()(self) : ownLocked(self))
        return (unlocked ? send_rcv_no_lock : send_rcv)(self, address, request, stat, cmd, rwIsdu, retries);
    return self.attr(unlocked ? ID("_sendRcvNoLock") : ID("_sendRcv"))(address, request, stat, cmd, rwIsdu, retries);
}

// Goes through _writeCmdEx on the object, so an override is honoured, and then lets
// process_cmd_ret check the reply against cmd. rwIsdu and retries keep their default of None, so
// the driver's own retry options apply.
nb::object write_cmd(nb::handle self, nb::handle address, nb::handle cmd, nb::handle stat, nb::handle value,
                     nb::handle noLock) {
    nb::object reply = self.attr(ID("_writeCmdEx"))(address, cmd, stat, value, noLock);
    return process_cmd_ret(reply, cmd);
}

// Sends the command with no data. A reply that is not UTF-8 raises UnicodeDecodeError, which
// process_discover_data relies on to drop a single master.
nb::object read_cmd_str(nb::handle self, nb::handle address, nb::handle cmd, nb::handle stat, nb::handle noLock) {
    return self.attr(ID("_writeCmd"))(address, cmd, stat, nb::bytes("", 0), noLock).attr(ID("decode"))("utf-8");
}

// ---------------------------------------------------------------- master information and discovery

}  // namespace

// Outside the unnamed namespace because the header declares it for the other Aerwin files. Entries
// without a source here are present as None, so readers find the same keys for every master. The
// serial number is shown in hex: the bytes 01 AB become "01ab".
nb::dict master_info(nb::handle address, nb::handle serial, nb::handle product, nb::handle vendor, nb::handle stack,
                     nb::handle firmware, nb::handle appTag) {
    nb::dict info;
    info["Address"] = address;
    info["MAC Address"] = nb::none();
    info["Vendor ID"] = nb::none();
    info["Device ID"] = nb::none();
    info["Serial Number"] = serial.attr(ID("hex"))();
    info["Vendor Name"] = vendor;
    info["Product Name"] = product;
    info["Product Code"] = nb::none();
    info["Firmware Version"] = firmware;
    info["Stack Version"] = stack;
    info["Hardware-Revision"] = nb::none();
    info["Application Tag"] = appTag;
    return info;
}

namespace {

// Runs five exchanges, commands 32 to 36. The serial number is read as raw bytes and the rest as
// text. _masterInfo is replaced after the last one succeeds, so a failure on the way keeps the
// earlier value; it holds the master read most recently, whichever address that was.
nb::object get_master_info_ex(nb::handle self, nb::handle address, nb::handle stat, nb::handle options,
                              nb::handle noLock) {
    nb::object serial = self.attr(ID("_writeCmd"))(address, 32, stat, nb::bytes("", 0), noLock);
    nb::object product = self.attr(ID("_readCmdStr"))(address, 33, stat, noLock);
    nb::object vendor = self.attr(ID("_readCmdStr"))(address, 34, stat, noLock);
    nb::object stack = self.attr(ID("_readCmdStr"))(address, 35, stat, noLock);
    nb::object firmware = self.attr(ID("_readCmdStr"))(address, 36, stat, noLock);
    nb::dict info = master_info(address, serial, product, vendor, stack, firmware, nb::none());
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// The address is registered after its information was read, so a master that fails to answer is
// not registered by this call.
nb::object get_master_info(nb::handle self, nb::handle address, nb::handle stat, nb::handle noLock) {
    nb::object info = self.attr(ID("_getMasterInfo"))(address, stat, nb::none(), noLock);
    if (truthy(info)) self.attr(ID("_registerMasterIp"))(address);
    return info;
}

// The content of the discovery answer is not used: it shows that something answers at addr, and
// the details are then read with the ordinary commands, without taking the lock. Undecodable text
// and a time-out give None, so one bad master does not end the discovery; other errors pass
// through.
nb::object process_discover_data(nb::handle self, nb::handle data, nb::handle addr, nb::handle options) {
    nb::object info;
    try {
        info = self.attr(ID("getMasterInfo"))(addr, nb::none(), true);
    } catch (nb::python_error &e) {
        // A master whose texts are no UTF-8 costs only its own answer.
        if (e.matches(PyExc_UnicodeDecodeError)) {
            log(logger(), LogOp::debug, "%s %s: discovery answer dropped: %s", self.attr(ID("driverName"))(), addr,
                nb::borrow(e.value()));
            return nb::none();
        }
        if (!e.matches(PyExc_TimeoutError)) throw;
        log(logger(), LogOp::warning, "Failed connection to %s %s: %s (try reconnect WiFi)",
            self.attr(ID("driverName"))(), addr, velkor::toolkin::peer_text(e.value()));
        return nb::none();
    }
    auto f = [&](const char *key) { return info.attr(ID("get"))(nb::str(key)); };
    // The positions are part of the contract with the shared discovery, so the order must not
    // change. Entries that master_info leaves as None stay None.
    return nb::make_tuple(f("MAC Address"), f("Firmware Version"), f("Vendor ID"), f("Device ID"), f("Application Tag"),
                          f("Vendor Name"), f("Product Name"), f("Product Code"), f("Serial Number"));
}

// The shared discovery, then each master whose answer an information read
// met, asked again alone (asked together, their answers would again arrive
// while another master's information is read).
nb::object discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match) {
    nb::object seen = get_attr(self, ID("_seenDiscovery"));
    // Removes addresses noted by exchanges before this discovery, which would otherwise be asked
    // again.
    seen.attr(ID("clear"))();
    nb::object found = self.attr(ID("_udpDiscover"))(discovery_request(), address, options, match);
    if (!PyList_Check(found.ptr())) return found;
    // Remembers who was asked, so a master that never answers is asked once and the loop ends.
    // Example: A and B answer together and B's answer arrives while A is being read. found holds
    // A, B is in seen, so B is asked alone and added; the next round finds nobody left.
    nb::list asked;
    for (;;) {
        nb::object next = nb::none();
        // Copied anew in each round, so an address noted during a single request gets its turn
        // too.
        for (nb::handle a : nb::list(seen)) {
            bool known = velkor::host::contains(asked, a);
            for (nb::handle b : found) known = known || equal(get_attr(b, ID("address")), a);
            if (!known) {
                next = nb::borrow(a);
                break;
            }
        }
        if (next.is_none()) break;
        asked.append(next);
        nb::list one;
        one.append(next);
        nb::object more = self.attr(ID("_udpDiscover"))(discovery_request(), one, options, match);
        if (PyList_Check(more.ptr()))
            found.attr(ID("extend"))(more);
        else
            found.attr(ID("append"))(more);
    }
    seen.attr(ID("clear"))();
    return found;
}

// With connect set, the constructor may contact the master. A time-out becomes
// CouldNotOpenMasterException with the same text; other errors keep their type.
nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object opts = velkor::framework::master_options(self, options);
    try {
        return classes().AerwinIpMasterDriver(self, target, opts, connect);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

}  // namespace

void define_ip_base(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object empty = nb::bytes("", 0);
    {
        ClassBuilder c(m, "AerwinBaseDriver", {}, "aer-win base driver.");
        // The reference is released into a plain handle, so the class object is kept alive without
        // an owner that would drop it at exit. The two helper classes come first because
        // AerwinIpBaseDriver names them as bases.
        classes().AerwinBaseDriver = c.type().release();
        c.def("discoveryBlink", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("target"));
    }
    {
        ClassBuilder c(m, "AerwinIpCommDriver", {fw::types().IpCommDriver}, "aer-win IP comm driver.");
        classes().AerwinIpCommDriver = c.type().release();
        c.def("__init__", [](nb::handle self) { get_attr(fw::types().IpCommDriver, ID("__init__"))(self); });
    }
    // The order of the bases sets Python's method lookup: AerwinBaseDriver comes first, so its
    // discoveryBlink, which raises NotSupportedError, wins over one from the framework classes.
    ClassBuilder c(m, "AerwinIpBaseDriver",
                   {classes().AerwinBaseDriver, fw::types().UdpBaseDriver, fw::types().IoddBaseDriver,
                    classes().AerwinIpCommDriver},
                   "aer-win IP base driver.");
    classes().AerwinIpBaseDriver = c.type().release();
    c.def("__init__", &ip_base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = false);
    c.def("getMasterInfo", &get_master_info, nb::arg("address"), nb::arg("stat") = none, nb::arg("noLock") = false);
    c.def("_getMasterInfo", &get_master_info_ex, nb::arg("address"), nb::arg("stat") = none,
          nb::arg("options") = none, nb::arg("noLock") = false);
    c.def("discover", &discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none);
    c.def("refreshOptions", &ip_base_refresh, nb::arg("options"));
    // Returns the data with a flag that is true for the single byte "0": b"0" gives (b"0", True),
    // anything else gives False.
    c.def("_processDiscoverRet", [](nb::handle, nb::handle data, nb::handle addr) {
        return nb::make_tuple(data, equal(data, nb::bytes("0", 1)));
    }, nb::arg("data"), nb::arg("addr"));
    c.def("_processDiscoverData", &process_discover_data, nb::arg("data"), nb::arg("addr"), nb::arg("options") = none);
    c.def("_processMasterEventsState",
          [](nb::handle self, nb::handle mode, nb::handle code, nb::handle instance, nb::handle address,
             nb::handle port) {
              // The address must already have an entry in _lostDevice, or the lookup raises. The
              // entry itself is passed on, and mode and instance are not used.
              nb::object lost = check(PyObject_GetItem(get_attr(self, ID("_lostDevice")).ptr(), address.ptr()));
              master_events_state(code, port, lost);
          },
          nb::arg("mode"), nb::arg("code"), nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def("_checkAndStopStreaming", [](nb::handle, nb::handle) {}, nb::arg("stat"));
    c.def_static("driverName", [] { return nb::str(kDriverName); });
    c.def_static("getMasterDriverType", [] { return nb::borrow(classes().AerwinIpMasterDriver); });
    c.def("_readCmdStr", &read_cmd_str, nb::arg("address"), nb::arg("cmd"), nb::arg("stat"),
          nb::arg("noLock") = false);
    c.def("_writeCmd", &write_cmd, nb::arg("address"), nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty,
          nb::arg("noLock") = false);
    // The None defaults make an ordinary command use the configured retries and carry no index
    // information. _sendRcv and _sendRcvNoLock have no defaults, so an override there receives all
    // six values.
    c.def("_writeCmdEx", &write_cmd_ex, nb::arg("address"), nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty,
          nb::arg("noLock") = false, nb::arg("rwIsdu") = none, nb::arg("retries") = none);
    c.def("_sendRcv", &send_rcv, nb::arg("address"), nb::arg("udp"), nb::arg("stat"), nb::arg("stopRet"),
          nb::arg("rwIsdu"), nb::arg("retries"));
    c.def("_sendRcvNoLock", &send_rcv_no_lock, nb::arg("address"), nb::arg("udp"), nb::arg("stat"),
          nb::arg("stopRet"), nb::arg("rwIsdu"), nb::arg("retries"));
    c.def("_send", &send, nb::arg("address"), nb::arg("udp"));
    c.def("_rcv", &rcv, nb::arg("address"), nb::arg("stat"), nb::arg("stopRet"), nb::arg("rwIsdu") = none,
          nb::arg("readStream") = false, nb::arg("retries") = none);
}

}  // namespace velkor::families::aerwin
