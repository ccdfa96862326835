/*
 * Sends one ICMP echo request to an IPv4 host and waits for the matching answer. The host is
 * resolved first, then a datagram ICMP socket is tried and, if that kind is refused, a raw one.
 * After the send, a loop alternates poll and recvfrom, discarding messages that do not match,
 * until a reply fits or the deadline passes. Each call has its own socket; calls share only the
 * sequence counter.
 */
#include "transport/pinger.hpp"
#include "transport/interrupt.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "proto/icmp_echo.hpp"
#include "proto/seconds.hpp"

namespace velkor::transport {

namespace {

using clock = std::chrono::steady_clock;
namespace icmp = velkor::proto::icmp;

[[noreturn]] void throw_errno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Errors that mean this kind of socket is not open to the process. The first refusal leads echo()
// to the raw socket, the second to unavailable; other errors are thrown.
bool permission_refused(int err) {
    return err == EACCES || err == EPERM || err == EPROTONOSUPPORT || err == EAFNOSUPPORT ||
           err == ESOCKTNOSUPPORT;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Only the first address found is used. The AF_INET hint is what makes the fixed-size copy into a
// sockaddr_in valid.
sockaddr_in resolve(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM leaves the cause in errno, so it is thrown before another call can overwrite
        // it.
        if (rc == EAI_SYSTEM) throw_errno("getaddrinfo");
        throw ResolveError(rc, ::gai_strerror(rc));
    }
    sockaddr_in addr{};
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    ::freeaddrinfo(res);
    return addr;
}

class IcmpPinger final : public Pinger {
public:
    EchoResult echo(const std::string &host, std::chrono::milliseconds timeout) override {
        sockaddr_in target = resolve(host);
        bool raw = false;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            if (!permission_refused(errno)) throw_errno("socket");
            raw = true;
            fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (fd < 0) {
                if (permission_refused(errno)) return EchoResult::unavailable;
                throw_errno("socket");
            }
        }
        // Owns the descriptor from here on, so every return and throw below closes it.
        Socket sock(fd);

        // A datagram socket gets its identifier from the kernel, which also
        // hands it only its own replies; a raw socket sees every ICMP message
        // and must tell its replies by identifier, sequence and payload.
        std::uint16_t seq = next_seq_++;
        // Cut to 16 bits: process 0x1234 with sequence 1 gives 0x1234 ^ 0x10 = 0x1224.
        std::uint16_t id = std::uint16_t(::getpid() ^ (seq << 4));
        std::array<std::uint8_t, 16> payload{};
        auto now = clock::now().time_since_epoch().count();
        // The clock's eight bytes are used twice; the index term keeps the halves different. Byte
        // 8 repeats byte 0's clock byte, xored with 8 * 37 = 296, which is 40 in eight bits.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = std::uint8_t((now >> (8 * (i % 8))) ^ (i * 37));
        std::vector<std::uint8_t> request = icmp::echo_request(id, seq, payload);
        if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&target),
                     sizeof target) < 0)
            throw_errno("sendto");

        // The time allowed starts after the send, so name resolution does not count against it.
        auto deadline = clock::now() + timeout;
        std::array<std::uint8_t, 1500> buf;
        for (;;) {
            // A deadline that has passed (the process may have been stopped
            // meanwhile) still looks once at what has come.
            // On the thread that runs the signal handlers, in turns of
            // kInterruptTurn at most, each followed by the interrupt check:
            // a Ctrl-C that another thread took ends the wait too.
            // Elsewhere one wait.
            const int turnMs = interrupt_turn_ms();
            int ms = proto::wait_millis(deadline - clock::now(), turnMs < 0 ? INT_MAX : turnMs);
            pollfd pfd{fd, POLLIN, 0};
            int rc = ::poll(&pfd, 1, ms);
            if (rc < 0) {
                if (errno == EINTR) {
                    check_interrupt();
                    continue;
                }
                throw_errno("poll");
            }
            if (rc == 0 && ms != 0) check_interrupt();
            if (rc == 0) {
                // Only a poll of zero length that found nothing ends the wait; a longer turn that
                // ran out goes round again.
                if (ms == 0) return EchoResult::noReply;
                continue;
            }
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from),
                                   &fromLen);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw_errno("recvfrom");
            }
            if (from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
            // A raw IPv4 socket delivers the IP header ahead of the ICMP message, so the parser is
            // told which kind was read.
            auto reply = icmp::parse_echo_reply(std::span(buf.data(), std::size_t(n)), raw);
            if (!reply || reply->seq != seq || (raw && reply->id != id)) continue;
            // Comparing both ranges to their ends also rejects a payload of another length.
            if (!std::equal(reply->payload.begin(), reply->payload.end(), payload.begin(),
                            payload.end()))
                continue;
            return EchoResult::reply;
        }
    }

private:
    // Atomic so that concurrent calls draw different numbers; it wraps from 65535 to 0.
    std::atomic<std::uint16_t> next_seq_{1};
};

IcmpPinger the_pinger;

}  // namespace

Pinger &icmp_pinger() { return the_pinger; }

}  // namespace velkor::transport
