// The IQI telegram engine: checksum and request vectors, the reply check in
// its fixed order, the status byte, raw events and discovery replies.
#include "families/iq2/engine/iq2_telegram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velkor::iq2;

namespace {

// Takes two digits per byte, so "0458" gives 0x04 and 0x58; an odd last digit is dropped and an
// empty string gives no bytes.
std::vector<std::uint8_t> hex(const std::string &s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The decoded bytes die on return, so callers can use just the values and offsets in the result.
ReplyCheck check(const std::string &reply, std::uint8_t ch = kChannelIol, std::uint8_t cmd = 18) {
    auto r = hex(reply);
    return check_reply(r.data(), r.size(), ch, cmd);
}

}  // namespace

TEST(Iq2Telegram, RequestVectors) {
    struct Case {
        std::uint8_t ch, cmd;
        std::string data, telegram;
    } cases[] = {
        {kChannelIol, 18, "05", "03431205"},
        {kChannelIol, 34, "", "027022"},
        {kChannelService, 127, "01", "03e47f01"},
        {kChannelIol, 19, "01", ""},
    };
    for (auto &c : cases) {
        auto d = hex(c.data);
        auto t = build_request(c.ch, c.cmd, d.data(), d.size());
        // A row with an empty telegram is held to the two structural checks below alone.
        if (!c.telegram.empty()) EXPECT_EQ(t, hex(c.telegram)) << c.telegram;
        // The length byte counts the channel byte, the command and the data, but not itself: one
        // data byte gives 3.
        EXPECT_EQ(t[0], d.size() + 2);
        // Summed again over the finished telegram, so the result must not depend on the checksum
        // bits already stored in byte 1.
        EXPECT_EQ(t[1] & kChecksumMask, checksum6(t.data(), t.size()));
    }
    auto longest = std::vector<std::uint8_t>(kMaxRequestData, 0xAA);
    EXPECT_EQ(build_request(kChannelIol, 35, longest.data(), longest.size())[0], 255);
}

TEST(Iq2Telegram, ChecksumVectors) {
    auto t = hex("0458920102");
    EXPECT_EQ(checksum6(t.data(), t.size()), 0x18);
    auto s = hex("027022");
    EXPECT_EQ(checksum6(s.data(), s.size()), 0x30);
    EXPECT_EQ(checksum6(s.data(), 1), 0);
}

// A reply confirms a command by setting its bit 7: 18 (0x12) comes back as 0x92, and a plain 0x12
// on channel 0x40 fails as Confirmation. The rows also fix the order of the checks: 030a1201 has
// the channel bits of an error reply but a wrong checksum, so Checksum is reported, with code 0.
TEST(Iq2Telegram, ReplyForms) {
    struct Case {
        std::string reply;
        std::uint8_t cmd;
        ReplyKind kind;
        std::uint16_t code;
    } cases[] = {
        {"0458920102", 18, ReplyKind::Ok, 0},
        {"0258a2", 34, ReplyKind::Ok, 0},
        {"03091201", 18, ReplyKind::ErrorCode, 0x1201},
        {"093a0056010010008011", 38, ReplyKind::CachedIsdu, 0x8011},
        {"030a1201", 18, ReplyKind::Checksum, 0},
        {"03d19201", 18, ReplyKind::Channel, 0},
        {"03511201", 18, ReplyKind::Confirmation, 0},
        {"0459920102", 18, ReplyKind::Checksum, 0},
        {"01", 18, ReplyKind::TooShort, 0},
        {"", 18, ReplyKind::TooShort, 0},
    };
    for (auto &c : cases) {
        auto r = check(c.reply, kChannelIol, c.cmd);
        EXPECT_EQ(r.kind, c.kind) << c.reply;
        EXPECT_EQ(r.code, c.code) << c.reply;
    }
    auto ok = check("0458920102");
    EXPECT_EQ(ok.dataOffset, 3u);
    // Bytes 00 10 give index 16, the 00 after them the subindex, and the last two the code 0x8011.
    // The command is the default 18 here, so these fields do not hang on command 38.
    auto isdu = check("093a0056010010008011");
    EXPECT_TRUE(isdu.isduRead);
    EXPECT_EQ(isdu.index, 16);
    EXPECT_EQ(isdu.subindex, 0);
}

TEST(Iq2Telegram, ShortRepliesFailAtTheCheckThatReadsThem) {
    // A valid checksum on channel 0x40 without a command byte.
    std::vector<std::uint8_t> t = {0x01, 0x40};
    // Summed while the checksum bits are still 0, then or-ed in beside the channel bits, so that
    // the missing command byte is what fails.
    t[1] |= checksum6(t.data(), t.size());
    EXPECT_EQ(check_reply(t.data(), t.size(), kChannelIol, 18).kind, ReplyKind::TooShort);
    // An error channel reply of 3 bytes, and a cached-ISDU report cut at 9.
    std::vector<std::uint8_t> e = {0x02, 0x00, 0x12};
    e[1] |= checksum6(e.data(), e.size());
    EXPECT_EQ(check_reply(e.data(), e.size(), kChannelIol, 18).kind, ReplyKind::TooShort);
    std::vector<std::uint8_t> c = hex("093a00560100100080");
    // Assigned, not or-ed: byte 1 still holds the checksum of the full ten-byte report, and its
    // channel bits are 0 anyway.
    c[1] = checksum6(c.data(), c.size());
    EXPECT_EQ(check_reply(c.data(), c.size(), kChannelIol, 38).kind, ReplyKind::TooShort);
}

// Bits 0 to 2 are the state, bit 3 is pdOutInvalid, 4 pdInInvalid, 5 event, 6 od and 7 pdOutSet.
// So 0x96, 1001 0110, is state 6 with bits 4 and 7 set.
TEST(Iq2Telegram, StatusBytes) {
    struct Case {
        std::uint8_t byte, state;
        bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
    } cases[] = {
        {0x23, 3, false, false, true, false, false}, {0x45, 5, false, false, false, true, false},
        {0x96, 6, false, true, false, false, true},  {0xFF, 7, true, true, true, true, true},
        {0x08, 0, true, false, false, false, false},
    };
    for (auto &c : cases) {
        auto s = decode_status(c.byte);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.pdOutInvalid, c.pdOutInvalid);
        EXPECT_EQ(s.pdInInvalid, c.pdInInvalid);
        EXPECT_EQ(s.event, c.event);
        EXPECT_EQ(s.od, c.od);
        EXPECT_EQ(s.pdOutSet, c.pdOutSet);
    }
}

// The code is bytes 1 and 2, high byte first, and byte 3 the qualifier, whose low three bits are
// the instance and bit 3 the master flag: 0x5A gives instance 2 from the master. Bytes after the
// fourth are ignored.
TEST(Iq2Telegram, RawEvents) {
    struct Case {
        std::string raw;
        bool ok;
        std::uint16_t code;
        std::uint8_t qualifier, instance;
        bool master;
    } cases[] = {
        {"001800f4", true, 0x1800, 0xF4, 4, false}, {"00ff275a", true, 0xFF27, 0x5A, 2, true},
        {"ff1800c8aabb", true, 0x1800, 0xC8, 0, true}, {"001800", false, 0, 0, 0, false},
    };
    for (auto &c : cases) {
        auto d = hex(c.raw);
        RawEvent ev{};
        ASSERT_EQ(decode_raw_event(d.data(), d.size(), ev), c.ok) << c.raw;
        if (!c.ok) continue;
        EXPECT_EQ(ev.code, c.code);
        EXPECT_EQ(ev.qualifier, c.qualifier);
        EXPECT_EQ(ev.instance, c.instance);
        EXPECT_EQ(ev.fromMaster, c.master);
    }
}

TEST(Iq2Telegram, DiscoveryReplies) {
    // The MAC fills bytes 24 to 29, hence the minimum of 30; a shorter length yields just the MAC
    // bytes it covers.
    std::vector<std::uint8_t> reply(30, 0x55);
    const std::uint8_t mac[] = {0x0A, 0xFF, 0x00, 0x10, 0x20, 0xC3};
    std::copy(mac, mac + 6, reply.begin() + 24);
    EXPECT_FALSE(discovery_accepts(29));
    EXPECT_TRUE(discovery_accepts(30));
    EXPECT_TRUE(discovery_accepts(200));
    EXPECT_EQ(discovery_mac(reply.data(), reply.size()), "0a:ff:00:10:20:c3");
    EXPECT_EQ(discovery_mac(reply.data(), 26), "0a:ff");
    EXPECT_EQ(discovery_mac(reply.data(), 10), "");
}
