#include "proto/stat_accumulator.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "proto/seconds.hpp"

namespace velkor::proto {

namespace {

// i < d, exactly.  Where ceil(d) and floor(d) are integers of 64 bits, for
// an integer i: i < d <=> i < ceil(d), d < i <=> floor(d) < i; beyond them
// d is above or below every int64.
bool int_less_real(std::int64_t i, double d) {
    if (std::isnan(d)) return false;
    std::optional<std::int64_t> up = whole_of(std::ceil(d));
    if (!up) return d > 0;  // beyond every int64
    return i < *up;
}

bool real_less_int(double d, std::int64_t i) {
    if (std::isnan(d)) return false;
    std::optional<std::int64_t> down = whole_of(std::floor(d));
    if (!down) return d < 0;  // beyond every int64
    return *down < i;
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
