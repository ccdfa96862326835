#include "proto/stat_accumulator.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::proto {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// i < d, exactly.  Inside [-2^63, 2^63) ceil(d) and floor(d) are integers of
// 64 bits, and for an integer i: i < d <=> i < ceil(d), d < i <=> floor(d) < i.
bool int_less_real(std::int64_t i, double d) {
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return true;
    if (d < -kTwo63) return false;
    return i < static_cast<std::int64_t>(std::ceil(d));
}

bool real_less_int(double d, std::int64_t i) {
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return false;
    if (d < -kTwo63) return true;
    return static_cast<std::int64_t>(std::floor(d)) < i;
}

}  // namespace

bool stat_less_mixed(const StatNumber &a, const StatNumber &b) {
    return a.isInt ? int_less_real(a.i, b.d) : real_less_int(a.d, b.i);
}

bool stat_equal(const StatNumber &a, const StatNumber &b) {
    if ((!a.isInt && std::isnan(a.d)) || (!b.isInt && std::isnan(b.d))) return false;
    return !stat_less(a, b) && !stat_less(b, a);
}

StatAccumulator::StatAccumulator(std::size_t histCapacity) : cap_(histCapacity) {
    ring_.reserve(std::min(cap_, kReserved));
}

bool StatAccumulator::merge(std::int64_t count, const StatNumber &sum, const StatNumber &min,
                            const StatNumber &max) {
    std::int64_t total;
    StatNumber s;
    if (__builtin_add_overflow(count_, count, &total) || !stat_sum(sum_, sum, s)) return false;
    count_ = total;
    sum_ = s;
    if (stat_less(min, min_)) min_ = min;
    if (stat_less(max_, max)) max_ = max;
    return true;
}

void StatAccumulator::clear() {
    count_ = 0;
    sum_ = StatNumber::integer(0);
    min_ = StatNumber::real(kEmptyMin);
    max_ = StatNumber::real(kEmptyMax);
    ring_.clear();
    head_ = 0;
}

const StatNumber &StatAccumulator::hist(std::size_t k) const {
    if (ring_.size() < cap_) return ring_[k];
    return ring_[(head_ + k) % cap_];
}

}  // namespace velkor::proto
