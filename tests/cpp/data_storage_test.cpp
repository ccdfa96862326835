/*
 * Checks how data storage entries are written to and read from a flat byte image. An entry is a
 * two-byte index in the chosen byte order, a subindex byte, a length byte and the data, with
 * nothing between entries. Decoding gives offsets and lengths into the image rather than the data,
 * plus a status that tells a clean end from a cut header or missing data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/data_storage.hpp"

namespace ds = velkor::proto::data_storage;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string encode_example(ds::ByteOrder order) {
    const std::uint8_t a[] = {0x01, 0x02}, b[] = {0xAB};
    std::string out;
    ds::append_entry(out, 64, 0, a, 2, order);
    ds::append_entry(out, 300, 2, b, 1, order);
    return out;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

ds::Decoded decode(const Bytes &b, ds::ByteOrder order = ds::ByteOrder::Big) {
    return ds::decode(b.data(), b.size(), order);
}

}  // namespace

// Only the index depends on the byte order: 300 is 01 2C or 2C 01. The second entry starts at 4 +
// 2 = 6, so its data is at offset 10 in both.
TEST(DataStorage, WorkedExampleInBothByteOrders) {
    EXPECT_EQ(bytes_of(encode_example(ds::ByteOrder::Big)),
              (Bytes{0x00, 0x40, 0x00, 0x02, 0x01, 0x02, 0x01, 0x2C, 0x02, 0x01, 0xAB}));
    EXPECT_EQ(bytes_of(encode_example(ds::ByteOrder::Little)),
              (Bytes{0x40, 0x00, 0x00, 0x02, 0x01, 0x02, 0x2C, 0x01, 0x02, 0x01, 0xAB}));
    for (ds::ByteOrder order : {ds::ByteOrder::Big, ds::ByteOrder::Little}) {
        const Bytes image = bytes_of(encode_example(order));
        const ds::Decoded d = decode(image, order);
        ASSERT_EQ(d.status, ds::Decoded::Status::Ok);
        ASSERT_EQ(d.entries.size(), 2u);
        EXPECT_EQ(d.entries[0].index, 64);
        EXPECT_EQ(d.entries[0].subindex, 0);
        EXPECT_EQ(d.entries[0].offset, 4u);
        EXPECT_EQ(d.entries[0].length, 2u);
        EXPECT_EQ(d.entries[1].index, 300);
        EXPECT_EQ(d.entries[1].subindex, 2);
        EXPECT_EQ(d.entries[1].offset, 10u);
        EXPECT_EQ(d.entries[1].length, 1u);
    }
}

TEST(DataStorage, ZeroIndexEndsTheList) {
    Bytes image = bytes_of(encode_example(ds::ByteOrder::Big));
    // The bytes after the zero index must not be read. Taken as an entry, FF FF would announce 255
    // data bytes and make the result TooShort.
    image.insert(image.end(), {0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(decode(image).entries.size(), 2u);
    EXPECT_EQ(decode(image).status, ds::Decoded::Status::Ok);
    EXPECT_TRUE(decode({}).entries.empty());
    // A length of 0 is a valid entry and does not end the list; the zero index does that.
    const ds::Decoded empty = decode({0x00, 0x40, 0x00, 0x00});
    ASSERT_EQ(empty.entries.size(), 1u);
    EXPECT_EQ(empty.entries[0].length, 0u);
}

TEST(DataStorage, DataPastTheEndIsTooShort) {
    // The header ends at 4 and announces 5 bytes, so the data would end at 9. The image has 6, and
    // the message gives the 3 missing bytes out of 9.
    const Bytes image = {0x00, 0x40, 0x00, 0x05, 0x01, 0x02};
    const ds::Decoded d = decode(image);
    EXPECT_EQ(d.status, ds::Decoded::Status::TooShort);
    EXPECT_EQ(d.end, 9u);
    EXPECT_EQ(d.message(image.size()), "Data storage too short: 3/9 Bytes");
}

TEST(DataStorage, TrailingFragments) {
    const Bytes entry = {0x00, 0x40, 0x00, 0x01, 0xAA};
    struct Case {
        Bytes tail;
        ds::Decoded::Status status;
    };
    // Leftover bytes are accepted when they are a lone zero or start with a zero index. Otherwise
    // fewer than four bytes are a cut header and give Truncated.
    const Case cases[] = {
        {{0x00}, ds::Decoded::Status::Ok},
        {{0x00, 0x00, 0x07}, ds::Decoded::Status::Ok},
        {{0x01}, ds::Decoded::Status::Truncated},
        {{0x00, 0x40}, ds::Decoded::Status::Truncated},
        {{0x00, 0x40, 0x00}, ds::Decoded::Status::Truncated},
    };
    for (const Case &c : cases) {
        Bytes image = entry;
        image.insert(image.end(), c.tail.begin(), c.tail.end());
        for (ds::ByteOrder order : {ds::ByteOrder::Big, ds::ByteOrder::Little}) {
            const ds::Decoded d = decode(image, order);
            EXPECT_EQ(d.status, c.status) << c.tail.size();
        }
    }
}

TEST(DataStorage, RepeatedPairsAreAllListed) {
    const ds::Decoded d = decode({0x00, 0x40, 0x00, 0x01, 0xAA, 0x00, 0x40, 0x00, 0x01, 0xBB});
    ASSERT_EQ(d.entries.size(), 2u);
    // The first entry takes 4 + 1 = 5 bytes and the second header 4 more. Pairs are not merged, so
    // both values stay reachable.
    EXPECT_EQ(d.entries[1].offset, 9u);
}

TEST(DataStorage, LongestEntry) {
    const Bytes data(255, 0x5A);
    std::string out;
    ds::append_entry(out, 0xFFFF, 255, data.data(), 255, ds::ByteOrder::Little);
    // Four header bytes and 255 data bytes, the most that the length byte can state.
    ASSERT_EQ(out.size(), 259u);
    const Bytes image = bytes_of(out);
    const ds::Decoded d = decode(image, ds::ByteOrder::Little);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].index, 0xFFFF);
    EXPECT_EQ(d.entries[0].length, 255u);
}
