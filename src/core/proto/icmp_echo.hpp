// ICMP echo messages (IPv4): the request a pinger sends and the test that
// recognises its reply.  Plain bytes in and out; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkor::proto::icmp {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kHeaderSize = 8;

// The Internet checksum (one's complement of the one's-complement sum of
// 16-bit big-endian words; an odd last byte is padded with zero).
std::uint16_t checksum(std::span<const std::uint8_t> data);

// An echo request: type 8, code 0, checksum, identifier, sequence number
// (both big-endian), then the payload.
std::vector<std::uint8_t> echo_request(std::uint16_t id, std::uint16_t seq,
                                       std::span<const std::uint8_t> payload);

struct EchoReply {
    std::uint16_t id;
    std::uint16_t seq;
    std::span<const std::uint8_t> payload;  // points into the datagram given
};

// The echo reply carried by a received datagram, or nothing when the
// datagram is something else (another ICMP type, a truncated message, a bad
// checksum).  `withIpHeader`: the datagram starts with its IPv4 header, as
// on a raw socket; a datagram socket delivers the ICMP message alone.
std::optional<EchoReply> parse_echo_reply(std::span<const std::uint8_t> datagram,
                                          bool withIpHeader);

}  // namespace velkor::proto::icmp
