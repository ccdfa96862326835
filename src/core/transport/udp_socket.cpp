#include "transport/udp_socket.hpp"
#include "transport/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace velkor::transport {

namespace {
std::atomic<std::uint64_t> sockets{0};
}

UdpSocket::UdpSocket()
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), serial_(++sockets) {
    if (fd_.fd() < 0) throw_errno("socket");
    // Receive time stamps (recv_stamped); without them a read's own time stands in.
    int on = 1;
    (void) ::setsockopt(fd_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

SharedFd::Use UdpSocket::use(const char *what) const {
    if (fd_.closing() && !ClosingThread::here()) {
        errno = EBADF;
        throw_errno(what);
    }
    return fd_.use(what);
}

std::chrono::steady_clock::time_point stamped_arrival(const timespec &stamp, const timespec &wall,
                                                      std::chrono::steady_clock::time_point now) {
    // The stamp is of the wall clock: its age, taken at once, moves to the
    // steady clock.  An age below none or above kMostAge tells nothing (the
    // wall clock stepped between the two, or the stamp is bogus): the time
    // of the read stands in, as without a stamp.  The seconds are looked at
    // first, so that no bogus stamp overflows the sum.
    constexpr std::int64_t kMostAge = 10;  // seconds
    constexpr long kSecond = 1'000'000'000;
    if (stamp.tv_nsec < 0 || stamp.tv_nsec >= kSecond || stamp.tv_sec > wall.tv_sec ||
        stamp.tv_sec < wall.tv_sec - kMostAge)
        return now;
    const std::int64_t age = std::int64_t(wall.tv_sec - stamp.tv_sec) * kSecond + (wall.tv_nsec - stamp.tv_nsec);
    if (age < 0 || age > kMostAge * kSecond) return now;
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(age));
}

namespace {

// The wall clock and the steady clock as of one moment: the steady clock
// read between two readings of the wall clock, whose middle stands for it.
// A thread held between the readings would shift a stamp's arrival by as
// long: of a few tries, the closest pair is taken (the first within 20 us).
bool paired_clocks(timespec &wall, std::chrono::steady_clock::time_point &now) {
    constexpr std::int64_t kClose = 20'000, kSecond = 1'000'000'000;  // ns
    std::int64_t best = -1;
    for (int i = 0; i < 4 && (best < 0 || best > kClose); ++i) {
        timespec before{}, after{};
        if (::clock_gettime(CLOCK_REALTIME, &before) != 0) return best >= 0;
        const auto steady = std::chrono::steady_clock::now();
        if (::clock_gettime(CLOCK_REALTIME, &after) != 0) return best >= 0;
        const std::int64_t spread =
            std::int64_t(after.tv_sec - before.tv_sec) * kSecond + (after.tv_nsec - before.tv_nsec);
        if (spread < 0 || (best >= 0 && spread >= best)) continue;  // a step of the wall clock, or no closer
        best = spread;
        std::int64_t middle = before.tv_nsec + spread / 2;
        wall.tv_sec = before.tv_sec + time_t(middle / kSecond);
        wall.tv_nsec = long(middle % kSecond);
        now = steady;
    }
    return best >= 0;
}

}  // namespace

ssize_t recv_stamped(int fd, char *buf, std::size_t size, int flags, sockaddr_in &from,
                     std::chrono::steady_clock::time_point &arrived) {
    iovec io{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, flags);
    if (n < 0) return n;
    arrived = std::chrono::steady_clock::now();
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{}, wall{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        auto now = arrived;
        if (!paired_clocks(wall, now)) break;
        arrived = stamped_arrival(stamp, wall, now);
        break;
    }
    return n;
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
        ssize_t n = recv_stamped(u.fd(), d.data.data(), maxSize, 0, d.from, d.arrived);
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
