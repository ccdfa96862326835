// What the UDP exchanges know of the answers still on their way: answers
// owed to attempts given up make the next exchange settle first, until a
// settle answer comes or every owed answer has; a datagram nobody is owed
// is a stray, reported once a spell, and makes every exchange settle and
// doubt an answer with the bytes of another request's recent answer.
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

}  // namespace

TEST(AnswerRecords, OwedAnswersAreSettledByTheirArrivalOrASettleAnswer) {
    struct Case {
        const char *name;
        int owed;          // answers of attempts given up
        int come;          // of them met ahead of the next request
        bool settleAnswer; // then a settle answer
        bool settle;       // the next exchange settles first
        bool strays;       // a stray was met
    } cases[] = {
        {"nothing owed: no settle", 0, 0, false, false, false},
        {"one owed, not come: settle", 1, 0, false, true, false},
        {"one owed, come: no settle", 1, 1, false, false, false},
        {"two owed, one come: settle", 2, 1, false, true, false},
        {"owed, settled by the settle answer", 2, 0, true, false, false},
        {"more come than owed: a stray", 1, 2, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        r.owe(s, kMaster, c.owed, 0, later());
        bool stray = false;
        for (int i = 0; i < c.come; ++i) stray = r.stale(s, kMaster, "A", false) || stray;
        if (c.settleAnswer) r.settled(s, kMaster);
        AnswerRecords::Plan p = r.plan(s, kMaster);
        EXPECT_EQ(p.settle, c.settle);
        EXPECT_EQ(p.strict, c.strays);
        EXPECT_EQ(stray, c.strays);
        auto strays = r.take_strays(s, kMaster);
        EXPECT_EQ(strays.count, c.strays ? 1 : 0);
        EXPECT_EQ(strays.began, c.strays);
    }
}

TEST(AnswerRecords, OwedAnswersExpireAndSettleAnswersAreCountedApart) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    r.owe(s, kMaster, 1, 1, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(r.plan(s, kMaster).settle);  // their time is over
    r.owe(s, kMaster, 0, 1, later());
    EXPECT_FALSE(r.plan(s, kMaster).settle);  // a settle answer is told by its command
    EXPECT_FALSE(r.stale(s, kMaster, "S", true));
    EXPECT_TRUE(r.stale(s, kMaster, "S", true));  // one more than owed
    EXPECT_TRUE(r.plan(s, kMaster).strict);
}

TEST(AnswerRecords, AStraySpellIsReportedOnceAndDoubtsOtherRequestsEqualAnswers) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    r.took(s, kMaster, "read A", "V");
    EXPECT_TRUE(r.stale(s, kMaster, "V", false));  // a copy: nothing owed
    EXPECT_TRUE(r.stale(s, kMaster, "V", false));
    auto strays = r.take_strays(s, kMaster);
    EXPECT_EQ(strays.count, 2);
    EXPECT_TRUE(strays.began);
    EXPECT_FALSE(r.take_strays(s, kMaster).began);  // once a spell
    r.took(s, kMaster, "read B", "V");
    // "V" for C could be the copy of A's or B's answer; for A, B's
    auto until = r.doubtful(s, kMaster, "read C", "V");
    ASSERT_TRUE(until.has_value());
    EXPECT_GT(*until, std::chrono::steady_clock::now());
    EXPECT_TRUE(r.doubtful(s, kMaster, "read A", "V").has_value());
    EXPECT_FALSE(r.doubtful(s, kMaster, "read C", "W").has_value());  // other bytes: no copy
    EXPECT_FALSE(r.doubtful(s, kMaster, "read B", "W").has_value());
}

TEST(AnswerRecords, RecordsArePerSocketAndMaster) {
    UdpSocket s1, s2;
    AnswerRecords &r = AnswerRecords::of();
    r.owe(s1, kMaster, 1, 0, later());
    EXPECT_TRUE(r.plan(s1, kMaster).settle);
    EXPECT_FALSE(r.plan(s2, kMaster).settle);
    EXPECT_FALSE(r.plan(s1, "127.0.0.6").settle);
}
