#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "raised_elsewhere.hpp"
#include "transport/udp_socket.hpp"

namespace t = velkor::transport;

namespace {

std::span<const std::uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

TEST(UdpSocket, DatagramRoundTripWithSenderAddress) {
    t::UdpSocket a, b;
    a.bind("127.0.0.31", 0);
    b.bind("127.0.0.32", 0);
    b.set_timeout(1.0);
    a.send_to(bytes("ping"), "127.0.0.32", t::port_of(b.local()));
    auto d = b.recv_from(1024);
    EXPECT_EQ(d.data, "ping");
    EXPECT_EQ(t::address_text(d.from), "127.0.0.31");
    EXPECT_EQ(t::port_of(d.from), t::port_of(a.local()));
}

TEST(UdpSocket, ReceiveTruncatesToTheBufferAndKeepsDatagramsApart) {
    t::UdpSocket a, b;
    b.bind("127.0.0.32", 0);
    b.set_timeout(1.0);
    unsigned short port = t::port_of(b.local());
    a.send_to(bytes("abcdef"), "127.0.0.32", port);
    a.send_to(bytes("xy"), "127.0.0.32", port);
    EXPECT_EQ(b.recv_from(3).data, "abc");
    EXPECT_EQ(b.recv_from(1024).data, "xy");
}

TEST(UdpSocket, TimeOutsZeroAndBounded) {
    t::UdpSocket s;
    s.bind("127.0.0.33", 0);
    EXPECT_FALSE(s.timeout());
    s.set_timeout(0.0);
    ASSERT_TRUE(s.timeout());
    EXPECT_EQ(*s.timeout(), 0.0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(s.recv_from(16), t::TimedOut);
    s.set_timeout(0.05);
    EXPECT_THROW(s.recv_from(16), t::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A receive stamp's age moves the arrival back from the read; an age out of
// bounds (the wall clock stepped between stamp and read, a bogus stamp)
// leaves the read's own time, never a time clamped to the bound.
TEST(UdpSocket, ArrivalFromTheReceiveStamp) {
    using std::chrono::nanoseconds;
    using Clock = std::chrono::steady_clock;
    constexpr long kNs = 1'000'000'000;
    const timespec wall{1'790'000'000, 500'000'000};
    struct Case {
        const char *name;
        timespec stamp;
        std::int64_t backNs;  // the arrival this long before the read; -1: the read's own time
    } cases[] = {
        {"stamped as read", wall, 0},
        {"a millisecond and a half old", {wall.tv_sec, wall.tv_nsec - 1'500'000}, 1'500'000},
        {"across a second", {wall.tv_sec - 1, wall.tv_nsec + 250'000'000}, 750'000'000},
        {"ten seconds old: the bound", {wall.tv_sec - 10, wall.tv_nsec}, 10 * kNs},
        {"past the bound by a nanosecond", {wall.tv_sec - 10, wall.tv_nsec - 1}, -1},
        {"the wall clock stepped an hour ahead", {wall.tv_sec - 3600, wall.tv_nsec}, -1},
        {"a nanosecond in the future", {wall.tv_sec, wall.tv_nsec + 1}, -1},
        {"the wall clock stepped back", {wall.tv_sec + 10, wall.tv_nsec}, -1},
        {"bogus: nanoseconds out of range", {wall.tv_sec, kNs + 5}, -1},
        {"bogus: negative nanoseconds", {wall.tv_sec, -1}, -1},
        {"bogus: none", {0, 0}, -1},
        {"bogus: the least seconds", {std::numeric_limits<time_t>::min(), 0}, -1},
        {"bogus: the most seconds", {std::numeric_limits<time_t>::max(), 999'999'999}, -1},
    };
    const Clock::time_point now = Clock::now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto arrived = t::stamped_arrival(c.stamp, wall, now);
        EXPECT_EQ(arrived, now - std::chrono::duration_cast<Clock::duration>(nanoseconds(std::max<std::int64_t>(c.backNs, 0))));
    }
}

// A datagram that waited in the socket arrived when the system took it,
// not when it was read.
TEST(UdpSocket, AWaitingDatagramArrivedBeforeItsRead) {
    t::UdpSocket a, b;
    b.bind("127.0.0.34", 0);
    b.set_timeout(1.0);
    const auto sent = std::chrono::steady_clock::now();
    a.send_to(bytes("late"), "127.0.0.34", t::port_of(b.local()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto d = b.recv_from(16);
    const auto read = std::chrono::steady_clock::now();
    // No upper bound on the machine's delays: only their order.  The kernel
    // turns its receive stamps on a moment after the first socket asks for
    // them, and stamps a datagram that came before with the time of its
    // read: the arrival lies between the send and the read, never ahead of
    // it nor far back (a stamp's age taken the wrong way, or clamped).
    EXPECT_LE(d.arrived, read);
    EXPECT_GT(d.arrived, sent - std::chrono::seconds(1));
}

TEST(UdpSocket, ReusePortLetsTwoSocketsShareALocalPort) {
    t::UdpSocket a, b;
    ASSERT_TRUE(a.set_reuse_port());
    a.bind("", 0);
    b.set_reuse_port();
    EXPECT_NO_THROW(b.bind("", t::port_of(a.local())));
}

TEST(UdpSocket, ClosedSocketFailsWithBadDescriptor) {
    t::UdpSocket s;
    s.close();
    s.close();
    EXPECT_FALSE(s.is_open());
    try {
        s.recv_from(1);
        FAIL();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
}

TEST(UdpSocket, UnresolvableNameIsAResolveError) {
    t::UdpSocket s;
    EXPECT_THROW(s.send_to(bytes("x"), "no-such-host.invalid", 9), t::ResolveError);
}

TEST(UdpSocket, LocalAddressTowardsALoopbackHost) {
    EXPECT_EQ(t::local_address_towards("127.0.0.34", 80), "127.0.0.1");
}

}  // namespace

// A receive's wait on a socket where nothing comes ends by a raise that
// another thread's handler made, long before the socket's time-out.
TEST(UdpSocket, AHandlerThatRaisesEndsAReceivesWaitWhereverTheSignalWasTaken) {
    t::UdpSocket b;
    b.bind("127.0.0.32", 0);
    b.set_timeout(60.0);
    raised_elsewhere::expect_ended_by_a_raise([&] { b.recv_from(64); });
}
