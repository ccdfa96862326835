/*
 * Builds the byte records of a chained entry list and provides two separate checksum helpers.
 * Entries are packed in order until a list is full; it then closes with the index of the next
 * list, while the final list closes with two zero bytes. One helper writes a given value into a
 * record, the other computes a CRC over a buffer.
 */
#include "sim/engine/ds_list.hpp"

#include <array>

namespace velkor::sim {

// On an error the result may already hold lists closed before badEntry, so check error first. No
// entries still give one list, at index 3, with just the two zero bytes.
DsListResult build_ds_lists(const std::vector<std::pair<std::int64_t, std::int64_t>> &entries,
                            const std::vector<std::int64_t> &continuation) {
    DsListResult r;
    Bytes current;
    std::int64_t currentIndex = 3;
    std::size_t count = 0, k = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto [index, subIdx] = entries[e];
        if (++count > kDsEntriesPerList) {
            if (continuation.empty()) {
                r.error = DsListResult::Error::NoContinuation;
                r.badEntry = e;
                return r;
            }
            // Past the given indices, numbering goes on from the last one: with {10, 20} the third
            // continuation is 20 + (2 + 1 - 2) = 21.
            const std::int64_t next = k < continuation.size()
                                          ? continuation[k]
                                          : continuation.back() + static_cast<std::int64_t>(k + 1 - continuation.size());
            if (next < -32768 || next > 32767) {
                r.error = DsListResult::Error::EntryRange;
                r.badEntry = e;
                return r;
            }
            ++k;
            current.push_back(static_cast<std::uint8_t>((next >> 8) & 0xFF));
            current.push_back(static_cast<std::uint8_t>(next & 0xFF));
            r.lists.emplace_back(currentIndex, std::move(current));
            current.clear();
            currentIndex = next;
            // The entry in hand opens the new list, so the count falls to 1, not 0.
            count -= kDsEntriesPerList;
        }
        if (index < -32768 || index > 32767 || subIdx < -128 || subIdx > 127) {
            r.error = DsListResult::Error::EntryRange;
            r.badEntry = e;
            return r;
        }
        current.push_back(static_cast<std::uint8_t>((index >> 8) & 0xFF));
        current.push_back(static_cast<std::uint8_t>(index & 0xFF));
        current.push_back(static_cast<std::uint8_t>(subIdx & 0xFF));
    }
    current.push_back(0);
    current.push_back(0);
    r.lists.emplace_back(currentIndex, std::move(current));
    return r;
}

// The value takes bytes 6 to 9, high byte first. A 12-byte record keeps its length; an 8-byte one
// loses its last two bytes and comes out 10 long.
Bytes place_checksum(const std::uint8_t *record, std::size_t size, std::uint32_t crc) {
    Bytes out(record, record + (size < 6 ? size : 6));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((crc >> s) & 0xFF));
    if (size > 10) out.insert(out.end(), record + 10, record + size);
    return out;
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Undoing the final inversion lets a call continue from an earlier result; 0 starts afresh.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace velkor::sim
