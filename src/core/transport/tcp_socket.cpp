#include "transport/tcp_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::transport {

TcpSocket::TcpSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw_errno("socket");
}

TcpSocket::TcpSocket(int ownedFd) : fd_(ownedFd) {
    int flags = ::fcntl(ownedFd, F_GETFL);
    if (flags >= 0) ::fcntl(ownedFd, F_SETFL, flags | O_NONBLOCK);
}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::close() {
    int fd = fd_.exchange(-1);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int TcpSocket::live_fd() const {
    int fd = fd_.load();
    if (fd < 0) {
        errno = EBADF;
        throw_errno("socket");
    }
    return fd;
}

void TcpSocket::set_reuse_addr() { set_socket_flag(live_fd(), SO_REUSEADDR, true); }

void TcpSocket::bind(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    if (::bind(live_fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw_errno("bind");
}

void TcpSocket::connect(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    int fd = live_fd();
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) throw_errno("connect");
    wait_ready(fd, POLLOUT, timeout());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_errno("getsockopt");
    if (err != 0) {
        errno = err;
        throw_errno("connect");
    }
}

void TcpSocket::listen(int backlog) {
    if (::listen(live_fd(), backlog) != 0) throw_errno("listen");
}

std::pair<std::unique_ptr<TcpSocket>, sockaddr_in> TcpSocket::accept() {
    for (;;) {
        int fd = live_fd();
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept4(fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) return {std::make_unique<TcpSocket>(c), from};
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("accept");
        wait_ready(fd, POLLIN, timeout());
    }
}

std::size_t TcpSocket::send_some(std::span<const std::uint8_t> data) {
    for (;;) {
        int fd = live_fd();
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("send");
        wait_ready(fd, POLLOUT, timeout());
    }
}

void TcpSocket::send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) data = data.subspan(send_some(data));
}

std::string TcpSocket::recv(std::size_t maxSize) {
    std::string out(maxSize, '\0');
    for (;;) {
        int fd = live_fd();
        ssize_t n = ::recv(fd, out.data(), maxSize, 0);
        if (n >= 0) {
            out.resize(std::size_t(n));
            return out;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recv");
        wait_ready(fd, POLLIN, timeout());
    }
}

sockaddr_in TcpSocket::local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(live_fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) throw_errno("getsockname");
    return a;
}

sockaddr_in TcpSocket::peer() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(live_fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) throw_errno("getpeername");
    return a;
}

}  // namespace velkor::transport
