// What the UDP exchanges know of the answers still on their way: answers
// owed to attempts given up make the next exchange settle first, until
// every owed answer has come, or a settle answer came and their time is
// over; a datagram nobody is owed is a stray, reported once a spell, and
// makes every exchange settle and doubt an answer with the bytes of another
// request's recent answer, all timed by the datagrams' arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/udp_answer_records.hpp"
#include "transport/udp_socket.hpp"

using velkor::transport::AnswerRecords;
using velkor::transport::UdpSocket;

namespace {

const std::string kMaster = "127.0.0.5";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

auto later() { return Clock::now() + std::chrono::seconds(5); }

}  // namespace

TEST(AnswerRecords, OwedAnswersAreSettledByTheirArrivalOrASettleAnswer) {
    struct Case {
        const char *name;
        int owed;          // answers of attempts given up
        int come;          // of them met ahead of the next request
        bool settleAnswer; // then a settle answer
        bool settle;       // the next exchange settles first
        bool strays;       // a stray was met
        bool lateBefore = false;  // an owed answer came earlier on this link
    } cases[] = {
        {"nothing owed: no settle", 0, 0, false, false, false},
        {"one owed, not come: settle", 1, 0, false, true, false},
        {"one owed, come: no settle", 1, 1, false, false, false},
        {"two owed, one come: settle", 2, 1, false, true, false},
        // a settle answer ahead of owed answers: on a link that never
        // delivered one late they are lost (a lossy link settles once)...
        {"owed, the settle answer first", 2, 0, true, false, false},
        // ...where answers came late they may be behind it (a reorder), so
        // the exchanges settle until their time is over
        {"owed, the settle answer first, answers came late", 2, 0, true, true, false, true},
        {"owed, come, then the settle answer", 1, 1, true, false, false},
        {"more come than owed: a stray", 1, 2, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        if (c.lateBefore) {
            r.owe(s, kMaster, 1, 0, later());
            EXPECT_FALSE(r.stale(s, kMaster, "A", false, Clock::now()));
        }
        r.owe(s, kMaster, c.owed, 0, later());
        bool stray = false;
        for (int i = 0; i < c.come; ++i) stray = r.stale(s, kMaster, "A", false, Clock::now()) || stray;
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
    EXPECT_FALSE(r.stale(s, kMaster, "S", true, Clock::now()));
    EXPECT_TRUE(r.stale(s, kMaster, "S", true, Clock::now()));  // one more than owed
    EXPECT_TRUE(r.plan(s, kMaster).strict);
}

TEST(AnswerRecords, AStraySpellIsReportedOnceAndDoubtsOtherRequestsEqualAnswers) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    r.took(s, kMaster, "read A", "V", Clock::now());
    EXPECT_TRUE(r.stale(s, kMaster, "V", false, Clock::now()));  // a copy: nothing owed
    EXPECT_TRUE(r.stale(s, kMaster, "V", false, Clock::now()));
    auto strays = r.take_strays(s, kMaster);
    EXPECT_EQ(strays.count, 2);
    EXPECT_TRUE(strays.began);
    EXPECT_FALSE(r.take_strays(s, kMaster).began);  // once a spell
    r.took(s, kMaster, "read B", "V", Clock::now());
    // "V" for C could be the copy of A's or B's answer; for A, B's
    auto until = r.doubtful(s, kMaster, "read C", "V", Clock::now(), later());
    ASSERT_TRUE(until.has_value());
    EXPECT_GT(*until, std::chrono::steady_clock::now());
    EXPECT_TRUE(r.doubtful(s, kMaster, "read A", "V", Clock::now(), later()).has_value());
    EXPECT_FALSE(r.doubtful(s, kMaster, "read C", "W", Clock::now(), later()).has_value());  // other bytes: no copy
    EXPECT_FALSE(r.doubtful(s, kMaster, "read B", "W", Clock::now(), later()).has_value());
    // an owed answer judged stale (its request not known; the one a read
    // took in its place was a copy) doubts its bytes for every request; a
    // stray, a copy itself, has no copy to come and doubts none
    UdpSocket t;
    EXPECT_TRUE(r.stale(t, kMaster, "Y", false, Clock::now()));
    r.owe(t, kMaster, 1, 0, later());
    EXPECT_FALSE(r.stale(t, kMaster, "X", false, Clock::now()));
    EXPECT_FALSE(r.doubtful(t, kMaster, "read A", "Y", Clock::now(), later()).has_value());
    EXPECT_TRUE(r.doubtful(t, kMaster, "read A", "X", Clock::now(), later()).has_value());
}

TEST(AnswerRecords, AnAnswerWithTheLatestBytesOfAnotherRequestCouldBeACopyHeldBack) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> taken;  // request, answer: long before, in order
        const char *request;
        bool heldBack;
    } cases[] = {
        {"the latest of these bytes answered another request", {{"read A", "V"}, {"read B", "W"}}, "read B", true},
        {"however long ago", {{"read A", "V"}}, "read B", true},
        {"the latest answered this request", {{"read B", "V"}, {"read A", "V"}, {"read B", "V"}}, "read B", false},
        {"an older one of another request is no latest", {{"read A", "V"}, {"read B", "V"}}, "read B", false},
        {"no datagram had these bytes", {{"read A", "W"}}, "read B", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        // past any copy time (no round trip known: kLeastCopyTime)
        auto at = Clock::now() - milliseconds(400);
        for (auto [request, answer] : c.taken) r.took(s, kMaster, request, answer, at += milliseconds(10));
        EXPECT_FALSE(r.held_back(s, kMaster, c.request, "V", Clock::now(), Clock::now()).has_value());  // no strays
        EXPECT_TRUE(r.stale(s, kMaster, "X", false, at));  // a stray begins a spell
        ASSERT_TRUE(r.plan(s, kMaster).strict);
        EXPECT_FALSE(r.doubtful(s, kMaster, c.request, "V", Clock::now(), later()).has_value());  // no copy time
        const auto arrived = Clock::now(), sent = arrived - milliseconds(1);
        auto until = r.held_back(s, kMaster, c.request, "V", arrived, sent);
        EXPECT_EQ(until.has_value(), c.heldBack);
        // the request's answer comes by then (no round trip known)
        if (until) EXPECT_EQ(*until, arrived + AnswerRecords::kLeastAnswerTime);
    }
    // A held copy is a stray, but not timed: copies held back as long as
    // the link likes leave the copy time as it was.
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    const auto t = Clock::now() - milliseconds(400);
    r.took(s, kMaster, "read A", "V", t);
    r.held_copy(s, kMaster, "V", t + milliseconds(300));
    EXPECT_EQ(r.take_strays(s, kMaster).count, 1);
    EXPECT_EQ(*r.quiet_until(s, kMaster), t + AnswerRecords::kLeastCopyTime);
    EXPECT_EQ(r.held_back(s, kMaster, "read B", "V", t + milliseconds(350), t + milliseconds(349)),
              t + milliseconds(350) + AnswerRecords::kLeastAnswerTime);  // the copy is no latest datagram
    // The doubted answer counts as B's while it waits (its copies are timed
    // from it); one of other bytes behind it makes it a copy, and A's
    // answer the latest with its bytes again.
    EXPECT_FALSE(r.held_back(s, kMaster, "read B", "V", t + milliseconds(360), t + milliseconds(359)).has_value());
    r.held_copy(s, kMaster, "V", t + milliseconds(350));
    EXPECT_TRUE(r.held_back(s, kMaster, "read B", "V", t + milliseconds(370), t + milliseconds(369)).has_value());
}

TEST(AnswerRecords, TheReadBehindAHeldAnswerEndsWhenTheRequestsOwnAnswerCanHaveCome) {
    // The round trips the link showed, how late its copies came, when the
    // held answer arrived after the send (before it: a send's clock read
    // late): the end of the read behind it, after the later of the two.
    // How late copies come plays no part.
    using us = std::chrono::microseconds;
    struct Case {
        const char *name;
        std::vector<us> trips, copies;
        us arrived, end;
    } cases[] = {
        {"no round trip known", {}, {us(1000)}, us(100), us(100) + AnswerRecords::kLeastAnswerTime},
        {"a fast link: kLeastAnswerTime", {us(100), us(300)}, {us(1000)}, us(100),
         us(100) + AnswerRecords::kLeastAnswerTime},
        {"copies far later than the round trips", {us(300)}, {us(30000), us(60000)}, us(100),
         us(100) + AnswerRecords::kLeastAnswerTime},
        {"a slow link: twice its longest round trip", {us(8000), us(2000)}, {us(1000)}, us(100), us(16100)},
        {"round trips past kMostCopyTime", {us(3000000)}, {us(1000)}, us(100), us(100) + AnswerRecords::kMostCopyTime},
        {"held long after the send", {us(200)}, {us(1000)}, us(25000), us(25000) + AnswerRecords::kLeastAnswerTime},
        {"held before the send's clock was read", {us(200)}, {us(1000)}, us(-300), AnswerRecords::kLeastAnswerTime},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        for (auto trip : c.trips) r.round_trip(s, kMaster, trip);
        auto t = Clock::now() - milliseconds(400);
        r.took(s, kMaster, "read A", "V", t);
        for (auto late : c.copies) {
            r.took(s, kMaster, "read A", "W", t += milliseconds(100));
            EXPECT_TRUE(r.stale(s, kMaster, "W", false, t + late));
        }
        const auto sent = Clock::now();
        EXPECT_EQ(r.held_back(s, kMaster, "read B", "V", sent + c.arrived, sent), sent + c.end);
    }
}

// A link whose answers came late: one owed answer that came after its
// exchange gave up.
static void came_late(AnswerRecords &r, const UdpSocket &s) {
    r.owe(s, kMaster, 1, 0, Clock::now() + milliseconds(500));
    EXPECT_FALSE(r.stale(s, kMaster, "A", false, Clock::now()));
}

TEST(AnswerRecords, OwedAnswersBehindASettleAnswerAreNoStraysAndEndTheSettling) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    came_late(r, s);
    const auto until = later();
    r.owe(s, kMaster, 1, 0, until);
    EXPECT_FALSE(r.quiet_until(s, kMaster).has_value());  // owed in order: the settle answer comes after it
    r.settled(s, kMaster);  // the settle answer overtook the owed one
    EXPECT_TRUE(r.plan(s, kMaster).settle);
    EXPECT_TRUE(r.plan(s, kMaster).settle);  // every exchange, not only the next
    // it may come among the answers of any request sent now: none goes out
    // before its time is over
    EXPECT_EQ(r.quiet_until(s, kMaster), until);
    EXPECT_FALSE(r.stale(s, kMaster, "A", false, Clock::now()));  // it came: no stray
    EXPECT_FALSE(r.plan(s, kMaster).settle);
    EXPECT_FALSE(r.quiet_until(s, kMaster).has_value());
    EXPECT_FALSE(r.plan(s, kMaster).strict);
    EXPECT_TRUE(r.stale(s, kMaster, "A", false, Clock::now()));  // one more is a stray
    // lost: the settling ends with the time the owed answers had
    UdpSocket t;
    came_late(r, t);
    const auto owedUntil = Clock::now() + std::chrono::seconds(1);
    r.owe(t, kMaster, 1, 0, owedUntil);
    r.settled(t, kMaster);
    EXPECT_TRUE(r.plan(t, kMaster).settle);
    std::this_thread::sleep_until(owedUntil + milliseconds(10));
    EXPECT_FALSE(r.plan(t, kMaster).settle);
}

TEST(AnswerRecords, TheCopyTimeIsMeasuredBetweenArrivalsNotReads) {
    // Answers and their copies as they arrived, each copy read by the
    // exchange long after (a pause of the driver): how late copies came
    // decides, the read does not.  An answer with the bytes of another
    // request's answer is doubted within thrice the spread of the copies.
    struct Case {
        const char *name;
        std::vector<int> copyAfterMs;  // one answer each, then its copy this late
        int nextMs;                    // the next answer with those bytes, after the last answer
                                       // (its copy, of those bytes too, arrived after it)
        bool doubted;
    } cases[] = {
        {"copies 3 ms late, next within the copy time", {3, 3, 3, 3, 3, 3, 3, 3}, 18, true},
        {"copies 3 ms late, next past the copy time", {3, 3, 3, 3, 3, 3, 3, 3}, 26, false},
        {"copies 18 ms late widen it", {18, 18, 18, 18, 18, 18, 18, 18}, 25, true},
        {"copies 18 ms late, next past half as long again", {18, 18, 18, 18, 18, 18, 18, 18}, 29, false},
        // the longest of the latest copies counts, however late
        {"one far later copy among them", {3, 3, 300, 3, 3, 3, 3, 3, 3}, 26, true},
        {"one copy 3 ms late, no round trip known: kLeastCopyTime", {3}, 26, false},
        {"one copy 18 ms late widens it at once", {18}, 25, true},
        {"an answer before the last cannot be its copy", {3, 3, 3, 3, 3, 3, 3, 3}, -2, false},
    };
    constexpr int kApart = 40;  // between the answers
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        // The series ends just before the read and spans well under the
        // time the records keep a datagram (kMostCopyTime): a stall of the
        // test of even half a second expires none of it.
        const int lastMs = std::max(*std::max_element(c.copyAfterMs.begin(), c.copyAfterMs.end()), c.nextMs);
        const auto read = Clock::now();  // when the exchange reads them all
        auto t = read - milliseconds(kApart * c.copyAfterMs.size() + lastMs + 1);
        Clock::time_point last;
        for (int after : c.copyAfterMs) {
            t += milliseconds(kApart);
            r.took(s, kMaster, "read A", "V", t);
            EXPECT_TRUE(r.stale(s, kMaster, "V", false, t + milliseconds(after)));  // a stray
            last = t;
        }
        auto until = r.doubtful(s, kMaster, "read B", "V", last + milliseconds(c.nextMs), later());
        EXPECT_EQ(until.has_value(), c.doubted);
    }
}

TEST(AnswerRecords, TheCopyTimeFitsTheCopiesAndRoundTripsTheLinkShows) {
    // Answers (or settle answers) 40 ms apart, some of them copied this
    // late, the round trips the link showed, then the wait before the next
    // send: the copy time after the latest answer.
    using us = std::chrono::microseconds;
    struct Copy {
        us after;
        bool ofSettle = false;  // of a settle answer
    };
    struct Case {
        const char *name;
        std::vector<us> trips;
        std::vector<Copy> copies;  // one answer each, copied this late
        us copyTime;
        int uncopied = 0;  // answers without a copy between those copied
    } cases[] = {
        {"the first copy timed", {us(100)}, {{us(4000)}}, us(6000)},
        {"two copies timed, one later than kLeastCopyTime", {us(100)}, {{us(1000)}, {us(30000)}}, us(45000)},
        {"no round trip known", {}, std::vector<Copy>(8, {us(100)}), AnswerRecords::kLeastCopyTime},
        {"copies at once on a fast link: its round trip", {us(100), us(200)}, std::vector<Copy>(8, {us(100)}),
         us(200)},
        {"one copy at once on a fast link: its round trip", {us(150)}, {{us(40)}}, us(150)},
        {"copies 1-5 ms late: half as long again as the latest", {us(200)},
         {{us(1000)}, {us(5000)}, {us(3000)}, {us(2000)}, {us(4000)}, {us(1000)}, {us(1000)}, {us(2000)}}, us(7500)},
        {"a slow link: its round trip", {us(8000), us(2000)}, std::vector<Copy>(8, {us(1000)}), us(8000)},
        {"a round trip far longer: kLeastCopyTime at most", {us(50000)}, std::vector<Copy>(8, {us(1000)}),
         AnswerRecords::kLeastCopyTime},
        {"copies of settle answers are timed too", {us(200)},
         {{us(1000), true}, {us(4000), true}, {us(1000)}, {us(2000), true}, {us(1000), true}, {us(1000)},
          {us(1000), true}, {us(1000), true}},
         us(6000)},
        // a long spell of rare copies: every answer's (settle answers among
        // them) counts, however many came without a copy between them
        {"rare copies", {us(200)},
         {{us(1000)}, {us(2000), true}, {us(1000)}, {us(3000)}, {us(1000), true}, {us(1000)}, {us(1000)},
          {us(1000), true}},
         us(4500), 5},
    };
    constexpr auto kApart = milliseconds(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket s;
        AnswerRecords &r = AnswerRecords::of();
        for (auto trip : c.trips) r.round_trip(s, kMaster, trip);
        auto t = Clock::now() - kApart * (c.copies.size() * (c.uncopied + 1) + 2);
        int n = 0;
        for (const Copy &copy : c.copies) {
            for (int i = 0; i < c.uncopied; ++i) r.took(s, kMaster, "read A", "U" + std::to_string(n++), t += kApart);
            t += kApart;
            if (copy.ofSettle) {
                r.settled(s, kMaster, "S", t);
                EXPECT_TRUE(r.stale(s, kMaster, "S", true, t + copy.after));
            } else {
                r.took(s, kMaster, "read A", "V", t);
                EXPECT_TRUE(r.stale(s, kMaster, "V", false, t + copy.after));
            }
        }
        t += kApart;
        r.took(s, kMaster, "read B", "W", t);
        EXPECT_EQ(r.quiet_until(s, kMaster), t + c.copyTime);
        EXPECT_EQ(r.take_strays(s, kMaster).count, long(c.copies.size()));
    }
}

TEST(AnswerRecords, WhileStraysComeASendWaitsOutTheCopiesOfTheLatestAnswer) {
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    const auto t = Clock::now() - milliseconds(100);  // arrivals in the past, as they come
    r.took(s, kMaster, "read A", "V", t - milliseconds(4));
    EXPECT_FALSE(r.quiet_until(s, kMaster).has_value());  // no copy seen: no wait
    EXPECT_TRUE(r.stale(s, kMaster, "V", false, t));       // its copy, 4 ms late
    EXPECT_EQ(r.take_strays(s, kMaster).late, 0);
    // the wait runs from the answer, not from its copy: the copy time (no
    // round trip known: kLeastCopyTime at the least)
    auto until = r.quiet_until(s, kMaster);
    ASSERT_TRUE(until.has_value());
    EXPECT_EQ(*until, t - milliseconds(4) + AnswerRecords::kLeastCopyTime);
    // an answer taken later moves it on; a stray does not
    r.took(s, kMaster, "read B", "W", t + milliseconds(1));
    EXPECT_TRUE(r.stale(s, kMaster, "V", false, t + milliseconds(2)));
    EXPECT_EQ(*r.quiet_until(s, kMaster), t + milliseconds(1) + AnswerRecords::kLeastCopyTime);
    // a copy later than the copy time then is counted apart
    EXPECT_TRUE(r.stale(s, kMaster, "W", false, t + milliseconds(1) + AnswerRecords::kLeastCopyTime + milliseconds(5)));
    EXPECT_EQ(r.take_strays(s, kMaster).late, 1);
    // values repeat: a copy that comes after the next answer with its bytes,
    // whose own copy came already, is timed from its original
    UdpSocket u;
    const auto b = Clock::now() - milliseconds(300);
    r.took(u, kMaster, "read A", "Z", b);
    r.took(u, kMaster, "read B", "Z", b + milliseconds(60));
    EXPECT_TRUE(r.stale(u, kMaster, "Z", false, b + milliseconds(61)));  // B's copy
    EXPECT_TRUE(r.stale(u, kMaster, "Z", false, b + milliseconds(90)));  // A's, 90 ms late
    EXPECT_EQ(*r.quiet_until(u, kMaster), b + milliseconds(60) + milliseconds(135));
    EXPECT_EQ(r.take_strays(u, kMaster).late, 1);
}

TEST(AnswerRecords, ADatagramDeliveredThreeTimesIsTimedFromItselfNotFromAnOlderEqualOne) {
    // the second copy of the latest datagram with its bytes, within the
    // copy time: no copy 200 ms late (the time between two equal answers),
    // so the wait stays what the copies right behind call for
    AnswerRecords &r = AnswerRecords::of();
    for (bool settle : {false, true}) {
        SCOPED_TRACE(settle ? "settle answers" : "answers");
        UdpSocket s;
        const auto b = Clock::now() - milliseconds(400);
        auto original = [&](const char *request, Clock::time_point at) {
            if (settle)
                r.settled(s, kMaster, "S", at);
            else
                r.took(s, kMaster, request, "Z", at);
        };
        original("read A", b);
        original("read B", b + milliseconds(200));
        const auto last = b + milliseconds(200);
        EXPECT_TRUE(r.stale(s, kMaster, settle ? "S" : "Z", settle, last + std::chrono::microseconds(10)));
        EXPECT_TRUE(r.stale(s, kMaster, settle ? "S" : "Z", settle, last + std::chrono::microseconds(20)));
        r.took(s, kMaster, "read C", "W", last + milliseconds(1));
        EXPECT_EQ(*r.quiet_until(s, kMaster), last + milliseconds(1) + AnswerRecords::kLeastCopyTime);
        EXPECT_EQ(r.take_strays(s, kMaster).late, 0);
    }
}

TEST(AnswerRecords, AnAnswerOfSeveralDatagramsTakesNoCopyOfOneTaken) {
    // an upload's chunks: each one taken, whatever request it answers
    UdpSocket s;
    AnswerRecords &r = AnswerRecords::of();
    const auto t = Clock::now() - milliseconds(200);
    r.took(s, kMaster, "upload", "chunk 0", t);
    EXPECT_FALSE(r.repeats(s, kMaster, "chunk 0", t + milliseconds(5)));  // a clean link: a chunk sent again
    EXPECT_TRUE(r.stale(s, kMaster, "other", false, t + milliseconds(6)));  // a stray: the link duplicates
    struct Case {
        const char *name;
        const char *bytes;
        milliseconds after;  // its arrival after the chunk taken
        bool copy;
    } cases[] = {
        {"the chunk's bytes within the copy time", "chunk 0", milliseconds(10), true},
        {"the chunk's bytes past the copy time", "chunk 0",
         std::chrono::duration_cast<milliseconds>(AnswerRecords::kLeastCopyTime) + milliseconds(1), false},
        {"another chunk", "chunk 1", milliseconds(10), false},
        {"arrived before the chunk", "chunk 0", milliseconds(-1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.repeats(s, kMaster, c.bytes, t + c.after), c.copy);
    }
    // a stray (a copy) has no copy of its own
    EXPECT_FALSE(r.repeats(s, kMaster, "other", t + milliseconds(7)));
}

TEST(AnswerRecords, RecordsArePerSocketAndMaster) {
    UdpSocket s1, s2;
    AnswerRecords &r = AnswerRecords::of();
    r.owe(s1, kMaster, 1, 0, later());
    EXPECT_TRUE(r.plan(s1, kMaster).settle);
    EXPECT_FALSE(r.plan(s2, kMaster).settle);
    EXPECT_FALSE(r.plan(s1, "127.0.0.6").settle);
}
