// ICMP echo ("ping") of one IPv4 host: the reachability check that a network
// master's reconnect makes before it asks the master for its information.
// A plain engine without Python: callers release the GIL around echo().
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace velkor::transport {

enum class EchoResult {
    reply,        // the host answered within the time allowed
    noReply,      // nothing came back in time
    unavailable,  // this process may open no ICMP socket (no datagram ICMP, no raw socket)
};

// The host name did not resolve to an IPv4 address (`code` is getaddrinfo's).
struct ResolveError : std::runtime_error {
    int code;
    ResolveError(int c, const std::string &text) : std::runtime_error(text), code(c) {}
};

class Pinger {
public:
    virtual ~Pinger() = default;
    // One echo request to `host` (name or dotted address), waiting at most
    // `timeout` for its reply.  Socket failures other than a missing
    // permission throw std::system_error; name failures throw ResolveError.
    virtual EchoResult echo(const std::string &host, std::chrono::milliseconds timeout) = 0;
};

// The process's ICMP pinger: an unprivileged ICMP datagram socket where the
// system allows one, else a raw ICMP socket where the process may open one.
Pinger &icmp_pinger();

}  // namespace velkor::transport
