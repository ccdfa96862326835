/*
 * Converts between raw TMG bytes and plain result structs, keeping no state between calls.
 * Malformed input is reported by a status or an empty optional, and sizes are tested before the
 * bytes they cover are read. Length and size fields are little-endian, while the IDs and checksum
 * inside a storage image are big-endian. encode_image and decode_image mirror each other and must
 * change together, as both rely on the same offsets and CRC start values.
 */
#include "families/tmg/engine/tmg_codec.hpp"

namespace velkor::families::tmg {

Answer check_answer(const std::uint8_t *data, std::size_t size, const CodeSet &accepted) {
    Answer a;
    a.received = size;
    if (size < 3 || data[2] != kFormat) {
        a.status = Answer::Status::BadFormat;
        return a;
    }
    a.length = std::size_t(data[0]) | std::size_t(data[1]) << 8;
    // Only a shortfall is an error. Surplus bytes pass, and received against length shows them.
    if (size < a.length) {
        a.status = Answer::Status::BadLength;
        return a;
    }
    if (size > 3) a.code = data[3];
    if (size > 4) a.port = data[4];
    // A three-byte answer has code -1, which must not reach the bitset as an index; it ends as
    // OtherCode.
    a.status = (a.code >= 0 && accepted.test(std::size_t(a.code))) ? Answer::Status::Ok : Answer::Status::OtherCode;
    return a;
}

ErrorTail classify_error_tail(const std::uint8_t *tail, std::size_t size, int requestPort) {
    ErrorTail t;
    // Tested first, since the size test below would take this three-byte form as Unexpected. A
    // requestPort of -1 equals no byte, so it rules this kind out.
    if (size == 3 && tail[0] == 0x02 && int(tail[1]) == requestPort) {
        t.kind = ErrorTail::Kind::MasterError;
        t.masterError = tail[2];
    } else if (size <= 3) {
        t.kind = ErrorTail::Kind::Unexpected;
    } else {
        t.kind = ErrorTail::Kind::IoLink;
        t.errorCode = tail[2];
        t.additionalCode = tail[3];
    }
    return t;
}

Split split_records(const std::uint8_t *data, std::size_t size, bool withStatus) {
    Split s;
    std::size_t i = 0;
    while (i < size) {
        std::size_t len = data[i];
        std::size_t end = i + 1 + len;
        if (end > size) {
            // Records split before the overrun stay in the result beside the error status.
            s.status = Split::Status::Overrun;
            return s;
        }
        Record r;
        r.offset = i + 1;
        if (withStatus) {
            // The bytes 03 AA BB 00 give offset 1, length 2 and status 0: the length byte counts
            // the status, the record's length does not.
            r.length = len ? len - 1 : 0;
            r.status = len ? data[end - 1] : 0;
        } else {
            r.length = len;
        }
        s.records.push_back(r);
        i = end;
    }
    return s;
}

std::optional<std::string> join_records(const std::vector<std::string> &values) {
    std::string out;
    for (const auto &v : values) {
        // The length prefix is a single byte. An empty value is still written, as a lone 0, so
        // positions keep matching ports.
        if (v.size() > 255) return std::nullopt;
        out.push_back(char(v.size()));
        out += v;
    }
    return out;
}

Chunk parse_chunk(const std::uint8_t *data, std::size_t size) {
    Chunk c;
    if (size <= 1) {
        c.status = Chunk::Status::Empty;
        // Final is set as well, so a loop that reads until the final chunk ends on an empty
        // buffer.
        c.final = true;
        return c;
    }
    // A two-byte answer has no complete length field: it announces more than it holds.
    std::size_t length = std::size_t(data[1]) | (size > 2 ? std::size_t(data[2]) << 8 : 0);
    c.length = length;
    c.present = size >= 3 ? size - 3 : 0;
    if (size < 3 || size < 3 + length) {
        c.status = Chunk::Status::TooShort;
        return c;
    }
    // 0x83 is the final chunk with number 3.
    c.final = (data[0] & 0x80) != 0;
    c.number = data[0] & 0x7F;
    return c;
}

ChunkPlan plan_chunks(std::size_t size, std::size_t chunkSize) {
    ChunkPlan p;
    if (chunkSize == 0) {
        p.status = ChunkPlan::Status::ZeroChunkSize;
        return p;
    }
    // Rounds up: 1000 bytes in chunks of 300 make 4 chunks, 3 of them before the final one.
    std::size_t total = (size + chunkSize - 1) / chunkSize;
    // An empty download still sends one chunk, the final one.
    if (total == 0) total = 1;
    if (total > kMaxChunks) {
        p.status = ChunkPlan::Status::TooManyChunks;
        return p;
    }
    p.before = total - 1;
    return p;
}

std::string chunk_telegram(std::uint8_t port, std::uint8_t number, const std::uint8_t *data, std::size_t size) {
    // Eight bytes precede the data: the five-byte header, the chunk number and a two-byte data
    // length. The number is written as given, so the caller sets bit 7 for the final chunk.
    std::size_t total = size + 8;
    std::string t;
    t.reserve(total);
    t.push_back(char(total & 0xFF));
    t.push_back(char(total >> 8 & 0xFF));
    t.push_back(char(kFormat));
    t.push_back(char(0x17));
    t.push_back(char(port));
    t.push_back(char(number));
    t.push_back(char(size & 0xFF));
    t.push_back(char(size >> 8 & 0xFF));
    t.append(reinterpret_cast<const char *>(data), size);
    return t;
}

// With no final XOR, the result for one piece can be passed as crc to continue over the next.
std::uint16_t crc16(const std::uint8_t *data, std::size_t size, std::uint16_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint16_t(data[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? std::uint16_t(crc << 1 ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

namespace {

// m is the number of header bytes between CRC and size field, fixed is what the stored size leaves
// out, and entries is the offset of the first entry.
struct Layout {
    std::size_t m, fixed, entries;
    std::uint16_t crcInit;
};
constexpr Layout kBasic{0, 2, 15, 0xFFFF};
constexpr Layout kV3{3, 19, 19, 0};
constexpr std::uint8_t kV3Header[3] = {0x41, 0x1F, 0x01};

void put_be(std::string &out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char(v >> (8 * i) & 0xFF));
}

std::uint32_t get_be(const std::uint8_t *p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

std::optional<std::string> encode_image(std::uint32_t vid, std::uint32_t did, std::uint32_t chksum,
                                        const std::string &entries, bool isV3) {
    // The basic size counts itself and the fields after it, 13 bytes; the V3 size counts the
    // entries alone. Ten bytes of entries store 23 or 10.
    std::size_t size = entries.size() + (isV3 ? 0 : 13);
    if (size > 0xFFFF || vid > 0xFFFF) return std::nullopt;
    std::string body;
    if (isV3) body.append(reinterpret_cast<const char *>(kV3Header), 3);
    // The CRC starts at the size field, so it does not cover the V3 header.
    std::size_t crcStart = body.size();
    body.push_back(char(size & 0xFF));
    body.push_back(char(size >> 8));
    put_be(body, chksum, 4);
    put_be(body, vid, 2);
    put_be(body, did, 3);
    body.append(isV3 ? 3 : 2, '\0');
    body += entries;
    std::uint16_t crc = crc16(reinterpret_cast<const std::uint8_t *>(body.data()) + crcStart, body.size() - crcStart,
                              isV3 ? kV3.crcInit : kBasic.crcInit);
    std::string image;
    image.push_back(char(crc & 0xFF));
    image.push_back(char(crc >> 8));
    return image + body;
}

Image decode_image(const std::uint8_t *data, std::size_t size, bool isV3) {
    const Layout &l = isV3 ? kV3 : kBasic;
    Image img;
    // Signed arithmetic lets an input shorter than the fixed part go negative instead of wrapping
    // to a huge size.
    img.actualSize = long(size) - long(l.fixed);
    if (size >= l.m + 4) img.storedSize = long(data[l.m + 2]) | long(data[l.m + 3]) << 8;
    if (size < l.m + 4 || img.actualSize != img.storedSize) {
        img.status = size < l.m + 4 && img.actualSize == 0 ? Image::Status::TooShort : Image::Status::SizeMismatch;
        return img;
    }
    if (size < l.entries) {
        img.status = Image::Status::TooShort;
        return img;
    }
    img.chksum = get_be(data + l.m + 4, 4);
    img.vid = get_be(data + l.m + 8, 2);
    img.did = get_be(data + l.m + 10, 3);
    // Tested before the CRC, so blank content counts as Empty whatever its checksum bytes hold.
    if (img.storedSize == 0 || img.vid == 0) {
        img.status = Image::Status::Empty;
        return img;
    }
    std::uint16_t stored = std::uint16_t(data[0] | data[1] << 8);
    if (stored != crc16(data + l.m + 2, size - l.m - 2, l.crcInit)) {
        img.status = Image::Status::CrcMismatch;
        return img;
    }
    // Needs its own check because the CRC skips these three bytes.
    if (isV3 && !(data[2] == kV3Header[0] && data[3] == kV3Header[1] && data[4] == kV3Header[2])) {
        img.status = Image::Status::UnknownHeader;
        return img;
    }
    img.entriesStart = l.entries;
    return img;
}

}  // namespace velkor::families::tmg
