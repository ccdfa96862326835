/*
 * Writes and reads data-storage entries. append_entry adds one entry to a growing image; decode
 * walks an image from header to header and records where each entry's data lie instead of copying
 * them, so the offsets serve only together with the same image.
 */
#include "proto/data_storage.hpp"

namespace velkor::proto::data_storage {

// `data` must hold `length` bytes. An entry written with index 0 ends the list when decode reads
// it.
void append_entry(std::string &out, std::uint16_t index, std::uint8_t subindex,
                  const std::uint8_t *data, std::uint8_t length, ByteOrder order) {
    const char hi = static_cast<char>(index >> 8), lo = static_cast<char>(index & 0xFF);
    out.reserve(out.size() + kHeaderSize + length);
    if (order == ByteOrder::Big) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
    out.push_back(static_cast<char>(subindex));
    out.push_back(static_cast<char>(length));
    out.append(reinterpret_cast<const char *>(data), length);
}

std::string Decoded::message(std::size_t size) const {
    return "Data storage too short: " + std::to_string(static_cast<long long>(size) - 3) + "/" +
           std::to_string(end) + " Bytes";
}

Decoded decode(const std::uint8_t *data, std::size_t size, ByteOrder order) {
    Decoded r;
    std::size_t p = 0;
    while (p < size) {
        // The index from the two bytes at p, or the one byte left.
        std::uint16_t index = data[p];
        if (p + 1 < size) {
            index = order == ByteOrder::Big ? static_cast<std::uint16_t>(data[p] << 8 | data[p + 1])
                                            : static_cast<std::uint16_t>(data[p + 1] << 8 | data[p]);
        }
        // Tested before the header's completeness, so one to three zero bytes at the end count as
        // padding, not as a truncated entry.
        if (index == 0) break;
        if (p + 3 >= size) {
            r.status = Decoded::Status::Truncated;
            return r;
        }
        const std::uint8_t subindex = data[p + 2];
        const std::size_t length = data[p + 3];
        // For the big-endian image 00 10 01 02 AA BB, index is 16, length 2 and end 0 + 4 + 2 = 6,
        // which equals the size and fits.
        const std::size_t end = p + kHeaderSize + length;
        if (end > size) {
            r.status = Decoded::Status::TooShort;
            r.end = end;
            return r;
        }
        r.entries.push_back({index, subindex, p + kHeaderSize, length});
        p = end;
    }
    return r;
}

}  // namespace velkor::proto::data_storage
