#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
