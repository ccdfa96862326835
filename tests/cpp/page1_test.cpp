/*
 * Decodes the parameter page of a device, first field by field (process data length, cycle time,
 * revision), then as a whole page. The page decoder passes its bytes to the same field rules and
 * joins the identifiers from several bytes. Values are 64-bit integers, so the tests can also pass
 * numbers that are no byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/page1.hpp"

namespace p1 = velkor::proto::page1;

// Bit 7 selects octets, bit 6 is the SIO flag and the low five bits hold the length; bit 5 has no
// effect. Octet lengths are stored less one, so 0x83 is 4 octets, while bit lengths round up to
// bytes: 0x11 is 17 bits in 3 bytes.
TEST(Page1PdLength, DecodesBitsOctetsAndNone) {
    struct Case {
        std::int64_t byte;
        const char *type;
        std::int64_t bytes, bits;
        bool sio;
    };
    const Case cases[] = {
        {0x00, "none", 0, 0, false},    {0x40, "none", 0, 0, true},     {0x20, "none", 0, 0, false},
        {0x01, "1 bits", 1, 1, false},  {0x41, "1 bits", 1, 1, true},   {0x08, "8 bits", 1, 8, false},
        {0x10, "16 bits", 2, 16, false}, {0x11, "17 bits", 3, 17, false}, {0x80, "1 octets", 1, 8, false},
        {0x83, "4 octets", 4, 32, false}, {0xC3, "4 octets", 4, 32, true},
        {0x9F, "32 octets", 32, 256, false},
    };
    for (const Case &c : cases) {
        const p1::PdLength d = p1::decode_pd_length(c.byte);
        EXPECT_EQ(d.typeText(), c.type) << c.byte;
        EXPECT_EQ(d.byteLength, c.bytes) << c.byte;
        EXPECT_EQ(d.bitLength, c.bits) << c.byte;
        EXPECT_EQ(d.sio, c.sio) << c.byte;
    }
}

// From 17 bits on the length is stored in whole octets, so 17 becomes 3 octets (0x82) and decodes
// as 24 bits; the exact bit count is therefore compared up to 16 only. A length of 0 encodes as 0
// even with SIO asked for.
TEST(Page1PdLength, EveryBitLengthRoundTrips) {
    EXPECT_EQ(p1::encode_pd_length(0, true), 0);
    for (std::int64_t bits = 1; bits <= 256; ++bits) {
        const std::int64_t byte = p1::encode_pd_length(bits, false);
        ASSERT_GE(byte, 0);
        ASSERT_LE(byte, 0x9F);
        EXPECT_EQ(p1::decode_pd_length(byte).byteLength, (bits + 7) / 8) << bits;
        EXPECT_EQ(p1::encode_pd_length(bits, true), byte + 64) << bits;
        if (bits <= 16) EXPECT_EQ(p1::decode_pd_length(byte).bitLength, bits);
    }
    EXPECT_EQ(p1::encode_pd_length(17, false), 0x82);
    EXPECT_EQ(p1::encode_pd_length(25, false), 0x83);
    EXPECT_EQ(p1::encode_pd_length(64, false), 0x87);
    EXPECT_EQ(p1::encode_pd_length(256, false), 0x9F);
}

// The top two bits choose the time base, the low six the multiplier: base 0 is n * 0.1 ms, base 1
// is 6.4 + n * 0.4 and base 2 is 32 + n * 1.6. So 0x64 is base 1 with 36, 20.8 ms. Base 3, from
// 0xC0 on, is invalid.
TEST(Page1CycleTime, MillisecondsAndTexts) {
    struct Case {
        std::int64_t byte;
        double ms;
        const char *text;
    };
    const Case valid[] = {
        {0x01, 0.1, "0.1ms"},   {0x0A, 1.0, "1.0ms"},   {0x17, 2.3000000000000003, "2.3ms"},
        {0x3F, 6.300000000000001, "6.3ms"}, {0x40, 6.4, "6.4ms"},   {0x41, 6.800000000000001, "6.8ms"},
        {0x64, 20.8, "20.8ms"}, {0x7F, 31.6, "31.6ms"}, {0x80, 32.0, "32.0ms"},
        {0xBF, 132.8, "132.8ms"},
    };
    for (const Case &c : valid) {
        const p1::CycleTime t = p1::decode_cycle_time(c.byte);
        EXPECT_EQ(t.kind, p1::CycleTime::Kind::Valid);
        EXPECT_EQ(t.ms, c.ms) << c.byte;  // exact: the host's double
        EXPECT_EQ(t.text(c.byte), c.text);
    }
    EXPECT_EQ(p1::decode_cycle_time(0).kind, p1::CycleTime::Kind::Undefined);
    EXPECT_EQ(p1::cycle_time_text(0), "none");
    EXPECT_EQ(p1::decode_cycle_time(0xC0).kind, p1::CycleTime::Kind::Invalid);
    EXPECT_EQ(p1::cycle_time_text(0xC0), "invalid (192)");
    EXPECT_EQ(p1::cycle_time_text(0xFF), "invalid (255)");
    // Only the value 0 as a whole is undefined: 256 has multiplier 0 in time base 0.
    EXPECT_EQ(p1::cycle_time_text(256), "0.0ms");
}

TEST(Page1Revision, MajorDotMinor) {
    EXPECT_EQ(p1::revision_text(0x11), "1.1");
    EXPECT_EQ(p1::revision_text(0x10), "1.0");
    EXPECT_EQ(p1::revision_text(0xAB), "10.11");
}

TEST(Page1Page, GoldenPage) {
    const std::vector<std::int64_t> page = {0x00, 0x0A, 0x64, 0x1B, 0x11, 0x83, 0x02, 0x00,
                                            0x2A, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00};
    // Vendor is bytes 7 and 8, device bytes 9 to 11, high byte first: 00 01 02 is 258.
    const auto d = p1::decode_page(page.data(), page.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->deviceId, 258);
    EXPECT_EQ(d->vendorId, 42);
    EXPECT_EQ(d->revision, "1.1");
    EXPECT_EQ(d->masterCycleText, "1.0ms");
    EXPECT_EQ(d->masterCycle.ms, 1.0);
    EXPECT_EQ(d->minCycleText, "20.8ms");
    EXPECT_EQ(d->pdIn.typeText(), "4 octets");
    EXPECT_EQ(d->pdIn.byteLength, 4);
    EXPECT_FALSE(d->pdIn.sio);
    EXPECT_EQ(d->pdOut.typeText(), "2 bits");
    EXPECT_EQ(d->pdOut.byteLength, 1);
    EXPECT_EQ(d->mseqCapability, 0x1B);
}

TEST(Page1Page, ShortPagesBuildIdentifiersFromTheBytesPresent) {
    const std::vector<std::int64_t> page = {0x00, 0x0A, 0x64, 0x1B, 0x11, 0x83,
                                            0x02, 0x00, 0x2A, 0x00, 0x01, 0x02};
    EXPECT_FALSE(p1::decode_page(page.data(), 6));
    struct Case {
        std::size_t n;
        std::int64_t vendor, device;
    };
    // Seven bytes reach the output length at index 6, the least a page needs. A missing identifier
    // byte is not filled in as a low zero: with 11 bytes the device is 00 01, so 1 and not 256.
    const Case cases[] = {{7, 0, 0}, {8, 0, 0}, {9, 42, 0}, {10, 42, 0}, {11, 42, 1}, {12, 42, 258}};
    for (const Case &c : cases) {
        const auto d = p1::decode_page(page.data(), c.n);
        ASSERT_TRUE(d) << c.n;
        EXPECT_EQ(d->vendorId, c.vendor) << c.n;
        EXPECT_EQ(d->deviceId, c.device) << c.n;
    }
}

TEST(Page1Page, IdentifierBytesMustBeBytes) {
    // Index 9 is the first device byte; 0x100 there rejects the whole page.
    std::vector<std::int64_t> page = {0, 0x0A, 0x64, 0x1B, 0x11, 0x83, 0x02, 0x00, 0x2A, 0x100};
    EXPECT_FALSE(p1::decode_page(page.data(), page.size()));
    page[9] = 0;
    page[1] = 0x100;  // outside the identifiers a large value only reaches the field decoder
    const auto d = p1::decode_page(page.data(), page.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->masterCycleText, "0.0ms");
}
