/*
 * Checks the digest against the published values for the empty message and for "abc". Then feeds
 * 1000 equal bytes in pieces of several sizes and expects the digest of the one-call update from
 * each.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/sha256.hpp"

using velkor::proto::Sha256;

static std::string hex(const std::array<std::uint8_t, 32> &d) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(Sha256, KnownVectors) {
    Sha256 empty;
    EXPECT_EQ(hex(empty.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 abc;
    abc.update("abc", 3);
    EXPECT_EQ(hex(abc.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, SplitUpdatesGiveTheSameDigest) {
    std::string text(1000, 'a');
    Sha256 whole;
    whole.update(text.data(), text.size());
    auto expected = whole.finish();
    // The sizes straddle SHA-256's 64-byte block: 63 leaves a block one byte short, 65 overruns it
    // by one, and 999 leaves a final piece of a single byte.
    for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 999u}) {
        Sha256 parts;
        for (std::size_t i = 0; i < text.size(); i += chunk)
            parts.update(text.data() + i, std::min(chunk, text.size() - i));
        EXPECT_EQ(parts.finish(), expected) << "chunk " << chunk;
    }
}
