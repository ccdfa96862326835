// The answers a UDP exchange took and the copies of them still to come:
// counted per request's sends, used up by each copy met or dropped, shared
// by two requests with the same answer, none for the same request or two
// answers the same by right.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "transport/udp_answer_records.hpp"
#include "transport/udp_socket.hpp"

using velkor::transport::AnswerRecords;
using velkor::transport::UdpSocket;

namespace {

const std::string kMaster = "127.0.0.5";

auto later() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

int copies_met(AnswerRecords &r, const UdpSocket &s, const std::string &request, const std::string &answer) {
    int n = 0;
    while (n < 10 && r.copy(s, kMaster, request, answer)) ++n;
    return n;
}

}  // namespace

TEST(AnswerRecords, CountsTheCopiesStillToCome) {
    struct Case {
        const char *name;
        int sends;        // of the exchange that took "A" for "r1"
        int dropped;      // copies of "A" dropped before the next send
        int copies;       // then met while "r2" waits
    } cases[] = {
        {"one send: one copy", 1, 0, 1},
        {"two sends: three", 2, 0, 3},
        {"a copy dropped before the send", 2, 1, 2},
        {"every copy dropped", 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        r.took(s, kMaster, "r1", "A", c.sends, later());
        for (int i = 0; i < c.dropped; ++i) r.dropped(s, kMaster, "A");
        EXPECT_EQ(copies_met(r, s, "r2", "A"), c.copies);
        EXPECT_FALSE(r.copy(s, kMaster, "r2", "B"));  // other bytes are the answer
    }
}

TEST(AnswerRecords, TheSameRequestAndAnswersTheSameByRightAreNoCopies) {
    UdpSocket s, other;
    AnswerRecords &r = AnswerRecords::of();
    r.took(s, kMaster, "w1", "OK", 1, later());
    EXPECT_FALSE(r.copy(s, kMaster, "w1", "OK"));
    EXPECT_FALSE(r.copy(s, kMaster, "w2", "OK", [](const std::string &a, const std::string &b) {
        return a[0] == 'w' && b[0] == 'w';
    }));
    EXPECT_FALSE(r.copy(s, "127.0.0.6", "r2", "OK"));  // another master
    EXPECT_FALSE(r.copy(other, kMaster, "r2", "OK"));  // another socket
    EXPECT_TRUE(r.copy(s, kMaster, "r2", "OK"));
}

// Two requests with one answer on a clean link: the later one's repeat is
// its only extra answer, and a third request with those bytes meets one
// copy, no more.
TEST(AnswerRecords, TwoRequestsWithOneAnswerShareTheirCopies) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    r.took(s, kMaster, "r1", "Z", 1, later());
    EXPECT_EQ(copies_met(r, s, "r2", "Z"), 1);  // the first answer of r2, taken for a copy
    r.took(s, kMaster, "r2", "Z", 2, later());  // its repeat's answer taken
    EXPECT_EQ(copies_met(r, s, "r3", "Z"), 1);
    EXPECT_FALSE(r.copy(s, kMaster, "r1", "Z"));
}

// The same request answered with the same bytes again: the answer taken may
// have been a copy of the one before, so that one's copies left stay
// counted, bounded by the exchange's own.
TEST(AnswerRecords, TheSameAnswerAgainKeepsTheCopiesLeft) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    r.took(s, kMaster, "r1", "A", 1, later());
    r.took(s, kMaster, "r1", "A", 1, later());
    EXPECT_EQ(copies_met(r, s, "r2", "A"), 2);
    for (int i = 0; i < 10; ++i) r.took(s, kMaster, "r1", "A", 1, later());
    EXPECT_EQ(copies_met(r, s, "r2", "A"), 3);
    r.took(s, kMaster, "r1", "B", 1, later());  // another answer: its own count
    EXPECT_EQ(copies_met(r, s, "r2", "B"), 1);
}

TEST(AnswerRecords, OwedAnswersAreTakenOnce) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    EXPECT_FALSE(r.take_owed(s, kMaster));
    r.owe(s, kMaster, 2, later());
    auto owed = r.take_owed(s, kMaster);
    ASSERT_TRUE(owed);
    EXPECT_EQ(owed->first, 2);
    EXPECT_FALSE(r.take_owed(s, kMaster));
    UdpSocket gone;
    r.owe(gone, kMaster, 1, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(r.take_owed(gone, kMaster));  // its time is over
}
