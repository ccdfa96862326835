/*
 * Checks the parsing of IPv4 network texts, where parse_network returns a variant holding either a
 * Network or a ParseFault. Two tables drive it, one of texts that must parse and one of texts that
 * must fail, and each row is run as a test of its own. Shorter tests at the end cover joining an
 * address with a mask and counting the addresses of a parsed network.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "proto/ipv4_network.hpp"
#include "case_names.hpp"

namespace ipv4 = velkor::proto::ipv4;

namespace {

struct NetCase {
    const char *text;
    const char *network;
    int prefix;
    const char *broadcast;
};

class NetworkParse : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetworkParse, GivesNetworkPrefixAndBroadcast) {
    const NetCase &c = GetParam();
    auto r = ipv4::parse_network(c.text);
    // The assertion leaves the test on a fault, since std::get on the other alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<ipv4::Network>(r)) << c.text;
    auto net = std::get<ipv4::Network>(r);
    EXPECT_EQ(ipv4::to_text(net.network), c.network);
    EXPECT_EQ(net.prefix, c.prefix);
    EXPECT_EQ(ipv4::to_text(net.broadcast()), c.broadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkParse,
    ::testing::Values(NetCase{"10.1.2.3/255.255.0.0", "10.1.0.0", 16, "10.1.255.255"},
                      NetCase{"192.168.1.77/24", "192.168.1.0", 24, "192.168.1.255"},
                      NetCase{"192.168.1.20", "192.168.1.20", 32, "192.168.1.20"},
                      NetCase{"1.2.3.4/0.0.0.255", "1.2.3.0", 24, "1.2.3.255"},   // host mask
                      NetCase{"1.2.3.4/0.0.0.0", "0.0.0.0", 0, "255.255.255.255"},  // netmask first
                      NetCase{"1.2.3.4/255.255.255.255", "1.2.3.4", 32, "1.2.3.4"},
                      NetCase{"1.2.3.4/0", "0.0.0.0", 0, "255.255.255.255"},
                      NetCase{"1.2.3.4/0024", "1.2.3.0", 24, "1.2.3.255"},  // leading zeros of a length
                      NetCase{"127.0.0.21/30", "127.0.0.20", 30, "127.0.0.23"},
                      NetCase{"0.0.0.0/32", "0.0.0.0", 32, "0.0.0.0"}),
    named_by([](const NetCase &c) { return c.text; }));

struct FaultCase {
    const char *text;
    ipv4::Fault fault;
    // The part at fault: the address without its mask, the mask alone for badNetmask, or the whole
    // input for extraSlash.
    const char *faultText;
    // The offending octet as written, or empty when the fault is not tied to one octet's text.
    const char *octet;
};

class NetworkFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NetworkFault, NamesTheFaultAndItsText) {
    const FaultCase &c = GetParam();
    auto r = ipv4::parse_network(c.text);
    ASSERT_TRUE(std::holds_alternative<ipv4::ParseFault>(r)) << c.text;
    auto f = std::get<ipv4::ParseFault>(r);
    EXPECT_EQ(f.fault, c.fault) << c.text;
    EXPECT_EQ(f.text, c.faultText);
    EXPECT_EQ(f.octet, c.octet);
}

// Where a text breaks several rules, the row fixes which fault wins: 0004 is tooLong although it
// also has leading zeros, while 04 is leadingZero.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkFault,
    ::testing::Values(FaultCase{"", ipv4::Fault::emptyAddress, "", ""},
                      FaultCase{"/24", ipv4::Fault::emptyAddress, "", ""},
                      FaultCase{"1.2.3/24", ipv4::Fault::octetCount, "1.2.3", ""},
                      FaultCase{"1.2.3.4.5", ipv4::Fault::octetCount, "1.2.3.4.5", ""},
                      FaultCase{"1..2.3", ipv4::Fault::emptyOctet, "1..2.3", ""},
                      FaultCase{"1.2.3.x", ipv4::Fault::nonDigit, "1.2.3.x", "x"},
                      FaultCase{"1.2.3.+4", ipv4::Fault::nonDigit, "1.2.3.+4", "+4"},
                      FaultCase{"1.2.3.0004", ipv4::Fault::tooLong, "1.2.3.0004", "0004"},
                      FaultCase{"1.2.3.04", ipv4::Fault::leadingZero, "1.2.3.04", "04"},
                      FaultCase{"1.2.3.256", ipv4::Fault::octetRange, "1.2.3.256", "256"},
                      FaultCase{"1.2.3.4/1/2", ipv4::Fault::extraSlash, "1.2.3.4/1/2", ""},
                      FaultCase{"1.2.3.4/33", ipv4::Fault::badNetmask, "33", ""},
                      FaultCase{"1.2.3.4/", ipv4::Fault::badNetmask, "", ""},
                      FaultCase{"1.2.3.4/-1", ipv4::Fault::badNetmask, "-1", ""},
                      FaultCase{"1.2.3.4/255.0.255.0", ipv4::Fault::badNetmask, "255.0.255.0", ""},
                      FaultCase{"1.2.3.4/1.2.3", ipv4::Fault::badNetmask, "1.2.3", ""}),
    named_by([](const FaultCase &c) { return c.text; }));

// A mask that already starts with a slash gets no second one, and an empty mask adds nothing.
TEST(NetworkText, PutsASlashBeforeABareMask) {
    EXPECT_EQ(ipv4::network_text("1.2.3.4", "24"), "1.2.3.4/24");
    EXPECT_EQ(ipv4::network_text("1.2.3.4", "/24"), "1.2.3.4/24");
    EXPECT_EQ(ipv4::network_text("1.2.3.4", "255.0.0.0"), "1.2.3.4/255.0.0.0");
    EXPECT_EQ(ipv4::network_text("1.2.3.4", ""), "1.2.3.4");
}

TEST(NetworkSize, CountsAddresses) {
    EXPECT_EQ(std::get<ipv4::Network>(ipv4::parse_network("1.2.3.4/23")).size(), 512u);
    // A /0 holds 2^32 addresses, one more than 32 bits can express, so the count needs a wider
    // type.
    EXPECT_EQ(std::get<ipv4::Network>(ipv4::parse_network("1.2.3.4/0")).size(), 1ull << 32);
    EXPECT_EQ(std::get<ipv4::Network>(ipv4::parse_network("1.2.3.4")).size(), 1u);
}

}  // namespace
