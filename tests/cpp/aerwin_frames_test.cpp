/*
 * Checks the aerwin frame functions against literal bytes. Builders turn numbers and data into
 * requests, parsers turn replies and events into results, and classify sorts a received datagram
 * by its first byte and length. The cases share no state. A value that does not fit its field
 * throws std::overflow_error, a frame too short to parse throws std::out_of_range, and an error
 * reported inside a reply comes back as a result instead.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "families/aerwin/engine/aerwin_frames.hpp"

namespace a = velkor::aerwin;

namespace {

// Built with push_back so that zero bytes stay in the string; a literal converted as a C string
// would end at the first one.
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

TEST(AerwinFrames, Builders) {
    // The second byte is the length of the whole frame, both header bytes included: no payload
    // gives 2, four payload bytes give 6.
    EXPECT_EQ(a::gen_cmd(48), B({0x30, 0x02}));
    EXPECT_EQ(a::gen_cmd(6, B({0, 2, 0x11, 0x22})), B({6, 6, 0, 2, 0x11, 0x22}));
    // The header is followed by the index, low byte first, the subindex, a flag and the data
    // length, high byte first. The flag is 1 here, without data, and 0 in the next case, with
    // data.
    EXPECT_EQ(a::gen_isdu_cmd(16, 0), B({4, 8, 0x10, 0, 0, 1, 0, 0}));
    EXPECT_EQ(a::gen_isdu_cmd(0x40, 1, B({0xAB, 0xCD})), B({4, 0x0A, 0x40, 0, 1, 0, 0, 2, 0xAB, 0xCD}));
    EXPECT_EQ(a::gen_cmd(4, a::isdu_request(16, 0, "", false)), B({4, 8, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a::gen_cmd(4, a::isdu_request(0x1234, 3, "", true)), B({4, 8, 0x34, 0x12, 3, 1, 0, 0}));
    // Eight bytes come before the data, so 247 data bytes make 255, the largest length that one
    // byte can state.
    std::string longest = a::gen_isdu_cmd(16, 0, std::string(247, 'x'));
    EXPECT_EQ(longest.size(), 255u);
    EXPECT_EQ(std::uint8_t(longest[1]), 0xFF);
}

TEST(AerwinFrames, BuildersOverflow) {
    EXPECT_THROW(a::gen_isdu_cmd(16, 0, std::string(248, 'x')), std::overflow_error);
    EXPECT_THROW(a::gen_isdu_cmd(65536, 0), std::overflow_error);
    EXPECT_THROW(a::gen_isdu_cmd(-1, 0), std::overflow_error);
    EXPECT_THROW(a::gen_isdu_cmd(16, 256), std::overflow_error);
    EXPECT_THROW(a::gen_cmd(256), std::overflow_error);
    EXPECT_THROW(a::gen_cmd(6, std::string(254, 'x')), std::overflow_error);
    EXPECT_NO_THROW(a::gen_cmd(6, std::string(253, 'x')));
}

TEST(AerwinFrames, PageAddresses) {
    struct Row {
        long subIdx;
        std::size_t collected;
        long address;
    };
    // Subindex 0 starts at address 0 and adds the bytes already collected; a higher subindex
    // starts one below itself, so 16 gives 15. The last throw below fits the same sum: 254 + 2 =
    // 256 exceeds one byte.
    for (const Row &r : {Row{0, 0, 0}, Row{0, 5, 5}, Row{0, 15, 15}, Row{1, 0, 0}, Row{2, 0, 1}, Row{4, 0, 3},
                         Row{16, 0, 15}, Row{255, 0, 254}})
        EXPECT_EQ(a::page_address(r.subIdx, r.collected), r.address) << r.subIdx << " " << r.collected;
    EXPECT_THROW(a::page_address(-1, 0), std::overflow_error);
    EXPECT_THROW(a::page_address(256, 0), std::overflow_error);
    EXPECT_THROW(a::page_address(255, 2), std::overflow_error);
}

TEST(AerwinFrames, CommandReplyChecks) {
    EXPECT_EQ(*a::check_cmd_ret(B({0x21}), 32), "Invalid data index: 0x21. Expected 0x20");
    EXPECT_FALSE(a::check_cmd_ret(B({0x20}), 32));
    EXPECT_THROW(a::check_cmd_ret("", 32), std::out_of_range);
    auto ok = a::process_cmd_ret(B({0x21, 0x0C, 0, 0, 0, 0, 0, 4, 0x61, 0x62, 0x63, 0x64}), 33);
    EXPECT_FALSE(ok.failed);
    EXPECT_EQ(ok.data, "abcd");
    // Byte 2 holds the error, which is reported even though the frame announces four data bytes
    // and carries one.
    auto bad = a::process_cmd_ret(B({0x21, 0x0C, 0x11, 0, 0, 0, 0, 4, 0x61}), 33);
    EXPECT_TRUE(bad.failed);
    EXPECT_EQ(bad.text, "Failed command 0x21: error 0x11");
    EXPECT_EQ(a::process_cmd_ret(B({1, 0, 0, 0, 0, 0, 0, 9, 0x55}), 1).data, B({0x55}));
    EXPECT_THROW(a::process_cmd_ret(B({1, 0, 0}), 1), std::out_of_range);
}

struct IsduCase {
    std::string reply;
    long index, sub;
    a::IsduResult::Kind kind;
    std::string data;
    long code;
    std::string text;
};

TEST(AerwinFrames, IsduReplies) {
    // Byte 2 is the error, so the index sits in bytes 3 and 4. A reply for another index or
    // subindex is Invalid even with an error set, as in the fifth row. With an error, two data
    // bytes form the code, high byte first (80 11 gives 0x8011); with none or three, the error
    // byte is the code.
    const IsduCase cases[] = {
        {B({4, 0x0A, 1, 0x10, 0, 0, 0, 2, 0x80, 0x11}), 16, 0, a::IsduResult::IoLink, "", 0x8011, ""},
        {B({4, 8, 1, 0x10, 0, 0, 0, 0}), 16, 0, a::IsduResult::Request, "", 1, "Failed read or write ISDU 16, 0"},
        {B({4, 0x0B, 0, 0x10, 0, 0, 0, 3, 0x41, 0x42, 0x43}), 16, 0, a::IsduResult::Data, "ABC", 0, ""},
        {B({4, 8, 0, 0x10, 0, 0, 0, 0}), 16, 0, a::IsduResult::Data, "", 0, ""},
        {B({4, 0x0A, 1, 0x11, 0, 0, 0, 2, 0x80, 0x11}), 16, 0, a::IsduResult::Invalid, "", 0,
         "Invalid data received: 04.0a.01.11.00.00.00.02.80.11. Expected read isdu 16, 0"},
        {B({4, 8, 0, 0x10, 0, 1, 0, 0}), 16, 0, a::IsduResult::Invalid, "", 0,
         "Invalid data received: 04.08.00.10.00.01.00.00. Expected read isdu 16, 0"},
        {B({4, 0x0A, 5, 0x34, 0x12, 3, 0, 3, 1, 2, 3}), 0x1234, 3, a::IsduResult::Request, "", 5,
         "Failed read or write ISDU 4660, 3"},
    };
    for (const auto &c : cases) {
        auto r = a::process_isdu_ret(c.reply, c.index, c.sub);
        EXPECT_EQ(r.kind, c.kind) << a::hex_bytes(c.reply);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.text, c.text);
    }
    EXPECT_THROW(a::process_isdu_ret(B({4, 8, 0, 0x10, 0}), 16, 0), std::out_of_range);
}

TEST(AerwinFrames, Events) {
    auto e = a::parse_event(B({5, 0, 0, 0, 1, 5}));
    EXPECT_TRUE(e.shortForm);
    EXPECT_EQ(e.codeBytes, B({5}));
    EXPECT_EQ(a::parse_event(B({5, 0, 0, 0, 2, 0x34, 0x12})).codeBytes, B({0x34, 0x12}));
    EXPECT_EQ(a::parse_event(B({5, 0, 0, 0, 0})).codeBytes, "");
    EXPECT_EQ(a::parse_event(B({5, 0, 0, 0, 3, 0x34})).codeBytes, B({0x34}));  // cut: a shorter code
    // The long form has fixed places. Type and mode are scaled, so 2 becomes 32 and 3 becomes 192,
    // and the code has its low byte first.
    auto f = a::parse_event(B({7, 0, 0, 0, 6, 2, 2, 3, 0x34, 0x12, 0}));
    EXPECT_FALSE(f.shortForm);
    EXPECT_EQ(f.instance, 2);
    EXPECT_EQ(f.typeRaw, 2 * 16);
    EXPECT_EQ(f.modeRaw, 3 * 64);
    EXPECT_EQ(f.code, 0x1234u);
    EXPECT_EQ(f.masterFlag, 0);
    EXPECT_THROW(a::parse_event(B({7, 0, 0, 0, 6, 2, 2, 3, 0x34})), std::out_of_range);
    EXPECT_THROW(a::parse_event(B({5, 0, 0})), std::out_of_range);
}

TEST(AerwinFrames, EventFramesCompleteForTheDecoder) {
    // A frame starting with 5 needs five bytes; one starting with 7 needs eleven and a stated
    // length of at least 6. The loop also parses each frame, so event_complete and parse_event
    // cannot drift apart.
    const std::pair<std::string, bool> cases[] = {
        {B({5}), false},
        {B({5, 0, 0, 0}), false},
        {B({5, 0, 0, 0, 0}), true},
        {B({5, 0, 0, 0, 3, 0x34}), true},  // a cut code is still a code
        {B({7, 0}), false},
        {B({7, 0, 0, 0, 6, 2, 2, 3, 0x34, 0x12}), false},
        {B({7, 0, 0, 0, 5, 2, 2, 3, 0x34, 0x12, 0}), false},
        {B({7, 0, 0, 0, 6, 2, 2, 3, 0x34, 0x12, 0}), true},
        {B({7, 0, 0, 0, 0xFF, 2, 2, 3, 0x34, 0x12, 0}), true},
    };
    for (auto &[frame, complete] : cases) {
        EXPECT_EQ(a::event_complete(frame), complete) << a::hex_bytes(frame);
        if (complete)
            EXPECT_NO_THROW(a::parse_event(frame)) << a::hex_bytes(frame);
        else
            EXPECT_THROW(a::parse_event(frame), std::out_of_range) << a::hex_bytes(frame);
    }
}

TEST(AerwinFrames, Classification) {
    using D = a::Datagram;
    // 0x30 counts as Discovery only when it is alone. A frame starting with 3 needs five bytes but
    // may lack announced data, while a reply with one of two announced bytes is Short.
    const std::pair<std::string, D> cases[] = {
        {"", D::Short},
        {B({5}), D::Event},
        {B({7, 1}), D::Event},
        {B({0x30}), D::Discovery},
        {B({0x30, 0x30}), D::Short},
        {B({0x30, 0x0A}), D::Short},
        {B({3, 0, 0, 0}), D::Short},
        {B({3, 0, 0, 0, 2, 1, 2}), D::Pd},
        {B({3, 0, 0, 0, 9, 1}), D::Pd},
        {B({1, 3, 0, 0, 0, 0, 0, 1, 0x11}), D::Reply},
        {B({1, 3, 0, 0, 0, 0, 0, 2, 0x11}), D::Short},
        {B({0x21, 2, 0, 0, 0, 0, 0}), D::Short},
    };
    for (auto &[dg, kind] : cases) EXPECT_EQ(a::classify(dg), kind) << a::hex_bytes(dg);
    EXPECT_EQ(a::pd_data(B({3, 0, 0, 0, 2, 1, 2, 3})), B({1, 2}));
    EXPECT_EQ(a::pd_data(B({3, 0, 0, 0, 9, 1})), B({1}));
}

TEST(AerwinFrames, Decimation) {
    // The results follow ms / 250 - 1 in whole numbers, with 0 as the floor: 499 gives 0 and 1000
    // gives 3.
    const std::pair<long, long> cases[] = {{250, 0}, {300, 0}, {499, 0}, {500, 1}, {1000, 3}, {250000, 999}, {0, 0}};
    for (auto [ms, drop] : cases) EXPECT_EQ(a::discard_after(ms), drop) << ms;
}

TEST(AerwinFrames, HexTexts) {
    EXPECT_EQ(a::hex_value(4), "0x4");
    EXPECT_EQ(a::hex_value(48), "0x30");
    EXPECT_EQ(a::hex_bytes(B({0x01, 0xAB})), "01ab");
}

}  // namespace
