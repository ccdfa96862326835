// AerwinIpMasterDriver: one Aerwin master over UDP.  Connection with the
// counting connect command and the keep-alive timer, parameter and process
// data access through the base driver's channel, and hardware streaming of
// the master's 250 ms process-data raster.
#include "families/aerwin/aerwin_internal.hpp"
#include "families/aerwin/engine/aerwin_frames.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/repeat_timer.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/event_queues.hpp"

namespace velkor::families::aerwin {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace engine = velkor::aerwin;
using fw::master_core::equal;
using fw::master_core::HeldLock;
using fw::master_core::less;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

// Free functions take a Python object as self and become its methods in define_ip_master, at the
// end. They keep their state in Python attributes and call each other by attribute name, so a
// subclass that overrides one of those methods is honoured. State the base driver needs per
// master, such as the last connect time, the cached input data and the running streams, sits in
// its dictionaries under the master's address. ip_connect sends the connect command, reads the
// master info and then starts a timer that repeats the command when the link has been idle.
// Streaming begins with stream_start, is polled through has_data and ends with stream_stop, which
// leaves samples already buffered for has_data to hand out.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
nb::object registry() { return get_attr(fw::types().IoddBaseDriver, ID("commonDrivers")); }
nb::bytes one_byte(long v) {
    // Keeps the low eight bits, so 0x98 goes out as that byte whether char is signed or not.
    char c = char(v);
    return nb::bytes(&c, 1);
}

// ---------------------------------------------------------------- construction and connection

void ip_master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle optionsArg,
                    nb::handle connect) {
    // None becomes an empty dict because the retry lookup below calls get on the options.
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    get_attr(classes().AerwinMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(fw::types().IpMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    // These fields must exist before connect runs: the connect command reads the rotation counter,
    // and the failure path reads the timer field.
    set_attr(self, ID("_refreshConnTimer"), Py_None);
    set_attr(self, ID("_sendConnectRot"), nb::int_(1));
    set_attr(self, ID("_streamReqCnt"), nb::int_(0));
    nb::object addr = address_of(self);
    set_attr(self, ID("_commAddr"), addr);
    // Starts the idle clock at construction. Without an entry, check_refresh_connection falls back
    // to 0 and sees a very long idle time.
    get_attr(baseDrv, ID("lastConnTime"))[addr] = velkor::toolkin::wall_time_now();
    nb::object retries = fw::master_core::to_int(options.attr(ID("get"))(nb::str("connectRetries"), 3));
    // At least one attempt is kept: connectRetries of 0 or -2 becomes 1, so get_portmast_bridge
    // calls discover at least once. A missing option gives 3.
    set_attr(self, ID("_retries"), less(retries, nb::int_(1)) ? nb::object(nb::int_(1)) : retries);
    bool full = truthy(connect);
    try {
        // The master is contacted even when connect is false. That case is a probe: check is true,
        // the cycle time step is skipped, and the connection is closed again below.
        self.attr(ID("connect"))(options, nb::arg("check") = !full);
    } catch (nb::python_error &e) {
        // A probe that failed but still reads as connected is closed before the error goes on to
        // the caller.
        if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, nb::arg("check") = true);
        throw;
    }
    if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, nb::arg("check") = true);
    // Reached only when connect, and for a probe also the disconnect, came back without an error,
    // so a constructor that throws does not register its object here.
    registry().attr(ID("addMasterDriver"))(addr, self);
}

nb::object driver_name_of(nb::handle self) { return self.attr(ID("driverName"))(); }

// Raises the UDP timeout to fit a slow master and never lowers it. Sub-index 2 of index 0 takes
// ip_read's one-byte path, and that byte is decoded into milliseconds.
void apply_cycle_time(nb::handle self) {
    nb::object page = self.attr(ID("read"))(0, 0, 2);
    nb::object decoded = get_attr(fw::types().Portdev, ID("parseCycleTimeMs"))(fw::master_core::item(page, 0));
    nb::object ms = fw::master_core::item(decoded, 0);
    if (ms.is_none()) return;  // the page names no cycle time
    // The result is in seconds: a cycle of 10 ms gives 10 / 1000 * 232 = 2.32 s. True division
    // keeps the fraction that an integer division would drop.
    nb::object needed = check(PyNumber_Multiply(
        check(PyNumber_TrueDivide(ms.ptr(), nb::int_(1000).ptr())).ptr(), nb::int_(232).ptr()));
    nb::object base = base_of(self);
    if (!less(get_attr(base, ID("_udpTimeout")), needed)) return;
    log(logger(), LogOp::info, "%s %s: Increasing timeout to %.1f s (master cycle time %s ms)", driver_name_of(self),
        address_of(self), needed, ms);
    // The stored value also steers the keep-alive: a cycle of 25 ms gives 5.8 s, which is no
    // longer below 5 s, so check_refresh_connection waits for 10 s of idle time instead of 2.1 s.
    set_attr(base, ID("_udpTimeout"), needed);
    base.attr(ID("setUdpTimeout"))();
}

// Raises DriverException when already connected, when the connect command gets no reply data, or
// when no master info comes back. The later steps change the registry and start the timer, so they
// run inside a block that undoes them on failure.
void ip_connect(nb::handle self, nb::handle options, nb::handle check, nb::handle activatePorts) {
    nb::object addr = address_of(self);
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, concat(concat(nb::str("Master "), nb::str(addr)), nb::str(" already connected.")));
    // Taken before the first command, so the time given to _connectStat covers the connect
    // command, the master info and the cycle time read.
    double t0 = velkor::toolkin::monotonic_seconds();
    fw::master_core::ConnectUndo undo(self);
    if (!truthy(self.attr(ID("_sendConnectCmd"))())) raise(tk().DriverException, "Failed to connect");
    nb::object info = self.attr(ID("getMasterInfo"))();
    if (info.is_none() || !truthy(info))
        raise(tk().DriverException, concat(concat(driver_name_of(self), nb::str(" master not found at ")), nb::str(addr)));
    try {
        registry().attr(ID("addActiveMasterDriver"))(addr, self);
        // The port count is asked for only while it is 0; a count already known is kept on a
        // reconnect.
        if (equal(get_attr(self, ID("numPorts")), nb::int_(0))) self.attr(ID("_getNumPorts"))(options);
        if (!truthy(check)) {
            apply_cycle_time(self);
            self.attr(ID("_connectStat"))(velkor::toolkin::monotonic_seconds() - t0);
        }
        set_attr(self, ID("_connected"), Py_True);
        self.attr(ID("_startConnRefresh"))();
    } catch (nb::python_error &) {
        // a connection that did not come about leaves no active master or
        // keep-alive behind
        undo([self] {
            // The reference is taken first because stop_conn_refresh sets the field to None, while
            // join_timer still needs the timer. It is None when the failure came before a timer
            // was made.
            nb::object keepAlive = get_attr(self, ID("_refreshConnTimer"));
            self.attr(ID("_stopConnRefresh"))();
            velkor::toolkin::join_timer(keepAlive);
        });
        throw;
    }
}

void ip_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                   nb::handle check) {
    // A second disconnect is an error, except with removeDriverOrigin, which lets the clean-up run
    // on a master that is already disconnected.
    if (!truthy(self.attr(ID("connected"))()) && !truthy(removeDriverOrigin))
        raise(tk().DriverException,
              concat(concat(nb::str("Master "), nb::str(address_of(self))), nb::str(" already disconnected.")));
    // _disconnectMaster is called twice. This first call, with checkOnly, comes before the timer
    // and the connected flag are touched, so an error raised here leaves both as they were.
    self.attr(ID("_disconnectMaster"))(options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    // The keep-alive ends before the master reads as disconnected: a
    // disconnect cut short in between is done again by the next one.
    nb::object keepAlive = get_attr(self, ID("_refreshConnTimer"));
    self.attr(ID("_stopConnRefresh"))();
    velkor::toolkin::join_timer(keepAlive);
    set_attr(self, ID("_connected"), Py_False);
    self.attr(ID("_disconnectMaster"))(options, force, removeDriverOrigin);
}

// Sends command 1 with a running count as its data byte. Returns false when the base driver has no
// UDP object or the reply is empty. Errors from the write are passed on after the timeout is put
// back.
nb::object send_connect_cmd(nb::handle self, nb::handle noLock, nb::handle timeout) {
    nb::object base = base_of(self);
    if (get_attr(base, ID("_udp")).is_none()) return nb::bool_(false);
    nb::object payload;
    {
        // The keep-alive timer and a caller may both come here. The lock covers the timeout
        // change, the write and the counter step together, so the two cannot use the same count or
        // disturb each other's timeout. It is already held, hence the true passed as noLock below.
        HeldLock held(get_attr(self, ID("_commThreadLock")));
        if (!timeout.is_none()) base.attr(ID("setUdpTimeout"))(timeout);
        try {
            long rot = int_arg(get_attr(self, ID("_sendConnectRot")));
            payload = self.attr(ID("_writeCmd"))(1, nb::none(), one_byte(rot), true);
            // The count runs from 1 to 16 and then starts again: after 16, 17 exceeds the limit
            // and 1 is stored. It moves only after the write returned, so a command that raised is
            // repeated with the same count.
            set_attr(self, ID("_sendConnectRot"), nb::int_(rot + 1 > 16 ? 1 : rot + 1));
        } catch (nb::python_error &) {
            if (!timeout.is_none()) base.attr(ID("setUdpTimeout"))();
            throw;
        }
        if (!timeout.is_none()) base.attr(ID("setUdpTimeout"))();
    }
    // An empty reply does not renew lastConnTime, so the link still counts as idle, although the
    // counter has already moved on.
    if (!truthy(payload)) return nb::bool_(false);
    get_attr(base, ID("lastConnTime"))[address_of(self)] = velkor::toolkin::wall_time_now();
    return nb::bool_(true);
}

void check_refresh_connection(nb::handle self) {
    nb::object base = base_of(self);
    nb::object last = get_attr(base, ID("lastConnTime")).attr(ID("get"))(address_of(self), 0);
    double idle = nb::cast<double>(nb::float_(velkor::toolkin::seconds_since(last)));
    double threshold = less(get_attr(base, ID("_udpTimeout")), nb::float_(5.0)) ? 2.1 : 10.0;
    if (idle < threshold) return;
    log(logger(), LogOp::debug, "aerwin-IP: %s: sending connection refresh (%.1f s)", address_of(self), idle);
    try {
        // The short timeout limits how long a silent master keeps the communication lock from
        // other callers. A false result needs no handling: lastConnTime stays old, so the next
        // tick tries again.
        self.attr(ID("_sendConnectCmd"))(nb::arg("timeout") = 0.1);
    } catch (nb::python_error &e) {
        // Only ordinary errors are swallowed. KeyboardInterrupt and SystemExit do not derive from
        // Exception and are passed on.
        if (!e.matches(PyExc_Exception)) throw;
        // the timer goes on: the next idle tick tries again
        log(logger(), LogOp::warning, "aerwin-IP: %s: connection refresh failed: %s", address_of(self),
            velkor::toolkin::peer_text(e.value()));
    }
}

// Puts the timer in its field before starting it, so stop_conn_refresh can find it as soon as it
// runs. If the start fails the field returns to None, and a later stop has nothing to cancel.
void start_conn_refresh(nb::handle self) {
    log(logger(), LogOp::debug, "%s", concat(nb::str("Start connection refresh timer: "), nb::str(address_of(self))));
    nb::object timer = tk().RepeatTimer("connection timer", 1.5, self.attr(ID("_checkRefreshConnection")));
    set_attr(self, ID("_refreshConnTimer"), timer);
    try {
        velkor::toolkin::start_timer(timer);
    } catch (nb::python_error &) {
        set_attr(self, ID("_refreshConnTimer"), nb::none());
        throw;
    }
}

// Cancels without waiting for a tick that is still running. Callers that must wait take the timer
// reference beforehand and join it themselves, since the field is None afterwards. Without a timer
// it does nothing.
void stop_conn_refresh(nb::handle self) {
    nb::object timer = get_attr(self, ID("_refreshConnTimer"));
    if (timer.is_none()) return;
    log(logger(), LogOp::debug, "%s", concat(nb::str("Stop connection refresh timer: "), nb::str(address_of(self))));
    timer.attr(ID("cancel"))();
    set_attr(self, ID("_refreshConnTimer"), Py_None);
}

// The answer is stored even when it is empty; ip_connect judges it and raises.
nb::object get_master_info(nb::handle self) {
    nb::object info = base_of(self).attr(ID("getMasterInfo"))(address_of(self), self.attr(ID("_getStat"))(-1));
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// Calls discover up to _retries times, with no pause added here, and returns the first non-empty
// answer. With 3 retries the exception follows the third empty one. An error raised by discover
// itself ends the loop at once.
nb::object get_portmast_bridge(nb::handle self) {
    long retries = int_arg(get_attr(self, ID("_retries")));
    for (long i = 0; i < retries; ++i) {
        nb::object found = base_of(self).attr(ID("discover"))(address_of(self));
        if (truthy(found)) return found;
    }
    raise(tk().DriverException,
          percent_format(nb::str("Failed to get master for %s. Please reboot master or increase connectRetries "
                                 "parameter (actual: %s)"),
                         nb::make_tuple(address_of(self), get_attr(self, ID("_retries")))));
}

// ---------------------------------------------------------------- data access

nb::object stat_or_port(nb::handle self, nb::handle stat, nb::handle port) {
    // An empty stat counts as not given, just like None, and is then derived from the port.
    return truthy(stat) ? nb::borrow(stat) : self.attr(ID("_getStat"))(port);
}

// Index 0 is read with command 1, by address and possibly in several steps. Other indexes go out
// as one ISDU read request with command 4.
nb::object ip_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle statArg,
                   nb::handle iodd, nb::handle noLock) {
    nb::object stat = stat_or_port(self, statArg, port);
    long idx = int_arg(index), sub = int_arg(subIdx);
    if (idx == 0) {
        // Sub-index 0 means the whole page of 16 bytes, any other sub-index a single byte.
        std::size_t wanted = sub == 0 ? 16 : 1;
        std::string page;
        int empty = 0;
        while (page.size() < wanted) {
            // The address follows from the bytes collected so far, so the loop adapts to the reply
            // size: if each reply brings 4 bytes, the requests start at offsets 0, 4, 8 and 12.
            long addr = frame_step([&] { return engine::page_address(sub, page.size()); });
            std::string data = bytes_arg(self.attr(ID("_writeCmd"))(1, stat, one_byte(addr), nb::arg("noLock") = noLock));
            if (data.empty()) {
                // a master that keeps answering without data gives no page
                if (++empty >= 16)
                    raise(tk().DriverException,
                          percent_format(nb::str("No data from direct parameter page at address %d"), nb::make_tuple(addr)));
                continue;
            }
            page += data;
        }
        // Cuts off surplus bytes: a 4-byte reply to a single-byte read still returns 1 byte.
        return to_bytes(page.substr(0, wanted));
    }
    std::string req = frame_step([&] { return engine::isdu_request(idx, sub, {}, true); });
    return self.attr(ID("_writeCmdEx"))(4, stat, to_bytes(req), nb::arg("noLock") = noLock,
                                        nb::arg("rwIsdu") = nb::make_tuple(index, subIdx, iodd));
}

// Unlike ip_read, this has no separate path for index 0: each write is an ISDU request with
// command 4. The result is 1 when the reply is non-empty, otherwise 0.
nb::object ip_write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                    nb::handle statArg, nb::handle iodd) {
    nb::object stat = stat_or_port(self, statArg, port);
    long idx = int_arg(index), sub = int_arg(subIdx);
    std::string value = bytes_arg(data);
    std::string req = frame_step([&] { return engine::isdu_request(idx, sub, value, false); });
    nb::object r = self.attr(ID("_writeCmdEx"))(4, stat, to_bytes(req), nb::arg("rwIsdu") = nb::make_tuple(index, subIdx, iodd));
    return nb::int_(truthy(r) ? 1 : 0);
}

// Sends nothing: it returns the input data the base driver holds for this address, or None when
// there is none yet.
nb::object read_process_data(nb::handle self, nb::handle, nb::handle, nb::handle) {
    return get_attr(base_of(self), ID("_pdIn")).attr(ID("get"))(address_of(self));
}

nb::object write_process_data(nb::handle self, nb::handle, nb::handle pdOut, nb::handle stat) {
    std::string out = bytes_arg(pdOut);
    // The field is a zero byte, a length byte and the data: the two bytes 01 02 become 00 02 01
    // 02, and empty data becomes 00 00. The length has one byte, so 256 bytes or more raise before
    // anything is sent.
    std::string field = frame_step([&] {
        if (out.size() > 0xFF) throw std::overflow_error("int too big to convert");
        return std::string(1, '\0') + char(out.size()) + out;
    });
    nb::object r = self.attr(ID("_writeCmd"))(6, stat, to_bytes(field));
    return nb::int_(truthy(r) ? 1 : 0);
}

nb::object set_pd_valid(nb::handle self, nb::handle port, nb::handle pdValid) {
    nb::object r = self.attr(ID("_writeCmd"))(8, self.attr(ID("_getStat"))(port), one_byte(truthy(pdValid) ? 0x98 : 0x99));
    return nb::int_(truthy(r) ? 1 : 0);
}

// ---------------------------------------------------------------- hardware streaming

nb::object stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    // the streaming limits read (minDt, scale, maxDt, minDtTimedMs): hardware 250 ms to 250 s
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    // The check takes the limits in another order than the spec returns them: scale first, then
    // minimum, maximum and timed minimum.
    nb::object setup = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], timedSampling);
    // The sample time is the product of the first two results; 2 and 250 would give 500 ms.
    nb::object sample = check(PyNumber_Multiply(nb::object(setup[0]).ptr(), nb::object(setup[1]).ptr()));
    // When the third result is set, the caller gets -1 with the sample time, and no stream state
    // has been touched.
    if (truthy(setup[2])) return nb::make_tuple(-1, sample);
    nb::object base = base_of(self), addr = address_of(self);
    // A count of 0 makes the first has_data call that finds no buffered sample send the stream
    // command at once. The buffer is emptied before the stream is marked as running, so samples of
    // an earlier stream are not mixed in.
    set_attr(self, ID("_streamReqCnt"), nb::int_(0));
    self.attr(ID("clearStreamBuffer"))();
    get_attr(base, ID("_pdSampleTimeMs"))[addr] = sample;
    // The presence of this key marks the stream as running; has_data and stream_stop test for the
    // key, not its value.
    get_attr(base, ID("_streamDiscard"))[addr] = 0;
    self.attr(ID("_sendConnectCmd"))();
    return nb::make_tuple(0, sample);
}

// Ends the stream by removing its dictionary entries; no command goes to the master. A stop
// without a running stream returns early, so it may be called twice.
void stream_stop(nb::handle self) {
    nb::object base = base_of(self), addr = address_of(self);
    nb::object discard = get_attr(base, ID("_streamDiscard"));
    bool has = velkor::host::contains(discard, addr);
    if (!has) return;
    discard.attr(ID("pop"))(addr);
    get_attr(base, ID("_pdSampleTimeMs")).attr(ID("pop"))(addr, nb::none());
}

// The buffer must hold an item, because get_nowait raises on an empty queue. The result is the
// pair of length and data that has_data returns.
nb::object take_sample(nb::handle buffer) {
    nb::object item = buffer.attr(ID("get_nowait"))();
    return nb::make_tuple(nb::len(item), item);
}

// Buffered samples go first, even after a stop. Only a running stream with an empty buffer touches
// the network, and a poll without data gives length 0 and empty bytes, not an error.
nb::object has_data(nb::handle self) {
    nb::object buffer = self.attr(ID("getStreamBuffer"))();
    if (!truthy(buffer.attr(ID("empty"))())) return take_sample(buffer);
    nb::object base = base_of(self), addr = address_of(self);
    // after the stop only what the stream left behind is handed over
    bool streaming = velkor::host::contains(get_attr(base, ID("_streamDiscard")), addr);
    if (!streaming) return nb::make_tuple(0, nb::bytes("", 0));
    nb::object stat = self.attr(ID("_getStat"))(0);
    // Keeps a poll short. The changed timeout belongs to the base driver, so both the error path
    // and the normal path below must reset it.
    base.attr(ID("setUdpTimeout"))(0.03);
    nb::object data;
    try {
        // The stream command goes out on every fourth call that gets this far: a count of 0 sends
        // and stores 3, and the next three calls only receive while it falls to 2, 1 and 0. Calls
        // answered from the buffer above do not count.
        long cnt = int_arg(get_attr(self, ID("_streamReqCnt")));
        if (cnt <= 0) {
            // Stored before sending, so a command that times out is not repeated on the very next
            // call.
            set_attr(self, ID("_streamReqCnt"), nb::int_(3));
            try {
                self.attr(ID("_writeCmdEx"))(engine::kCmdStream, stat, nb::arg("noLock") = true, nb::arg("retries") = 1);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
            }
        } else {
            set_attr(self, ID("_streamReqCnt"), nb::int_(cnt - 1));
        }
        // Asked again because a sample may have reached the buffer during the command exchange;
        // taking it here avoids waiting for another datagram.
        if (truthy(buffer.attr(ID("empty"))())) {
            try {
                data = base.attr(ID("_rcv"))(addr, stat, nb::none(), nb::none(), true, 1);
            } catch (nb::python_error &e) {
                // A timeout just means no sample yet. Other errors leave through the outer
                // handler, which resets the timeout first.
                if (!e.matches(PyExc_TimeoutError)) throw;
                data = nb::bytes("", 0);
            }
        } else {
            data = buffer.attr(ID("get_nowait"))();
        }
    } catch (nb::python_error &) {
        base.attr(ID("setUdpTimeout"))();
        throw;
    }
    base.attr(ID("setUdpTimeout"))();
    return nb::make_tuple(nb::len(data), data);
}

}  // namespace

void define_ip_master(nb::module_ &m) {
    nb::object none = nb::none();
    nb::object empty = nb::bytes("", 0);
    ClassBuilder c(m, "AerwinIpMasterDriver", {fw::types().IpMasterDriver, classes().AerwinMasterDriver},
                   "aer-win IP master.");
    // release() hands over the reference without dropping it, so the stored class stays alive
    // after the builder is gone.
    classes().AerwinIpMasterDriver = c.type().release();
    c.def("__init__", &ip_master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = false);
    c.def("connect", &ip_connect, nb::arg("options") = none, nb::arg("check") = false, nb::arg("activatePorts") = true);
    c.def("disconnect", &ip_disconnect, nb::arg("options") = none, nb::arg("force") = false,
          nb::arg("removeDriverOrigin") = false, nb::arg("check") = false);
    c.def("getMasterInfo", &get_master_info);
    c.def("getPortmastBridge", &get_portmast_bridge);
    c.def("disableEventChecking", [](nb::handle) {});
    c.def("enableEventChecking", [](nb::handle) {});
    c.def("_startConnRefresh", &start_conn_refresh);
    c.def("_stopConnRefresh", &stop_conn_refresh);
    c.def("_checkRefreshConnection", &check_refresh_connection);
    c.def("_sendConnectCmd", &send_connect_cmd, nb::arg("noLock") = false, nb::arg("timeout") = none);
    c.def_static("getStreamPdInterval", [] { return 0.1; });
    c.def_static("getMinEventCheckPeriod", [] { return 0; });
    // These lambdas look up the other classes when called, not when defined, so those classes need
    // not exist yet at this point.
    c.def_static("driverName", [] { return classes().AerwinIpBaseDriver.attr(ID("driverName"))(); });
    c.def_static("getBaseDriverType", [] { return nb::borrow(classes().AerwinIpBaseDriver); });
    c.def_static("getDriverType", [] { return nb::borrow(classes().AerwinIp); });

    c.def("read", &ip_read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = false);
    c.def("write", &ip_write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("stat"),
          nb::arg("iodd") = none);
    c.def("readProcessData", &read_process_data, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("writeProcessData", &write_process_data, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    // The read comes first, so the returned inputs are those held before the new outputs were
    // sent.
    c.def("transferProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        nb::object read = self.attr(ID("readProcessData"))(ports, stat);
        self.attr(ID("writeProcessData"))(ports, pdOut, stat);
        return read;
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("setWriteProcessDataValid", &set_pd_valid, nb::arg("port"), nb::arg("pdValid"));
    // This and the next two methods only add the master's address and pass the call to the base
    // driver, which is how the functions above reach its channel.
    c.def("_readCmdStr", [](nb::handle self, nb::handle cmd, nb::handle stat, nb::handle noLock) {
        return base_of(self).attr(ID("_readCmdStr"))(address_of(self), cmd, stat, noLock);
    }, nb::arg("cmd"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("_writeCmd", [](nb::handle self, nb::handle cmd, nb::handle stat, nb::handle value, nb::handle noLock) {
        return base_of(self).attr(ID("_writeCmd"))(address_of(self), cmd, stat, value, noLock);
    }, nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty, nb::arg("noLock") = false);
    c.def("_writeCmdEx", [](nb::handle self, nb::handle cmd, nb::handle stat, nb::handle value, nb::handle noLock,
                            nb::handle rwIsdu, nb::handle retries) {
        return base_of(self).attr(ID("_writeCmdEx"))(address_of(self), cmd, stat, value, noLock, rwIsdu, retries);
    }, nb::arg("cmd"), nb::arg("stat"), nb::arg("value") = empty, nb::arg("noLock") = false, nb::arg("rwIsdu") = none,
          nb::arg("retries") = none);
    c.def("streamProcessDataStartCmd", &stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    c.def("streamProcessDataStopCmd", &stream_stop);
    c.def("_hasData", &has_data);
}

}  // namespace velkor::families::aerwin
