/*
 * Checks a running tally of count, sum, extremes and a bounded history, whose numbers keep their
 * integer or float kind. Values enter singly through add or as finished totals through merge, and
 * clear starts over. An addition that would overflow an integer is refused and leaves the tally as
 * it was. The table at the end pins how stat_less and stat_equal order integers against floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "proto/stat_accumulator.hpp"

using velkor::proto::StatAccumulator;
using velkor::proto::StatNumber;
using velkor::proto::stat_equal;
using velkor::proto::stat_less;

namespace {

StatNumber I(std::int64_t v) { return StatNumber::integer(v); }
StatNumber F(double v) { return StatNumber::real(v); }

// asDouble drops the kind, so integer and float histories can be compared with the same sort of
// list.
std::vector<double> history(const StatAccumulator &a) {
    std::vector<double> out;
    for (std::size_t k = 0; k < a.histSize(); ++k) out.push_back(a.hist(k).asDouble());
    return out;
}

}  // namespace

TEST(StatAccumulator, EmptyHoldsTheSentinels) {
    StatAccumulator a;
    EXPECT_EQ(a.count(), 0);
    EXPECT_TRUE(a.sum().isInt);
    EXPECT_EQ(a.sum().i, 0);
    // The extremes start crossed, the minimum high and the maximum low, so a first value between
    // them replaces both.
    EXPECT_EQ(a.min().d, 1000000.0);
    EXPECT_EQ(a.max().d, -1000000.0);
    EXPECT_EQ(a.histCapacity(), 10u);
}

TEST(StatAccumulator, FirstValueSetsBothExtremesAndIntegersStayIntegers) {
    StatAccumulator a;
    for (auto v : {0, 2, 1}) ASSERT_TRUE(a.add(I(v)));
    EXPECT_EQ(a.count(), 3);
    EXPECT_TRUE(a.min().isInt);
    EXPECT_EQ(a.min().i, 0);
    EXPECT_TRUE(a.max().isInt);
    EXPECT_EQ(a.max().i, 2);
    EXPECT_TRUE(a.sum().isInt);
    EXPECT_EQ(a.sum().i, 3);
    EXPECT_EQ(history(a), (std::vector<double>{0, 2, 1}));
}

TEST(StatAccumulator, AFloatTurnsTheSumIntoAFloat) {
    StatAccumulator a;
    a.add(I(1));
    // 1 + 0.5 + 2 = 3.5: the sum stays a float when another integer follows. Each extreme keeps
    // the kind of the value that set it, here the float 0.5 and the integer 2.
    a.add(F(0.5));
    a.add(I(2));
    EXPECT_FALSE(a.sum().isInt);
    EXPECT_EQ(a.sum().d, 3.5);
    EXPECT_FALSE(a.min().isInt);
    EXPECT_EQ(a.min().d, 0.5);
    EXPECT_TRUE(a.max().isInt);
    EXPECT_EQ(a.max().i, 2);
}

TEST(StatAccumulator, ValuesBeyondTheSentinelsNeverBecomeExtremes) {
    StatAccumulator a;
    // 2e6 is not below the starting minimum of 1000000, so that one stays although a value was
    // added. `b` mirrors this for the maximum.
    a.add(F(2e6));
    EXPECT_EQ(a.min().d, 1000000.0);
    EXPECT_EQ(a.max().d, 2e6);
    StatAccumulator b;
    b.add(F(-2e6));
    EXPECT_EQ(b.max().d, -1000000.0);
    EXPECT_EQ(b.min().d, -2e6);
}

TEST(StatAccumulator, HistoryKeepsTheLatestValuesOldestFirst) {
    StatAccumulator a(2);
    // With room for two, the third value pushes 0.001 out of the history, but the minimum and the
    // count still include it.
    for (double v : {0.001, 0.002, 0.003}) a.add(F(v));
    EXPECT_EQ(history(a), (std::vector<double>{0.002, 0.003}));
    EXPECT_EQ(a.min().d, 0.001);
    EXPECT_EQ(a.count(), 3);
    for (double v : {0.004, 0.005, 0.006}) a.add(F(v));
    EXPECT_EQ(history(a), (std::vector<double>{0.005, 0.006}));

    // Capacity 0 is allowed: values are added and none is kept in the history.
    StatAccumulator none(0);
    none.add(F(1.0));
    EXPECT_EQ(none.histSize(), 0u);
}

TEST(StatAccumulator, ClearReturnsToEmptyAndKeepsTheCapacity) {
    StatAccumulator a(3);
    // Five values for three places, so clear meets a history that has already dropped some.
    for (int v = 0; v < 5; ++v) a.add(F(v * 1.5));
    a.clear();
    EXPECT_EQ(a.count(), 0);
    EXPECT_TRUE(a.sum().isInt);
    EXPECT_EQ(a.min().d, 1000000.0);
    EXPECT_EQ(a.max().d, -1000000.0);
    EXPECT_EQ(a.histSize(), 0u);
    // An old minimum of 0 that survived the clear would not give way to 7.0.
    a.add(F(7.0));
    EXPECT_EQ(a.min().d, 7.0);
    EXPECT_EQ(a.max().d, 7.0);
    for (int v = 0; v < 4; ++v) a.add(I(v));
    // Since the clear 7, 0, 1, 2 and 3 were added, and the unchanged capacity of three keeps the
    // last three.
    EXPECT_EQ(history(a), (std::vector<double>{1, 2, 3}));
}

TEST(StatAccumulator, IntegerOverflowIsRefusedWithoutChange) {
    StatAccumulator a;
    ASSERT_TRUE(a.add(I(INT64_MAX)));
    // INT64_MAX + 1 does not fit, and the refusal has to come before anything is stored: count,
    // sum and history still show one value.
    EXPECT_FALSE(a.add(I(1)));
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.sum().i, INT64_MAX);
    EXPECT_EQ(a.histSize(), 1u);
    // A float is added as the host adds it: in floating point.
    EXPECT_TRUE(a.add(F(1.0)));
    EXPECT_FALSE(a.sum().isInt);
}

TEST(StatAccumulator, MergeAddsTotalsAndTakesExtremes) {
    StatAccumulator m(0);
    StatAccumulator empty;
    // An empty accumulator hands over its starting extremes, which replace nothing because they
    // equal those of `m`.
    ASSERT_TRUE(m.merge(empty.count(), empty.sum(), empty.min(), empty.max()));
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.min().d, 1000000.0);
    ASSERT_TRUE(m.merge(1, F(0.002), F(0.002), F(0.002)));
    ASSERT_TRUE(m.merge(2, F(0.010), F(0.004), F(0.006)));
    EXPECT_EQ(m.count(), 3);
    EXPECT_EQ(m.min().d, 0.002);
    EXPECT_EQ(m.max().d, 0.006);
    // 0.002 + 0.010, compared with a small tolerance because neither number is exact in binary.
    EXPECT_DOUBLE_EQ(m.sum().d, 0.012);
    EXPECT_EQ(m.histSize(), 0u);
    // The count would be 3 + INT64_MAX, so the merge is refused and the count stays 3.
    EXPECT_FALSE(m.merge(INT64_MAX, I(0), I(0), I(0)));
    EXPECT_EQ(m.count(), 3);
}

// Integers and floats compare by exact value, also where the integer has no
// exact float (2^53 + 1) and around the ends of the 64-bit range.
struct Cmp {
    StatNumber a, b;
    bool less, equal;
};

class StatCompare : public ::testing::TestWithParam<Cmp> {};

TEST_P(StatCompare, MatchesTheHost) {
    const Cmp &c = GetParam();
    EXPECT_EQ(stat_less(c.a, c.b), c.less);
    EXPECT_EQ(stat_equal(c.a, c.b), c.equal);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Converted to a double, 2^53 + 1 would round to 2^53 and wrongly compare equal. INT64_MAX is one
// less than the float 2^63, while INT64_MIN is exactly -2^63. NaN is neither less than nor equal
// to anything here, itself included, and -0.0 equals 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatCompare,
    ::testing::Values(Cmp{I(1), F(1.0), false, true}, Cmp{F(1.0), I(1), false, true},
                      Cmp{I(1), F(1.5), true, false}, Cmp{F(1.5), I(2), true, false},
                      Cmp{I(-2), F(-1.5), true, false}, Cmp{F(-1.5), I(-1), true, false},
                      Cmp{I((1LL << 53) + 1), F(9007199254740992.0), false, false},
                      Cmp{F(9007199254740992.0), I((1LL << 53) + 1), true, false},
                      Cmp{I(INT64_MAX), F(9223372036854775808.0), true, false},
                      Cmp{I(INT64_MIN), F(-9223372036854775808.0), false, true},
                      Cmp{I(0), F(kInf), true, false}, Cmp{F(-kInf), I(0), true, false},
                      Cmp{I(0), F(kNan), false, false}, Cmp{F(kNan), I(0), false, false},
                      Cmp{F(kNan), F(kNan), false, false}, Cmp{F(-0.0), F(0.0), false, true}));
