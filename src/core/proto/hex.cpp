#include "proto/hex.hpp"

namespace velkor::proto {

std::string hex_upper(const std::uint8_t *data, std::size_t n, std::ptrdiff_t stride,
                      std::string_view delim, std::string_view prefix) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(prefix.size() + 2 * n + (n ? (n - 1) * delim.size() : 0));
    out.append(prefix);
    // The pointer moves only onto bytes that are read: one step past the
    // last one (before the first, going backwards) would leave the array.
    const std::uint8_t *p = data;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            p += stride;
            out.append(delim);
        }
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

}  // namespace velkor::proto
