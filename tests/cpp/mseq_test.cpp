/*
 * Decodes an M-sequence capability byte together with the input and output process data lengths,
 * and compares the sequence types, octet counts and recovery time with a table of worked rows. The
 * same OPERATE code can give different types, since the lengths take part in the choice. A second
 * pass runs through the byte values in pairs that differ in bit 7 alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/mseq.hpp"

namespace ms = velkor::proto::mseq;

namespace {

// A std::string must not be built from a null pointer, which type_name returns for Type::None.
std::string name(ms::Type t) {
    const char *n = ms::type_name(t);
    return n ? n : "None";
}

}  // namespace

TEST(MseqCapability, WorkedExamples) {
    struct Case {
        std::uint8_t cap;
        int in, out;
        bool isdu;
        const char *operate;
        int operateOctets;
        const char *pre;
        int preOctets, recovery;
    };
    // Bit 0 is ISDU support, bits 1 to 3 the OPERATE code and bits 4 and 5 the PREOPERATE code:
    // 0x2B gives 1, 5 and 2.
    const Case cases[] = {
        {0xC0, 0, 0, false, "TYPE_0", 1, "TYPE_0", 1, 100},
        {0x2B, 3, 0, true, "TYPE_1_1/1_2", 2, "TYPE_1_V", 8, 210},
        {0xF1, 2, 2, true, "TYPE_2_7", 1, "TYPE_1_V", 32, 550},
        {0x00, 0, 3, false, "TYPE_1_1/1_2", 2, "TYPE_0", 1, 100},
        {0x10, 1, 2, false, "TYPE_2_6", 1, "TYPE_1_2", 2, 100},
        {0x0C, 0, 0, false, "None", 8, "TYPE_0", 1, 100},   // OPERATE code 6
        {0x04, 0, 0, false, "None", 0, "TYPE_0", 1, 100},   // reserved code 2
        {0x0E, 0, 1, false, "TYPE_2_3", 1, "TYPE_0", 1, 100},
        // out-of-range lengths count as none and as longer than 2 octets
        {0x02, -5, -1, false, "TYPE_1_2", 2, "TYPE_0", 1, 100},
        {0x02, 1, 1000, false, "TYPE_1_1/1_2", 2, "TYPE_0", 1, 100},
    };
    for (const Case &c : cases) {
        const ms::Capability d = ms::decode_capability(c.cap, c.in, c.out);
        // As an int the byte is printed as a number, not as a character.
        SCOPED_TRACE(int(c.cap));
        EXPECT_EQ(d.isduSupport, c.isdu);
        EXPECT_EQ(name(d.operate.type), c.operate);
        EXPECT_EQ(d.operate.octets, c.operateOctets);
        EXPECT_EQ(name(d.preoperate.type), c.pre);
        EXPECT_EQ(d.preoperate.octets, c.preOctets);
        EXPECT_EQ(d.minRecoveryBitTime, c.recovery);
    }
}

TEST(MseqCapability, BitSevenIsIgnored) {
    for (int cap = 0; cap < 128; ++cap) {
        const ms::Capability a = ms::decode_capability(std::uint8_t(cap), 0, 0);
        const ms::Capability b = ms::decode_capability(std::uint8_t(cap | 0x80), 0, 0);
        EXPECT_EQ(a.operate.type, b.operate.type);
        EXPECT_EQ(a.preoperate.octets, b.preoperate.octets);
    }
    EXPECT_EQ(ms::type_name(ms::Type::None), nullptr);
}
