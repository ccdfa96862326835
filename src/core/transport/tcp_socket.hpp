// An IPv4 TCP socket: a client connection, a listening socket or a
// connection it accepted, with the time-out rules of the host's sockets
// (none: wait without limit, 0: do not wait; a wait that ends without
// progress throws TimedOut).  Plain C++; callers release the GIL around it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "transport/socket_base.hpp"

namespace velkor::transport {

class TcpSocket {
public:
    TcpSocket();                      // a new stream socket (throws std::system_error)
    explicit TcpSocket(int ownedFd);  // an accepted connection
    ~TcpSocket();
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;

    int fd() const { return fd_.fd(); }  // -1 once closed
    bool is_open() const { return fd_.is_open(); }
    // Holds the descriptor for an operation of the caller's own (see
    // SharedFd); throws std::system_error EBADF once the socket is closed.
    SharedFd::Use use(const char *what) const { return fd_.use(what); }
    // See SharedFd::end_waits.
    void end_waits(std::chrono::steady_clock::time_point until) { fd_.end_waits(until); }
    // Idempotent.  Wakes every thread that waits on the socket (its
    // operation then fails with EBADF, as every later one does); the
    // descriptor number is freed once no operation uses it.  A connection
    // that holds bytes the peer has not acknowledged is reset instead of
    // closed (see reset_connection).
    void close();
    // The close of a connection given up with an answer owed: reset,
    // whatever it holds.
    void reset();

    void set_timeout(Timeout t) { timeout_ = t ? std::max(0.0, *t) : -1.0; }
    Timeout timeout() const { return timeout_ < 0 ? Timeout() : Timeout(timeout_.load()); }

    void set_reuse_addr();
    void bind(const std::string &host, unsigned short port);  // "" = every local address
    // Connects within the time-out; a refused or unreachable peer throws
    // std::system_error with its errno, no answer in time TimedOut.
    void connect(const std::string &host, unsigned short port);
    void listen(int backlog);
    // The next connection (it waits without limit: time-out none).
    std::pair<std::unique_ptr<TcpSocket>, sockaddr_in> accept();

    // One send: the bytes the system took (at least one; waits for room).
    std::size_t send_some(std::span<const std::uint8_t> data);
    // The whole buffer; each wait for progress is bounded by the time-out.
    void send_all(std::span<const std::uint8_t> data);
    // One receive of at most maxSize bytes, and never more than
    // kMostPerReceive: the buffer is sized by that bound, not by what a
    // caller asks for (often a length a peer announced).  Empty when the
    // peer has closed.
    std::string recv(std::size_t maxSize) { return recv(maxSize, timeout()); }
    // The same, waiting at most `wait` instead of the socket's time-out.
    std::string recv(std::size_t maxSize, Timeout wait) { return receive(maxSize, wait, false); }
    // The same, waiting for data before the first receive: for an answer
    // that cannot be there yet (its request was sent just now), one system
    // call fewer than a receive that finds nothing first.
    std::string recv_awaited(std::size_t maxSize) { return receive(maxSize, timeout(), true); }
    static constexpr std::size_t kMostPerReceive = 64 * 1024;

    sockaddr_in local() const;
    sockaddr_in peer() const;

private:
    std::string receive(std::size_t maxSize, Timeout wait, bool waitFirst);

    SharedFd fd_;
    std::atomic<double> timeout_{-1.0};
};

}  // namespace velkor::transport
