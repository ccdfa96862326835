/*
 * Checks how a raw TMG event record is decoded into its fields and how an event telegram is split
 * into port and record. The decoder takes a pointer and a length, so the tests can offer cut or
 * overlong records from one buffer. Rows of bit patterns show which bits of each byte count, and a
 * run over lengths 4 to 9 shows what a missing code turns into.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/tmg_event_record.hpp"

using velkor::proto::TmgEventRecord;
using Bytes = std::vector<std::uint8_t>;

namespace {

bool decode(const Bytes &b, TmgEventRecord &r) {
    return velkor::proto::decode_tmg_event_record(b.data(), b.size(), r);
}

}  // namespace

TEST(TmgEventRecord, GoldenRecord) {
    TmgEventRecord r;
    // Byte 0 is the instance, bytes 1, 2 and 4 carry mode, type and source, and bytes 5 and 6 the
    // code, low byte first: 34 12 gives 0x1234.
    ASSERT_TRUE(decode({0x03, 0xC0, 0x30, 0xAA, 0x01, 0x34, 0x12}, r));
    EXPECT_EQ(r.instance, 3);
    EXPECT_EQ(r.modeBits, 0xC0);
    EXPECT_EQ(r.typeBits, 0x30);
    EXPECT_TRUE(r.fromMaster);
    EXPECT_EQ(r.code, 0x1234);
    // Byte 3 has no effect.
    TmgEventRecord other;
    ASSERT_TRUE(decode({0x03, 0xC0, 0x30, 0x00, 0x01, 0x34, 0x12}, other));
    EXPECT_EQ(other.code, r.code);
    EXPECT_EQ(other.modeBits, r.modeBits);
}

struct BitRow {
    std::uint8_t mode, type, source;
    std::uint8_t modeBits, typeBits;
    bool fromMaster;
};

class TmgEventBits : public testing::TestWithParam<BitRow> {};

// Mode keeps the bits of 0xC0 and type those of 0x30, so type 0xCF gives 0; in these rows every
// non-zero source byte means the master.
TEST_P(TmgEventBits, OnlyTheQualifierBitsCount) {
    const BitRow &row = GetParam();
    TmgEventRecord r;
    ASSERT_TRUE(decode({0x00, row.mode, row.type, 0x00, row.source, 0x00, 0x00}, r));
    EXPECT_EQ(r.modeBits, row.modeBits);
    EXPECT_EQ(r.typeBits, row.typeBits);
    EXPECT_EQ(r.fromMaster, row.fromMaster);
}

INSTANTIATE_TEST_SUITE_P(Rows, TmgEventBits,
                         testing::Values(BitRow{0x3F, 0x0F, 0x00, 0x00, 0x00, false},
                                         BitRow{0xFF, 0xFF, 0xFF, 0xC0, 0x30, true},
                                         BitRow{0x80, 0x50, 0x01, 0x80, 0x10, true},
                                         BitRow{0x40, 0x20, 0x7F, 0x40, 0x20, true},
                                         BitRow{0x7F, 0xCF, 0x80, 0x40, 0x00, true}));

TEST(TmgEventRecord, LengthsFourToNine) {
    const Bytes full = {0x09, 0x40, 0x10, 0x00, 0x00, 0xCD, 0xAB, 0xEE, 0xEE};
    // Five bytes are enough; a missing code byte counts as 0, so six bytes give 0xCD, and bytes
    // past the seventh are ignored.
    struct Row {
        size_t len;
        bool decodes;
        std::uint16_t code;
    } rows[] = {{4, false, 0}, {5, true, 0}, {6, true, 0xCD}, {7, true, 0xABCD}, {8, true, 0xABCD},
                {9, true, 0xABCD}};
    for (const Row &row : rows) {
        TmgEventRecord r;
        // A marker value that shows whether a refused record wrote to the output.
        r.code = 0x5555;
        bool ok = velkor::proto::decode_tmg_event_record(full.data(), row.len, r);
        EXPECT_EQ(ok, row.decodes) << row.len;
        if (ok) EXPECT_EQ(r.code, row.code) << row.len;
        else EXPECT_EQ(r.code, 0x5555) << "a short record leaves the output alone";
    }
}

TEST(TmgEventRecord, TelegramSplit) {
    const Bytes telegram = {0x0C, 0x00, 0x02, 0x04, 0x02, 0x03, 0xC0, 0x30, 0xAA, 0x01, 0x34, 0x12};
    std::uint8_t port = 0;
    const std::uint8_t *record = nullptr;
    size_t len = 0;
    ASSERT_TRUE(velkor::proto::split_tmg_event_telegram(telegram.data(), telegram.size(), port, record, len));
    EXPECT_EQ(port, 2);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(record[0], 0x03);
    // The five header bytes alone are enough and give an empty record, although the length field
    // still says 12: the size handed in decides.
    EXPECT_TRUE(velkor::proto::split_tmg_event_telegram(telegram.data(), 5, port, record, len));
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(velkor::proto::split_tmg_event_telegram(telegram.data(), 4, port, record, len));
}
