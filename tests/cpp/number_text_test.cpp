/*
 * Checks the conversions between numbers and text: fixed decimals, zero-padded and hexadecimal
 * digits, clock times, and the strict parsers for the way back. The parsers return an optional, so
 * refused text stays distinct from a parsed 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "proto/number_text.hpp"

namespace vp = velkor::proto;

// Rounding works on the double's exact value: 0.35 is stored slightly below 0.35 and gives 0.3,
// while 0.25 and 0.75 are true ties and go to the even digit, 0.2 and 0.8. A negative value
// rounded to zero keeps its sign, but a NaN loses it.
TEST(NumberText, FixedRoundsAsTheHostsPercentF) {
    struct Case {
        double v;
        int decimals;
        const char *text;
    } cases[] = {
        {0.1 * 23, 1, "2.3"},   {8.4, 1, "8.4"},     {0.25, 1, "0.2"},  // exact tie: to even
        {0.35, 1, "0.3"},       {0.75, 1, "0.8"},    {-0.04, 1, "-0.0"}, {1e21, 1, "1000000000000000000000.0"},
        {2.5, 0, "2"},          {3.5, 0, "4"},       {1.0 / 3, 3, "0.333"},
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
        {std::nan(""), 1, "nan"}, {-std::nan(""), 1, "nan"},
        {std::numeric_limits<double>::max(), 1, nullptr},
    };
    for (const Case &c : cases) {
        const std::string got = vp::fixed(c.v, c.decimals);
        if (c.text) EXPECT_EQ(got, c.text) << c.v;
        else EXPECT_EQ(got.size(), 311u);  // 309 digits, the point and one decimal
    }
}

// The width is a minimum: longer numbers are never cut, as 2024 at width 2 shows.
TEST(NumberText, PaddedAndHexDigits) {
    EXPECT_EQ(vp::padded(7, 2), "07");
    EXPECT_EQ(vp::padded(0, 3), "000");
    EXPECT_EQ(vp::padded(2024, 2), "2024");
    EXPECT_EQ(vp::padded(UINT64_MAX, 1), "18446744073709551615");
    EXPECT_EQ(vp::hex_number(10, 2), "0A");
    EXPECT_EQ(vp::hex_number(10, 2, false), "0a");
    EXPECT_EQ(vp::hex_number(0xABCDEF), "ABCDEF");
    EXPECT_EQ(vp::hex_number(0, 4), "0000");
    EXPECT_EQ(vp::hex_number(UINT64_MAX), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(vp::clock_text(9, 5, 0), "09:05:00");
}

// Leading zeros do not change the base, so 0042 is 42 in decimal. A 1 with sixteen zeros is 2^64
// in hexadecimal and refused, but fits as a decimal.
TEST(NumberText, ParsesDigitsOnly) {
    struct Case {
        const char *text;
        std::optional<std::uint64_t> hex, decimal;
    } cases[] = {
        {"1a86", 0x1A86, std::nullopt},
        {"FFFF", 0xFFFF, std::nullopt},
        {"0042", 0x42, 42},
        {"", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX, std::nullopt},
        {"10000000000000000", std::nullopt, 10000000000000000ull},
        {"18446744073709551616", std::nullopt, std::nullopt},  // beyond 64 bits
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vp::parse_hex(c.text), c.hex) << c.text;
        EXPECT_EQ(vp::parse_decimal(c.text), c.decimal) << c.text;
    }
}
