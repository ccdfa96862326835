// Number texts: any text either reads as digits only or not at all, and a
// number read back from its own text is the number; a double's fixed text is
// digits around one point, its length bounded, and reads back as the double
// rounded to those decimals.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "proto/number_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace vp = velkor::proto;
    velkor::fuzz::Reader in(data, size);
    const std::uint8_t mode = in.byte();
    const auto raw = in.bytes(8);
    std::uint64_t v = 0;
    for (std::uint8_t b : raw) v = (v << 8) | b;
    const auto rest = in.rest();
    const std::string_view text(reinterpret_cast<const char *>(rest.data()), rest.size());

    const bool upper = mode & 1;
    const int width = mode >> 4;
    const std::string hex = vp::hex_number(v, width, upper), dec = vp::padded(v, width);
    FUZZ_CHECK(hex.size() >= std::size_t(width) && dec.size() >= std::size_t(width));
    FUZZ_CHECK(vp::parse_hex(hex) == v && vp::parse_decimal(dec) == v);
    for (char c : hex) FUZZ_CHECK(upper ? !(c >= 'a' && c <= 'f') : !(c >= 'A' && c <= 'F'));

    const auto h = vp::parse_hex(text), d = vp::parse_decimal(text);
    const auto all_of = [&](const char *set) {
        return !text.empty() && text.find_first_not_of(std::string_view(set)) == std::string_view::npos;
    };
    if (h) FUZZ_CHECK(all_of("0123456789abcdefABCDEF") && text.size() >= 1);
    if (!all_of("0123456789abcdefABCDEF")) FUZZ_CHECK(!h);
    if (d) FUZZ_CHECK(all_of("0123456789") && vp::padded(*d, int(text.size())) == text);
    if (!all_of("0123456789")) FUZZ_CHECK(!d);

    double x;
    static_assert(sizeof x == sizeof v);
    std::memcpy(&x, &v, sizeof x);
    const int decimals = mode & 0x0E;
    const std::string f = vp::fixed(x, decimals);
    if (std::isnan(x)) {
        FUZZ_CHECK(f == "nan");
    } else if (std::isinf(x)) {
        FUZZ_CHECK(f == (x < 0 ? "-inf" : "inf"));
    } else {
        FUZZ_CHECK(f.size() <= 311 + std::size_t(decimals));
        const std::size_t point = f.find('.');
        FUZZ_CHECK(decimals == 0 ? point == std::string::npos : point == f.size() - 1 - decimals);
        FUZZ_CHECK(f.find_first_not_of("-0123456789.") == std::string::npos);
        double back = 0;
        FUZZ_CHECK(std::from_chars(f.data(), f.data() + f.size(), back).ptr == f.data() + f.size());
        FUZZ_CHECK(std::fabs(back - x) <= 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9) + std::fabs(x) * 1e-15);
    }
    return 0;
}
