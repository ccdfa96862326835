// Number texts made and read the same in every locale.  The C library's
// printf and strto* families follow the process's locale (a decimal comma,
// other white space and digits); the texts the system writes and the numbers
// it reads from text go through these instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::proto {

// `v` with `decimals` digits after a point, correctly rounded (half to even on
// the exact value), as the host's "%.<decimals>f" formats it: "2.3", "-0.0",
// "inf", "nan".
std::string fixed(double v, int decimals);

// `v` in decimal, padded with leading zeros to `width` digits: padded(7, 2)
// is "07", padded(2024, 2) is "2024".
std::string padded(std::uint64_t v, int width);

// `v` in hexadecimal, padded with leading zeros to `width` digits:
// hex_number(10, 2) is "0A", hex_number(10, 2, false) is "0a".
std::string hex_number(std::uint64_t v, int width = 1, bool upper = true);

// A time of day as "HH:MM:SS".
std::string clock_text(int hour, int minute, int second);

// The value of a text that is all hexadecimal digits of either case, or all
// decimal digits; nullopt for an empty text, any other character (a sign, a
// space, a "0x" prefix) or a value beyond 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text);
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace velkor::proto
