// The Turck engines: frame codec and CRC, reply length, ISDU records, port
// blocks, process-data images, the event history and discovery records.
#include <gtest/gtest.h>

#include <string>

#include "families/turck/engine/turck_discovery.hpp"
#include "families/turck/engine/turck_frame.hpp"
#include "families/turck/engine/turck_history.hpp"
#include "families/turck/engine/turck_pd_image.hpp"
#include "families/turck/engine/turck_port_block.hpp"

using namespace velkor::families::turck;

namespace {

// Builds byte strings from readable hex, because a plain literal with a zero byte in it would be
// cut at that byte when it becomes a std::string. Spaces may stand anywhere, even inside a pair,
// since they are dropped before pairing.
std::string hex(const std::string &h) {
    std::string out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits.push_back(c);
    // An odd digit at the end is dropped without notice, so keep the digits of a vector even. A
    // pair such as "zz" makes std::stoi throw, which fails the test that uses it.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Appends the checksum low byte first, the order the frames use: a CRC of 0xFAEB goes out as EB
// FA. This gives the reply tests frames whose only fault is the one under test.
std::string with_crc(std::string frame) {
    auto c = crc16(frame);
    frame.push_back(char(c & 0xFF));
    frame.push_back(char(c >> 8));
    return frame;
}

}  // namespace

TEST(TurckCrc, PublishedCheckValueAndReflection) {
    // No input leaves 0xFFFF, so the CRC neither starts from zero nor returns early with zero.
    EXPECT_EQ(crc16(""), 0xFFFF);
    EXPECT_EQ(crc16("123456789"), 0x6F91);
    EXPECT_EQ(reflect_bits(16, 1), 32768u);
    // Bits above the given width are ignored: 0x1FF has nine bits set, but only the low eight are
    // mirrored, giving 255.
    EXPECT_EQ(reflect_bits(8, 0x1FF), 255u);
    EXPECT_EQ(reflect_byte(1), 128);
    EXPECT_EQ(reflect_byte(3), 192);
    EXPECT_EQ(reflect_byte(254), 127);
}

// One request and the exact bytes it must produce; expected is hex text that includes the two CRC
// bytes.
struct RequestCase {
    unsigned kind;
    std::string gom, data;
    unsigned port;
    std::string expected;
};

TEST(TurckFrame, RequestVectors) {
    // After AA and the kind comes 01 without a gom or 09 with one, then a low-byte-first length.
    // With a gom the length is 8 plus the data: three data bytes give 0B 00, and their own count
    // 03 00 stands before them. The kind 71 vectors carry 01 00 in that place although they have
    // no data. Without a gom the data argument is left out and the length is 0.
    const RequestCase cases[] = {
        {37, "", "ignored", 0, "AA 25 01 00 00 3C 2D"},
        {71, hex("07003C"), "", 2, "AA 47 09 08 00 07 00 3C 00 02 00 01 00 4A 7A"},
        {72, hex("01002D"), hex("414200"), 0, "AA 48 09 0B 00 01 00 2D 00 00 00 03 00 41 42 00 AB 98"},
        {72, hex("09003C"), hex("0801FE4A03001000"), 0,
         "AA 48 09 10 00 09 00 3C 00 00 00 08 00 08 01 FE 4A 03 00 10 00 33 29"},
        {71, hex("09003C"), "", 0, "AA 47 09 08 00 09 00 3C 00 00 00 01 00 31 73"},
    };
    for (auto &c : cases) EXPECT_EQ(request_frame(c.kind, c.gom, c.port, c.data), hex(c.expected)) << c.expected;
    EXPECT_THROW(request_frame(256, "", 0, ""), FieldOverflow);
    EXPECT_THROW(request_frame(71, hex("07003C"), 256, ""), FieldOverflow);
    // The length field has 16 bits and counts 8 bytes besides the data, so 0xFFF8 + 8 = 0x10000 is
    // the first size that no longer fits.
    EXPECT_THROW(request_frame(72, hex("07003C"), 0, std::string(0xFFF8, 'x')), FieldOverflow);
}

TEST(TurckFrame, ReplyLengthNeedsTheHead) {
    // The length sits in bytes 3 and 4, so with fewer than five bytes there is no answer yet
    // rather than an error.
    EXPECT_FALSE(reply_length(hex("AA4749")).has_value());
    EXPECT_FALSE(reply_length(hex("AA47490A")).has_value());
    // Total size is 5 head bytes, the stated length and 2 CRC bytes: 5 + 10 + 2 = 17. The next
    // vector proves the byte order, as 00 01 means 256 and gives 263.
    EXPECT_EQ(*reply_length(hex("AA47490A00")), 17u);
    EXPECT_EQ(*reply_length(hex("AA474900 01")), 263u);
}

TEST(TurckFrame, ReplyChecksInOrder) {
    // The third byte of a reply is that of the request plus 0x40: 49 answers 09, and 41 answers
    // 01.
    std::string good = hex("AA 47 49 0A 00 08 03 FE 4A 00 00 18 00 41 42 EB FA");
    auto ok = check_reply(71, good, true);
    ASSERT_EQ(ok.fault, ReplyFault::None);
    EXPECT_EQ(ok.payload, hex("0803FE4A0000180041 42"));
    std::string empty = with_crc(hex("AA 47 49 00 00"));
    EXPECT_EQ(check_reply(71, empty, true).payload, "");
    std::string swapped = good;
    std::swap(swapped[15], swapped[16]);
    struct {
        std::string frame;
        unsigned kind;
        bool hasGom;
        ReplyFault fault;
    } cases[] = {
        {good.substr(0, 6), 71, true, ReplyFault::Underrun},
        {with_crc(hex("AA 47 09 00 00")), 71, true, ReplyFault::InvalidData},
        {good, 72, true, ReplyFault::InvalidData},
        {good, 71, false, ReplyFault::InvalidData},
        {with_crc(hex("AA 25 41 00 00")), 37, true, ReplyFault::InvalidData},
        {good + "x", 71, true, ReplyFault::InvalidLength},
        {good.substr(0, 16), 71, true, ReplyFault::InvalidLength},
        {swapped, 71, true, ReplyFault::Checksum},
    };
    for (auto &c : cases) EXPECT_EQ(check_reply(c.kind, c.frame, c.hasGom).fault, c.fault);
    // expectedCrc is the value computed over the frame, not the one received: the intact frame
    // ends in EB FA, which read low byte first is 0xFAEB.
    EXPECT_EQ(check_reply(71, swapped, true).expectedCrc, 0xFAEB);
    EXPECT_EQ(check_reply(37, with_crc(hex("AA 25 41 00 00")), false).fault, ReplyFault::None);
}

TEST(TurckIsdu, HeadFieldsAndOverflow) {
    // The port goes out as port + 1, and the index is high byte first, unlike the frame length:
    // 0x1234 becomes 12 34. The subindex is the last of the eight bytes.
    EXPECT_EQ(isdu_head(0, 16, 0, "\x03"), hex("08 01 FE 4A 03 00 10 00"));
    EXPECT_EQ(isdu_head(1, 0x1234, 5, "\x02"), hex("08 02 FE 4A 02 12 34 05"));
    EXPECT_THROW(isdu_head(-1, 0, 0, "\x03"), FieldOverflow);
    // Port 255 fails because 255 + 1 no longer fits in one byte; port -1 is refused although
    // adding one would give 0.
    EXPECT_THROW(isdu_head(255, 0, 0, "\x03"), FieldOverflow);
    EXPECT_THROW(isdu_head(0, 65536, 0, "\x03"), FieldOverflow);
    EXPECT_THROW(isdu_head(0, 0, 256, "\x03"), FieldOverflow);
}

TEST(TurckIsdu, ReadBackDecoder) {
    const std::string reply = hex("0803FE4A00001800 4142");   // the result views into the reply
    auto r = decode_read_back(reply);
    ASSERT_EQ(r.fault, ReadBackFault::None);
    EXPECT_EQ(r.data, "AB");
    EXPECT_EQ(r.port, 2);
    EXPECT_EQ(r.index, 24u);
    EXPECT_EQ(decode_read_back("").fault, ReadBackFault::Empty);
    // Seven bytes are one short of the eight-byte head. A head with nothing after it, as in the
    // last check, is valid and yields empty data.
    EXPECT_EQ(decode_read_back(hex("0803FE4A000018")).fault, ReadBackFault::ContentUnderrun);
    EXPECT_EQ(decode_read_back(hex("0803FE4A01001800")).fault, ReadBackFault::InvalidContent);
    EXPECT_EQ(decode_read_back(hex("0803FE4A00001800")).data, "");
}

TEST(TurckIsdu, ReplyJudgement) {
    struct {
        std::string reply;
        IsduOutcome outcome;
        unsigned code;
        std::string data;
    } cases[] = {
        {hex("0802FE4A00001000 4142"), IsduOutcome::Data, 0, "AB"},
        {hex("0802FE4A00001000"), IsduOutcome::Data, 0, ""},
        {"", IsduOutcome::Failed, 0, ""},
        {hex("0803FE4A00001000"), IsduOutcome::Failed, 0, ""},          // port + 2
        {hex("0802FE4A00001100"), IsduOutcome::Failed, 0, ""},          // other index
        {hex("0902FE4A00001000"), IsduOutcome::Failed, 0, ""},          // bad mark
        {hex("0802FE4A000010"), IsduOutcome::Failed, 0, ""},            // too short
        {hex("0800FE4A05FFFF00 8011"), IsduOutcome::MasterError, 0x8011, ""},
        {hex("0800FE4A05FFFF00"), IsduOutcome::Failed, 0, ""},          // no code
        {hex("0802FE4A01001000 0000 8023"), IsduOutcome::DeviceError, 0x8023, ""},
        {hex("0802FE4A01001000 00"), IsduOutcome::Failed, 0, ""},       // no code
        {hex("0802FE4A00001001 41"), IsduOutcome::SubindexError, 0x8012, ""},
    };
    for (auto &c : cases) {
        auto a = judge_isdu_reply(c.reply, 1, 16, 0);
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(std::string(a.data), c.data);
    }
}

TEST(TurckPortBlock, Decode) {
    std::string zero(16, '\0');
    auto z = decode_port_block(zero);
    EXPECT_EQ(z.mode, CqMode::Operate);
    EXPECT_EQ(z.inspection, 0u);
    EXPECT_EQ(z.dataStorage, 0u);
    EXPECT_TRUE(z.diagPdInInvalid);
    std::string b = zero;
    // 0x73 is 0111 0011: the low two bits give inspection 3, bits 4 and 5 give dataStorage 3, and
    // bit 6 sets quickStartup.
    b[0] = 0x73;
    // In 0xE5 the top two bits are 11, giving mapPdOut 3, and the next two are 10, giving mapPdIn
    // 2.
    b[2] = char(0xE5);
    // Both ids are stored low byte first: two bytes of vid at offset 8, then three bytes of did at
    // offset 10.
    b[8] = 0x34, b[9] = 0x12, b[10] = 0x56, b[11] = 0x34, b[12] = 0x12;
    auto d = decode_port_block(b);
    EXPECT_EQ(d.inspection, 3u);
    EXPECT_EQ(d.dataStorage, 3u);
    EXPECT_TRUE(d.quickStartup);
    EXPECT_TRUE(d.iol10);
    EXPECT_TRUE(d.diagPdInInvalid);
    EXPECT_EQ(d.diagDeactivate, 4u);
    EXPECT_EQ(d.mapPdIn, 2u);
    EXPECT_EQ(d.mapPdOut, 3u);
    EXPECT_EQ(d.vid, 0x1234u);
    EXPECT_EQ(d.did, 0x123456u);
    struct {
        char b0;
        CqMode mode;
        unsigned insp;
    } modes[] = {{4, CqMode::SioInput, 0}, {8, CqMode::SioParamInput, 0}, {5, CqMode::Operate, 1}, {15, CqMode::Operate, 3}};
    for (auto &m : modes) {
        std::string x = zero;
        x[0] = m.b0;
        EXPECT_EQ(decode_port_block(x).mode, m.mode);
        EXPECT_EQ(decode_port_block(x).inspection, m.insp);
    }
    // The values fit six fixed bytes plus 16 per port, rounded down: 70 - 6 = 64 gives 4, and 21 -
    // 6 = 15 gives 0. An input below six must yield 0 and not wrap around.
    EXPECT_EQ(port_count(70), 4u);
    EXPECT_EQ(port_count(85), 4u);
    EXPECT_EQ(port_count(134), 8u);
    EXPECT_EQ(port_count(21), 0u);
    EXPECT_EQ(port_count(3), 0u);
}

TEST(TurckPortBlock, Encode) {
    struct {
        char b0;
        PortBlockChange change;
        char expected;
    } cases[] = {
        {0x40, {CqMode::Operate, 2u, 3u, {}, {}, {}}, 0x72},
        {0x04, {{}, {}, 1u, {}, {}, {}}, 0x14},
        {0x07, {{}, {}, {}, {}, {}, {}}, 0x07},
        {char(0x8D), {{}, {}, {}, {}, {}, {}}, char(0x8D)},
        {0x00, {CqMode::SioInput, 3u, {}, {}, {}, {}}, 0x04},
        {char(0xC3), {CqMode::SioParamInput, {}, 0u, {}, {}, {}}, char(0xC8)},
    };
    for (auto &c : cases) {
        std::string b(16, '\0');
        b[0] = c.b0;
        EXPECT_EQ(encode_port_block(b, c.change), BlockFault::None);
        EXPECT_EQ(b[0], c.expected);
    }
    std::string b(16, '\0');
    b[2] = char(0xFE);
    encode_port_block(b, {{}, {}, {}, true, 0x1234, 0x123456});
    EXPECT_EQ(b[2], char(0xFF));
    EXPECT_EQ(b.substr(8, 5), hex("3412563412"));
    encode_port_block(b, {{}, {}, {}, false, {}, {}});
    EXPECT_EQ(b[2], char(0xFE));
    // A refused change must leave the block as it was. The first call below also asks for a valid
    // mode, so the range checks have to come before any byte is written.
    std::string before = b;
    EXPECT_EQ(encode_port_block(b, {CqMode::SioInput, {}, {}, {}, 0x10000, {}}), BlockFault::VidRange);
    EXPECT_EQ(encode_port_block(b, {{}, {}, {}, {}, {}, 0x1000000}), BlockFault::DidRange);
    EXPECT_EQ(encode_port_block(b, {{}, {}, {}, {}, -1, {}}), BlockFault::VidRange);
    EXPECT_EQ(b, before);
}

TEST(TurckPdImage, WordSwap) {
    // The input is padded with zeros to 32 bytes and then swapped in pairs, so an odd last byte
    // moves to the second place of its pair: 03 becomes 00 03.
    EXPECT_EQ(swap_words(hex("010203")), hex("0201 0003") + std::string(28, '\0'));
    EXPECT_EQ(swap_words(hex("AABBCCDD")).substr(0, 4), hex("BBAADDCC"));
    EXPECT_EQ(swap_words(""), std::string(32, '\0'));
    EXPECT_EQ(swap_words(std::string(32, 'a')), std::string(32, 'a'));
    EXPECT_THROW(swap_words(std::string(33, 'a')), std::length_error);
}

TEST(TurckPdImage, MergeKeepsWhatIsNotSelected) {
    std::string base = hex("05 00");
    for (int p = 0; p < 4; ++p) base += std::string(32, char('a' + p));
    std::vector<PortOutput> ports(4);
    ports[1].pinsSelected = true;
    ports[1].dio = true;
    auto image = merge_output_image(base, ports);
    EXPECT_EQ(image.size(), 2u + 4 * 32);
    // Each port has two bits in the first byte, cq at 2p and dio at 2p + 1. Port 1 dio is bit 3,
    // so 0x05 becomes 0x0D; its cq bit was not given and keeps its value.
    EXPECT_EQ(image[0], 0x0D);
    EXPECT_EQ(image[1], 0);
    EXPECT_EQ(image.substr(2), base.substr(2));

    std::vector<PortOutput> pd(4);
    pd[1].pd = hex("010203");
    image = merge_output_image(base, pd);
    EXPECT_EQ(image[0], 0x05);
    // Port slots follow the two leading bytes, 32 bytes apart, so port 1 starts at 2 + 32 = 34 and
    // port 2 at 66.
    EXPECT_EQ(image.substr(34, 32), hex("02010003") + std::string(28, '\0'));
    EXPECT_EQ(image.substr(66), base.substr(66));

    std::vector<PortOutput> clear(4);
    clear[0].pinsSelected = clear[2].pinsSelected = true;
    clear[0].cq = false;
    clear[2].dio = true;
    // Clearing bit 0 of 0x05 leaves 0x04, and port 2 dio sets bit 5, which adds 0x20.
    EXPECT_EQ(merge_output_image(base, clear)[0], 0x24);
}

TEST(TurckPdImage, HighPortsAndShortBase) {
    std::vector<PortOutput> eight(8);
    EXPECT_EQ(merge_output_image(hex("0000"), eight).size(), 2u + 8 * 32);
    eight[5].pinsSelected = true;
    eight[5].dio = false;
    EXPECT_NO_THROW(merge_output_image("", eight));
    // Port 5 dio would be bit 11, beyond the first byte. Switching it off, as above, is accepted
    // because there is nothing to set; switching it on must throw rather than get lost.
    eight[5].dio = true;
    EXPECT_THROW(merge_output_image("", eight), PinOverflow);
    std::vector<PortOutput> one(1);
    one[0].pd = std::string(33, 'x');
    EXPECT_THROW(merge_output_image("", one), std::length_error);
    EXPECT_EQ(image_slot(hex("00000000 4142"), 4, 0, 1), "A");
    EXPECT_EQ(image_slot(hex("00000000 4142"), 4, 0, std::nullopt), "AB");
    // A slot that starts past the end of the image yields empty text instead of throwing.
    EXPECT_EQ(image_slot(hex("00000000 4142"), 4, 1, std::nullopt), "");
}

namespace {
// Packs one eight-byte history slot. The byte orders differ within it: the time stamp is low byte
// first, the code high byte first.
std::string slot(unsigned ts, unsigned portByte, unsigned q, unsigned code) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((ts >> (8 * i)) & 0xFF));
    s.push_back(char(portByte));
    s.push_back(char(q));
    s.push_back(char(code >> 8));
    s.push_back(char(code & 0xFF));
    return s;
}
}  // namespace

TEST(TurckHistory, RingOrderAndCurrentRunFlag) {
    // Three slots of port 0 with time stamps 0, 1, 2; start slot 1, two of this run.
    std::string h = hex("0100 0200") + slot(0, 1, 0, 0x10) + slot(1, 1, 0, 0x11) + slot(2, 1, 0, 0x12);
    auto ports = parse_history(h);
    // Checked before the lookup because operator[] on a map would silently create a missing port.
    ASSERT_EQ(ports.count(0), 1u);
    auto &e = ports[0];
    ASSERT_EQ(e.size(), 3u);
    // Reading begins at the start slot and wraps round, giving stamps 1, 2, 0. The count of 2
    // marks the last two in that order as the current run, not the first two slots in memory.
    EXPECT_EQ(decode_record(e[0].record).timeStamp, 1u);
    EXPECT_EQ(decode_record(e[1].record).timeStamp, 2u);
    EXPECT_EQ(decode_record(e[2].record).timeStamp, 0u);
    EXPECT_FALSE(e[0].currentRun);
    EXPECT_TRUE(e[1].currentRun);
    EXPECT_TRUE(e[2].currentRun);
}

TEST(TurckHistory, PortsRecordsAndEdges) {
    // The port is taken from the low part of its byte, less one: 0x13 gives 3 - 1 = 2, and 0x00
    // gives -1, which is kept as a key of its own. The trailing "xyz" is too short for a slot and
    // is ignored.
    auto p = parse_history(hex("0000 0100") + slot(1500, 0x13, 0x6C, 0xFF22) + slot(7, 0x00, 0, 1) + "xyz");
    ASSERT_EQ(p[2].size(), 1u);
    auto r = decode_record(p[2][0].record);
    EXPECT_EQ(r.timeStamp, 1500u);
    EXPECT_EQ(r.qualifier, 0x6Cu);
    EXPECT_EQ(r.code, 0xFF22u);
    EXPECT_EQ(p[-1].size(), 1u);
    EXPECT_TRUE(parse_history(hex("0000 0000") + "1234567").empty());
    EXPECT_TRUE(parse_history("").empty());
    // Start slot 5 lies outside the two slots present, so parsing throws instead of wrapping the
    // number.
    EXPECT_THROW(parse_history(hex("0500 0000") + slot(0, 1, 0, 0) + slot(0, 1, 0, 0)), HistoryRange);
}

TEST(TurckHistory, FirstNewEntry) {
    std::vector<HistoryEntry> e(3);
    for (int i = 0; i < 3; ++i) e[i].record[0] = std::uint8_t(i);
    EXPECT_EQ(first_new_entry(e, std::nullopt), 0u);
    // The result is the index after the last entry already seen, so seeing the final one gives 3,
    // the size, meaning nothing new. A remembered entry that is no longer found makes the whole
    // list count as new.
    EXPECT_EQ(first_new_entry(e, e[1]), 2u);
    EXPECT_EQ(first_new_entry(e, e[2]), 3u);
    HistoryEntry gone = e[1];
    gone.currentRun = true;  // the master restarted: the flag differs
    EXPECT_EQ(first_new_entry(e, gone), 0u);
}

TEST(TurckDiscovery, Requests) {
    auto s = search_request();
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.substr(0, 7), hex("5E13060302 0101"));
    EXPECT_EQ(s.substr(7), std::string(57, '\0'));
    std::array<std::uint8_t, 6> mac{};
    ASSERT_TRUE(parse_mac("00:07:46:0A:0b:0c", mac));
    auto a = addressed_request(mac);
    EXPECT_EQ(a.size(), 255u);
    EXPECT_EQ(a.substr(0, 7), hex("5E130603 04010C"));
    // The address goes in transmission order at offset 20, the same place where the reply test
    // puts it. Upper and lower case digits are both accepted by parse_mac.
    EXPECT_EQ(a.substr(20, 6), hex("0007460A0B0C"));
    EXPECT_EQ(a[141], 0x2D);
    EXPECT_EQ(a.substr(142, 6), hex("000100 00006C"));
    for (const char *bad : {"00:07:46:0a:0b", "zz:07:46:0a:0b:0c", "0007460a0b0c0d"}) EXPECT_FALSE(parse_mac(bad, mac)) << bad;
}

TEST(TurckDiscovery, Replies) {
    std::string r = hex("5E13060304") + std::string(251, '\0');
    r.replace(8, 4, hex("0A01A8C0"));
    r.replace(20, 6, hex("0007460AFF01"));
    r.replace(44, 3, "ABC");
    r[141] = 45;
    // This fills the field right to the end of the 256 bytes, with no zero after it, so the
    // decoder must stop at the field's width.
    r.replace(148, 108, std::string(108, 'S'));
    auto d = decode_discovery_reply(r);
    ASSERT_EQ(d.fault, DiscoveryFault::None);
    EXPECT_EQ(d.ip, "192.168.1.10");
    EXPECT_EQ(d.mac, "00:07:46:0a:ff:01");
    EXPECT_EQ(d.product, "ABC");
    EXPECT_EQ(d.station.size(), 108u);
    EXPECT_EQ(d.requestId, 45u);
    // The product field runs from 44 to 140, directly before the request id at 141. Without a
    // closing zero the text must end at 97 characters and not take in the id.
    r.replace(44, 97, std::string(97, 'P'));
    EXPECT_EQ(decode_discovery_reply(r).product.size(), 97u);
    EXPECT_EQ(decode_discovery_reply(r.substr(0, 255)).fault, DiscoveryFault::Length);
    EXPECT_EQ(decode_discovery_reply(r + "x").fault, DiscoveryFault::Length);
    std::string head = r;
    head[4] = 0x05;
    EXPECT_EQ(decode_discovery_reply(head).fault, DiscoveryFault::Head);
    EXPECT_EQ(dotted_reverse(hex("0102A8C0")), "192.168.2.1");
    EXPECT_EQ(dotted_reverse(hex("0102")), "2.1");
    EXPECT_EQ(dotted_reverse(""), "");
    EXPECT_EQ(mac_text(hex("CDAB12460700"), true), "00:07:46:12:ab:cd");
    EXPECT_EQ(until_zero(hex("41424300 44")), "ABC");
}
