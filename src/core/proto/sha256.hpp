// SHA-256 (FIPS 180-4), incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velkor::proto {

// Carries a SHA-256 computation from call to call: update takes the data in pieces, and finish
// returns the 32-byte digest.
class Sha256 {
public:
    Sha256();
    void update(const void *data, std::size_t len);
    std::array<std::uint8_t, 32> finish();

private:
    void block(const std::uint8_t *p);
    std::uint32_t h_[8];
    std::uint8_t buf_[64];
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace velkor::proto
