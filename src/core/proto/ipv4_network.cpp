/*
 * Turns address and network text into 32-bit values, first octet highest, or into a ParseFault for
 * the first rule found broken. parse_network splits at the slash, reads the address with
 * parse_address, and takes the mask as a prefix length if it is all digits, otherwise as a dotted
 * address that prefix_of_mask must accept. Faults are returned in the variant, not thrown.
 */
#include "proto/ipv4_network.hpp"

#include <optional>

namespace velkor::proto::ipv4 {

namespace {

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// The prefix length of a netmask with contiguous leading ones, or nothing.
std::optional<int> prefix_of_mask(std::uint32_t m) {
    int trailing = 0;
    while (trailing < 32 && !(m & (std::uint32_t(1) << trailing))) ++trailing;
    int prefix = 32 - trailing;
    // A zero mask is kept apart because shifting a 32-bit value by 32 is undefined; it gives
    // prefix 0.
    std::uint64_t leading = trailing == 32 ? 0 : (m >> trailing);
    std::uint64_t ones = (std::uint64_t(1) << prefix) - 1;
    if (leading != ones) return std::nullopt;
    return prefix;
}

ParseFault fault(Fault f, std::string_view text, std::string_view octet = {}, int value = 0) {
    return ParseFault{f, std::string(text), std::string(octet), value};
}

}  // namespace

std::variant<std::uint32_t, ParseFault> parse_address(std::string_view text) {
    if (text.empty()) return fault(Fault::emptyAddress, text);
    std::string_view parts[4];
    std::size_t n = 0, start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // A fifth part is refused before it would be stored past the end of parts.
        if (n == 4) return fault(Fault::octetCount, text);
        parts[n++] = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n != 4) return fault(Fault::octetCount, text);
    std::uint32_t value = 0;
    for (std::string_view part : parts) {
        if (part.empty()) return fault(Fault::emptyOctet, text);
        // Digits are tested before length, so abcd is nonDigit and 1234 is tooLong; the sum below
        // then sees at most three digits and cannot overflow.
        if (!all_digits(part)) return fault(Fault::nonDigit, text, part);
        if (part.size() > 3) return fault(Fault::tooLong, text, part);
        if (part != "0" && part[0] == '0') return fault(Fault::leadingZero, text, part);
        int octet = 0;
        for (char c : part) octet = octet * 10 + (c - '0');
        if (octet > 255) return fault(Fault::octetRange, text, part, octet);
        value = (value << 8) | std::uint32_t(octet);
    }
    return value;
}

std::variant<Network, ParseFault> parse_network(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos)
        return fault(Fault::extraSlash, text);
    std::string_view addrText = text.substr(0, slash);
    auto addr = parse_address(addrText);
    if (auto *f = std::get_if<ParseFault>(&addr)) return *f;
    int prefix = 32;
    if (slash != std::string_view::npos) {
        std::string_view mask = text.substr(slash + 1);
        std::optional<int> p;
        if (all_digits(mask)) {
            // A prefix length: decimal digits, leading zeros allowed.
            std::size_t i = 0;
            while (i + 1 < mask.size() && mask[i] == '0') ++i;
            std::string_view digits = mask.substr(i);
            // The last digit is kept even if zero, so 000 reads as 0 and 0024 as 24. Three or more
            // remaining digits are above 32 anyway.
            if (digits.size() <= 2) {
                int len = 0;
                for (char c : digits) len = len * 10 + (c - '0');
                if (len <= 32) p = len;
            }
        } else {
            auto m = parse_address(mask);
            if (auto *v = std::get_if<std::uint32_t>(&m)) {
                p = prefix_of_mask(*v);
                if (!p) p = prefix_of_mask(~*v);  // a host mask
            }
        }
        if (!p) return fault(Fault::badNetmask, mask);
        prefix = *p;
    }
    Network net{0, prefix};
    net.network = std::get<std::uint32_t>(addr) & net.mask();
    return net;
}

std::string network_text(std::string_view address, std::string_view netmask) {
    std::string text(address);
    if (!netmask.empty() && netmask[0] != '/') text += '/';
    text += netmask;
    return text;
}

std::string to_text(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
           std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

}  // namespace velkor::proto::ipv4
