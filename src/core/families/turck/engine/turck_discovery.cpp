/*
 * Builds the datagrams that search for devices or address one by its MAC, and decodes the
 * fixed-size reply into text fields. Requests and replies share the kHead prefix, and the
 * addressed request carries MAC and request id at the offsets where the decoder reads them, 20 and
 * 141. Nothing here sends or keeps state; the caller moves the bytes.
 */
#include "families/turck/engine/turck_discovery.hpp"

#include "proto/number_text.hpp"

namespace velkor::families::turck {

namespace {
const char kHead[] = {0x5E, 0x13, 0x06, 0x03};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string search_request() {
    std::string r(kHead, 4);
    r += std::string{0x02, 0x01, 0x01};
    r.append(57, '\0');
    return r;
}

std::string addressed_request(const std::array<std::uint8_t, 6> &mac) {
    std::string r(kHead, 4);
    r += std::string{0x04, 0x01, 0x0C};
    r.append(13, '\0');
    for (auto b : mac) r.push_back(char(b));
    r.append(115, '\0');
    // Lands at offset 141 (4 + 3 + 13 + 6 + 115), so changing a padding run above shifts it.
    r.push_back(char(kAddressedRequestId));
    r += std::string{0x00, 0x01, 0x00, 0x00, 0x00, 0x6C};
    r.append(107, '\0');
    return r;
}

// Colons are dropped wherever they stand, so only the count of twelve digits matters. On a bad
// digit, mac may already hold the pairs before it.
bool parse_mac(std::string_view text, std::array<std::uint8_t, 6> &mac) {
    std::string hex;
    for (char c : text)
        if (c != ':') hex.push_back(c);
    if (hex.size() != 12) return false;
    for (int i = 0; i < 6; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        mac[i] = std::uint8_t(hi * 16 + lo);
    }
    return true;
}

std::string_view until_zero(std::string_view s) {
    auto z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

std::string dotted_reverse(std::string_view s) {
    std::string out;
    for (std::size_t i = s.size(); i-- > 0;) {
        out += std::to_string(unsigned(std::uint8_t(s[i])));
        if (i) out.push_back('.');
    }
    return out;
}

std::string mac_text(std::string_view s, bool reverse) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        std::size_t i = reverse ? s.size() - 1 - k : k;
        if (k) out.push_back(':');
        out += velkor::proto::hex_number(std::uint8_t(s[i]), 2, false);
    }
    return out;
}

// The exact size check comes first because the fixed offsets below rely on it. product and station
// are views into d, so its buffer must outlive the reply; after a fault the other fields keep
// their defaults.
DiscoveryReply decode_discovery_reply(std::string_view d) {
    DiscoveryReply r;
    if (d.size() != kDiscoveryReply) {
        r.fault = DiscoveryFault::Length;
        return r;
    }
    if (d.substr(0, 4) != std::string_view(kHead, 4) || std::uint8_t(d[4]) != 0x04) {
        r.fault = DiscoveryFault::Head;
        return r;
    }
    r.ip = dotted_reverse(d.substr(8, 4));
    r.mac = mac_text(d.substr(20, 6));
    r.product = until_zero(d.substr(44, 97));
    r.requestId = std::uint8_t(d[141]);
    r.station = until_zero(d.substr(148, 108));
    return r;
}

}  // namespace velkor::families::turck
