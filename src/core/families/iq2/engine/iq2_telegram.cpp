/*
 * Builds IQI requests and judges replies on plain byte buffers, keeping no state between calls.
 * build_request and check_reply both rely on checksum6, so the two directions use the same sum.
 * The decoders pick fields out of status, event and discovery bytes, testing the length first
 * where a buffer is passed.
 */
#include "families/iq2/engine/iq2_telegram.hpp"

namespace velkor::iq2 {

std::uint8_t checksum6(const std::uint8_t *t, std::size_t size) {
    if (size < 2) return 0;
    std::uint8_t c = 0x52 ^ (t[1] & kChannelMask);
    for (std::size_t i = 2; i < size; ++i) c ^= t[i];
    auto bit = [c](int n) { return (c >> n) & 1; };
    // Folds the XOR byte to six bits by parity: bit 5 from the odd bits, bit 4 from the even ones,
    // bits 3-0 from neighbouring pairs. c = 0x01 gives 0x11.
    return std::uint8_t(((bit(7) ^ bit(5) ^ bit(3) ^ bit(1)) << 5) | ((bit(6) ^ bit(4) ^ bit(2) ^ bit(0)) << 4) |
                        ((bit(7) ^ bit(6)) << 3) | ((bit(5) ^ bit(4)) << 2) | ((bit(3) ^ bit(2)) << 1) |
                        (bit(1) ^ bit(0)));
}

std::vector<std::uint8_t> build_request(std::uint8_t channel, std::uint8_t command, const std::uint8_t *data,
                                        std::size_t size) {
    std::vector<std::uint8_t> t;
    t.reserve(size + 3);
    t.push_back(std::uint8_t(size + 2));
    t.push_back(channel & kChannelMask);
    t.push_back(command);
    t.insert(t.end(), data, data + size);
    // Comes last because the sum covers command and data. The masked channel leaves bits 5-0 free:
    // 0x40 with sum 0x11 becomes 0x51.
    t[1] |= checksum6(t.data(), t.size());
    return t;
}

ReplyCheck check_reply(const std::uint8_t *r, std::size_t size, std::uint8_t channel, std::uint8_t command) {
    ReplyCheck out;
    auto fail = [&out](ReplyKind k) {
        out.kind = k;
        return out;
    };
    if (size < 2) return fail(ReplyKind::TooShort);
    if ((r[1] & kChecksumMask) != checksum6(r, size)) return fail(ReplyKind::Checksum);
    std::uint8_t received = r[1] & kChannelMask;
    // Tested before the channel comparison, where an error reply on 0x00 would end as Channel.
    if (received == kChannelError) {
        if (size < 4) return fail(ReplyKind::TooShort);
        if (r[3] == kCachedIsduMark) {
            if (size < 10) return fail(ReplyKind::TooShort);
            out.isduRead = r[4] == 1;
            out.index = std::uint16_t(r[5] << 8 | r[6]);
            out.subindex = r[7];
            out.code = std::uint16_t(r[8] << 8 | r[9]);
            return fail(ReplyKind::CachedIsdu);
        }
        out.code = std::uint16_t(r[2] << 8 | r[3]);
        return fail(ReplyKind::ErrorCode);
    }
    if (received != (channel & kChannelMask)) return fail(ReplyKind::Channel);
    if (size < 3) return fail(ReplyKind::TooShort);
    if (r[2] != (command | 0x80)) return fail(ReplyKind::Confirmation);
    out.dataOffset = 3;
    return out;
}

Status decode_status(std::uint8_t s) {
    // 0x2A gives state 2 with pdOutInvalid and event set.
    return {std::uint8_t(s & 0x07), (s & 0x08) != 0, (s & 0x10) != 0, (s & 0x20) != 0, (s & 0x40) != 0,
            (s & 0x80) != 0};
}

// Leaves `out` untouched when it returns false.
bool decode_raw_event(const std::uint8_t *d, std::size_t size, RawEvent &out) {
    if (size < kRawEventMin) return false;
    out.code = std::uint16_t(d[1] << 8 | d[2]);
    out.qualifier = d[3];
    out.instance = d[3] & 0x07;
    out.fromMaster = (d[3] & 0x08) != 0;
    return true;
}

// The text is empty when the datagram has 24 bytes or fewer.
std::string discovery_mac(const std::uint8_t *d, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = kDiscoveryMacOffset; i < size && i < kDiscoveryMacOffset + 6; ++i) {
        if (!text.empty()) text += ':';
        text += digits[d[i] >> 4];
        text += digits[d[i] & 0x0F];
    }
    return text;
}

}  // namespace velkor::iq2
