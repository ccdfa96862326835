/*
 * Checks that each byte becomes two uppercase hex digits, with the delimiter only between bytes
 * and the prefix kept even when there are no bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "proto/hex.hpp"

using velkor::proto::hex_upper;

TEST(HexUpper, DigitsDelimiterAndPrefix) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xAB, 0xFF};
    EXPECT_EQ(hex_upper(bytes, 4), "000FABFF");
    EXPECT_EQ(hex_upper(bytes, 4, 1, ".", "0x"), "0x00.0F.AB.FF");
    EXPECT_EQ(hex_upper(bytes, 1, 1, "::"), "00");
    EXPECT_EQ(hex_upper(bytes, 0, 1, ".", "0x"), "0x");
    EXPECT_EQ(hex_upper(nullptr, 0), "");
}

TEST(HexUpper, StridedAndReversed) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(hex_upper(bytes, 3, 2, " "), "01 03 05");
    // With stride -1 the pointer must name the last byte; the walk then reads indexes 4, 3, 2, 1,
    // 0.
    EXPECT_EQ(hex_upper(bytes + 4, 5, -1), "0504030201");
}
