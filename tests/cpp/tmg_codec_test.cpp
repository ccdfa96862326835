// The TMG telegram codec: answer check, error tails, all-ports records,
// data-storage chunks, the image and its CRC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/tmg/engine/tmg_codec.hpp"

using namespace velkor::families::tmg;

namespace {

using Bytes = std::vector<std::uint8_t>;

CodeSet codes(std::initializer_list<int> list) {
    CodeSet s;
    for (int c : list) s.set(std::size_t(c));
    return s;
}

// Gives the codec a byte view of a string; the pointer is good only while that string lives
// unchanged.
const std::uint8_t *p(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

}  // namespace

// received is the byte count handed in, length the value of the telegram's own length field; the
// two differ in the truncated and surplus rows. code and port are -1 where the row expects none.
struct AnswerCase {
    Bytes telegram;
    std::vector<int> accepted;
    Answer::Status status;
    std::size_t received, length;
    int code, port;
};

class AnswerCheck : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerCheck, Classifies) {
    const auto &c = GetParam();
    CodeSet s;
    for (int a : c.accepted) s.set(std::size_t(a));
    Answer a = check_answer(c.telegram.data(), c.telegram.size(), s);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.received, c.received);
    // Some BadFormat rows end before a usable header, so the length is not compared for that
    // status; code and port are compared only where the header was accepted.
    if (c.status != Answer::Status::BadFormat) EXPECT_EQ(a.length, c.length);
    if (c.status == Answer::Status::Ok || c.status == Answer::Status::OtherCode) {
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.port, c.port);
    }
}

// Bytes 0 and 1 are the length, low byte first, byte 2 must be 0x02, byte 3 is the code and byte 4
// the port. So 06 00 02 09 02 00 has length 6, code 9 and port 2. In the last row the telegram
// stops before byte 3, so code and port stay -1 and no accepted code matches.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerCheck,
    ::testing::Values(
        AnswerCase{{0x06, 0x00, 0x02, 0x09, 0x02, 0x00}, {9}, Answer::Status::Ok, 6, 6, 9, 2},
        AnswerCase{{0x06, 0x00, 0x03, 0x09, 0x02, 0x00}, {9}, Answer::Status::BadFormat, 6, 0, -1, -1},
        // length 12, ten bytes received
        AnswerCase{{12, 0, 2, 9, 1, 0, 0, 0, 0, 0}, {9}, Answer::Status::BadLength, 10, 12, -1, -1},
        // length 12, fourteen received: accepted, surplus kept
        AnswerCase{{12, 0, 2, 9, 1, 0, 0, 0, 0, 0, 0, 0, 7, 7}, {9}, Answer::Status::Ok, 14, 12, 9, 1},
        AnswerCase{{5, 0, 2, 0x0A, 0xFF}, {0x0C, 0x0A}, Answer::Status::Ok, 5, 5, 0x0A, 0xFF},
        AnswerCase{{6, 0, 2, 2, 3, 7}, {0x0E}, Answer::Status::OtherCode, 6, 6, 2, 3},
        AnswerCase{{0, 0}, {9}, Answer::Status::BadFormat, 2, 0, -1, -1},
        AnswerCase{{}, {9}, Answer::Status::BadFormat, 0, 0, -1, -1},
        // a length field of 0 passes the length test
        AnswerCase{{0, 0, 2}, {9}, Answer::Status::OtherCode, 3, 0, -1, -1}));

// The third argument is the port expected in byte 1. The tail 02 03 07 is a master error 7 for
// port 3, but Unexpected for port 2 or when cut to two bytes. The tail 09 02 80 11 is an IO-Link
// error whose last two bytes are the error code and the additional code.
TEST(ErrorTail, OrderOfTests) {
    Bytes master{0x02, 0x03, 0x07};
    auto t = classify_error_tail(master.data(), master.size(), 3);
    EXPECT_EQ(t.kind, ErrorTail::Kind::MasterError);
    EXPECT_EQ(t.masterError, 7);
    EXPECT_EQ(classify_error_tail(master.data(), 3, 2).kind, ErrorTail::Kind::Unexpected);
    EXPECT_EQ(classify_error_tail(master.data(), 2, 3).kind, ErrorTail::Kind::Unexpected);
    EXPECT_EQ(classify_error_tail(master.data(), 0, -1).kind, ErrorTail::Kind::Unexpected);
    Bytes iol{0x09, 0x02, 0x80, 0x11};
    t = classify_error_tail(iol.data(), iol.size(), 2);
    EXPECT_EQ(t.kind, ErrorTail::Kind::IoLink);
    EXPECT_EQ(t.errorCode, 0x80);
    EXPECT_EQ(t.additionalCode, 0x11);
}

TEST(Records, SplitWithStatus) {
    // port 0: 11 22 status 09; port 1: empty; pin 0: 01 status 08; pin 1: status only
    Bytes d{3, 0x11, 0x22, 0x09, 0, 2, 0x01, 0x08, 1, 0x05};
    // With true, the last byte of a non-empty record is split off as its status: count 3 gives
    // length 2 and status 9. With false the count stands as the length, 3, and status is -1.
    // offset is an index into the input and skips the count byte.
    auto s = split_records(d.data(), d.size(), true);
    ASSERT_EQ(s.status, Split::Status::Ok);
    // Fatal on failure, because the lines below index the records.
    ASSERT_EQ(s.records.size(), 4u);
    EXPECT_EQ(s.records[0].offset, 1u);
    EXPECT_EQ(s.records[0].length, 2u);
    EXPECT_EQ(s.records[0].status, 9);
    EXPECT_EQ(s.records[1].length, 0u);
    EXPECT_EQ(s.records[1].status, 0);
    EXPECT_EQ(s.records[2].length, 1u);
    EXPECT_EQ(s.records[3].length, 0u);
    EXPECT_EQ(s.records[3].status, 5);
    auto raw = split_records(d.data(), d.size(), false);
    EXPECT_EQ(raw.records[0].length, 3u);
    EXPECT_EQ(raw.records[0].status, -1);
}

TEST(Records, OverrunIsAnError) {
    // The first record fits; the second claims five bytes where one is left.
    Bytes d{2, 0x11, 0x22, 5, 0x01};
    EXPECT_EQ(split_records(d.data(), d.size(), true).status, Split::Status::Overrun);
    EXPECT_EQ(split_records(d.data(), 0, true).records.size(), 0u);
}

TEST(Records, JoinOfTheWriteExample) {
    // writeProcessData of 01 02 to every port of a 4-port master
    auto j = join_records({"\x01\x02", "\x01\x02", "\x01\x02", "\x01\x02", "", "", "", ""});
    ASSERT_TRUE(j);
    // Each record is preceded by a count byte, so four records of two bytes take 12 bytes and four
    // empty ones add a zero each, 16 in all. The explicit size keeps the zeros, at which a plain
    // literal would end.
    EXPECT_EQ(*j, std::string("\x02\x01\x02\x02\x01\x02\x02\x01\x02\x02\x01\x02\0\0\0\0", 16));
    // 256 does not fit the one-byte count, so no result comes back.
    EXPECT_FALSE(join_records({std::string(256, 'a')}));
}

// Byte 0 holds the final flag in bit 7 and the chunk number below it, so 0x82 is chunk 2 and the
// last. Bytes 1 and 2 are the data length, low byte first. A lone 0x80 means that there is no
// data.
TEST(Chunks, ParseTable) {
    Bytes empty{0x80};
    auto c = parse_chunk(empty.data(), empty.size());
    EXPECT_EQ(c.status, Chunk::Status::Empty);
    Bytes final2{0x82, 2, 0, 0xAA, 0xBB, 0xCC};  // a byte beyond the length is ignored
    c = parse_chunk(final2.data(), final2.size());
    EXPECT_EQ(c.status, Chunk::Status::Ok);
    EXPECT_EQ(c.number, 2);
    EXPECT_TRUE(c.final);
    EXPECT_EQ(c.length, 2u);
    // Ten bytes are announced and five follow; present and length report both numbers.
    Bytes short1{0x00, 10, 0, 1, 2, 3, 4, 5};
    c = parse_chunk(short1.data(), short1.size());
    EXPECT_EQ(c.status, Chunk::Status::TooShort);
    EXPECT_EQ(c.present, 5u);
    EXPECT_EQ(c.length, 10u);
    // The length field itself is cut off here.
    Bytes two{0x00, 1};
    EXPECT_EQ(parse_chunk(two.data(), two.size()).status, Chunk::Status::TooShort);
}

// before counts the chunks ahead of the last one: 300 bytes at 128 make two full chunks and a last
// one of 44, so before is 2.
TEST(Chunks, Plan) {
    EXPECT_EQ(plan_chunks(128, 128).before, 0u);
    EXPECT_EQ(plan_chunks(129, 128).before, 1u);
    EXPECT_EQ(plan_chunks(300, 128).before, 2u);
    EXPECT_EQ(plan_chunks(1, 0).status, ChunkPlan::Status::ZeroChunkSize);
    // 128 chunks use the numbers 0 to 127, which is all that the seven bits beside the final flag
    // can hold; one byte more needs a 129th.
    EXPECT_EQ(plan_chunks(128 * 128, 128).status, ChunkPlan::Status::Ok);
    EXPECT_EQ(plan_chunks(128 * 128 + 1, 128).status, ChunkPlan::Status::TooManyChunks);
    std::string d = "\x01\x02";
    // The first two bytes are the whole telegram's length, 10; then come 02, the code 17, port 3,
    // the chunk byte 81, the data length 2 and the data.
    EXPECT_EQ(chunk_telegram(3, 0x81, p(d), 2), std::string("\x0A\x00\x02\x17\x03\x81\x02\x00\x01\x02", 10));
}

TEST(Crc, CheckValues) {
    std::string s = "123456789";
    // 0x29B1 is the well-known check value of the CCITT polynomial with start value 0xFFFF, and
    // 0x31C3 the one with start value 0. Without input the start value comes back.
    EXPECT_EQ(crc16(p(s), s.size()), 0x29B1);
    EXPECT_EQ(crc16(p(s), s.size(), 0), 0x31C3);
    EXPECT_EQ(crc16(p(s), 0), 0xFFFF);
}

namespace {
// The two entry strings differ in the order of their first two bytes, which read 0x0040 in both.
const std::string kEntriesLittle("\x40\x00\x00\x02\xAA\xBB", 6);
const std::string kEntriesBig("\x00\x40\x00\x02\xAA\xBB", 6);
// CRC in two bytes, then the size with its low byte first: 0x13 is 19, the 21 bytes less the CRC
// and the size field's...
const std::string kBasic("\x72\x36\x13\x00\x11\x22\x33\x44\x01\x23\x45\x67\x89\x00\x00\x40\x00\x00\x02\xAA\xBB", 21);
const std::string kV3("\x22\x49\x41\x1F\x01\x06\x00\x11\x22\x33\x44\x01\x23\x45\x67\x89\x00\x00\x00\x00\x40\x00\x02\xAA\xBB",
                      25);
}  // namespace

TEST(Image, EncodesBothLayouts) {
    EXPECT_EQ(encode_image(0x0123, 0x456789, 0x11223344, kEntriesLittle, false), kBasic);
    EXPECT_EQ(encode_image(0x0123, 0x456789, 0x11223344, kEntriesBig, true), kV3);
    // only the low 24 bits of the device ID
    EXPECT_EQ(encode_image(0x0123, 0xFF456789, 0x11223344, kEntriesLittle, false), kBasic);
    // The vendor ID has 16 bits, so 0x10000 is refused; so are entries that push the size past its
    // 16-bit field.
    EXPECT_FALSE(encode_image(0x10000, 1, 1, "", false));
    EXPECT_FALSE(encode_image(1, 1, 1, std::string(65535, 'a'), false));
}

TEST(Image, DecodesBothLayouts) {
    auto b = decode_image(p(kBasic), kBasic.size(), false);
    EXPECT_EQ(b.status, Image::Status::Ok);
    EXPECT_EQ(b.vid, 0x0123u);
    EXPECT_EQ(b.did, 0x456789u);
    EXPECT_EQ(b.chksum, 0x11223344u);
    EXPECT_EQ(b.entriesStart, 15u);
    auto v = decode_image(p(kV3), kV3.size(), true);
    EXPECT_EQ(v.status, Image::Status::Ok);
    EXPECT_EQ(v.entriesStart, 19u);
}

struct ImageFault {
    std::string image;
    bool isV3;
    Image::Status status;
    // Signed, because a one-byte image gives an actual size of 1 - 2 = -1.
    long actual, stored;
};

class ImageFaults : public ::testing::TestWithParam<ImageFault> {};

TEST_P(ImageFaults, Reported) {
    const auto &c = GetParam();
    auto r = decode_image(p(c.image), c.image.size(), c.isV3);
    EXPECT_EQ(r.status, c.status);
    if (c.status == Image::Status::SizeMismatch) {
        EXPECT_EQ(r.actualSize, c.actual);
        EXPECT_EQ(r.storedSize, c.stored);
    }
}

namespace {
// Takes s by value, so the shared constants stay as they are.
std::string with(std::string s, std::size_t i, char c) {
    s[i] = c;
    return s;
}
// a V3 image without entries: size 0, CRC not looked at
const std::string kV3Empty("\x00\x00\x41\x1F\x01\x00\x00\x11\x22\x33\x44\x01\x23\x45\x67\x89\x00\x00\x00", 19);
}  // namespace

// The basic layout compares the stored size with the image less 2 bytes, V3 with the image less
// its 19-byte header. Reading kBasic as V3 gives 21 - 19 = 2 against 0x3322, 13090, from bytes 5
// and 6. Clearing bytes 8 and 9 zeroes the vendor ID and reports Empty although the CRC was not
// renewed.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageFaults,
    ::testing::Values(ImageFault{kBasic + "\x01", false, Image::Status::SizeMismatch, 20, 19},
                      ImageFault{with(kBasic, 0, '\x73'), false, Image::Status::CrcMismatch, 0, 0},
                      ImageFault{with(kV3, 2, '\x42'), true, Image::Status::UnknownHeader, 0, 0},
                      ImageFault{kV3Empty, true, Image::Status::Empty, 0, 0},
                      ImageFault{with(with(kBasic, 8, 0), 9, 0), false, Image::Status::Empty, 0, 0},
                      ImageFault{kBasic, true, Image::Status::SizeMismatch, 2, 13090},
                      ImageFault{kV3, false, Image::Status::SizeMismatch, 23, 8001},
                      ImageFault{std::string("\x00", 1), false, Image::Status::SizeMismatch, -1, 0},
                      ImageFault{std::string("\x00\x00\x02\x00", 4), false, Image::Status::TooShort, 0, 0}));
