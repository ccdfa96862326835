#include "transport/udp_socket.hpp"
#include "transport/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::transport {

namespace {
std::atomic<std::uint64_t> sockets{0};
}

UdpSocket::UdpSocket()
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), serial_(++sockets) {
    if (fd_.fd() < 0) throw_errno("socket");
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() { fd_.close(); }

bool UdpSocket::set_reuse_port() {
#ifdef SO_REUSEPORT
    set_socket_flag(use("socket").fd(), SO_REUSEPORT, true);
    return true;
#else
    return false;
#endif
}

void UdpSocket::set_broadcast(bool on) { set_socket_flag(use("socket").fd(), SO_BROADCAST, on); }

void UdpSocket::bind(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    if (::bind(use("bind").fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw_errno("bind");
}

void UdpSocket::connect(const std::string &host, unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    if (::connect(use("connect").fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw_errno("connect");
}

sockaddr_in UdpSocket::local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(use("getsockname").fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw_errno("getsockname");
    return a;
}

std::size_t UdpSocket::send_to(std::span<const std::uint8_t> data, const std::string &host,
                               unsigned short port) {
    sockaddr_in a = resolve_ipv4(host, port);
    auto u = use("sendto");
    for (;;) {
        ssize_t n = ::sendto(u.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a),
                             sizeof a);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            u.check_open("sendto");  // a socket closed meanwhile answers EPIPE
            throw_errno("sendto");
        }
        u.wait(POLLOUT, timeout());
    }
}

UdpSocket::Datagram UdpSocket::recv_from(std::size_t maxSize) {
    Datagram d;
    d.data.resize(maxSize);
    auto u = use("recvfrom");
    for (;;) {
        socklen_t len = sizeof d.from;
        ssize_t n = ::recvfrom(u.fd(), d.data.data(), maxSize, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n >= 0) {
            // A socket closed meanwhile reads as an empty datagram.
            if (n == 0) u.check_open("recvfrom");
            d.data.resize(std::size_t(n));
            return d;
        }
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recvfrom");
        u.wait(POLLIN, timeout());
    }
}

std::string local_address_towards(const std::string &host, unsigned short port) {
    UdpSocket s;
    s.connect(host, port);
    return address_text(s.local());
}

}  // namespace velkor::transport
