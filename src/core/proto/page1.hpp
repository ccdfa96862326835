// Direct parameter page 1 of an IO-Link device: the sixteen bytes at index 0
// that identify the device and describe its communication.  Plain decoding
// and encoding of its fields; values are taken as the integers the caller
// holds (a page may carry values above 255 where only the low bits matter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor::proto::page1 {

// Offsets of the fields this codec reads.
constexpr std::size_t kMasterCycleTime = 1;
constexpr std::size_t kMinCycleTime = 2;
constexpr std::size_t kMseqCapability = 3;
constexpr std::size_t kRevisionId = 4;
constexpr std::size_t kPdInLength = 5;
constexpr std::size_t kPdOutLength = 6;
constexpr std::size_t kVendorId = 7;   // two bytes, most significant first
constexpr std::size_t kDeviceId = 9;   // three bytes, most significant first
constexpr std::size_t kIdentEnd = 12;  // first offset after the device ID
constexpr std::size_t kMinPageLength = kPdOutLength + 1;

// A process-data length byte: bit 7 set gives (bits 4-0) + 1 octets, clear
// gives (bits 4-0) bits, none when that is 0; bit 6 is the SIO flag.
struct PdLength {
    enum class Unit { None, Bits, Octets };
    Unit unit;
    std::int64_t count;       // bits or octets as the byte counts them; 0 for none
    std::int64_t byteLength;  // whole bytes the process data occupies
    std::int64_t bitLength;
    bool sio;

    // "4 octets", "1 bits" (no singular form), "none".
    std::string typeText() const;
};
PdLength decode_pd_length(std::int64_t byte);

// The length byte for a process-data length in bits: up to 16 bits counted
// in bits, longer ones in whole octets; 0 for no process data (the SIO flag
// is then ignored).  Lengths above 256 bits have no byte; nothing is checked.
std::int64_t encode_pd_length(std::int64_t bits, bool sio);

// A cycle-time byte: time base in bits 7-6, multiplier in bits 5-0.  The
// byte 0 defines no cycle time; time base 3 is invalid.
struct CycleTime {
    enum class Kind { Undefined, Invalid, Valid };
    Kind kind;
    double ms;  // Valid only

    // "none", "invalid (192)", or the milliseconds with one decimal and "ms".
    std::string text(std::int64_t byte) const;
};
CycleTime decode_cycle_time(std::int64_t byte);
std::string cycle_time_text(std::int64_t byte);

// Major and minor revision of a revision byte: "1.1".
std::string revision_text(std::int64_t byte);

// Big-endian integer of `n` bytes; nullopt when a value is outside 0-255.
std::optional<std::int64_t> big_endian(const std::int64_t *values, std::size_t n);

// A decoded page.
struct Page {
    std::int64_t deviceId, vendorId;
    std::string revision, masterCycleText, minCycleText;
    PdLength pdIn, pdOut;
    CycleTime masterCycle;
    std::int64_t mseqCapability;
};

// Decodes `n` page values (offsets from 0).  The identifiers are built from
// the bytes the page has (none: 0).  nullopt when the page is shorter than
// kMinPageLength or an identifier byte is outside 0-255.
std::optional<Page> decode_page(const std::int64_t *page, std::size_t n);

}  // namespace velkor::proto::page1
