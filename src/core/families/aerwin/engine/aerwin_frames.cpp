/*
 * Builds command frames from numbers and byte strings, and takes received frames apart, keeping no
 * state between calls. On the way out, gen_isdu_cmd nests an ISDU request as the data of gen_cmd,
 * and byte_of stops a value that does not fit its field. On the way in, classify sorts a datagram
 * by its first byte and length; the process and parse functions then read fields through at, so a
 * frame cut too short ends in an exception instead of a read past its end.
 */
#include "families/aerwin/engine/aerwin_frames.hpp"

#include <stdexcept>

namespace velkor::aerwin {

namespace {

const char kDigits[] = "0123456789abcdef";

// value as one unsigned byte, or the overflow error of the conversion.
char byte_of(long value) {
    if (value < 0) throw std::overflow_error("can't convert negative int to unsigned");
    if (value > 0xFF) throw std::overflow_error("int too big to convert");
    return char(value);
}

}  // namespace

std::string hex_value(long v) {
    if (v == 0) return "0x0";
    std::string digits;
    bool negative = v < 0;
    // Negated as unsigned because -v would overflow for the smallest long.
    unsigned long u = negative ? 0UL - (unsigned long) v : (unsigned long) v;
    while (u) {
        digits.insert(digits.begin(), kDigits[u & 0xF]);
        u >>= 4;
    }
    return (negative ? "-0x" : "0x") + digits;
}

std::string hex_bytes(std::string_view data, std::string_view sep) {
    std::string out;
    out.reserve(data.size() * (2 + sep.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i && !sep.empty()) out.append(sep);
        // A plain char may be signed; without the cast, bytes from 0x80 up would give a negative
        // digit index.
        auto b = std::uint8_t(data[i]);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string gen_cmd(long cmd, std::string_view data) {
    std::string frame;
    frame.reserve(data.size() + 2);
    frame.push_back(byte_of(cmd));
    // The length counts the two header bytes, so 253 data bytes fit and 254 throw.
    frame.push_back(byte_of(long(data.size()) + 2));
    frame.append(data);
    return frame;
}

std::string isdu_request(long index, long subIdx, std::string_view value, bool read) {
    // Checked here because the two index bytes below are cut out by plain casts, which would drop
    // high bits silently. Index 300 (0x012C) goes out as 0x2C, 0x01.
    if (index < 0) throw std::overflow_error("can't convert negative int to unsigned");
    if (index > 0xFFFF) throw std::overflow_error("int too big to convert");
    std::string req;
    req.push_back(char(index & 0xFF));
    req.push_back(char(index >> 8));
    req.push_back(byte_of(subIdx));
    req.push_back(read ? 1 : 0);
    req.push_back(0);
    req.push_back(byte_of(long(value.size())));
    req.append(value);
    return req;
}

std::string gen_isdu_cmd(long index, long subIdx, std::string_view value) {
    return gen_cmd(kCmdIsdu, isdu_request(index, subIdx, value, value.empty()));
}

long page_address(long subIdx, std::size_t collected) {
    // Called only for its range check; the byte is discarded.
    byte_of(subIdx);
    // Subindex 5 with 2 bytes collected gives 4 + 2 = 6. Subindex 255 with 2 gives 256, which the
    // next check rejects.
    long address = (subIdx == 0 ? 0 : subIdx - 1) + long(collected);
    byte_of(address);
    return address;
}

std::uint8_t at(std::string_view frame, std::size_t i) {
    if (i >= frame.size()) throw std::out_of_range("index out of range");
    return std::uint8_t(frame[i]);
}

std::optional<std::string> check_cmd_ret(std::string_view ret, long cmd) {
    long found = at(ret, 0);
    if (found == cmd) return std::nullopt;
    return "Invalid data index: " + hex_value(found) + ". Expected " + hex_value(cmd);
}

std::string reply_data(std::string_view ret) {
    std::size_t m = at(ret, 7);
    if (ret.size() <= 8) return {};
    return std::string(ret.substr(8, m));
}

CmdResult process_cmd_ret(std::string_view ret, long cmd) {
    CmdResult r;
    // A failed reply returns before its data is read, so three bytes are enough for it; a good one
    // needs at least eight.
    std::uint8_t err = at(ret, 2);
    if (err != 0) {
        r.failed = true;
        r.text = "Failed command " + hex_value(cmd) + ": error " + hex_value(err);
        return r;
    }
    r.data = reply_data(ret);
    return r;
}

IsduResult process_isdu_ret(std::string_view ret, long index, long subIdx) {
    IsduResult r;
    std::uint8_t err = at(ret, 2);
    long echoedIndex = long(at(ret, 3)) | (long(at(ret, 4)) << 8);
    long echoedSub = at(ret, 5);
    // The echo is compared before the error byte counts, so an error that belongs to another
    // request is reported as Invalid.
    if (echoedIndex != index || echoedSub != subIdx) {
        r.kind = IsduResult::Invalid;
        r.text = "Invalid data received: " + hex_bytes(ret, ".") + ". Expected read isdu " + std::to_string(index) +
                 ", " + std::to_string(subIdx);
        return r;
    }
    std::string result = reply_data(ret);
    if (err == 0) {
        r.data = std::move(result);
        return r;
    }
    // Two data bytes form the error code high byte first, unlike the echoed index: 0x80, 0x11
    // becomes 0x8011.
    if (result.size() == 2) {
        r.kind = IsduResult::IoLink;
        r.code = (long(std::uint8_t(result[0])) << 8) | std::uint8_t(result[1]);
        return r;
    }
    r.kind = IsduResult::Request;
    r.text = "Failed read or write ISDU " + std::to_string(index) + ", " + std::to_string(subIdx);
    r.code = err;
    return r;
}

EventFrame parse_event(std::string_view frame) {
    EventFrame e;
    std::uint8_t t = at(frame, 0);
    std::size_t n = at(frame, 4);
    std::string_view data = frame.size() > 5 ? frame.substr(5, n) : std::string_view();
    if (t == kFrameEventShort) {
        e.shortForm = true;
        e.codeBytes.assign(data);
        e.masterFlag = 1;
        return e;
    }
    e.instance = at(data, 0);
    e.modeRaw = at(data, 2) * 64;
    e.typeRaw = at(data, 1) * 16;
    // Throws when the frame's length byte is below 6, even if more bytes follow; event_complete
    // tests for this beforehand.
    e.masterFlag = at(data, 5);
    e.code = unsigned(at(data, 3)) | (unsigned(at(data, 4)) << 8);
    return e;
}

bool event_complete(std::string_view frame) {
    if (frame.size() < 5) return false;
    if (std::uint8_t(frame[0]) == kFrameEventShort) return true;
    // the full record reads data bytes 0 to 5
    return std::uint8_t(frame[4]) >= 6 && frame.size() >= 11;
}

Datagram classify(std::string_view dg) {
    if (dg.empty()) return Datagram::Short;
    std::uint8_t first = std::uint8_t(dg[0]);
    if (first == kFrameEventShort || first == kFrameEventFull) return Datagram::Event;
    // Must precede the reply length test, which would call this single byte Short.
    if (dg.size() == 1 && first == kDiscoveryAnswer) return Datagram::Discovery;
    if (first == kFramePd) return dg.size() >= 5 ? Datagram::Pd : Datagram::Short;
    if (dg.size() < 8 || dg.size() < 8 + std::size_t(std::uint8_t(dg[7]))) return Datagram::Short;
    return Datagram::Reply;
}

std::string pd_data(std::string_view dg) {
    std::size_t n = at(dg, 4);
    if (dg.size() <= 5) return {};
    return std::string(dg.substr(5, n));
}

long discard_after(long sampleTimeMs) {
    // Rounds down for negative times too, where plain division rounds towards zero. 1000 ms gives
    // 4 - 1 = 3 frames to drop, 600 ms gives 2 - 1 = 1, and anything under 500 ms gives 0.
    long q = sampleTimeMs >= 0 ? sampleTimeMs / 250 : -((-sampleTimeMs + 249) / 250);
    return q - 1 > 0 ? q - 1 : 0;
}

}  // namespace velkor::aerwin
