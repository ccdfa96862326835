#include "proto/number_text.hpp"

#include <charconv>
#include <cmath>

namespace velkor::proto {

namespace {

std::string zero_padded(const char *first, const char *last, int width) {
    std::string out;
    const std::ptrdiff_t n = last - first;
    if (width > n) out.assign(std::size_t(width - n), '0');
    out.append(first, last);
    return out;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, int base) {
    std::uint64_t v = 0;
    const char *first = text.data(), *last = first + text.size();
    // from_chars takes a leading minus for signed types only; an unsigned
    // one still sees no sign, space or prefix, so any of them stops it.
    auto [end, ec] = std::from_chars(first, last, v, base);
    if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
    return v;
}

}  // namespace

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    // The widest fixed text of a double: 309 integer digits, a sign, a point
    // and the decimals asked for.
    std::string out(320 + std::size_t(decimals < 0 ? 0 : decimals), '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed,
                           decimals < 0 ? 0 : decimals);
    out.resize(std::size_t(r.ptr - out.data()));
    return out;
}

std::string padded(std::uint64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return zero_padded(buf, r.ptr, width);
}

std::string hex_number(std::uint64_t v, int width, bool upper) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    if (upper)
        for (char *p = buf; p != r.ptr; ++p)
            if (*p >= 'a' && *p <= 'f') *p = char(*p - 'a' + 'A');
    return zero_padded(buf, r.ptr, width);
}

std::string clock_text(int hour, int minute, int second) {
    return padded(std::uint64_t(hour), 2) + ':' + padded(std::uint64_t(minute), 2) + ':' +
           padded(std::uint64_t(second), 2);
}

std::optional<std::uint64_t> parse_hex(std::string_view text) { return parse_digits(text, 16); }

std::optional<std::uint64_t> parse_decimal(std::string_view text) { return parse_digits(text, 10); }

}  // namespace velkor::proto
