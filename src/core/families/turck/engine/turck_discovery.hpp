// Turck UDP discovery: the 64-byte search request, the 255-byte addressed
// request and the 256-byte reply.  Plain C++ without Python.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::families::turck {

constexpr std::size_t kDiscoveryReply = 256;
constexpr unsigned kAddressedRequestId = 45;

std::string search_request();
std::string addressed_request(const std::array<std::uint8_t, 6> &mac);

// "00:07:46:0a:0b:0c" (either case, colons optional) -> bytes; false when
// the text is not six hexadecimal pairs.
bool parse_mac(std::string_view text, std::array<std::uint8_t, 6> &mac);

enum class DiscoveryFault { None, Length, Head };
struct DiscoveryReply {
    DiscoveryFault fault = DiscoveryFault::None;
    std::string ip;            // dotted, from the least significant byte first
    std::string mac;           // lower-case pairs joined by ':'
    std::string_view product;  // bytes before the first zero of the field
    std::string_view station;
    unsigned requestId = 0;
};
DiscoveryReply decode_discovery_reply(std::string_view data);

// Bytes before the first zero byte (all when there is none).
std::string_view until_zero(std::string_view s);
// Byte values in reverse order, decimal, joined by '.'.
std::string dotted_reverse(std::string_view s);
// Bytes in order as lower-case hexadecimal pairs joined by ':' (reverse when asked).
std::string mac_text(std::string_view s, bool reverse = false);

}  // namespace velkor::families::turck
