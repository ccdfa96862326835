// The cycle-time code of direct parameter page 1 for a time in milliseconds:
// time base 0.1, 0.4 or 1.6 ms (bits 7..6) and a multiplier (bits 5..0),
// the multiplier rounded to the nearest integer with ties to even.  NaN
// throws std::domain_error, a time whose multiplier no integer of 64 bits
// holds std::overflow_error.
#pragma once

#include <cmath>
#include <cstdint>

#include "proto/seconds.hpp"

namespace velkor::sim {

inline std::int64_t cycle_time_code(double ms) {
    static const double bases[3] = {0.1, 0.4, 1.6};
    double offset = 0.0;
    std::int64_t m = 0;
    int i = 0;
    for (;; ++i) {
        m = velkor::proto::checked_whole(std::nearbyint((ms - offset) / bases[i]));
        if (m <= 63 || i == 2) break;
        offset += 64 * bases[i];
    }
    return (static_cast<std::int64_t>(i) << 6) + m;
}

}  // namespace velkor::sim
