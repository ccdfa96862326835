// Engines of the simulated device: bit windows, cycle-time code,
// data-storage lists and checksum placement, and the BLOB channel.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "sim/engine/bit_window.hpp"
#include "sim/engine/blob_channel.hpp"
#include "sim/engine/cycle_time.hpp"
#include "sim/engine/ds_list.hpp"
#include "case_names.hpp"

using namespace velkor::sim;

// One window to cut. `bitOffs` counts from the least significant bit of the variable's last byte,
// so 0x12 0x34 with offset 4 and length 8 drops the low nibble 4 and yields 0x23.
struct CutCase {
    Bytes stored;
    std::int64_t varBits, bitOffs, bitLen;
    Bytes expected;
};

class CutItem : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutItem, RightAlignedWithZeroBitsInFront) {
    const CutCase &c = GetParam();
    EXPECT_EQ(cut_item(c.stored.data(), c.stored.size(), c.varBits, c.bitOffs, c.bitLen), c.expected);
}

// Array elements count from 1 and the first lies in the first byte: element 1 of four bytes sits
// at bit offset 24, element 4 at 0. In the last case one stored byte stands for a 16-bit variable,
// so the window at offset 0 falls on the absent second byte.
INSTANTIATE_TEST_SUITE_P(
    Windows, CutItem,
    ::testing::Values(CutCase{{0x12, 0x34}, 16, 4, 8, {0x23}}, CutCase{{0x12, 0x34}, 16, 0, 4, {0x04}},
                      CutCase{{0x12, 0x34}, 16, 12, 4, {0x01}}, CutCase{{0x12, 0x34}, 16, 15, 1, {0x00}},
                      CutCase{{0x92, 0x34}, 16, 15, 1, {0x01}},
                      CutCase{{0x0A, 0x0B, 0x0C, 0x0D}, 32, array_bit_offset(4, 1, 8), 8, {0x0A}},
                      CutCase{{0x0A, 0x0B, 0x0C, 0x0D}, 32, array_bit_offset(4, 4, 8), 8, {0x0D}},
                      CutCase{{0xFF, 0xFF, 0xFF}, 24, 2, 12, {0x0F, 0xFF}},
                      // bits beyond the stored bytes read as zero
                      CutCase{{0xFF}, 16, 0, 8, {0x00}}));

// `own` chooses where in the source the item's bits are taken from: false takes them from the
// source's low end, true from the same bit offset as in the target.
struct MergeCase {
    Bytes target;
    std::int64_t varBits, bitOffs, bitLen;
    Bytes source;
    bool own;
    Bytes expected;
};

class MergeItem : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeItem, ReplacesOnlyTheItemsPlace) {
    // A copy, since merge_item writes into its target and the parameter is const.
    MergeCase c = GetParam();
    ASSERT_TRUE(merge_item(c.target, c.varBits, c.bitOffs, c.bitLen, c.source.data(), c.source.size(), c.own));
    EXPECT_EQ(c.target, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Merges, MergeItem,
    ::testing::Values(
        // item 2 of a 32-bit record: only the second byte changes
        MergeCase{{0x11, 0x22, 0x33, 0x44}, 32, 16, 8, {0xAB}, false, {0x11, 0xAB, 0x33, 0x44}},
        // last element of an array of three 16-bit words
        MergeCase{{0, 1, 0, 2, 0, 3}, 48, 0, 16, {0xBE, 0xEF}, false, {0, 1, 0, 2, 0xBE, 0xEF}},
        // a nibble in the middle; the source's leading bits are ignored
        MergeCase{{0x00, 0x00}, 16, 4, 4, {0xF5}, false, {0x00, 0x50}},
        // partial record write: the item's bits come from its own place in the source
        MergeCase{{0x11, 0x22, 0x33, 0x44}, 32, 8, 8, {0xAA, 0xBB, 0xCC, 0xDD}, true, {0x11, 0x22, 0xCC, 0x44}},
        // fewer source bits than the item: right-aligned with zeros in front
        MergeCase{{0xFF, 0xFF, 0xFF}, 24, 0, 16, {0x7F}, false, {0xFF, 0x00, 0x7F}}));

TEST(MergeItem, PlaceOutsideTheVariableIsRefusedAndChangesNothing) {
    Bytes t{0x12, 0x34};
    const Bytes src{0xFF};
    // 12 + 8 ends at bit 20 of a 16-bit variable.
    EXPECT_FALSE(merge_item(t, 16, 12, 8, src.data(), src.size(), false));
    // 24 declared bits need three bytes and the target has two. A cut reads such absent bytes as
    // zero, whereas a merge is refused.
    EXPECT_FALSE(merge_item(t, 24, 0, 8, src.data(), src.size(), false));
    EXPECT_EQ(t, (Bytes{0x12, 0x34}));
}

TEST(CycleTimeCode, TimeBasesOffsetsAndTies) {
    // The low six bits hold the multiplier, and the bits above them select step and offset: 0.1 ms
    // from 0, 0.4 ms from 6.4, 1.6 ms from 32. So 10 ms is 6.4 + 9 × 0.4, code 0x40 + 9 = 0x49,
    // and 50 ms is 11.25 steps above 32, rounded to 11, code 0x8B. For 140 ms the multiplier 68 no
    // longer fits six bits and carries into the upper ones: 0x80 + 0x44 = 0xC4.
    const std::pair<double, std::int64_t> cases[] = {
        {2.4, 0x18}, {10, 0x49}, {50, 0x8B}, {132.8, 0xBF}, {6.3, 0x3F}, {6.4, 0x40}, {32, 0x80},
        {0.25, 0x02},  // 2.5 rounds to the even 2
        {0.45, 0x04},  // 4.5 rounds to the even 4
        {140, 0xC4},   // beyond the encoding: multiplier above 63 at 1.6 ms
    };
    for (auto [ms, code] : cases) EXPECT_EQ(cycle_time_code(ms), code) << ms;
    // a multiplier no integer holds is refused, never some other code
    EXPECT_EQ(cycle_time_code(1.6 * 1e15), (2 << 6) + 999999999999980);
    // NaN gets its own exception type; values too large in size for a 64-bit multiplier, infinity
    // and the negative side included, count as overflow.
    EXPECT_THROW(cycle_time_code(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
    for (double ms : {1e300, std::numeric_limits<double>::infinity(), -1e300})
        EXPECT_THROW(cycle_time_code(ms), std::overflow_error) << ms;
}

// Makes n pairs starting at 300 and counting up, the second value cycling through 0, 1, 2. All of
// them are in range, so the length alone decides how many lists result.
std::vector<std::pair<std::int64_t, std::int64_t>> entries(int n) {
    std::vector<std::pair<std::int64_t, std::int64_t>> e;
    for (int k = 0; k < n; ++k) e.emplace_back(300 + k, k % 3);
    return e;
}

TEST(DsLists, SeventyEntriesFitOneList) {
    const DsListResult r = build_ds_lists(entries(70), {});
    ASSERT_EQ(r.error, DsListResult::Error::None);
    ASSERT_EQ(r.lists.size(), 1u);
    EXPECT_EQ(r.lists[0].first, 3);
    // An entry takes 3 bytes, two for the first value and one for the second, and a 2-byte trailer
    // follows: 70 × 3 + 2 = 212. A zero trailer means no further list.
    ASSERT_EQ(r.lists[0].second.size(), 212u);
    EXPECT_EQ(r.lists[0].second[0], 0x01);  // 300 = 0x012C
    EXPECT_EQ(r.lists[0].second[1], 0x2C);
    EXPECT_EQ(r.lists[0].second[210], 0);
    EXPECT_EQ(r.lists[0].second[211], 0);
}

TEST(DsLists, ContinuationIndexesGivenThenConsecutive) {
    // One entry more than a list holds. The full list's trailer changes from 0 to the index of the
    // next list, 80, and the leftover entry makes a list of 3 + 2 = 5 bytes.
    const DsListResult r71 = build_ds_lists(entries(71), {80});
    ASSERT_EQ(r71.lists.size(), 2u);
    EXPECT_EQ(r71.lists[0].second.size(), 212u);
    EXPECT_EQ(r71.lists[0].second[210], 0);
    EXPECT_EQ(r71.lists[0].second[211], 80);
    EXPECT_EQ(r71.lists[1].first, 80);
    EXPECT_EQ(r71.lists[1].second.size(), 5u);

    // 150 entries split into 70, 70 and 10. With a single index given, the third list takes the
    // number after it, 81, and the second list's trailer has to name that same number.
    const DsListResult r150 = build_ds_lists(entries(150), {80});
    ASSERT_EQ(r150.lists.size(), 3u);
    EXPECT_EQ(r150.lists[1].first, 80);
    EXPECT_EQ(r150.lists[2].first, 81);
    EXPECT_EQ(r150.lists[1].second[211], 81);
    EXPECT_EQ(r150.lists[2].second.size(), 10u * 3 + 2);
}

TEST(DsLists, RefusedEntries) {
    // The 71st entry needs a second list, and without an index to put it under the build fails.
    EXPECT_EQ(build_ds_lists(entries(71), {}).error, DsListResult::Error::NoContinuation);
    // The upper limits are those of signed 16-bit and 8-bit numbers, so 32768 and 128 are each one
    // too large, while -1 is accepted below and stored as 0xFFFF and 0xFF.
    EXPECT_EQ(build_ds_lists({{32768, 0}}, {}).error, DsListResult::Error::EntryRange);
    EXPECT_EQ(build_ds_lists({{1, 128}}, {}).error, DsListResult::Error::EntryRange);
    const DsListResult neg = build_ds_lists({{-1, -1}}, {});
    ASSERT_EQ(neg.error, DsListResult::Error::None);
    EXPECT_EQ(neg.lists[0].second, (Bytes{0xFF, 0xFF, 0xFF, 0, 0}));
}

TEST(DsChecksum, PlacedIntoBytesSixToNine) {
    // Byte positions count from zero: values 7 to 10 are overwritten, high byte first, and the
    // length stays 12.
    const Bytes rec{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(place_checksum(rec.data(), rec.size(), 0xA1B2C3D4u),
              (Bytes{1, 2, 3, 4, 5, 6, 0xA1, 0xB2, 0xC3, 0xD4, 11, 12}));
    // A record that ends before byte 6 grows by the four checksum bytes, from 2 to 6; it is not
    // padded out to 10.
    const Bytes shortRec{1, 2};
    EXPECT_EQ(place_checksum(shortRec.data(), shortRec.size(), 0), (Bytes{1, 2, 0, 0, 0, 0}));
    const std::string text = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value of the digits 1 to 9.
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), 0xCBF43926u);
    // The third argument carries on from an earlier result, so 4 bytes followed by 5 must give the
    // checksum of all 9.
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t *>(text.data()) + 4, 5,
                    crc32(reinterpret_cast<const std::uint8_t *>(text.data()), 4)),
              0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

// ---- BLOB channel

struct Blob : ::testing::Test {
    BlobChannel ch;
    BlobHooks hooks;
    int pauses = 0;
    void SetUp() override {
        // Counts the waits without sleeping; the upload test compares the count with its segment
        // reads.
        hooks.pause = [this](double) { ++pauses; };
        hooks.checksum = [](const Bytes &b) { return crc32(b.data(), b.size()); };
        // The sign gives the direction: the tests start an upload with -5 and downloads with 1 and
        // 5.
        hooks.idAllowed = [](std::int32_t id) { return id == 1 || id == -1 || id == 5 || id == -5; };
        hooks.maxSize = [](std::int32_t id) -> std::int64_t { return id == 1 ? 4000000 : 100000; };
    }
    int write(const Bytes &b) { return ch.write(b.data(), b.size(), hooks); }
    // Reading moves the transfer on, so the order of these calls within a test matters. Callers
    // that expect an error pass its code and drop the bytes.
    Bytes read(int expectErr = 0) {
        Bytes a;
        EXPECT_EQ(ch.read(a, hooks), expectErr);
        return a;
    }
    // The id follows 0xF1 as two bytes, high byte first, in two's complement: -5 becomes 0xFF
    // 0xFB.
    static Bytes start(std::int16_t id) {
        return {0xF1, static_cast<std::uint8_t>((id >> 8) & 0xFF), static_cast<std::uint8_t>(id & 0xFF)};
    }
    // One header byte, 0x20 plus the counter, and 200 payload bytes, which makes 201 in all.
    static Bytes segment(int counter, std::uint8_t fill) {
        Bytes b(201, fill);
        b[0] = static_cast<std::uint8_t>(0x20 + counter);
        return b;
    }
};

class BlobUpload : public Blob, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BlobUpload, SegmentsThenLastThenChecksum) {
    const std::size_t n = GetParam();
    Bytes data(n);
    // The pattern repeats after 256 bytes, not after 200, so a swapped or repeated segment shows
    // when the data is compared.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // Stored under 5 but started as -5: the sign picks the direction and the magnitude finds the
    // data.
    ch.setRead(5, data);
    ASSERT_EQ(write(start(-5)), 0);
    Bytes size = read();
    EXPECT_EQ(size, (Bytes{0x10, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
    Bytes got;
    std::vector<int> headers;
    // The guard ends the loop if no 0x30 header arrives; the largest size needs 17 reads.
    for (int guard = 0; guard < 100; ++guard) {
        Bytes seg = read();
        headers.push_back(seg[0]);
        got.insert(got.end(), seg.begin() + 1, seg.end());
        if (seg[0] == 0x30) break;
        EXPECT_EQ(seg.size(), 201u);
    }
    EXPECT_EQ(got, data);
    // One pause for each segment read; the size record read before them causes none.
    EXPECT_EQ(static_cast<int>(headers.size()), pauses);
    // The last segment takes 1 to 200 bytes where there is data, so 200 bytes travel in a single
    // 0x30 segment, 201 need a full one before it, and no data gives a bare 0x30. With 3400 bytes
    // there are 16 full segments, and the sixteenth has header 0x20 again because the counter
    // returns to 0 after 14.
    const std::size_t full = n == 0 ? 0 : (n - 1) / 200;
    ASSERT_EQ(headers.size(), full + 1);
    for (std::size_t k = 0; k < full; ++k) EXPECT_EQ(headers[k], 0x20 + static_cast<int>(k % 15));
    const std::uint32_t crc = crc32(data.data(), data.size());
    const Bytes expected{0x40, static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                         static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(read(), expected);  // can be read again
    // 0xF2 ends the transfer: the id goes back to 0 and the checksum can no longer be read.
    EXPECT_EQ(write({0xF2}), 0);
    EXPECT_EQ(ch.id, 0);
    read(kBlobNotAvailable);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlobUpload, ::testing::Values(0u, 200u, 201u, 3400u),
                         named_by([](unsigned size) { return std::to_string(size) + " bytes"; }));

TEST_F(Blob, DownloadWithRepeatWrongChecksumAndLimits) {
    ASSERT_EQ(write(start(1)), 0);
    EXPECT_EQ(write(segment(0, 1)), kBlobInvalid);  // before the limits record
    // 0x11, then the 4000000 of maxSize as 0x003D0900, then 0xC9 = 201, the length of a full
    // segment with its header.
    EXPECT_EQ(read(), (Bytes{0x11, 0x00, 0x3D, 0x09, 0x00, 0xC9}));
    EXPECT_EQ(write(segment(0, 1)), 0);
    EXPECT_EQ(write(segment(0, 1)), 0);  // repetition stored once
    // Counter 1 is due. Repeating 0 is accepted, skipping to 2 is not, and the refusal leaves the
    // transfer intact: the loop goes on with 1.
    EXPECT_EQ(write(segment(2, 9)), kBlobOutOfRange);
    for (int k = 1; k < 16; ++k) ASSERT_EQ(write(segment(k, static_cast<std::uint8_t>(k + 1))), 0);
    EXPECT_EQ(ch.state, 2);
    EXPECT_EQ(write(segment(15, 16)), 0);  // counter 15 repeated after the wrap
    EXPECT_EQ(write({0x30, 0xEE}), 0);
    const Bytes &stored = *ch.written(1);
    // Sixteen segments of 200 bytes plus the single byte sent with 0x30. Neither the two repeats
    // nor the refused segment added anything.
    ASSERT_EQ(stored.size(), 16u * 200 + 1);
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[200], 2);
    EXPECT_EQ(stored.back(), 0xEE);
    read(kBlobNotAvailable);  // state 19
    const std::uint32_t crc = crc32(stored.data(), stored.size());
    // A wrong checksum leaves the state at 19, so the right one can still be sent. That moves it
    // to 18, where 0xF2 is accepted.
    EXPECT_EQ(write({0x40, 0, 0, 0, 0}), kBlobInvalid);
    EXPECT_EQ(ch.state, 19);
    EXPECT_EQ(write({0x40, static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                     static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}),
              0);
    EXPECT_EQ(ch.state, 18);
    EXPECT_EQ(write({0xF2}), 0);
}

TEST_F(Blob, StartAbortAndRefusals) {
    EXPECT_EQ(write({0xF0}), kBlobOutOfRange);    // abort without transfer
    EXPECT_EQ(write({0xF2}), kBlobOutOfRange);    // end outside state 18
    EXPECT_EQ(write(start(7)), kBlobOutOfRange);  // id not allowed
    EXPECT_EQ(write({}), kBlobInvalid);
    read(kBlobNotAvailable);
    ASSERT_EQ(write(start(5)), 0);
    EXPECT_EQ(write(start(5)), kBlobBusy);
    // Takes the limits record, before which segments are refused.
    read();
    read(kBlobNotAvailable);  // segment reads of a download
    ASSERT_EQ(write(segment(0, 3)), 0);
    // A segment with a 0x2x header must have exactly 201 bytes. Counter 1 is the one due here, so
    // the length is what is wrong in both writes.
    EXPECT_EQ(write(Bytes(200, 0x21)), kBlobInvalid);
    EXPECT_EQ(write(Bytes(202, 0x21)), kBlobInvalid);
    ASSERT_EQ(write({0xF0}), 0);
    EXPECT_EQ(ch.id, 0);
    EXPECT_EQ(ch.written(-5)->size(), 200u);  // kept after the abort
    ASSERT_EQ(write(start(5)), 0);
    EXPECT_EQ(ch.written(5)->size(), 0u);  // a new download empties it
}

TEST(BlobDecoder, IdsAreTwosComplement) {
    const Bytes lo{0xF1, 0x80, 0x00}, hi{0xF1, 0x7F, 0xFF};
    EXPECT_EQ(decode_blob_request(lo.data(), 3, 0, 201).id, -32768);
    EXPECT_EQ(decode_blob_request(hi.data(), 3, 0, 201).id, 32767);
    const Bytes last{0x30};
    // The third argument decides how the same byte is taken: with 2, the value ch.state shows in
    // the middle of a download, 0x30 is a last segment, and with 0 it is invalid.
    EXPECT_EQ(decode_blob_request(last.data(), 1, 2, 201).kind, BlobRequest::Kind::Last);
    EXPECT_EQ(decode_blob_request(last.data(), 1, 0, 201).kind, BlobRequest::Kind::Invalid);
}
