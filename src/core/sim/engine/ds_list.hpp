// The data-storage index lists of a device: index 3 holds up to 70 entries
// (index, 2 bytes big-endian; subindex, 1 byte) followed by the index of the
// next list, or 0x00 0x00 after the last entry.  Continuation lists take
// their index from the given list indexes, then consecutive numbers after
// the last one given.  Also the parameter checksum placed into the stored
// data-storage record and the CRC-32 it is computed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velkor::sim {

using Bytes = std::vector<std::uint8_t>;

struct DsListResult {
    enum class Error { None, EntryRange, NoContinuation } error = Error::None;
    std::size_t badEntry = 0;
    // (list index, list bytes), in the order the lists were started: 3 first.
    std::vector<std::pair<std::int64_t, Bytes>> lists;
};

inline constexpr std::size_t kDsEntriesPerList = 70;

DsListResult build_ds_lists(const std::vector<std::pair<std::int64_t, std::int64_t>> &entries,
                            const std::vector<std::int64_t> &continuation);

// The stored record with the checksum in bytes 6 to 9 (big-endian): its
// first six bytes, the checksum, and its bytes from offset 10 on.
Bytes place_checksum(const std::uint8_t *record, std::size_t size, std::uint32_t crc);

// CRC-32 of IEEE 802.3 (zlib's crc32 with start value 0), continued from `crc`.
std::uint32_t crc32(const std::uint8_t *data, std::size_t size, std::uint32_t crc = 0);

}  // namespace velkor::sim
