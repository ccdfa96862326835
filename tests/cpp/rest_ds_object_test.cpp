/*
 * Pins the base64 codec and the decoder that turns base64 text into indexed data entries. Round
 * trips check encoder and decoder against the same table, malformed texts must come back with an
 * error instead of bytes, and the entry test goes on to the binary layout inside the decoded
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "families/rest/rest_ds_object.hpp"

namespace dso = velkor::families::rest::ds_object;

namespace {

std::string enc(const std::string &s) {
    return dso::base64_encode(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

}  // namespace

// Byte strings that hold zeros are built with an explicit length, since a plain literal would end
// at its first zero byte.
TEST(RestDsObject, Base64RoundTripTable) {
    struct Case {
        std::string raw, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\x40\x00\x00\x02\x01\x02", 6), "QAAAAgEC"},
        {std::string("\xff\xfe\xfd", 3), "//79"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(enc(c.raw), c.text);
        dso::Base64 d = dso::base64_decode(c.text);
        ASSERT_TRUE(d.ok) << c.text;
        EXPECT_EQ(d.bytes, c.raw);
    }
    // Unused low bits of the last character are ignored, as the host reads them
    // (found by fuzzing: the text does not round-trip, the bytes do).
    dso::Base64 loose = dso::base64_decode("drd=");
    // The characters d, r, d stand for 29, 43, 29, or bits 011101 101011 011101: two bytes, 76 and
    // b7, and two spare bits 01. Encoding fills the spare bits with zeros, so the last character
    // becomes 28, which is c.
    ASSERT_TRUE(loose.ok);
    EXPECT_EQ(loose.bytes, std::string("v\xb7"));
    EXPECT_EQ(enc(loose.bytes), "drc=");
}

TEST(RestDsObject, Base64Refusals) {
    for (const char *bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Z m9", "====", "Zg==Zg==", "A"}) {
        dso::Base64 d = dso::base64_decode(bad);
        EXPECT_FALSE(d.ok) << bad;
        EXPECT_FALSE(d.error.empty());
    }
}

TEST(RestDsObject, ContentEntries) {
    // The text decodes to 40 00 00 02 01 02: a four-byte header whose last byte is the length 2,
    // then the two data bytes.
    dso::Content c = dso::decode_content("QAAAAgEC");
    ASSERT_EQ(c.status, dso::Content::Status::Ok);
    ASSERT_EQ(c.entries.entries.size(), 1u);
    EXPECT_EQ(c.entries.entries[0].index, 0x40);
    EXPECT_EQ(c.entries.entries[0].length, 2u);

    EXPECT_EQ(dso::decode_content("").entries.entries.size(), 0u);
    EXPECT_EQ(dso::decode_content("%%%%").status, dso::Content::Status::BadBase64);
    // index 0x40, length 5 but only two data bytes
    dso::Content shortc = dso::decode_content(enc(std::string("\x40\x00\x00\x05\x01\x02", 6)));
    EXPECT_EQ(shortc.status, dso::Content::Status::BadEntries);
    EXPECT_NE(shortc.error.find("Data storage too short"), std::string::npos);
    // two bytes of a next entry's header
    EXPECT_EQ(dso::decode_content(enc(std::string("\x40\x00\x00\x00\x41\x00", 6))).status,
              dso::Content::Status::BadEntries);
}
