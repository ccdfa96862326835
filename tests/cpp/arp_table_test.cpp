/*
 * Looks up hardware addresses by IP address in a literal table, and checks that the first line,
 * rows with too few columns and unknown addresses give no result.
 */
#include <gtest/gtest.h>

#include "proto/arp_table.hpp"

namespace arp = velkor::proto::arp;

namespace {

const char *kTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         00:02:01:aa:bb:cc     *        eth0\n"
    "192.168.1.10     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "10.0.0.5\t0x1\t0x2\t00:07:46:01:02:03\t*\teth1\r\n"
    "192.168.1.100    0x1\n";

TEST(ArpTable, FindsTheHardwareAddressOfAnEntry) {
    EXPECT_EQ(arp::lookup(kTable, "192.168.1.1"), "00:02:01:aa:bb:cc");
    EXPECT_EQ(arp::lookup(kTable, "192.168.1.10"), "00:00:00:00:00:00");
    EXPECT_EQ(arp::lookup(kTable, "10.0.0.5"), "00:07:46:01:02:03");
}

TEST(ArpTable, MissingShortAndHeaderLinesGiveNothing) {
    EXPECT_FALSE(arp::lookup(kTable, "192.168.1.2"));
    EXPECT_FALSE(arp::lookup(kTable, "192.168.1.100"));  // too few columns
    EXPECT_FALSE(arp::lookup(kTable, "IP"));              // the header is no entry
    EXPECT_FALSE(arp::lookup("", "1.2.3.4"));
    EXPECT_FALSE(arp::lookup("1.2.3.4 0x1 0x2 aa:bb:cc:dd:ee:ff", "1.2.3.4"));  // only a header
}

}  // namespace
