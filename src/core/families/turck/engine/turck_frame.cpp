/*
 * Builds request frames closed by a CRC, checks reply frames against the request they answer, and
 * packs and judges the ISDU content carried inside them. A reader can size a reply with
 * reply_length once its head is in, then pass the whole frame to check_reply, whose payload suits
 * decode_read_back or judge_isdu_reply. Fields that do not fit raise FieldOverflow when building,
 * while bad replies come back as fault or outcome values. Decoded data are views into the caller's
 * buffer, which must outlive them.
 */
#include "families/turck/engine/turck_frame.hpp"

#include <array>

namespace velkor::families::turck {

namespace {

const std::array<std::uint8_t, 256> kReflect = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 0x80u >> b;
        t[i] = std::uint8_t(r);
    }
    return t;
}();

// Each entry is its index shifted through the polynomial eight times, so crc16 needs one lookup
// per byte; entry 1 is 0x1189.
const std::array<std::uint16_t, 256> kCrcTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? ((c >> 1) ^ 0x8408) : (c >> 1);
        t[i] = std::uint16_t(c);
    }
    return t;
}();

std::uint8_t at(std::string_view s, std::size_t i) { return std::uint8_t(s[i]); }

void put_le16(std::string &out, unsigned v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

}  // namespace

std::uint8_t reflect_byte(std::uint8_t b) { return kReflect[b]; }

// Mirrors the lowest width bits and ignores higher ones: width 4 turns 0011 into 1100.
std::uint64_t reflect_bits(unsigned width, std::uint64_t value) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < width && i < 64; ++i)
        if (value & (std::uint64_t(1) << i)) r |= std::uint64_t(1) << (width - 1 - i);
    return r;
}

// The frame check: CRC-16 with polynomial 0x1021, initial value 0xFFFF,
// each byte and the result bit-reversed; computed in its reversed form
// (polynomial 0x8408), a byte at a time.
std::uint16_t crc16(std::string_view data) {
    unsigned crc = 0xFFFF;
    for (char c : data) crc = (crc >> 8) ^ kCrcTable[(crc ^ std::uint8_t(c)) & 0xFF];
    return std::uint16_t(crc);
}

std::string request_frame(unsigned kind, std::string_view gom, unsigned port, std::string_view data) {
    if (kind > 255) throw FieldOverflow("request kind does not fit one byte");
    std::string out;
    out.reserve(12 + gom.size() + data.size());
    out.push_back(char(kFrameStart));
    out.push_back(char(kind));
    // Without a gom the frame is a bare seven bytes, and port and data are ignored.
    if (gom.empty()) {
        out.push_back(char(0x01));
        put_le16(out, 0);
    } else {
        if (port > 255) throw FieldOverflow("port does not fit one byte");
        std::size_t dataLen = data.empty() ? 1 : data.size();
        // The 8 matches a three-byte gom, its zero, the port, another zero and the two length
        // bytes; two data bytes give 10. Bounding this sum also keeps dataLen within its two
        // bytes.
        std::size_t length = 8 + data.size();
        if (length > 0xFFFF) throw FieldOverflow("request data too long for the length field");
        out.push_back(char(0x09));
        put_le16(out, unsigned(length));
        out.append(gom);
        out.push_back('\0');
        out.push_back(char(port));
        out.push_back('\0');
        put_le16(out, unsigned(dataLen));
        out.append(data);
    }
    // The CRC covers everything before it, start byte included, and goes out low byte first, as
    // check_reply expects.
    put_le16(out, crc16(out));
    return out;
}

// The length field, low byte first, counts the payload alone, so the overhead is added to get the
// whole frame. No value means more bytes are needed.
std::optional<std::size_t> reply_length(std::string_view head) {
    if (head.size() < kReplyHead) return std::nullopt;
    return std::size_t(at(head, 3) | (at(head, 4) << 8)) + kReplyOverhead;
}

ReplyCheck check_reply(unsigned kind, std::string_view frame, bool hasGom) {
    ReplyCheck r;
    if (frame.size() < kReplyOverhead) {
        r.fault = ReplyFault::Underrun;
        return r;
    }
    // The third byte is the request's 0x09 or 0x01 with 0x40 added, so hasGom must tell whether
    // the request carried a gom.
    if (at(frame, 0) != kFrameStart || at(frame, 1) != (kind & 0xFF) || at(frame, 2) != (hasGom ? 0x49 : 0x41)) {
        r.fault = ReplyFault::InvalidData;
        return r;
    }
    std::size_t length = *reply_length(frame);
    if (frame.size() != length) {
        r.fault = ReplyFault::InvalidLength;
        return r;
    }
    std::uint16_t crc = crc16(frame.substr(0, frame.size() - 2));
    if (at(frame, frame.size() - 2) != (crc & 0xFF) || at(frame, frame.size() - 1) != (crc >> 8)) {
        r.fault = ReplyFault::Checksum;
        r.expectedCrc = crc;
        return r;
    }
    r.payload = frame.substr(kReplyHead, length - kReplyOverhead);
    return r;
}

// The port goes out one higher than given, so 254 is the largest accepted. The index is high byte
// first, unlike the frame's own lengths: 0x1234 becomes 12 34.
std::string isdu_head(long port, long index, long subIdx, std::string_view service) {
    if (port < 0 || port + 1 > 255) throw FieldOverflow("port does not fit one byte");
    if (index < 0 || index > 0xFFFF) throw FieldOverflow("index does not fit two bytes");
    if (subIdx < 0 || subIdx > 255) throw FieldOverflow("subindex does not fit one byte");
    std::string out{char(0x08), char(port + 1), char(0xFE), char(0x4A)};
    out.append(service);
    out.push_back(char(index >> 8));
    out.push_back(char(index & 0xFF));
    out.push_back(char(subIdx));
    return out;
}

ReadBack decode_read_back(std::string_view p) {
    ReadBack r;
    if (p.empty()) {
        r.fault = ReadBackFault::Empty;
        return r;
    }
    if (p.size() <= 7) {
        r.fault = ReadBackFault::ContentUnderrun;
        return r;
    }
    if (at(p, 0) != 8 || at(p, 2) != 0xFE || at(p, 3) != 0x4A || at(p, 4) != 0) {
        r.fault = ReadBackFault::InvalidContent;
        return r;
    }
    // Exactly eight bytes pass the checks and give empty data.
    r.data = p.substr(8);
    r.port = int(at(p, 1)) - 1;
    r.index = (unsigned(at(p, 5)) << 8) | at(p, 6);
    r.subIdx = at(p, 7);
    return r;
}

// Port and index are compared before the result byte is judged, so an answer to another request is
// not taken for this one. Replies that fit no case return with the default outcome.
IsduAnswer judge_isdu_reply(std::string_view p, long port, long index, long subIdx) {
    IsduAnswer a;
    // Well-formed: the fixed marks; the fields read after them must be there.
    if (p.size() < 8 || at(p, 0) != 0x08 || at(p, 2) != 0xFE || at(p, 3) != 0x4A) return a;
    unsigned echoedIndex = (unsigned(at(p, 5)) << 8) | at(p, 6);
    unsigned result = at(p, 4);
    bool matches = at(p, 1) == port + 1 && long(echoedIndex) == index;
    if (!matches) {
        // A master error cannot echo the request: it is recognised by port byte 0 and index
        // 0xFFFF, with its code at bytes 8 and 9.
        if (result != 0 && at(p, 1) == 0 && echoedIndex == 0xFFFF && p.size() >= 10) {
            a.outcome = IsduOutcome::MasterError;
            a.code = (unsigned(at(p, 8)) << 8) | at(p, 9);
        }
        return a;
    }
    if (result != 0) {
        if (p.size() < 12) return a;
        a.outcome = IsduOutcome::DeviceError;
        a.code = (unsigned(at(p, 10)) << 8) | at(p, 11);
        return a;
    }
    // Compared only once the result is zero, so a device error is reported whatever subindex it
    // echoes. The code here is fixed, not read from the reply.
    if (long(at(p, 7)) != subIdx) {
        a.outcome = IsduOutcome::SubindexError;
        a.code = 0x8012;
        return a;
    }
    a.outcome = IsduOutcome::Data;
    a.data = p.substr(8);
    return a;
}

}  // namespace velkor::families::turck
