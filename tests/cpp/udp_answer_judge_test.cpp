// The decisions of an exchange's judge over what its link did: one table,
// each row a history of exchanges on one fresh link, every datagram with
// its arrival and every question with its time on the row's own clock (no
// sleeps), each answer of the judge checked as it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "transport/udp_answer_judge.hpp"
#include "transport/udp_socket.hpp"

using velkor::transport::AnswerJudge;
using velkor::transport::AnswerRecords;
using velkor::transport::UdpSocket;

namespace {

using Clock = AnswerJudge::Clock;
using Road = AnswerJudge::Road;
using Verdict = AnswerJudge::Verdict;
using Checks = AnswerJudge::Datagram::Checks;

// A time on the row's clock: `ms` milliseconds, plus `copies` times the
// copy time of the rows' duplicating link (its round trip 20 ms: the
// floor, kLeastCopyTime, over its copies' 2 ms).
struct At {
    int ms = 0, copies = 0;
    Clock::duration on() const { return std::chrono::milliseconds(ms) + copies * AnswerRecords::kLeastCopyTime; }
};
At ms(int n) { return {n, 0}; }
At copy_after(int n, int copies = 1) { return {n, copies}; }

struct Step {
    enum Op { Ask, Before, Send, Read, HeldOver, End } op;
    At at;              // the question's time; a read's: the datagram's arrival (read 1 ms after)
    std::string bytes;  // Ask: the request; Read, HeldOver: the datagram
    // Ask: the request settles itself / its answers' code (0: not known) /
    // it asks port 0 (a refusal could be its answer)
    bool selfSettling = false;
    int answerCode = 0;
    // Before: the wait asked for (none: send) and the settle; Send: the settle
    std::optional<At> until;
    bool settle = false;
    // Read: where it was read and what it is
    Road road = Road::Answer;
    bool settleCode = false, refusal = false;
    int code = -1;
    Checks checks = Checks::Unchecked;
    Verdict verdict = Verdict::Take;  // Hold, Again: until `until`
};

Step ask(const std::string &request, int answerCode = 0, bool selfSettling = false) {
    Step s{Step::Ask};
    s.bytes = request;
    s.answerCode = answerCode;
    s.selfSettling = selfSettling;
    return s;
}
Step before(At at, std::optional<At> until, bool settle) {
    Step s{Step::Before, at};
    s.until = until;
    s.settle = settle;
    return s;
}
Step send(bool settle) {
    Step s{Step::Send};
    s.settle = settle;
    return s;
}
Step read(At arrived, const std::string &bytes, Verdict v, std::optional<At> until = std::nullopt,
          Road road = Road::Answer) {
    Step s{Step::Read, arrived, bytes};
    s.verdict = v;
    s.until = until;
    s.road = road;
    s.code = bytes.size() > 1 && bytes[0] == '#' ? bytes[1] : -1;  // "#c...": an answer of code c
    s.settleCode = bytes == "S";   // the settle answer
    s.refusal = bytes == "E0";     // the master's error of port 0
    return s;
}
Step checked(Step s, Checks c) {
    s.checks = c;
    return s;
}
Step held_over(At at, const std::string &bytes) { return Step{Step::HeldOver, at, bytes}; }
Step end(At at) { return Step{Step::End, at}; }

struct Case {
    const char *name;
    std::vector<Step> steps;
    long strays = 0, late = 0;  // strays the link met, and of them copies later than the copy time then
};

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.name; }

class AnswerJudgeTable : public testing::TestWithParam<Case> {};

const std::string kMaster = "127.0.0.5";

// Requests: a read of index 10, 11, 12 of port 1, and one of port 0.
const std::string r10 = "r10", r11 = "r11", r12 = "r12";

TEST_P(AnswerJudgeTable, Decides) {
    const Case &c = GetParam();
    UdpSocket s;  // a link nothing is known of
    const auto t0 = Clock::now();
    std::optional<AnswerJudge> judge;
    int n = 0;
    auto latest = t0;  // a send goes at the time of the step before it
    for (const Step &step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " " + step.bytes);
        const auto at = t0 + step.at.on();
        if (step.op != Step::Ask && step.op != Step::Send) latest = at;
        auto when = [&](const std::optional<At> &a) -> std::optional<Clock::time_point> {
            if (!a) return std::nullopt;
            return t0 + a->on();
        };
        switch (step.op) {
        case Step::Ask: {
            AnswerJudge::Exchange x;
            x.request = step.bytes;
            x.selfSettling = step.selfSettling;
            if (step.answerCode) x.answerCodes.set(std::size_t(step.answerCode));
            x.ownRefusal = step.bytes == "p0";
            x.timeout = 0.5;
            x.reads = 2;
            judge.emplace(s, kMaster, x);
            break;
        }
        case Step::Before: {
            auto b = judge->before_send(at);
            EXPECT_EQ(b.waitUntil, when(step.until));
            EXPECT_EQ(b.settle, step.settle);
            break;
        }
        case Step::Send:
            EXPECT_EQ(judge->settles(), step.settle);
            judge->sent(latest);
            break;
        case Step::Read: {
            const std::string request = "own";
            auto j = judge->judge({.road = step.road,
                                   .bytes = step.bytes,
                                   .arrived = at,
                                   .settleCode = step.settleCode,
                                   .refusal = step.refusal,
                                   .code = step.code,
                                   .checks = step.checks,
                                   .request = step.road == Road::Answer ? nullptr : &request},
                                  at + std::chrono::milliseconds(1));
            EXPECT_EQ(int(j.verdict), int(step.verdict));
            if (step.verdict == Verdict::Hold || step.verdict == Verdict::Again) EXPECT_EQ(j.until, when(step.until));
            if (step.verdict == Verdict::TakeHeld) EXPECT_TRUE(judge->held().has_value());
            break;
        }
        case Step::HeldOver:
            ASSERT_TRUE(judge->held().has_value());
            EXPECT_EQ(judge->take_held(at).bytes, step.bytes);
            break;
        case Step::End:
            judge->end(at);
            break;
        }
    }
    auto strays = AnswerRecords::of().take_strays(s, kMaster);
    EXPECT_EQ(strays.count, c.strays);
    EXPECT_EQ(strays.late, c.late);
}

// One read on a clean link: its request alone, its answer taken.
std::vector<Step> clean_read(const std::string &request, int at, const std::string &answer) {
    return {ask(request), before(ms(at), std::nullopt, false), send(false), read(ms(at + 2), answer, Verdict::Take),
            end(ms(at + 3))};
}

template <typename... Parts>
std::vector<Step> steps(Parts &&...parts) {
    std::vector<Step> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

// A read answered 20 ms after its send, its answer copied 2 ms later.
const std::vector<Step> kAnswerCopiedAt2ms = {
    ask(r10), before(ms(-18), std::nullopt, false), send(false), read(ms(2), "a", Verdict::Take), end(ms(3)),
    ask(r11), read(ms(4), "a", Verdict::Stale, std::nullopt, Road::Drain),  // its copy: a stray
};

const Case kCases[] = {
    {"the clean link: a request a read, no wait, no settle, equal answers taken",
     steps(clean_read(r10, 0, "a"), clean_read(r11, 10, "a"), clean_read(r10, 20, "a"))},
    // a stray makes every exchange settle first, once the copy time after
    // the latest answer is over
    {"a copy at once: the next send waits out the copy time and settles",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), before(copy_after(4), std::nullopt, false), send(false),
         read(copy_after(5), "b", Verdict::Take), end(copy_after(6))}), 1},
    {"a copy later than the copy time is counted apart",
     steps(clean_read(r10, 0, "a"), std::vector<Step>{
         ask(r11), read(copy_after(12), "a", Verdict::Stale, std::nullopt, Road::Drain)}), 1, 1},
    // an answer with the bytes of another request's answer within the
    // copy time (a wait cut short) is asked for again once it is over,
    // its own answer owed
    {"another request's equal answer within the copy time: asked again",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), send(false),
         read(ms(20), "a", Verdict::Again, copy_after(2)), end(copy_after(6)),
         ask(r12), before(copy_after(7), copy_after(20), true)}), 1},
    // the answer of an attempt given up comes later: owed, no stray
    {"an answer reordered past its attempt: owed, then the settle is needed no more",
     std::vector<Step>{
         ask(r10), before(ms(0), std::nullopt, false), send(false), before(ms(500), std::nullopt, false),
         send(false), read(ms(501), "a", Verdict::Take), end(ms(502)),
         ask(r11), before(ms(503), std::nullopt, true), read(ms(504), "a", Verdict::Stale, std::nullopt, Road::Drain),
         send(false), read(ms(506), "b", Verdict::Take), end(ms(507))}},
    {"an owed answer lost: the settle answer ends it, the next read sends alone",
     std::vector<Step>{
         ask(r10), before(ms(0), std::nullopt, false), send(false), before(ms(500), std::nullopt, false),
         send(false), read(ms(501), "a", Verdict::Take), end(ms(502)),
         ask(r11), before(ms(503), std::nullopt, true), send(true), read(ms(504), "S", Verdict::Settled),
         before(ms(505), std::nullopt, false), send(false), read(ms(506), "b", Verdict::Take), end(ms(507)),
         ask(r12), before(ms(508), std::nullopt, false)}},
    // the owed answer met while settling: the settle answer is owed now,
    // and dropped when it comes
    {"an owed answer ahead of the settle answer: settled, the settle answer owed",
     std::vector<Step>{
         ask(r10), before(ms(0), std::nullopt, false), send(false), before(ms(500), std::nullopt, false),
         send(false), read(ms(501), "a", Verdict::Take), end(ms(502)),
         ask(r11), before(ms(503), std::nullopt, true), send(true), read(ms(504), "a", Verdict::Settled),
         send(false), read(ms(505), "S", Verdict::Stale), read(ms(506), "b", Verdict::Take), end(ms(507))}},
    {"a settle refused with the master's error of port 0: its refusal settles",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "E0", Verdict::Settled), send(false), read(copy_after(4), "E0", Verdict::Stale),
         read(copy_after(5), "b", Verdict::Take)}), 2},
    {"an earlier settle's answer met by a request's read",
     steps(clean_read(r10, 0, "a"), std::vector<Step>{
         ask(r11), before(ms(5), std::nullopt, false), send(false), read(ms(6), "S", Verdict::Stale),
         read(ms(7), "b", Verdict::Take)}), 1},
    {"the settle request's own answer on a clean link",
     std::vector<Step>{ask("settle", 0, true), before(ms(0), std::nullopt, false), send(false),
                       read(ms(1), "S", Verdict::Take)}},
    {"the settle request asked while an answer is owed: it goes alone, what comes before its answer is stale",
     std::vector<Step>{
         ask(r10), before(ms(0), std::nullopt, false), send(false), before(ms(500), std::nullopt, false),
         send(false), read(ms(501), "a", Verdict::Take), end(ms(502)),
         ask("settle", 0, true), before(ms(503), std::nullopt, false), send(false),
         read(ms(504), "b", Verdict::Stale), read(ms(505), "S", Verdict::Take), end(ms(506)),
         ask(r11), before(ms(507), std::nullopt, false)}},
    // an answer names its code: another code is the request's own on a
    // clean link, stale once such an answer was given up on
    {"an error answer, or another code on a clean link: the request's own",
     std::vector<Step>{ask(r10, 'p'), before(ms(0), std::nullopt, false), send(false),
                       read(ms(1), "#q", Verdict::Take), end(ms(2)), ask(r11, 'p'), send(false),
                       read(ms(3), "error", Verdict::Take)}},
    {"an answer of another code given up on lately: stale, however late",
     std::vector<Step>{ask(r10, 'm'), before(ms(0), std::nullopt, false), send(false), end(ms(900)),
                       ask(r11, 'p'), send(false), read(ms(1500), "#m", Verdict::Stale),
                       read(ms(1501), "#p", Verdict::Take)}},
    // an upload's chunks answer its one request sent on its own
    {"an upload's chunks: each taken, a copy of one dropped, a settle's answer stale",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         ask(""), read(ms(10), "chunk 0", Verdict::Take, std::nullopt, Road::Chunk),
         read(ms(11), "chunk 1", Verdict::Take, std::nullopt, Road::Chunk),
         read(ms(12), "chunk 0", Verdict::Stale, std::nullopt, Road::Chunk),
         read(ms(13), "S", Verdict::Stale, std::nullopt, Road::UploadOther),
         read(ms(14), "#e", Verdict::Stale, std::nullopt, Road::UploadOther)}), 4},
    {"an upload's error answer on a clean link: its answer",
     std::vector<Step>{ask(""), read(ms(1), "error", Verdict::Take, std::nullopt, Road::UploadOther)}},
    // a stream answer: taken by its reader, else routed to the stream's
    // queue, a copy of one dropped
    {"stream answers: taken, routed, a copy dropped",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         read(ms(10), "stream", Verdict::Take, std::nullopt, Road::Stream),
         read(ms(11), "stream", Verdict::Stale, std::nullopt, Road::StreamQueue),
         read(ms(12), "stop", Verdict::Route, std::nullopt, Road::StreamQueue)}), 2},
    // while strays come, an answer with the bytes of another request's
    // latest answer, however old, can be its copy held back until this
    // request went out: an answer behind it within the answer time (twice
    // the longest round trip, here 40 ms, at least 10 ms) after the send is
    // the one
    {"a copy held back ahead of the answer",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), send(false),
         read(copy_after(10), "a", Verdict::Hold, copy_after(50)), read(copy_after(11), "b", Verdict::Take)}),
     2},
    {"a held answer with nothing behind it: taken at its time",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), send(false),
         read(copy_after(10), "a", Verdict::Hold, copy_after(50)),
         read(copy_after(11), "a", Verdict::Stale), held_over(copy_after(50), "a")}),
     2},
    // a copy of a later answer than the held one's original behind it: the
    // link released that copy late, the held one is the answer
    {"a late copy behind a held answer",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), send(false), read(copy_after(5), "b", Verdict::Take),
         end(copy_after(6)), ask(r12), before(copy_after(7), copy_after(5, 2), true),
         before(copy_after(5, 2), std::nullopt, true), send(true), read(copy_after(6, 2), "S", Verdict::Settled),
         send(false), read(copy_after(7, 2), "a", Verdict::Hold, copy_after(47, 2)),
         read(copy_after(8, 2), "b", Verdict::TakeHeld)}),
     2, 1},
    // an upload's chunk met after another request went out: dropped; a
    // copy of one taken is a stray, timed as any copy
    {"an upload's chunk met by a read: a copy of one taken counted, one left dropped",
     std::vector<Step>{ask(""), read(ms(1), "chunk 0", Verdict::Take, std::nullopt, Road::Chunk), end(ms(2)),
                       ask(r10), before(ms(3), std::nullopt, false), send(false),
                       read(ms(4), "chunk 1", Verdict::Stale, std::nullopt, Road::LeftChunk),
                       read(ms(5), "chunk 0", Verdict::Stale, std::nullopt, Road::LeftChunk),
                       read(ms(6), "a", Verdict::Take), end(ms(7))},
     1},
    // a reply that fails the protocol's tests is the master's own, wrong:
    // nothing is owed for it; a reply its tests tell apart is taken where
    // a copy could be another
    {"a wrong reply: answered, nothing owed",
     std::vector<Step>{ask(r10), before(ms(0), std::nullopt, false), send(false),
                       checked(read(ms(1), "x", Verdict::Wrong), Checks::Wrong), end(ms(600)), ask(r11),
                       before(ms(601), std::nullopt, false)}},
    {"a reply its tests tell apart: no copy doubt",
     steps(kAnswerCopiedAt2ms, std::vector<Step>{
         before(ms(6), copy_after(2), true), before(copy_after(2), std::nullopt, true), send(true),
         read(copy_after(3), "S", Verdict::Settled), send(false),
         checked(read(ms(20), "a", Verdict::Take), Checks::Sure)}), 1},
};

INSTANTIATE_TEST_SUITE_P(Links, AnswerJudgeTable, testing::ValuesIn(kCases),
                         named_by([](const Case &c) { return c.name; }));

}  // namespace
