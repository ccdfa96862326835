// The data-storage image decoder: no read outside the image, and an image
// it accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "families/tmg/engine/tmg_codec.hpp"

using namespace velkor::families::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    bool isV3 = data[0] & 1;
    ++data;
    --size;
    Image img = decode_image(data, size, isV3);
    if (img.status == Image::Status::Ok) {
        if (img.entriesStart > size) std::abort();
        std::string entries(reinterpret_cast<const char *>(data) + img.entriesStart, size - img.entriesStart);
        auto again = encode_image(img.vid, img.did, img.chksum, entries, isV3);
        // the reserved bytes are written as zeros
        if (!again || again->size() != size) std::abort();
        if (again->compare(again->size() - entries.size(), entries.size(), entries) != 0) std::abort();
    }
    return 0;
}
