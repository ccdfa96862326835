// PortmastDriver: the connection lifecycle shared by all master families:
// reconnect of network masters (ICMP echo, then the master's information),
// the shared disconnect steps, the registry bookkeeping of a disconnect, the
// connect statistic and stopping a master's threads.
#include <chrono>
#include <system_error>
#include <thread>

#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/serial/transport.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/pinger.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::master_core {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

void sleep_seconds(double secs) { velkor::host::host_sleep(secs); }

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// ---------------------------------------------------------------- echo

// A Python callable installed by _setPinger replaces the ICMP pinger: it is
// called with (address, timeout in seconds) and its truth value tells whether
// the master answered.
// Null while the ICMP pinger serves.
PyObject *fake_pinger = nullptr;

constexpr double kEchoTimeout = 0.5;
constexpr double kRetrySleep = 0.3;
constexpr int kAttempts = 5;
constexpr int kLastNetworkFailureAttempt = 2;

// The host an echo goes to: a master addressed "host:port" (an HTTP master
// on a port of its own) is echoed at its host; any other address as it is.
nb::object echo_host(nb::handle address) {
    PyObject *a = address.ptr();
    if (!PyUnicode_Check(a)) return nb::borrow(address);
    Py_ssize_t n = PyUnicode_GetLength(a);
    if (n < 0) throw nb::python_error();
    Py_ssize_t colon = PyUnicode_FindChar(a, ':', 0, n, -1);
    if (colon == -2) throw nb::python_error();
    if (colon <= 0) return nb::borrow(address);
    Py_ssize_t other = PyUnicode_FindChar(a, ':', 0, colon, 1);
    if (other == -2) throw nb::python_error();
    constexpr Py_ssize_t kPortDigits = 5;
    Py_ssize_t digits = n - colon - 1;
    if (other != -1 || digits < 1 || digits > kPortDigits) return nb::borrow(address);
    for (Py_ssize_t i = colon + 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(a, i);
        if (c < '0' || c > '9') return nb::borrow(address);
    }
    return check(PyUnicode_Substring(a, 0, colon));
}

bool echo(nb::handle addressArg) {
    nb::object address = echo_host(addressArg);
    if (fake_pinger) {
        nb::object pinger = nb::borrow(fake_pinger);
        return truthy(pinger(address, kEchoTimeout));
    }
    std::string host = velkor::host::host_text(address);
    velkor::transport::EchoResult result;
    try {
        velkor::host::ReleasedGil release;
        result = velkor::transport::icmp_pinger().echo(
            host, std::chrono::milliseconds(int(kEchoTimeout * 1000)));
    } catch (const velkor::transport::ResolveError &e) {
        raise(host_class("socket", "gaierror"), e.code, system_message(e.what()));
    } catch (const std::system_error &e) {
        raise_os_error(e.code().value());
    }
    // Without any ICMP socket the echo cannot tell; the master's own answer
    // decides.
    return result != velkor::transport::EchoResult::noReply;
}

nb::object set_pinger(nb::handle pinger) {
    nb::object previous = fake_pinger ? nb::steal(fake_pinger) : nb::none();
    fake_pinger = pinger.is_none() ? nullptr : nb::borrow(pinger).release().ptr();
    return previous;
}

// ---------------------------------------------------------------- reconnect

// The failures that mean "the master is not reachable now": time-outs,
// operating-system errors (refused, reset, unreachable; name resolution is
// one of them), the HTTP client's location and request errors, and an answer
// that is no JSON.
// Made on first need (it loads the HTTP client package).
nb::handle network_failures() {
    static PyObject *failures = nullptr;
    if (failures) return failures;
    nb::handle exc = nb::getattr(host_module("urllib3"), "exceptions");
    nb::handle socket = host_module("socket");
    nb::object made = nb::make_tuple(
        nb::handle(PyExc_TimeoutError), nb::getattr(socket, "timeout"), nb::getattr(exc, "TimeoutError"),
        nb::getattr(exc, "ConnectTimeoutError"), nb::getattr(exc, "ReadTimeoutError"),
        nb::handle(PyExc_OSError), nb::getattr(socket, "gaierror"), nb::getattr(exc, "LocationValueError"),
        nb::getattr(exc, "RequestError"), nb::getattr(host_module("json"), "JSONDecodeError"));
    if (!failures) failures = made.release().ptr();  // kept for the life of the process
    return failures;
}

nb::object reconnect(nb::handle self, nb::handle options) {
    nb::handle tcpMaster = types().TcpMasterDriver;
    bool isTcp = is_instance(self, tcpMaster);
    bool retries = isTcp || is_instance(get_attr(self, ID("baseDrv")), types().UdpBaseDriver);
    nb::object info = nb::none();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            if (echo(get_attr(self, ID("address")))) {
                // The reopening waits for the exchange in flight.
                if (isTcp) beside_exchanges(self, [&] { self.attr(ID("tcpReconnect"))(); });
                info = self.attr(ID("getMasterInfo"))();
                break;
            }
            sleep_seconds(kRetrySleep);
        } catch (nb::python_error &e) {
            if (e.matches(tk().CommException)) {
                sleep_seconds(kRetrySleep);
            } else if (e.matches(network_failures())) {
                if (attempt == kLastNetworkFailureAttempt) break;
            } else {
                throw;
            }
        }
        if (!retries) break;
    }
    self.attr(ID("_reconnectCheck"))(info);
    return nb::none();
}

void reconnect_check(nb::handle self, nb::handle info) {
    if (truthy(info)) return;
    nb::object descr = nb::str("");
    nb::object cached = get_attr(self, ID("_masterInfo"));
    if (truthy(cached)) {
        nb::object get = cached.attr(ID("get"));
        descr = percent_format(nb::str(" - %s %s"),
                               nb::make_tuple(get(nb::str("Vendor Name")), get(nb::str("Product Name"))));
        nb::object code = get(nb::str("Product Code"));
        if (truthy(code)) descr = descr + percent_format(nb::str(" (%s)"), nb::make_tuple(code));
    }
    raise(tk().DriverException,
          percent_format(nb::str("Master not found: %s"), nb::make_tuple(get_attr(self, ID("address")))) +
              descr);
}

// ---------------------------------------------------------------- disconnect

using steady = std::chrono::steady_clock;

// How long a disconnect waits for a running event-timer tick, in all.
constexpr auto kTickWait = std::chrono::milliseconds(3500);
constexpr auto kTickPoll = std::chrono::milliseconds(10);

bool on_thread(nb::handle timer) {
    if (timer.is_none()) return false;
    nb::object current = nb::getattr(host_module("threading"), "current_thread")();
    return current.is(timer);
}

}  // namespace

void await_event_tick(nb::handle self, std::chrono::steady_clock::time_point deadline) {
    if (on_thread(get_attr(self, ID("_eventTimer")))) return;
    if (velkor::transport::must_not_wait() && truthy(get_attr(self, ID("_eventTimerCbActive"))))
        raise_held_by_this_thread(velkor::transport::kBusyInHandler);
    while (truthy(get_attr(self, ID("_eventTimerCbActive"))) && steady::now() < deadline) {
        velkor::host::ReleasedGil release;
        std::this_thread::sleep_for(kTickPoll);
    }
}

void await_event_tick(nb::handle self) { await_event_tick(self, steady::now() + kTickWait); }

namespace {

bool active_here(nb::handle self) {
    nb::object reg = registry();
    nb::object address = get_attr(self, ID("address"));
    return truthy(reg.attr(ID("checkActiveMasterDriver"))(address)) &&
           reg.attr(ID("getActiveMasterDriver"))(address).is(self);
}

}  // namespace

ConnectUndo::ConnectUndo(nb::handle self) : self_(self), wasActive_(active_here(self)) {}

void ConnectUndo::operator()(const std::function<void()> &closeLink) const {
    nb::handle self = self_;
    auto quietly = [](auto &&step) {
        try {
            step();
        } catch (nb::python_error &) {
        }
    };
    nb::object timer = nb::none();
    quietly([&] {
        HeldLock held(get_attr(self, ID("_threadLock")));
        timer = get_attr(self, ID("_eventTimer"));
        if (!timer.is_none()) self.attr(ID("_stopEventTimer"))(nb::arg("disconnect") = true);
    });
    // Joined without the lock, which a tick takes; a tick's own connect
    // (a reconnect from an event callback) does not wait for itself.
    quietly([&] {
        if (!timer.is_none() && !on_thread(timer) && !velkor::transport::must_not_wait())
            timer.attr(ID("join"))(std::chrono::duration<double>(kTickWait).count());
    });
    quietly([&] { set_attr(self, ID("_connected"), Py_False); });
    quietly([&] {
        if (!wasActive_ && active_here(self))
            registry().attr(ID("removeActiveMasterDriver"))(get_attr(self, ID("address")), true);
    });
    if (closeLink) quietly(closeLink);
}

namespace {

// Lets a running event-timer tick finish before the timer is stopped, without
// holding _threadLock: the tick takes that lock for each event and to mark
// its end, so waiting with the lock held would only stall both until the
// wait ran out, and the tick would then run on against a closed connection.
// The timer is cancelled first (no new tick starts) and its thread joined; a
// tick running without a timer thread is waited for by its flag.  A
// disconnect made by the tick itself does not wait for itself.
void finish_running_tick(nb::handle self) {
    auto deadline = steady::now() + kTickWait;
    nb::object timer = get_attr(self, ID("_eventTimer"));
    if (on_thread(timer)) return;
    if (velkor::transport::must_not_wait()) {
        // A signal handler inside a call that holds locks: a running tick may
        // wait for one of them, so it is not waited for.  With none running,
        // the timer stop that follows keeps any from starting, and a thread
        // between ticks ends by itself.
        await_event_tick(self, deadline);
        return;
    }
    if (!timer.is_none()) {
        nb::object cancel = get_attr_opt(timer, ID("cancel"));
        nb::object join = get_attr_opt(timer, ID("join"));
        nb::object alive = get_attr_opt(timer, ID("is_alive"));
        if (cancel.is_valid() && join.is_valid() && alive.is_valid() && truthy(alive())) {
            cancel();
            join(std::chrono::duration<double>(kTickWait).count());
        }
    }
    await_event_tick(self, deadline);
}

void stop_event_timer(nb::handle self) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    self.attr(ID("_stopEventTimer"))(nb::arg("disconnect") = true);
}

void set_disconnect_port_mode(nb::handle self, nb::handle ports, nb::handle options,
                              nb::handle defMode, nb::handle iodd) {
    nb::object mode = options.attr(ID("get"))(nb::str("disconnectPortMode"), defMode);
    if (mode.is_none()) return;
    try {
        if (PyUnicode_Check(mode.ptr())) mode = types().Mode.attr(ID("fromStr"))(mode);
        self.attr(ID("setPortModes"))(ports, mode);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(frontend_logger(iodd), LogOp::info, "%s", velkor::toolkin::peer_text(e.value()));
    }
}

// A stream whose thread an error ended is no longer active, yet still to be
// stopped: its stop's report of the error is logged, and the disconnect or
// close goes on.
void end_dead_stream(nb::handle self, nb::handle iodd) {
    if (!stream_died(get_attr(self, ID("_pdTimer")))) return;
    try {
        self.attr(ID("streamProcessDataStop"))();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(frontend_logger(iodd), LogOp::warning, "%s: %s", get_attr(self, ID("address")),
            velkor::toolkin::peer_text(e.value()));
    }
}

void disconnect_default(nb::handle self, nb::handle ports, nb::handle options, nb::handle check,
                        nb::handle iodd, nb::handle defMode) {
    if (ports.is_none()) {
        finish_running_tick(self);
        stop_event_timer(self);
    }
    if (truthy(self.attr(ID("isStreamingActive"))(ports))) {
        log(frontend_logger(iodd), LogOp::warning, "%s: Disconnecting while streaming active. Stopping it.",
            get_attr(self, ID("address")));
        self.attr(ID("streamProcessDataStop"))(ports);
    } else if (ports.is_none()) {
        end_dead_stream(self, iodd);
    }
    // A forked child's disconnect of an inherited master leaves the ports as
    // the parent's session set them.
    if (PyDict_Check(options.ptr()) && velkor::host::length(options) > 0 && !truthy(check) && !inherited_session(self))
        set_disconnect_port_mode(self, ports, options, defMode, iodd);
}

void disconnect_master(nb::handle self, nb::handle options, nb::handle force,
                       nb::handle removeDriverOrigin, nb::handle checkOnly) {
    nb::object reg = registry();
    nb::object address = get_attr(self, ID("address"));
    // Only this master's own active entry: a stale master (of a registry
    // replaced since) leaves a newer master at its address, and that one's
    // devices, alone.
    if (!truthy(reg.attr(ID("checkActiveMasterDriver"))(address))) return;
    if (!reg.attr(ID("getActiveMasterDriver"))(address).is(self)) return;
    nb::object ports = reg.attr(ID("getPorts"))(address);
    if (nb::len(ports) > 0) {
        if (!truthy(force))
            raise(tk().LinquoException,
                  percent_format(nb::str("Master has active connections to devices: %s. Use force to "
                                         "disconnect anyway."),
                                 nb::make_tuple(address)));
        if (!truthy(checkOnly)) {
            nb::list devices(ports.attr(ID("values"))());
            for (nb::handle drv : devices) {
                nb::object frontend = get_attr(drv, ID("_connectediodd"));
                if (truthy(frontend)) frontend.attr(ID("disconnect"))();
                if (truthy(drv.attr(ID("connected"))())) drv.attr(ID("disconnect"))(options);
            }
        }
    }
    if (truthy(checkOnly)) return;
    set_attr(self, ID("_connected"), Py_False);
    if (!truthy(removeDriverOrigin)) reg.attr(ID("removeActiveMasterDriver"))(address, force);
}

// ---------------------------------------------------------------- statistics, threads

void connect_stat(nb::handle self, nb::handle dt) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    if (!truthy(get_attr(self, ID("stat")))) {
        nb::object store = get_attr(types().IoddBaseDriver, ID("globalStat"));
        set_attr(self, ID("stat"), store.attr(ID("getMasterStatistics"))(self));
    }
    get_attr(get_attr(self, ID("stat")), ID("masterConnectDuration")).attr(ID("add"))(dt);
}

void stop_event_polling(nb::handle self) {
    if (truthy(get_attr(self, ID("eventCheckPeriod"))))
        set_attr(self, ID("eventCheckPeriod"), nb::int_(0));
}

void stop_all_threads(nb::handle self) {
    try {
        if (truthy(self.attr(ID("isStreamingActive"))()))
            self.attr(ID("streamProcessDataStop"))();
        else
            end_dead_stream(self, nb::none());
    } catch (nb::python_error &) {
        stop_event_polling(self);
        throw;
    }
    stop_event_polling(self);
}

// What a forced removal makes of a master whose disconnect failed: none of
// its threads goes on (the event timer, a stream, a connection refresh),
// its own link (a TCP socket, a USB master's serial port) is closed and it
// counts as disconnected.  Every step
// runs; the first error is raised after the last.
void end_session(nb::handle self) {
    FirstError errors;
    errors.run([&] {
        finish_running_tick(self);
        if (get_attr_opt(self, ID("_eventTimer")).is_valid()) stop_event_timer(self);
    });
    errors.run([&] { stop_all_threads(self); });
    errors.run([&] {
        nb::object refresh = get_attr_opt(self, ID("_stopConnRefresh"));
        if (refresh.is_valid()) refresh();
    });
    errors.run([&] {
        nb::object sock = get_attr_opt(self, ID("sock"));
        if (!sock.is_valid() || sock.is_none()) return;
        set_attr(self, ID("sock"), Py_None);
        sock.attr(ID("close"))();
    });
    errors.run([&] {
        if (is_instance(self, types().UsbSerialMasterDriver)) velkor::framework::serial::close_master_port(self);
    });
    if (get_attr_opt(self, ID("_connected")).is_valid()) set_attr(self, ID("_connected"), Py_False);
    errors.finish();
}

}  // namespace

void fill_lifecycle(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("reconnect", &reconnect, nb::arg("options") = none);
    c.def("stopAllThreads", &stop_all_threads);
    c.def("_endSession", &end_session);
    c.def("_reconnectCheck", &reconnect_check, nb::arg("info"));
    c.def("_checkRefreshConnection", [](nb::handle) {});
    c.def("_connectStat", &connect_stat, nb::arg("dt"));
    c.def("_disconnectDefault", &disconnect_default, nb::arg("ports"), nb::arg("options") = none,
          nb::arg("check") = f, nb::arg("iodd") = none, nb::arg("defMode") = none);
    c.def("_disconnectMaster", &disconnect_master, nb::arg("options") = none, nb::arg("force") = f,
          nb::arg("removeDriverOrigin") = f, nb::arg("checkOnly") = f);
}

nb::object installed_pinger() { return fake_pinger ? nb::borrow(fake_pinger) : nb::object(); }

void define_pinger_hook(nb::module_ &m) {
    // Tests replace the ICMP echo with a callable; None restores it.
    m.attr("_setPinger") = def_function(m, "_setPinger", &set_pinger, nb::arg("pinger"));
}

}  // namespace velkor::framework::master_core
