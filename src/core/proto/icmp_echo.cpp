/*
 * Builds ICMP echo requests and picks echo replies out of received bytes. Both directions rest on
 * checksum: echo_request stores it last, and parse_echo_reply sums the message with that field
 * included. The reply's id and seq are handed back uncompared, so matching them to a request is
 * left to the caller.
 */
#include "proto/icmp_echo.hpp"

namespace velkor::proto::icmp {

std::uint16_t checksum(std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (i < data.size()) sum += std::uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> echo_request(std::uint16_t id, std::uint16_t seq,
                                       std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> msg(kHeaderSize + payload.size());
    msg[0] = kEchoRequest;
    msg[1] = 0;
    msg[4] = std::uint8_t(id >> 8);
    msg[5] = std::uint8_t(id);
    msg[6] = std::uint8_t(seq >> 8);
    msg[7] = std::uint8_t(seq);
    for (std::size_t i = 0; i < payload.size(); ++i) msg[kHeaderSize + i] = payload[i];
    // The two checksum bytes must still be zero here, as the vector's initialisation left them,
    // because the sum runs over them too.
    std::uint16_t sum = checksum(msg);
    msg[2] = std::uint8_t(sum >> 8);
    msg[3] = std::uint8_t(sum);
    return msg;
}

std::optional<EchoReply> parse_echo_reply(std::span<const std::uint8_t> datagram,
                                          bool withIpHeader) {
    std::span<const std::uint8_t> msg = datagram;
    if (withIpHeader) {
        if (msg.empty() || (msg[0] >> 4) != 4) return std::nullopt;
        // The low nibble counts 32-bit words: 5 gives 20 bytes, the smallest header, and a larger
        // count means options to skip.
        std::size_t ihl = std::size_t(msg[0] & 0x0F) * 4;
        if (ihl < 20 || msg.size() < ihl) return std::nullopt;
        msg = msg.subspan(ihl);
    }
    if (msg.size() < kHeaderSize || msg[0] != kEchoReply || msg[1] != 0) return std::nullopt;
    // A message summed with its correct checksum in place folds to 0xFFFF, whose complement is 0.
    if (checksum(msg) != 0) return std::nullopt;
    return EchoReply{std::uint16_t((msg[4] << 8) | msg[5]), std::uint16_t((msg[6] << 8) | msg[7]),
                     msg.subspan(kHeaderSize)};
}

}  // namespace velkor::proto::icmp
