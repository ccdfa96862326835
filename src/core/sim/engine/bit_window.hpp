// Bit windows of records and arrays: the stored bytes of a variable are one
// bit string whose position 0 is the most significant bit of the first byte.
// An item with offset `bitOffs` (counted from the least significant end of
// the variable) and length `bitLen` lies at the positions
// [varBits - bitOffs - bitLen, varBits - bitOffs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::sim {

using Bytes = std::vector<std::uint8_t>;

// The bytes of one item, right-aligned in whole bytes: the item's bits are
// the last bits of the result and the bits in front of them are zero.  Bits
// beyond the stored bytes read as zero.
Bytes cut_item(const std::uint8_t *data, std::size_t size, std::int64_t varBits, std::int64_t bitOffs,
               std::int64_t bitLen);

// Replaces the item's place in `target` (a whole variable) by the last
// `bitLen` bits of `source` (all of its bits, or, for a partial record write,
// the bits at the item's own place in `source`).  Fewer source bits than
// `bitLen` are right-aligned with zero bits in front.  Returns false, and
// changes nothing, when the place lies outside `target`.
bool merge_item(Bytes &target, std::int64_t varBits, std::int64_t bitOffs, std::int64_t bitLen,
                const std::uint8_t *source, std::size_t sourceSize, bool fromOwnPlace);

// The bit offset of array element `s` (counted from 1) of `count` elements of
// `elemBits` bits: element 1 lies at the front.  Negative beyond the last one.
inline std::int64_t array_bit_offset(std::int64_t count, std::int64_t s, std::int64_t elemBits) {
    return (count - s) * elemBits;
}

}  // namespace velkor::sim
