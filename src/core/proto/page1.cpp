/*
 * Decodes a parameter page held as 64-bit integers into numbers and display texts, and encodes
 * process-data lengths. decode_page checks the length, builds the two identifiers through
 * big_endian, and passes the other bytes to the single-field decoders. Only the identifier bytes
 * are checked for the range 0-255.
 */
#include "proto/page1.hpp"

#include "proto/number_text.hpp"

namespace velkor::proto::page1 {

std::string PdLength::typeText() const {
    switch (unit) {
        case Unit::Octets: return std::to_string(count) + " octets";
        case Unit::Bits: return std::to_string(count) + " bits";
        case Unit::None: break;
    }
    return "none";
}

PdLength decode_pd_length(std::int64_t byte) {
    const std::int64_t n = byte & 31;
    PdLength r{PdLength::Unit::None, 0, 0, 0, (byte & 64) != 0};
    if (byte & 128) {
        // 130 is bit 7 plus 2, which gives 3 octets and 24 bits.
        r.unit = PdLength::Unit::Octets;
        r.count = r.byteLength = n + 1;
        r.bitLength = 8 * (n + 1);
    } else if (n > 0) {
        r.unit = PdLength::Unit::Bits;
        r.count = r.bitLength = n;
        // Rounds up to whole bytes: 12 bits occupy 2.
        r.byteLength = (n + 7) / 8;
    }
    return r;
}

// Lengths above 16 bits lose their exact bit count: 17 bits need 3 octets, so the byte is 128 + 2
// = 130, which decodes as 24 bits.
std::int64_t encode_pd_length(std::int64_t bits, bool sio) {
    if (bits == 0) return 0;
    std::int64_t byte = bits;
    if (bits > 16) {
        const std::int64_t octets = (bits + 7) / 8;  // octets that hold the bits
        byte = 128 + (octets - 1);
    }
    return sio ? byte + 64 : byte;
}

namespace {

// offset + factor * m with the product rounded on its own first: no fused
// multiply-add, so the result is the host's double to the last bit.
double scaled(double offset, double factor, std::int64_t m) {
    // The volatile store makes the compiler round the product to a double before the addition;
    // without it the two steps could be contracted into one.
    volatile double product = factor * static_cast<double>(m);
    return offset + product;
}

}  // namespace

CycleTime decode_cycle_time(std::int64_t byte) {
    if (byte == 0) return {CycleTime::Kind::Undefined, 0.0};
    const std::int64_t m = byte & 63;
    switch ((byte >> 6) & 3) {
        case 0: {
            volatile double ms = 0.1 * static_cast<double>(m);
            return {CycleTime::Kind::Valid, ms};
        }
        // 74 is time base 1 with multiplier 10: 6.4 + 0.4 * 10 = 10.4 ms.
        case 1: return {CycleTime::Kind::Valid, scaled(6.4, 0.4, m)};
        case 2: return {CycleTime::Kind::Valid, scaled(32.0, 1.6, m)};
        default: return {CycleTime::Kind::Invalid, 0.0};
    }
}

// The byte is passed in again because the struct does not keep it, and the invalid text quotes it.
std::string CycleTime::text(std::int64_t byte) const {
    switch (kind) {
        case Kind::Undefined: return "none";
        case Kind::Invalid: return "invalid (" + std::to_string(byte) + ")";
        case Kind::Valid: break;
    }
    return fixed(ms, 1) + "ms";
}

std::string cycle_time_text(std::int64_t byte) { return decode_cycle_time(byte).text(byte); }

std::string revision_text(std::int64_t byte) {
    return std::to_string(byte >> 4) + "." + std::to_string(byte & 15);
}

// Earlier values end up in higher bits: 1, 2 gives 258. With n of 0 the result is 0 and values is
// not read.
std::optional<std::int64_t> big_endian(const std::int64_t *values, std::size_t n) {
    std::int64_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i] < 0 || values[i] > 255) return std::nullopt;
        r = (r << 8) | values[i];
    }
    return r;
}

namespace {

// The big-endian integer of the page's bytes in [from, to), cut to the page.
std::optional<std::int64_t> identifier(const std::int64_t *page, std::size_t n, std::size_t from,
                                       std::size_t to) {
    // A page that ends before the field gives 0; without this test the unsigned subtraction below
    // could wrap. A page of 10 values yields a device ID made from page[9] alone.
    if (n <= from) return 0;
    return big_endian(page + from, (n < to ? n : to) - from);
}

}  // namespace

std::optional<Page> decode_page(const std::int64_t *page, std::size_t n) {
    // This minimum covers the fixed offsets read below, up to kPdOutLength; the identifiers lie
    // beyond it and are cut to the page instead.
    if (n < kMinPageLength) return std::nullopt;
    auto deviceId = identifier(page, n, kDeviceId, kIdentEnd);
    auto vendorId = identifier(page, n, kVendorId, kDeviceId);
    if (!deviceId || !vendorId) return std::nullopt;
    const std::int64_t master = page[kMasterCycleTime], min = page[kMinCycleTime];
    const CycleTime masterCycle = decode_cycle_time(master);
    // The values are matched to the members of Page by position, so their order must follow the
    // struct.
    return Page{*deviceId,
                *vendorId,
                revision_text(page[kRevisionId]),
                masterCycle.text(master),
                cycle_time_text(min),
                decode_pd_length(page[kPdInLength]),
                decode_pd_length(page[kPdOutLength]),
                masterCycle,
                page[kMseqCapability]};
}

}  // namespace velkor::proto::page1
