/*
 * Converts between raw bytes and base64 text, and turns the content text of a data-storage object
 * into its entries. Decoding runs in two stages: the text becomes bytes, then the bytes are parsed
 * as entries with a little-endian index. A failure in either stage comes back in the result with
 * its own status and message, so callers check the status before using the data. The functions
 * share no mutable state.
 */
#include "families/rest/rest_ds_object.hpp"

namespace velkor::families::rest::ds_object {

namespace ds = velkor::proto::data_storage;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 outside the alphabet. "=" also gives -1, which is
// how padding in the middle of a text gets refused.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const std::uint8_t *data, std::size_t size) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group.
    // The single byte 0x41 gives the values 16 and 16, so the text is "QQ==".
    if (std::size_t rest = size - i) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Base64 base64_decode(std::string_view text) {
    Base64 r;
    if (text.size() % 4 != 0) {
        r.error = "Incorrect padding";
        return r;
    }
    // At most two "=" are taken as padding. A third stays in the body and fails as a character
    // outside the alphabet, as in "====".
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::size_t body = text.size() - pad;
    r.bytes.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = value_of(text[i]);
        if (v < 0) {
            r.bytes.clear();
            r.error = "Only base64 data is allowed";
            return r;
        }
        // bits counts the bits not yet written out, and older bits shifted off the top of acc were
        // already used. For "QQ==" acc reaches 0x410 with 12 bits, the upper 8 give 0x41, and the
        // last 4 are dropped unchecked.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            r.bytes += char((acc >> bits) & 0xFF);
        }
    }
    // One leftover character cannot carry a byte (a 4k+1 length is refused
    // above unless padding ends in the middle of a group).
    if (body % 4 == 1) {
        r.bytes.clear();
        r.error = "Incorrect padding";
        return r;
    }
    r.ok = true;
    return r;
}

Content decode_content(std::string_view text) {
    Content c;
    Base64 b = base64_decode(text);
    if (!b.ok) {
        c.status = Content::Status::BadBase64;
        c.error = b.error;
        return c;
    }
    c.bytes = std::move(b.bytes);
    c.entries = ds::decode(reinterpret_cast<const std::uint8_t *>(c.bytes.data()), c.bytes.size(),
                           ds::ByteOrder::Little);
    if (c.entries.status != ds::Decoded::Status::Ok) {
        c.status = Content::Status::BadEntries;
        // A header cut short after its index counts up to the header's end.
        if (c.entries.status == ds::Decoded::Status::Truncated) {
            // The cut header starts where the last complete entry ends, or at 0 when there is
            // none. With a last entry at offset 10 and length 4, start is 14. The end is corrected
            // before the message is built.
            std::size_t start = c.entries.entries.empty()
                                    ? 0
                                    : c.entries.entries.back().offset + c.entries.entries.back().length;
            c.entries.end = start + ds::kHeaderSize;
        }
        c.error = c.entries.message(c.bytes.size());
    }
    return c;
}

}  // namespace velkor::families::rest::ds_object
