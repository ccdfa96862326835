// IPv4 networks written as text: "a.b.c.d", "a.b.c.d/len", "a.b.c.d/netmask"
// or "a.b.c.d/hostmask", read leniently (host bits of the address may be
// set), and the broadcast address of such a network.  The faults follow the
// rules of the host's own network parser, so that callers can report them
// with its messages.  Plain text in and out; no sockets here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::proto::ipv4 {

enum class Fault {
    emptyAddress,  // "" as address
    octetCount,    // not four dot-separated parts
    emptyOctet,    // "1..2.3"
    nonDigit,      // a part with anything but ASCII digits
    tooLong,       // a part of more than 3 characters
    leadingZero,   // "01"
    octetRange,    // a part above 255
    extraSlash,    // more than one "/"
    badNetmask,    // the part after "/" is no prefix length, netmask or host mask
};

struct ParseFault {
    Fault fault;
    std::string text;   // the address text, the mask text, or the whole text (extraSlash)
    std::string octet;  // the offending part (emptyOctet .. leadingZero)
    int value = 0;      // the part's value (octetRange)

    bool isNetmask() const { return fault == Fault::badNetmask; }
};

struct Network {
    std::uint32_t network;  // the network address (host bits cleared)
    int prefix;             // 0 .. 32

    std::uint32_t mask() const { return prefix == 0 ? 0u : ~std::uint32_t(0) << (32 - prefix); }
    std::uint32_t broadcast() const { return network | ~mask(); }
    std::uint64_t size() const { return std::uint64_t(1) << (32 - prefix); }
};

// A dotted-decimal address.
std::variant<std::uint32_t, ParseFault> parse_address(std::string_view text);

// "address[/mask]"; without a mask the prefix is 32.
std::variant<Network, ParseFault> parse_network(std::string_view text);

// The netmask argument as a broadcast computation takes it: a mask that is
// not empty and does not start with "/" gets one in front ("24" -> "/24").
std::string network_text(std::string_view address, std::string_view netmask);

std::string to_text(std::uint32_t address);

}  // namespace velkor::proto::ipv4
