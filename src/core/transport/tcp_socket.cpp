/*
 * Gives a non-blocking TCP descriptor the behaviour of a blocking one: where a system call would
 * block, the operation waits in poll through a SharedFd::Use. Accept, send and receive then try
 * the call again, while connect reads its outcome from the socket. The Use keeps the descriptor
 * number from being freed during the call, so another thread may close the socket meanwhile. The
 * time-out bounds each single wait, not the whole operation.
 */
#include "transport/tcp_socket.hpp"
#include "transport/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velkor::transport {

TcpSocket::TcpSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_.fd() < 0) throw_errno("socket");
}

TcpSocket::TcpSocket(int ownedFd) : fd_(ownedFd) {
    int flags = ::fcntl(ownedFd, F_GETFL);
    // An accepted socket does not inherit O_NONBLOCK on Linux, and accept4 below does not ask for
    // it; without it a call would block in the system, past any time-out.
    if (flags >= 0) ::fcntl(ownedFd, F_SETFL, flags | O_NONBLOCK);
}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::close() {
    // A connection closed with bytes the master has not acknowledged (a
    // request sent while the link was dark, given up) is reset, so that
    // nothing of it reaches the master after the requests that follow on a
    // new connection.  A copy in a forked process leaves the socket be.
    if (fd_.is_open() && fd_.opened_here()) {
        try {
            // This use ends with the try block, before fd_.close() below, so it does not delay the
            // freeing of the number.
            auto u = fd_.use("close");
            if (unacknowledged_bytes(u.fd())) reset_connection(u.fd());
        } catch (const std::system_error &) {  // closed meanwhile by another thread
        }
    }
    fd_.close();
}

void TcpSocket::reset() {
    if (fd_.is_open() && fd_.opened_here()) {
        try {
            reset_connection(fd_.use("close").fd());
        } catch (const std::system_error &) {
        }
    }
    fd_.close();
}

void TcpSocket::set_reuse_addr() { set_socket_flag(use("socket").fd(), SO_REUSEADDR, true); }

void TcpSocket::bind(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    if (::bind(use("bind").fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw_errno("bind");
}

void TcpSocket::connect(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    auto u = use("connect");
    if (::connect(u.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return;
    // After EINTR the system goes on connecting by itself, so the call is not repeated; both cases
    // wait for the outcome.
    if (errno != EINPROGRESS && errno != EINTR) throw_errno("connect");
    u.wait(POLLOUT, timeout());
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended, well or badly; SO_ERROR tells which.
    if (::getsockopt(u.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_errno("getsockopt");
    if (err != 0) {
        errno = err;
        throw_errno("connect");
    }
}

void TcpSocket::listen(int backlog) {
    if (::listen(use("listen").fd(), backlog) != 0) throw_errno("listen");
}

std::pair<std::unique_ptr<TcpSocket>, sockaddr_in> TcpSocket::accept() {
    auto u = use("accept");
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept4(u.fd(), reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) return {std::make_unique<TcpSocket>(c), from};
        if (errno == EINTR) check_interrupt();
        // ECONNABORTED concerns one connection that died before it was taken; the listener itself
        // is still good.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            u.check_open("accept");  // a listener closed meanwhile answers EINVAL
            throw_errno("accept");
        }
        u.wait(POLLIN, timeout());
    }
}

std::size_t TcpSocket::send_some(std::span<const std::uint8_t> data) {
    auto u = use("send");
    for (;;) {
        // With MSG_NOSIGNAL a connection the peer has closed gives EPIPE here instead of a
        // SIGPIPE, which would by default end the process.
        ssize_t n = ::send(u.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            u.check_open("send");  // a socket closed meanwhile answers EPIPE
            throw_errno("send");
        }
        u.wait(POLLOUT, timeout());
    }
}

// Each round cuts off what the system took: of 10 bytes, a send of 6 leaves 4 for the next. When a
// later round throws, the earlier bytes are already sent and the caller does not learn how many.
void TcpSocket::send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) data = data.subspan(send_some(data));
}

std::string TcpSocket::receive(std::size_t maxSize, Timeout wait, bool waitFirst) {
    std::size_t room = std::min(maxSize, kMostPerReceive);
    std::string out(room, '\0');
    auto u = use("recv");
    // Only saves a call: a wake-up that brings no data still ends in the EAGAIN wait below, with
    // the full time-out again.
    if (waitFirst) u.wait(POLLIN, wait);
    for (;;) {
        ssize_t n = ::recv(u.fd(), out.data(), room, 0);
        if (n >= 0) {
            // A socket closed meanwhile reads as the end of the stream.
            if (n == 0) u.check_open("recv");
            out.resize(std::size_t(n));
            return out;
        }
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recv");
        u.wait(POLLIN, wait);
    }
}

// After a bind to port 0 this tells the port the system chose.
sockaddr_in TcpSocket::local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(use("getsockname").fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) throw_errno("getsockname");
    return a;
}

sockaddr_in TcpSocket::peer() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(use("getpeername").fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) throw_errno("getpeername");
    return a;
}

}  // namespace velkor::transport
