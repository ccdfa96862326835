// Data-storage entries: the parameter part of a master's data-storage image,
// one entry after the other with no header, padding or separator:
//
//     index (2 bytes, either byte order) | subindex (1) | length n (1) | n data bytes
//
// An index 0 ends the list on decoding, so an image may be padded with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::proto::data_storage {

enum class ByteOrder { Big, Little };

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kMaxDataLength = 255;

// Appends one entry to `out`.
void append_entry(std::string &out, std::uint16_t index, std::uint8_t subindex,
                  const std::uint8_t *data, std::uint8_t length, ByteOrder order);

// One decoded entry; its data are `length` bytes at `offset` of the image.
struct Entry {
    std::uint16_t index;
    std::uint8_t subindex;
    std::size_t offset;
    std::size_t length;
};

struct Decoded {
    enum class Status {
        Ok,
        TooShort,   // an entry's data run past the end of the image
        Truncated,  // one to three bytes with a non-zero index end the image
    };
    Status status = Status::Ok;
    std::vector<Entry> entries;  // the entries before a failure, too
    std::size_t end = 0;         // TooShort: where the entry's data would end

    // TooShort: "Data storage too short: <size - 3>/<end> Bytes".
    std::string message(std::size_t size) const;
};

// Decodes the entries of the `size` bytes at `data`, up to the first index 0
// or the end.
Decoded decode(const std::uint8_t *data, std::size_t size, ByteOrder order);

}  // namespace velkor::proto::data_storage
