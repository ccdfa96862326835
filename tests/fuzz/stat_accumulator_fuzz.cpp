// The statistic accumulator fed with any sequence of integers and floats,
// merges of other statistics and clears.  After every step the count is the
// number of values taken and never negative, an integer sum is exact, the
// extremes are never NaN, the sum is NaN only when a NaN or a value near the
// float range's end (an infinity, or one whose sums may overflow) went in,
// and the history holds the last values taken.
#include <cmath>
#include <deque>

#include "fuzz_support.hpp"
#include "proto/stat_accumulator.hpp"

using velkor::proto::StatAccumulator;
using velkor::proto::StatNumber;

namespace {

bool is_nan(const StatNumber &v) { return !v.isInt && std::isnan(v.d); }

bool identical(const StatNumber &a, const StatNumber &b) {
    if (a.isInt != b.isInt) return false;
    return a.isInt ? a.i == b.i : (a.d == b.d || (std::isnan(a.d) && std::isnan(b.d)));
}

// What the statistic must show, kept alongside.
struct Model {
    std::int64_t count = 0;
    bool allInt = true;
    __int128 intSum = 0;
    bool nan = false, extreme = false;
    std::deque<StatNumber> hist;

    void take(const StatNumber &v) {
        ++count;
        if (v.isInt) {
            intSum += v.i;
        } else {
            allInt = false;
            nan = nan || std::isnan(v.d);
            extreme = extreme || std::fabs(v.d) > 1e300;
        }
    }
};

StatNumber number(velkor::fuzz::Reader &in, std::uint8_t kind) {
    if (kind & 1) return StatNumber::real(in.value<double>());
    // Small integers mostly, so that sums stay inside 64 bits for a while.
    return StatNumber::integer(kind & 2 ? in.value<std::int64_t>() : in.value<std::int8_t>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const std::size_t cap = in.byte() % 20;
    StatAccumulator acc(cap);
    Model model;
    while (in.left()) {
        const std::uint8_t op = in.byte();
        if ((op & 0xF0) == 0xF0) {  // clear
            acc.clear();
            model = Model();
        } else if ((op & 0xF0) == 0xE0) {  // merge a statistic of its own values
            StatAccumulator other(0);
            Model part;
            for (int k = op & 7; k; --k) {
                const StatNumber v = number(in, in.byte());
                if (other.add(v)) part.take(v);
            }
            if (!other.count()) continue;
            if (acc.merge(other.count(), other.sum(), other.min(), other.max())) {
                model.count += part.count;
                model.allInt = model.allInt && part.allInt;
                model.intSum += part.intSum;
                model.nan = model.nan || part.nan;
                model.extreme = model.extreme || part.extreme;
            }
        } else {
            const StatNumber v = number(in, op);
            const StatNumber before = acc.sum();
            const std::int64_t countBefore = acc.count();
            if (acc.add(v)) {
                model.take(v);
                model.hist.push_back(v);
                if (model.hist.size() > cap) model.hist.pop_front();
            } else {
                // Refused: an integer sum beyond 64 bits, nothing changed.
                FUZZ_CHECK(v.isInt && before.isInt && acc.count() == countBefore);
                FUZZ_CHECK(identical(acc.sum(), before));
            }
        }

        FUZZ_CHECK(acc.count() >= 0 && acc.count() == model.count);
        FUZZ_CHECK(!is_nan(acc.min()) && !is_nan(acc.max()));
        if (model.allInt) FUZZ_CHECK(acc.sum().isInt && acc.sum().i == model.intSum);
        if (is_nan(acc.sum())) FUZZ_CHECK(model.nan || model.extreme);
        if (acc.count() && !model.nan) FUZZ_CHECK(!velkor::proto::stat_less(acc.max(), acc.min()));
        FUZZ_CHECK(acc.histSize() <= cap);
    }
    // Merges leave the history alone; a clear empties it.
    FUZZ_CHECK(acc.histSize() == model.hist.size());
    for (std::size_t k = 0; k < model.hist.size(); ++k) FUZZ_CHECK(identical(acc.hist(k), model.hist[k]));
    return 0;
}
