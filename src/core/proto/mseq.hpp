// The M-sequence capability byte of an IO-Link device (direct parameter
// page 1, address 3): ISDU support (bit 0), the OPERATE M-sequence code
// (bits 1-3) and the PREOPERATE M-sequence code (bits 4-5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::proto::mseq {

// The M-sequence types a capability names; None for a reserved code.
enum class Type : std::uint8_t {
    None,
    Type0,
    Type1_2,
    Type1_V,
    Type1_1_2,  // "TYPE_1_1/1_2": process data of more than 2 octets
    Type2_0, Type2_1, Type2_2, Type2_3, Type2_4, Type2_5, Type2_6, Type2_7,
};
constexpr std::size_t kTypeCount = static_cast<std::size_t>(Type::Type2_7) + 1;

// "TYPE_0", "TYPE_2_5", ...; nullptr for Type::None.
const char *type_name(Type t);

struct Isdu {
    Type type;
    int octets;  // on-request data octets of the M-sequence
};

struct Capability {
    bool isduSupport;
    Isdu operate;
    Isdu preoperate;
    int minRecoveryBitTime;  // PREOPERATE only
};

// Process-data lengths as the OPERATE type depends on them: 0 (none), 1 or 2
// octets, or kLonger for any length above 2 octets.  Values below 0 count
// as 0, values above 2 as kLonger.
constexpr int kLonger = 3;

// Decodes the low seven bits of `cap` for a device with `pdIn` and `pdOut`
// octets of process data.  Without process data the OPERATE code gives the
// type; with more than 2 octets on either side the type is TYPE_1_1/1_2;
// otherwise TYPE_2_n after the two lengths.
Capability decode_capability(std::uint8_t cap, int pdIn, int pdOut);

}  // namespace velkor::proto::mseq
