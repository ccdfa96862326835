// The "content" text of a REST data-storage object: base64, then entries
// with a little-endian index.  Any text decodes or fails with a message,
// never a crash; what decodes encodes back to the same bytes, and its entries
// lie inside the decoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/rest/rest_ds_object.hpp"

namespace dso = velkor::families::rest::ds_object;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    dso::Content c = dso::decode_content(text);
    if (c.status == dso::Content::Status::BadBase64) {
        if (c.error.empty()) std::abort();
        return 0;
    }
    // Encoded again, the bytes decode to the same bytes.  The text itself may
    // differ: unused low bits of the last character are ignored on reading
    // ("drd=" reads as "drc="), as the host's own base64 reader does.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(c.bytes.data());
    if (dso::decode_content(dso::base64_encode(bytes, c.bytes.size())).bytes != c.bytes) std::abort();
    std::size_t end = 0;
    for (const auto &e : c.entries.entries) {
        if (e.index == 0 || e.offset != end + 4) std::abort();
        end = e.offset + e.length;
        if (end > c.bytes.size()) std::abort();
    }
    if (c.status == dso::Content::Status::BadEntries && c.error.empty()) std::abort();
    return 0;
}
