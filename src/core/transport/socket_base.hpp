// What the socket engines share: the time-out error, IPv4 name resolution,
// waiting for a descriptor with a time-out, and socket addresses as text.
// Plain C++ without Python: callers release the GIL around blocking calls.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "transport/pinger.hpp"  // ResolveError

namespace velkor::transport {

// A blocking operation found no progress within the socket's time-out.
struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("timed out") {}
};

[[noreturn]] void throw_errno(const char *what);

// A time-out in seconds: none blocks without limit, 0 polls.
using Timeout = std::optional<double>;

// Waits until `fd` is ready for `events` (POLLIN / POLLOUT) or the time-out
// passes (throws TimedOut).  EINTR is retried with the time left.
void wait_ready(int fd, short events, Timeout timeout);

// The IPv4 address of a dotted address or host name (port in host order).
sockaddr_in resolve_ipv4(const std::string &host, unsigned short port);

// Dotted text and port of an IPv4 socket address.
std::string address_text(const sockaddr_in &a);
inline unsigned short port_of(const sockaddr_in &a) { return ntohs(a.sin_port); }

// Sets the socket option at socket level (SO_REUSEADDR, SO_BROADCAST ...).
void set_socket_flag(int fd, int option, bool on);

}  // namespace velkor::transport
