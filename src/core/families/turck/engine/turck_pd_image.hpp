// The process-data images of a Turck master: byte 0 holds the pin bits of
// ports 0-3 (bit 2p the C/Q line, bit 2p+1 pin 2), then one 32-byte slot per
// port (input image from offset 4, output image from offset 2).  Output
// process data is stored in exchanged 16-bit words.  Plain C++.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::families::turck {

constexpr std::size_t kPdSlot = 32;
constexpr std::size_t kInputImageStart = 4;
constexpr std::size_t kOutputImageStart = 2;

// b0 b1 b2 b3 .. -> b1 b0 b3 b2 .., an odd last byte bk -> 00 bk, zero-filled
// to 32 bytes.  Longer values throw std::length_error.
std::string swap_words(std::string_view pd);

// What one port of the output image gets: its pins (none: keep the image's
// bit), its process data (none: keep the slot).
struct PortOutput {
    bool pinsSelected = false;
    std::optional<bool> cq, dio;
    std::optional<std::string> pd;   // raw output bytes, at most 32
};

// A pin bit set for a port whose bits do not fit byte 0 (port 4 and up).
struct PinOverflow : std::overflow_error {
    using std::overflow_error::overflow_error;
};

// The new output image: pin byte, 0x00, one slot per port.  Slots not given
// are copied from `base` (zero-filled where it is short).  Throws PinOverflow
// or std::length_error before building anything.
std::string merge_output_image(std::string_view base, const std::vector<PortOutput> &ports);

// The slot of port p in an image whose slots start at `start`: at most
// `length` bytes (32 without a length); short where the image is short.
std::string_view image_slot(std::string_view image, std::size_t start, std::size_t p,
                            std::optional<std::size_t> length);

}  // namespace velkor::families::turck
