#include "proto/hex.hpp"

namespace velkor::proto {

std::string hex_upper(const std::uint8_t *data, std::size_t n, std::ptrdiff_t stride,
                      std::string_view delim, std::string_view prefix) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(prefix.size() + 2 * n + (n ? (n - 1) * delim.size() : 0));
    out.append(prefix);
    const std::uint8_t *p = data;
    for (std::size_t i = 0; i < n; ++i, p += stride) {
        if (i) out.append(delim);
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

}  // namespace velkor::proto
