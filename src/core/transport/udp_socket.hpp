// An IPv4 UDP socket with the time-out rules of the host's sockets: a
// receive waits at most the time-out (none: without limit, 0: not at all)
// and then throws TimedOut.  Plain C++; callers release the GIL around it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "transport/socket_base.hpp"

namespace velkor::transport {

class UdpSocket {
public:
    UdpSocket();  // a new datagram socket (throws std::system_error)
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    int fd() const { return fd_.fd(); }  // -1 once closed
    // Tells this socket from every other of the process, those gone included
    // (a later socket may take its address and its descriptor number).
    std::uint64_t serial() const { return serial_; }
    bool is_open() const { return fd_.is_open(); }
    bool opened_here() const { return fd_.opened_here(); }
    // Holds the descriptor for an operation of the caller's own (see
    // SharedFd); throws std::system_error EBADF once the socket is closed,
    // and in every thread but a closing one (ClosingThread) once a close
    // began (end_waits): nothing such a thread starts then sends or reads.
    SharedFd::Use use(const char *what) const;
    // See SharedFd::end_waits.
    void end_waits(std::chrono::steady_clock::time_point until) { fd_.end_waits(until); }
    // Idempotent.  Wakes every thread that waits on the socket (its
    // operation then fails with EBADF, as every later one does); the
    // descriptor number is freed once no operation uses it.
    void close();

    // SO_REUSEPORT where the platform has it; false where it has none.
    bool set_reuse_port();
    void set_broadcast(bool on);
    void bind(const std::string &host, unsigned short port);  // "" = every local address
    void connect(const std::string &host, unsigned short port);
    sockaddr_in local() const;

    void set_timeout(Timeout t) { timeout_ = t ? std::max(0.0, *t) : -1.0; }
    Timeout timeout() const { return timeout_ < 0 ? Timeout() : Timeout(timeout_.load()); }

    std::size_t send_to(std::span<const std::uint8_t> data, const std::string &host, unsigned short port);

    struct Datagram {
        std::string data;
        sockaddr_in from;
        // When the system received it (the steady clock): the time it
        // waited in the socket is not the sender's.
        std::chrono::steady_clock::time_point arrived;
    };
    Datagram recv_from(std::size_t maxSize);

private:
    SharedFd fd_;
    std::atomic<double> timeout_{-1.0};
    std::uint64_t serial_;
};

// Reads one datagram of `fd` into `buf` as recvfrom does (`flags`), with
// when the system received it on the steady clock (the socket's receive
// time stamp, else the time of the read).
ssize_t recv_stamped(int fd, char *buf, std::size_t size, int flags, sockaddr_in &from,
                     std::chrono::steady_clock::time_point &arrived);

// When a datagram whose receive time stamp (wall clock) is `stamp` arrived,
// on the steady clock, the wall clock reading `wall` at the steady `now`:
// `now` itself when the stamp's age is below none or above ten seconds.
std::chrono::steady_clock::time_point stamped_arrival(const timespec &stamp, const timespec &wall,
                                                      std::chrono::steady_clock::time_point now);

// The local IPv4 address the system chooses towards `host` (a UDP socket is
// connected, which sends nothing, and asked for its own address).
std::string local_address_towards(const std::string &host, unsigned short port);

}  // namespace velkor::transport
