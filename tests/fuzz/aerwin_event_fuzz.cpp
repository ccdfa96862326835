// The Aerwin event decoder: any frame decodes or fails with a range error;
// a short-form code never holds more bytes than the frame.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "families/aerwin/engine/aerwin_frames.hpp"

namespace a = velkor::aerwin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string frame(reinterpret_cast<const char *>(data), size);
    try {
        auto e = a::parse_event(frame);
        if (e.shortForm && e.codeBytes.size() + 5 > frame.size()) std::abort();
        if (!e.shortForm && (e.code > 0xFFFF || frame.size() < 11)) std::abort();
    } catch (const std::out_of_range &) {
        // only a frame whose event data are too short may fail
        std::size_t n = size >= 5 ? std::min<std::size_t>(data[4], size - 5) : 0;
        if (size >= 5 && data[0] == 5) std::abort();
        if (size >= 5 && n >= 6) std::abort();
    }
    return 0;
}
