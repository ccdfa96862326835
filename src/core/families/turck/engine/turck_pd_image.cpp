/*
 * Builds a complete output image from an existing one plus per-port changes, and cuts single slots
 * out of images. merge_output_image collects the pin bits and the slots separately in one pass
 * over the ports, then joins them, so an exception leaves no partial image. New process data
 * passes through swap_words, while slots taken from the base are copied as they are, being in
 * exchanged order already.
 */
#include "families/turck/engine/turck_pd_image.hpp"

namespace velkor::families::turck {

std::string swap_words(std::string_view pd) {
    if (pd.size() > kPdSlot) throw std::length_error("process data longer than its slot");
    std::string out(kPdSlot, '\0');
    std::size_t i = 0;
    for (; i + 1 < pd.size(); i += 2) {
        out[i] = pd[i + 1];
        out[i + 1] = pd[i];
    }
    // The odd byte lands in the second half of its word: 01 02 03 becomes 02 01 00 03.
    if (i < pd.size()) out[i + 1] = pd[i];
    return out;
}

std::string merge_output_image(std::string_view base, const std::vector<PortOutput> &ports) {
    unsigned b = base.empty() ? 0 : std::uint8_t(base[0]);
    unsigned long long bits = 0;
    std::vector<std::string> slots;
    slots.reserve(ports.size());
    for (std::size_t p = 0; p < ports.size(); ++p) {
        const PortOutput &o = ports[p];
        unsigned cq = b & 1, dio = (b >> 1) & 1;
        if (o.pinsSelected) {
            if (o.cq) cq = *o.cq;
            if (o.dio) dio = *o.dio;
        }
        if (cq || dio) {
            // Ports from 4 up are accepted as long as both of their bits are zero.
            if (p >= 4) throw PinOverflow("int too big to convert");
            bits |= (unsigned long long) (cq | (dio << 1)) << (2 * p);
        }
        if (o.pd) {
            slots.push_back(swap_words(*o.pd));
        } else {
            std::string slot(kPdSlot, '\0');
            std::size_t start = kOutputImageStart + kPdSlot * p;
            for (std::size_t i = 0; i < kPdSlot && start + i < base.size(); ++i) slot[i] = base[start + i];
            slots.push_back(std::move(slot));
        }
        // Moves the next port's pair into bits 0 and 1. After four ports b is 0, so later ports
        // inherit cleared pins.
        b >>= 2;
    }
    std::string image;
    image.reserve(kOutputImageStart + kPdSlot * ports.size());
    image.push_back(char(bits & 0xFF));
    image.push_back('\0');
    for (auto &s : slots) image += s;
    return image;
}

std::string_view image_slot(std::string_view image, std::size_t start, std::size_t p,
                            std::optional<std::size_t> length) {
    std::size_t from = start + kPdSlot * p;
    // substr throws when its start lies past the end, so a slot beyond the image is answered with
    // an empty view here.
    if (from >= image.size()) return {};
    return image.substr(from, length.value_or(kPdSlot));
}

}  // namespace velkor::families::turck
