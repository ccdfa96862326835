// The parameter part of a REST data-storage object: the "content" member is
// the standard base64 text (RFC 4648 alphabet, "=" padding, no line breaks)
// of data-storage entries with a little-endian index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/data_storage.hpp"

namespace velkor::families::rest::ds_object {

std::string base64_encode(const std::uint8_t *data, std::size_t size);

struct Base64 {
    bool ok = false;
    std::string bytes;  // decoded bytes when ok
    std::string error;  // why not, when not ok
};

// Strict decoding: only the alphabet, padding only at the end and only to a
// multiple of four characters.
Base64 base64_decode(std::string_view text);

struct Content {
    enum class Status { Ok, BadBase64, BadEntries };
    Status status = Status::Ok;
    std::string bytes;                            // the decoded image
    velkor::proto::data_storage::Decoded entries;  // entries of the image (Ok, BadEntries)
    std::string error;                             // the message of a failure
};

// Decodes a "content" text into its entries.
Content decode_content(std::string_view text);

}  // namespace velkor::families::rest::ds_object
