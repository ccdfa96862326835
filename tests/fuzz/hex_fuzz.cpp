// Hexadecimal text of byte sequences, forwards, backwards and strided, with
// any delimiter and prefix.  The text is read back digit by digit: it gives
// the prefix, the delimiters and the bytes it was made of.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "proto/hex.hpp"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is never written
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const std::uint8_t mode = in.byte();
    const auto delimBytes = in.bytes(mode & 3), prefixBytes = in.bytes((mode >> 2) & 3);
    const std::string_view delim(reinterpret_cast<const char *>(delimBytes.data()), delimBytes.size());
    const std::string_view prefix(reinterpret_cast<const char *>(prefixBytes.data()), prefixBytes.size());
    const auto bytes = in.rest();

    // Every stride-th byte, from the first or (backwards) from the last.
    const std::ptrdiff_t step = 1 + ((mode >> 4) & 3);
    const bool backwards = mode & 0x40;
    const std::size_t n = bytes.empty() ? 0 : (bytes.size() - 1) / step + 1;
    const std::uint8_t *first = bytes.empty() ? nullptr
                                : backwards  ? bytes.data() + (n - 1) * step
                                             : bytes.data();
    const std::string text =
        velkor::proto::hex_upper(first, n, backwards ? -step : step, delim, prefix);

    FUZZ_CHECK(text.size() == prefix.size() + 2 * n + (n ? (n - 1) * delim.size() : 0));
    FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
    std::size_t p = prefix.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            FUZZ_CHECK(text.compare(p, delim.size(), delim) == 0);
            p += delim.size();
        }
        const int hi = digit(text[p]), lo = digit(text[p + 1]);
        FUZZ_CHECK(hi >= 0 && lo >= 0);
        const std::size_t k = backwards ? (n - 1 - i) * step : i * step;
        FUZZ_CHECK(hi * 16 + lo == bytes[k]);
        p += 2;
    }
    return 0;
}
