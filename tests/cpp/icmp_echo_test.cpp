#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "proto/icmp_echo.hpp"

namespace icmp = velkor::proto::icmp;

TEST(IcmpEcho, ChecksumOfKnownHeaders) {
    // Echo request id 1, seq 1, no payload: 08 00 F7 FD 00 01 00 01.
    std::array<std::uint8_t, 8> hdr{8, 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(icmp::checksum(hdr), 0xF7FD);
    // An odd length pads the last byte with zero; a message with its own
    // checksum in place sums to zero.
    std::array<std::uint8_t, 3> odd{0x01, 0x02, 0x03};
    EXPECT_EQ(icmp::checksum(odd), std::uint16_t(~(0x0102 + 0x0300)));
    EXPECT_EQ(icmp::checksum(std::span<const std::uint8_t>()), 0xFFFF);
}

TEST(IcmpEcho, RequestLayout) {
    std::array<std::uint8_t, 3> payload{0xAA, 0xBB, 0xCC};
    auto msg = icmp::echo_request(0x1234, 0xABCD, payload);
    ASSERT_EQ(msg.size(), 11u);
    EXPECT_EQ(msg[0], 8);
    EXPECT_EQ(msg[1], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(msg.begin() + 4, msg.end())),
              (std::vector<std::uint8_t>{0x12, 0x34, 0xAB, 0xCD, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(icmp::checksum(msg), 0);
}

// The reply a host makes of a request: type 0 and the checksum adjusted.
static std::vector<std::uint8_t> reply_of(std::vector<std::uint8_t> msg) {
    msg[0] = 0;
    msg[2] = msg[3] = 0;
    std::uint16_t sum = icmp::checksum(msg);
    msg[2] = std::uint8_t(sum >> 8);
    msg[3] = std::uint8_t(sum);
    return msg;
}

TEST(IcmpEcho, ReplyFoundWithAndWithoutIpHeader) {
    std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
    auto reply = reply_of(icmp::echo_request(7, 9, payload));
    auto r = icmp::parse_echo_reply(reply, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(r->seq, 9);
    EXPECT_EQ((std::vector<std::uint8_t>(r->payload.begin(), r->payload.end())),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // A raw socket delivers the IPv4 header first (here with 4 option bytes).
    std::vector<std::uint8_t> datagram(24, 0);
    datagram[0] = 0x46;
    datagram.insert(datagram.end(), reply.begin(), reply.end());
    r = icmp::parse_echo_reply(datagram, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 9);
}

TEST(IcmpEcho, OtherMessagesAreNotReplies) {
    std::array<std::uint8_t, 2> payload{5, 6};
    auto request = icmp::echo_request(1, 2, payload);
    EXPECT_FALSE(icmp::parse_echo_reply(request, false));  // own request seen on loopback
    auto reply = reply_of(request);
    auto corrupt = reply;
    corrupt.back() ^= 0xFF;
    EXPECT_FALSE(icmp::parse_echo_reply(corrupt, false));
    EXPECT_FALSE(icmp::parse_echo_reply(std::span(reply.data(), 7), false));
    std::vector<std::uint8_t> notIpv4(20, 0);
    notIpv4[0] = 0x65;
    notIpv4.insert(notIpv4.end(), reply.begin(), reply.end());
    EXPECT_FALSE(icmp::parse_echo_reply(notIpv4, true));
    std::vector<std::uint8_t> shortHeader{0x45, 0, 0};
    EXPECT_FALSE(icmp::parse_echo_reply(shortHeader, true));
}
