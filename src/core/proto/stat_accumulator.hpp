// Running statistic of numbers: count, extremes, sum and a bounded history.
//
// Holds the host's two plain number kinds exactly (a 64-bit integer or a
// binary64 float) and combines them as the host does: an integer sum stays an
// integer, a float makes it a float, and an integer is compared with a float
// by exact value.  What it cannot hold exactly (an integer sum beyond 64 bits)
// it refuses, unchanged, so that its owner can carry on with host numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::proto {

struct StatNumber {
    bool isInt = true;
    std::int64_t i = 0;
    double d = 0.0;

    static StatNumber integer(std::int64_t v) { return {true, v, 0.0}; }
    static StatNumber real(double v) { return {false, 0, v}; }
    double asDouble() const { return isInt ? static_cast<double>(i) : d; }
};

// An integer against a float, exactly (the uncommon case of stat_less).
bool stat_less_mixed(const StatNumber &a, const StatNumber &b);

// a < b and a == b by exact value, as the host compares numbers (NaN compares
// false, and unequal to everything).
inline bool stat_less(const StatNumber &a, const StatNumber &b) {
    if (a.isInt == b.isInt) return a.isInt ? a.i < b.i : a.d < b.d;
    return stat_less_mixed(a, b);
}
bool stat_equal(const StatNumber &a, const StatNumber &b);

// out = a + b; false (out untouched) when an integer sum leaves 64 bits.
inline bool stat_sum(const StatNumber &a, const StatNumber &b, StatNumber &out) {
    if (a.isInt && b.isInt) {
        std::int64_t s;
        if (__builtin_add_overflow(a.i, b.i, &s)) return false;
        out = StatNumber::integer(s);
        return true;
    }
    out = StatNumber::real(a.asDouble() + b.asDouble());
    return true;
}

class StatAccumulator {
public:
    // Sentinels of an empty statistic: values are expected between them.
    static constexpr double kEmptyMin = 1000000.0;
    static constexpr double kEmptyMax = -1000000.0;

    // histCapacity 0 keeps no history.
    explicit StatAccumulator(std::size_t histCapacity = 10);

    // One value: count, sum, minimum, maximum, history, in this order.
    // Allocates nothing for histories of up to kReserved values.  Inline: it
    // is the step of every exchange.
    bool add(const StatNumber &v) {
        StatNumber sum;
        if (count_ == INT64_MAX || !stat_sum(sum_, v, sum)) return false;
        ++count_;
        sum_ = sum;
        if (stat_less(v, min_)) min_ = v;
        if (stat_less(max_, v)) max_ = v;
        pushHist(v);
        return true;
    }
    // Totals of another statistic (its history is not merged).
    bool merge(std::int64_t count, const StatNumber &sum, const StatNumber &min,
               const StatNumber &max);
    void clear();

    std::int64_t count() const { return count_; }
    const StatNumber &sum() const { return sum_; }
    const StatNumber &min() const { return min_; }
    const StatNumber &max() const { return max_; }
    void setCount(std::int64_t v) { count_ = v; }
    void setSum(const StatNumber &v) { sum_ = v; }
    void setMin(const StatNumber &v) { min_ = v; }
    void setMax(const StatNumber &v) { max_ = v; }

    std::size_t histCapacity() const { return cap_; }
    std::size_t histSize() const { return ring_.size(); }
    // k-th value of the history, oldest first.
    const StatNumber &hist(std::size_t k) const;
    // Appends to the history alone (also to restore a saved statistic).
    void pushHist(const StatNumber &v) {
        if (cap_ == 0) return;
        if (ring_.size() < cap_) {
            ring_.push_back(v);
            return;
        }
        ring_[head_] = v;
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    }

    static constexpr std::size_t kReserved = 1024;

private:
    std::int64_t count_ = 0;
    StatNumber sum_ = StatNumber::integer(0);
    StatNumber min_ = StatNumber::real(kEmptyMin);
    StatNumber max_ = StatNumber::real(kEmptyMax);
    std::size_t cap_;
    std::size_t head_ = 0;  // oldest value once the ring is full
    std::vector<StatNumber> ring_;
};

}  // namespace velkor::proto
