#include "sim/engine/bit_window.hpp"

namespace velkor::sim {

namespace {

bool bit_at(const std::uint8_t *data, std::size_t size, std::int64_t pos) {
    if (pos < 0 || static_cast<std::size_t>(pos / 8) >= size) return false;
    return (data[pos / 8] >> (7 - pos % 8)) & 1;
}

void set_bit(Bytes &out, std::int64_t pos, bool v) {
    std::uint8_t &b = out[static_cast<std::size_t>(pos / 8)];
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (7 - pos % 8));
    b = v ? (b | mask) : (b & ~mask);
}

}  // namespace

Bytes cut_item(const std::uint8_t *data, std::size_t size, std::int64_t varBits, std::int64_t bitOffs,
               std::int64_t bitLen) {
    if (bitLen < 0) bitLen = 0;
    const std::int64_t window = (bitLen + 7) / 8 * 8;
    const std::int64_t end = varBits - bitOffs;
    const std::int64_t start = end - window;
    Bytes out(static_cast<std::size_t>(window / 8), 0);
    // Only the item's own bits are taken; the bits in front of them stay zero,
    // whether they are neighbouring items or lie before the variable.
    for (std::int64_t k = window - bitLen; k < window; ++k)
        if (bit_at(data, size, start + k)) set_bit(out, k, true);
    return out;
}

bool merge_item(Bytes &target, std::int64_t varBits, std::int64_t bitOffs, std::int64_t bitLen,
                const std::uint8_t *source, std::size_t sourceSize, bool fromOwnPlace) {
    const std::int64_t place = varBits - bitOffs - bitLen;
    const std::int64_t targetBits = static_cast<std::int64_t>(target.size()) * 8;
    if (bitLen < 0 || place < 0 || place + bitLen > targetBits) return false;
    // The new bits: the source's bits at the item's place, or all its bits;
    // their last bitLen bits replace the place.
    std::int64_t srcEnd = fromOwnPlace ? varBits - bitOffs : static_cast<std::int64_t>(sourceSize) * 8;
    std::int64_t srcBegin = fromOwnPlace ? place : 0;
    const std::int64_t avail = srcEnd - srcBegin;
    for (std::int64_t k = 0; k < bitLen; ++k) {
        const std::int64_t fromEnd = bitLen - k;  // 1 = last bit
        bool v = false;
        if (fromEnd <= avail) v = bit_at(source, sourceSize, srcEnd - fromEnd);
        set_bit(target, place + k, v);
    }
    return true;
}

}  // namespace velkor::sim
