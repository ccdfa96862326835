// Upper-case hexadecimal text of byte sequences, two digits a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::proto {

// `prefix`, then the digits of the `n` bytes at `data` (each `stride` bytes
// after the one before, which may be negative), `delim` between neighbours:
// hex_upper({0xAB, 0xCD}, 2, 1, ".") is "AB.CD".
std::string hex_upper(const std::uint8_t *data, std::size_t n, std::ptrdiff_t stride = 1,
                      std::string_view delim = {}, std::string_view prefix = {});

}  // namespace velkor::proto
