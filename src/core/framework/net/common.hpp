// What the network transport classes share: the front-end logger, host
// pauses and clock, running an engine call with the GIL released and its
// failures raised as the host's errors, and the host objects that carry the
// socket engines (`_udp` of a UDP base driver, `sock` of a TCP master, the
// listening socket a listener thread receives).
#pragma once

#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "toolkin/logger.hpp"
#include "transport/exchange_lock.hpp"
#include "transport/socket_base.hpp"
#include "transport/tcp_socket.hpp"
#include "transport/udp_socket.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::net {

namespace nb = nanobind;

// CommonDriverManager.iodd (None while no front-end is attached).
nb::object attached_frontend();
// Its `_logger`; fails with the host's AttributeError when none is attached.
nb::object required_logger();
// Its `_logger`, or None when no front-end is attached.
nb::object optional_logger();

// The host's time.sleep, looked up at each call.
void sleep_seconds(double secs);

// A pause of an exchange that runs with the GIL released.  While the host's
// time.sleep is its own built-in, the pause is the C library's sleep
// (clock_nanosleep); a replaced time.sleep (a benchmark that removes the
// pauses, a test that counts them) is called instead, with the GIL taken
// back for it.  Made and destroyed with the GIL held.
class Pause {
public:
    Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
    // With the GIL released.  False when the replaced host sleep was called.
    bool operator()(double secs) const;

private:
    nb::object hostSleep_;  // set while time.sleep is replaced
};

// self.driverName()
nb::object driver_name(nb::handle self);

// Clears the connection-error flag of `address` in the base driver's table
// `errs` after an exchange that got its answer; true when the flag was set
// (a connection back again).  An entry that holds false already is left as
// it is: a clean link writes nothing per exchange.
bool clear_connection_error(nb::handle errs, nb::handle address);

// A log line whose first argument is the driver's name: the name is asked
// for only when the line is logged.
template <typename... Args>
void log_named(nb::handle logger, velkor::toolkin::LogOp op, const char *fmt, nb::handle self, Args &&...args) {
    if (!velkor::toolkin::log_wanted(logger, op)) return;
    velkor::toolkin::log(logger, op, fmt, driver_name(self), std::forward<Args>(args)...);
}

// The host's error for an engine failure: TimeoutError("timed out"), the
// OSError subclass of the errno, or socket.gaierror for a name.
[[noreturn]] void raise_engine_error(const std::exception &e);
// The same for a failure caught earlier: the engine's failures become the
// host's errors, any other exception goes on as it is.
[[noreturn]] void rethrow_engine(const std::exception_ptr &error);

// Runs `f` with the GIL released; its failures become the host's errors.
template <typename F>
auto blocking(F &&f) -> decltype(f()) {
    try {
        velkor::host::ReleasedGil release;
        return f();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        rethrow_engine(std::current_exception());
    }
}

// Host objects around the socket engines.
nb::object wrap_udp(std::shared_ptr<velkor::transport::UdpSocket> s);
nb::object wrap_tcp(std::shared_ptr<velkor::transport::TcpSocket> s);
// The engine of such an object; an object without one (or another kind)
// raises OSError(EBADF), as a closed socket does.
std::shared_ptr<velkor::transport::UdpSocket> udp_of(nb::handle obj);
std::shared_ptr<velkor::transport::TcpSocket> tcp_of(nb::handle obj);
// The datagrams nobody was owed that the UDP exchanges with `address` met
// on `socket` (transport/udp_answer_records): counted in the driver's
// `strayDatagrams` (address to count), those later than the copy time then
// in `lateCopies`; the first of a spell is logged.
void report_strays(nb::handle driver, nb::handle address, const velkor::transport::UdpSocket &socket,
                   const std::string &addr, const char *family);
// obj.fileno() through the object.
nb::object fileno_of(nb::handle obj);
// A TCP master's socket (`sock`); MasterNotConnectedException when it holds
// none (never connected, or disconnected).
nb::object master_socket(nb::handle master);

// Whether `sock` is an engine socket whose `recv` is its own: an exchange
// may then read it directly.
bool engine_socket(nb::handle sock);
// Its engine then, or none.
std::shared_ptr<velkor::transport::TcpSocket> engine_tcp(nb::handle sock);

// The TCP master's exchange steps of a family master class, run directly by
// the exchange when the object's class overrides none of them: the family's
// write step before the shared write (a link marked for reopening, or
// closed by the master as the bytes still waiting are dropped, is reopened
// first) and the length of a reply frame (`_tcpReplyLength`).
struct TcpFamilySteps {
    nb::handle owner;                                              // the class defining them in C++
    bool (*marked)(nb::handle master);                             // the link is marked for reopening
    void (*reopen)(nb::handle master);                             // reopens it and clears the mark
    std::optional<std::size_t> (*frameLength)(std::string_view head);
};
// master._tcpWriteRead(data, None, noLock), directly when the master's class
// takes it from the TCP master.
nb::object tcp_exchange(nb::handle master, nb::handle data, bool noLock);
// Registered once, when the family's class is built.
void add_tcp_family_steps(const TcpFamilySteps &steps);
// master.name = value for a TCP master, without the call through the
// class's `__setattr__` where that is the TCP master's own; `name` must be
// none that its exchanges keep (see the link context in
// tcp_master_driver.cpp): a write per exchange, `lastConnTime`.
void set_master_attr(nb::handle master, nb::handle name, nb::handle value);
// Drops the bytes waiting on the socket without waiting (no GIL needed);
// true when the master has closed the connection or the socket is closed
// (the link is to be opened again).
bool drop_waiting(velkor::transport::TcpSocket &sock);

// The IQ2 road: whether the master's class takes the TCP master's own
// `_tcpWriteNoLock`; the shared write's pause, and its second try after a
// send found the pipe broken (logged, reconnected, sent again).
bool own_tcp_write(nb::handle master);
constexpr double kTcpSendPause = 0.01;
void resend_after_broken_pipe(nb::handle master, nb::handle logger, const std::string &bytes);

// The link guard of a TCP master whose every exchange holds it (IQ2: its
// timed stream reads without the master's lock beside the exchanges under
// it).  The innermost lock, taken with the GIL released; `keep` holds it
// alive.  Made on first use when `create`; otherwise a master without one
// gives an empty lock.
std::unique_lock<velkor::transport::ExchangeLock> hold_link_guard(nb::handle master, nb::object &keep, bool create);
// The master's link guard, none while it has none; `keep` holds it alive.
velkor::transport::ExchangeLock *link_guard_of(nb::handle master, nb::object &keep);

// The key of a driver's listener thread at `netAddr`: its stop flag is
// found by it (transport/tcp_listener.hpp).
std::string listener_key(nb::handle self, nb::handle netAddr);

// A bytes-like argument as a byte span owner.
std::string bytes_of(nb::handle data);

// The host's (host, port) pair of an IPv4 address.
nb::object address_pair(const sockaddr_in &a);

// Builders of the pieces (called by fill_net_transports in this order).
void define_socket_classes(nb::module_ &m);
void fill_eth(nb::module_ &m);
void fill_udp(nb::module_ &m);
void fill_http(nb::module_ &m);
void fill_http_discovery(nb::module_ &m);
void fill_ip_master(nb::module_ &m);
void fill_tcp_master(nb::module_ &m);
void fill_tcp_listener(nb::module_ &m);

}  // namespace velkor::framework::net
