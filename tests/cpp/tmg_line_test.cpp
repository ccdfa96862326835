// Reassembly and routing of the TMG byte stream of a serial line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "families/tmg/engine/tmg_line.hpp"

using namespace velkor::families::tmg;

namespace {

// A scripted line: each read returns the next arrival, cut to what was
// asked (the rest stays waiting); an empty arrival is one read time-out.
class ScriptedLine : public LineIO {
public:
    explicit ScriptedLine(std::vector<std::string> arrivals) : arrivals_(arrivals.begin(), arrivals.end()) {}
    std::string read(std::size_t n) override {
        asks.push_back(n);
        if (arrivals_.empty()) return {};
        std::string &a = arrivals_.front();
        std::string got = a.substr(0, n);
        a.erase(0, n);
        if (a.empty()) arrivals_.pop_front();
        return got;
    }
    std::size_t in_waiting() override { return arrivals_.empty() ? 0 : arrivals_.front().size(); }
    std::vector<std::size_t> asks;

private:
    std::deque<std::string> arrivals_;
};

std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(char(x));
    return s;
}

const std::string kAnswer = b({0x06, 0x00, 0x02, 0x09, 0x01, 0x00});
const std::string kEvent = b({0x0A, 0x00, 0x02, 0x04, 0x01, 0x00, 0x00, 0x18, 0x00, 0x00});
const std::string kFrame = b({0x0A, 0x00, 0x02, 0x20, 0x01, 0x00, 0x03, 0x11, 0x22, 0x08});

}  // namespace

TEST(TmgLine, TwoTelegramsInOneRead) {
    TmgLine line;
    ScriptedLine io({kAnswer + kAnswer});
    auto r = line.receive(io, {});
    EXPECT_EQ(r.kind, Received::Kind::Answer);
    EXPECT_EQ(r.telegram, kAnswer);
    EXPECT_EQ(line.carry(), kAnswer);
    auto second = line.receive(io, {});
    EXPECT_EQ(second.telegram, kAnswer);
    EXPECT_TRUE(second.stats.empty());  // taken from the carry-over without reading
    EXPECT_EQ(io.asks.size(), 1u);
}

TEST(TmgLine, ByteByByteAsksExactlyTheRest) {
    TmgLine line;
    std::vector<std::string> arrivals;
    for (char c : kAnswer) arrivals.emplace_back(1, c);
    ScriptedLine io(arrivals);
    auto r = line.receive(io, {});
    EXPECT_EQ(r.telegram, kAnswer);
    // two bytes fix the length, then exactly the missing bytes are asked for
    ASSERT_GE(io.asks.size(), 3u);
    EXPECT_EQ(io.asks[2], 4u);
    EXPECT_EQ(r.stats.size(), 1u);
}

TEST(TmgLine, EventsBeforeTheAnswerComeBackOneByOne) {
    TmgLine line;
    ScriptedLine io({kEvent, kEvent + kAnswer});
    auto first = line.receive(io, {});
    EXPECT_EQ(first.kind, Received::Kind::Event);
    EXPECT_EQ(first.stats.size(), 1u);
    auto second = line.receive(io, {});
    EXPECT_EQ(second.kind, Received::Kind::Event);
    auto answer = line.receive(io, {});
    EXPECT_EQ(answer.kind, Received::Kind::Answer);
    EXPECT_EQ(answer.telegram, kAnswer);
    EXPECT_TRUE(answer.stats.empty());
}

TEST(TmgLine, SilenceIsATimeoutAfterTheRetries) {
    TmgLine line;
    ScriptedLine io({});
    ReceiveOptions o;
    o.retries = 3;
    auto r = line.receive(io, o);
    EXPECT_EQ(r.kind, Received::Kind::Timeout);
    ASSERT_EQ(r.stats.size(), 1u);
    EXPECT_EQ(r.stats[0].repeats, 3);
}

TEST(TmgLine, IncompleteTelegramIsDropped) {
    TmgLine line;
    ScriptedLine io({kAnswer.substr(0, 4)});
    auto r = line.receive(io, {});
    EXPECT_EQ(r.kind, Received::Kind::Incomplete);
    EXPECT_EQ(r.size, 4u);
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(line.carry_size(), 0u);
}

TEST(TmgLine, ShortTelegramKeepsWhatFollows) {
    TmgLine line;
    ScriptedLine io({b({0x03, 0x00, 0x02}) + kAnswer});
    auto r = line.receive(io, {});
    EXPECT_EQ(r.kind, Received::Kind::TooShort);
    EXPECT_EQ(r.telegram, b({0x03, 0x00, 0x02}));
    EXPECT_EQ(line.receive(io, {}).telegram, kAnswer);
}

TEST(TmgLine, LengthZeroResynchronises) {
    TmgLine line;
    line.set_carry(b({0x00, 0x00, 0x02}) + kAnswer);
    ScriptedLine io({kAnswer});  // a stale answer waiting on the line
    auto r = line.receive(io, {});
    EXPECT_EQ(r.kind, Received::Kind::TooShort);
    EXPECT_TRUE(r.telegram.empty());
    EXPECT_EQ(line.carry_size(), 0u);
    EXPECT_EQ(io.in_waiting(), 0u);
}

TEST(TmgLine, MasterInformationInTheCarryOver) {
    TmgLine line;
    std::string info = b({0x14, 0x00, 0x02, 0x67});
    ScriptedLine io({kAnswer + info});
    auto r = line.receive(io, {});
    EXPECT_EQ(r.kind, Received::Kind::NextIsMasterInfo);
    EXPECT_EQ(line.carry(), info);
}

TEST(TmgLine, FullSixteenBitLength) {
    // a 255-byte ISDU write: 264 bytes, length field 08 01
    std::string t = b({0x08, 0x01, 0x02, 0x03, 0x01, 0x18, 0x00, 0x00, 0xFF}) + std::string(255, 'x');
    TmgLine line;
    ScriptedLine io({t.substr(0, 100), t.substr(100) + kAnswer});
    auto r = line.receive(io, {});
    EXPECT_EQ(r.telegram, t);
    // the missing bytes were asked for exactly: the next answer still waits on the line
    EXPECT_EQ(line.carry_size(), 0u);
    EXPECT_EQ(io.in_waiting(), kAnswer.size());
}

TEST(TmgLine, StreamFramesQueuedDroppedOrReturned) {
    std::vector<std::string> queued;
    ReceiveOptions running;
    running.frames = [&](std::string f) { queued.push_back(std::move(f)); };
    TmgLine line;
    ScriptedLine io({kFrame + kFrame + kAnswer});
    EXPECT_EQ(line.receive(io, running).telegram, kAnswer);
    EXPECT_EQ(queued.size(), 2u);

    TmgLine dropping;
    ScriptedLine io2({kFrame + kAnswer});
    EXPECT_EQ(dropping.receive(io2, {}).telegram, kAnswer);

    ReceiveOptions reader;
    reader.readStream = true;
    TmgLine streaming;
    ScriptedLine io3({kFrame});
    EXPECT_EQ(streaming.receive(io3, reader).telegram, kFrame);
}

TEST(TmgLine, StreamReaderHandsAnAnswerOver) {
    TmgLine line;
    ScriptedLine io({kAnswer + kFrame});
    ReceiveOptions reader;
    reader.readStream = true;
    line.exchange_begins();
    EXPECT_EQ(line.receive(io, reader).telegram, kFrame);
    EXPECT_EQ(line.receive(io, {}).telegram, kAnswer);
    line.exchange_ends();

    ScriptedLine quiet({kAnswer});
    line.exchange_begins();
    EXPECT_EQ(line.receive(quiet, reader).kind, Received::Kind::Nothing);
    EXPECT_EQ(line.receive(quiet, {}).telegram, kAnswer);
    line.exchange_ends();
}

TEST(TmgLine, TraceListsEveryTelegram) {
    TmgLine line;
    ScriptedLine io({kFrame + kAnswer});
    ReceiveOptions o;
    o.trace = true;
    auto r = line.receive(io, o);
    EXPECT_EQ(r.traced.size(), 2u);
}

// What a new request finds before it is sent: events come back, stream frames
// go to their sink, every other telegram is dropped, and nothing is left.
struct StaleCase {
    const char *name;
    std::string carry;
    std::vector<std::string> arrivals;
    std::vector<std::string> events, dropped;
    std::size_t frames;
};

class TmgLineStale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(TmgLineStale, DropsAnswersAndRoutesTheRest) {
    const StaleCase &c = GetParam();
    TmgLine line;
    line.set_carry(c.carry);
    ScriptedLine io(c.arrivals);
    std::size_t frames = 0;
    ReceiveOptions o;
    o.retries = 2;
    o.frames = [&](std::string f) {
        EXPECT_EQ(f, kFrame);
        ++frames;
    };
    StaleAnswers s = line.drop_stale(io, o);
    EXPECT_EQ(s.events, c.events);
    EXPECT_EQ(s.dropped, c.dropped);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(line.carry_size(), 0u);
    EXPECT_EQ(io.in_waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TmgLineStale,
    ::testing::Values(StaleCase{"Nothing", "", {}, {}, {}, 0},
                      StaleCase{"RepeatInTheCarry", kAnswer, {}, {}, {kAnswer}, 0},
                      StaleCase{"LateOnTheLine", "", {kAnswer}, {}, {kAnswer}, 0},
                      StaleCase{"EventBehindTheAnswer", kAnswer, {kEvent}, {kEvent}, {kAnswer}, 0},
                      StaleCase{"FrameAndEventAmongAnswers", kFrame, {kAnswer + kEvent, kAnswer}, {kEvent},
                                {kAnswer, kAnswer}, 1},
                      // the rest of a telegram already begun is waited for
                      StaleCase{"TelegramCutInTwo", kAnswer.substr(0, 3), {kAnswer.substr(3)}, {}, {kAnswer}, 0},
                      StaleCase{"IncompleteTelegramGoes", kAnswer.substr(0, 3), {}, {}, {}, 0},
                      StaleCase{"ShortTelegramIsDropped", b({0x03, 0x00, 0x02}) + kEvent, {}, {kEvent},
                                {b({0x03, 0x00, 0x02})}, 0},
                      StaleCase{"LengthZeroDropsTheLine", b({0x00, 0x00}), {kEvent + kAnswer}, {}, {}, 0}),
    [](const ::testing::TestParamInfo<StaleCase> &i) { return std::string(i.param.name); });

// An answer the stream reader meets while an exchange waits, or while an
// exchange that gave up owes its answer, is handed over and dropped by the
// next exchange; with neither, the stream reader gets it.
TEST(TmgLine, StaleAnswersHandedOverAreDropped) {
    for (bool waits : {true, false})
        for (bool owed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "exchange waits " << waits << ", answer owed " << owed);
            TmgLine line;
            ScriptedLine io({kFrame + kAnswer});
            ReceiveOptions stream;
            stream.readStream = true;
            stream.answerOwed = owed;
            if (waits) line.exchange_begins();
            EXPECT_EQ(line.receive(io, stream).telegram, kFrame);
            Received r = line.receive(io, stream);
            StaleAnswers s = line.drop_stale(io, {});
            if (waits) line.exchange_ends();
            if (waits || owed) {
                EXPECT_EQ(r.kind, Received::Kind::Nothing);
                EXPECT_EQ(s.dropped, std::vector<std::string>{kAnswer});
            } else {
                EXPECT_EQ(r.telegram, kAnswer);
                EXPECT_TRUE(s.dropped.empty());
            }
        }
}

namespace {

std::string flipped(std::string t, std::size_t at, int bit) {
    t[at] = char(std::uint8_t(t[at]) ^ (1 << bit));
    return t;
}

std::string frame(int n) {
    return b({0x0A, 0x00, 0x02, 0x20, 0x01, 0x00, 0x03, n, 0x22, 0x08});
}

// A line with a read time-out that keeps delivering `pattern` over and over,
// `chunk` bytes a read, one read a millisecond; after `limit` reads it falls
// silent, so a reader without a time bound ends too (late).
class EndlessLine : public LineIO {
public:
    EndlessLine(std::string pattern, std::size_t chunk, int limit = 3000)
        : pattern_(std::move(pattern)), chunk_(chunk), limit_(limit) {}
    std::string read(std::size_t n) override {
        if (++reads > limit_) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string got;
        for (std::size_t i = 0; i < std::min(n, chunk_); ++i) got.push_back(pattern_[pos_++ % pattern_.size()]);
        served += got.size();
        return got;
    }
    std::size_t in_waiting() override { return reads >= limit_ ? 0 : chunk_; }
    std::optional<std::chrono::microseconds> read_timeout() override { return std::chrono::milliseconds(20); }
    int reads = 0;
    std::size_t served = 0;  // bytes handed out

private:
    std::string pattern_;
    std::size_t chunk_;
    int limit_;
    std::size_t pos_ = 0;
};

}  // namespace

// A header no telegram can have, and the frames behind it: the stream reader
// gets the damaged piece (no more than a frame's bytes), then every good frame.
struct DamageCase {
    const char *name;
    std::string damaged;
    bool secondSurvives;  // the damage lies before the second frame, not in it
};

class TmgLineDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TmgLineDamaged, StreamReaderFindsTheNextFrame) {
    TmgLine line;
    ScriptedLine io({frame(1) + GetParam().damaged + frame(3), frame(4) + kAnswer});
    ReceiveOptions reader;
    reader.readStream = true;
    EXPECT_EQ(line.receive(io, reader).telegram, frame(1));
    Received d = line.receive(io, reader);
    EXPECT_EQ(d.kind, Received::Kind::Damaged);
    EXPECT_FALSE(d.telegram.empty());
    EXPECT_LE(d.telegram.size(), kMaxDamagedPiece);
    if (GetParam().secondSurvives) EXPECT_EQ(line.receive(io, reader).telegram, frame(2));
    EXPECT_EQ(line.receive(io, reader).telegram, frame(3));
    EXPECT_EQ(line.receive(io, reader).telegram, frame(4));
    EXPECT_EQ(line.receive(io, {}).telegram, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TmgLineDamaged,
    ::testing::Values(DamageCase{"HighLengthBit0", flipped(frame(2), 1, 0), false},
                      DamageCase{"HighLengthBit7", flipped(frame(2), 1, 7), false},
                      DamageCase{"LowLengthByteDropped", frame(2).substr(1), false},
                      DamageCase{"PortByteDropped", frame(2).erase(4, 1), false},
                      DamageCase{"StatusByteDropped", frame(2).substr(0, 9), false},
                      DamageCase{"ByteInsertedBefore", b({0x55}) + frame(2), true},
                      DamageCase{"ByteInsertedInside", frame(2).insert(5, 1, char(0x0A)), false},
                      DamageCase{"EmptyRecord", b({0x0A, 0x00, 0x02, 0x20, 0x01, 0x00, 0x00, 0x02, 0x22, 0x08}), false},
                      DamageCase{"RecordCountBeyondTheFrame", flipped(frame(2), 6, 5), false},
                      DamageCase{"LongerThanAnyTelegram",
                                 b({0x01, 0x10, 0x02, 0x16, 0x01}) + std::string(20, char(0x11)), false},
                      // a length that takes in the frames behind it: the frame
                      // stays incomplete, or what follows it cannot start one
                      DamageCase{"HighLengthBit2", flipped(frame(2), 1, 2), false},
                      DamageCase{"LengthReachesIntoTheFrameAfterNext",
                                 b({0x18, 0x00, 0x02, 0x20, 0x01, 0x00, 0x03, 0x02, 0x22, 0x08}), false},
                      DamageCase{"RecordLongerThanAnyProcessData",
                                 b({0x30, 0x00, 0x02, 0x20, 0x01, 0x00, 0x22}) + std::string(41, char(0x11)), false}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

TEST(TmgLine, DamagedFrameMetByAnExchangeGoesToTheStream) {
    std::vector<std::string> queued;
    ReceiveOptions running;
    running.frames = [&](std::string f) { queued.push_back(std::move(f)); };
    TmgLine line;
    ScriptedLine io({flipped(frame(1), 1, 3) + frame(2) + kAnswer});
    EXPECT_EQ(line.receive(io, running).telegram, kAnswer);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_NE(queued[0], frame(1));  // the damaged piece, which the frame check rejects
    EXPECT_EQ(queued[1], frame(2));
}

// Bytes that keep coming never hold a reader beyond its retries times the
// read time-out (2 x 20 ms here; without the bound it reads until the line
// falls silent after 3000 reads): the trickle of a data storage chunk of
// plausible length whose bytes never end, and garbage without a telegram.
TEST(TmgLine, EndlessBytesAreBounded) {
    struct Case {
        std::string carry, pattern;
        std::size_t chunk;
        Received::Kind kind;
    };
    for (const Case &c : {Case{b({0xA0, 0x0F, 0x02, 0x16, 0x01}), "x", 1, Received::Kind::Incomplete},
                          Case{"", b({0xFF, 0xFF, 0x00}), 3, Received::Kind::Damaged}}) {
        TmgLine line;
        line.set_carry(c.carry);
        EndlessLine io(c.pattern, c.chunk);
        ReceiveOptions o;
        o.retries = 2;
        o.readStream = true;
        EXPECT_EQ(line.receive(io, o).kind, c.kind) << c.chunk;
        EXPECT_LT(io.reads, 1000) << c.chunk;
    }
}

// A stream that never pauses holds neither an exchange whose answer never
// comes nor the drop of stale input before a request.
TEST(TmgLine, EndlessFramesHoldNoExchange) {
    for (bool drop : {false, true}) {
        std::size_t frames = 0;
        ReceiveOptions running;
        running.retries = 2;
        running.frames = [&](std::string) { ++frames; };
        TmgLine line;
        EndlessLine io(frame(1), 10);
        if (drop)
            line.drop_stale(io, running);
        else
            EXPECT_EQ(line.receive(io, running).kind, Received::Kind::Timeout);
        EXPECT_GT(frames, 0u) << drop;
        EXPECT_LT(io.reads, 1000) << drop;
    }
}

// The confirmation of a stream stop is written by the master after a stop
// that waits for no answer: it goes where stream frames go, never to an
// exchange, and a stream reader keeps it while an exchange waits.
TEST(TmgLine, StreamStopConfirmationAnswersNoExchange) {
    const std::string stop = b({0x05, 0x00, 0x02, 0x1F, 0x01});
    std::vector<std::string> queued;
    ReceiveOptions running;
    running.frames = [&](std::string f) { queued.push_back(std::move(f)); };
    for (bool stream : {false, true}) {
        TmgLine line;
        ScriptedLine io({stop + kAnswer});
        EXPECT_EQ(line.receive(io, stream ? running : ReceiveOptions{}).telegram, kAnswer) << stream;
    }
    EXPECT_EQ(queued, std::vector<std::string>{stop});

    queued.clear();
    TmgLine dropping;
    ScriptedLine waiting({stop + kAnswer});
    StaleAnswers s = dropping.drop_stale(waiting, running);
    EXPECT_EQ(queued, std::vector<std::string>{stop});
    EXPECT_EQ(s.dropped, std::vector<std::string>{kAnswer});

    TmgLine reading;
    ScriptedLine last({stop});
    ReceiveOptions reader;
    reader.readStream = true;
    reading.exchange_begins();
    EXPECT_EQ(reading.receive(last, reader).telegram, stop);
    reading.exchange_ends();
}

// A read time-out that falls inside a stream frame while a stream runs is a
// time-out: the frame is no answer, and the next reader finishes it.
TEST(TmgLine, TimeOutInsideAStreamFrameKeepsTheFrame) {
    std::vector<std::string> queued;
    ReceiveOptions running;
    running.retries = 1;
    running.frames = [&](std::string f) { queued.push_back(std::move(f)); };
    for (std::size_t cut : {1, 3, 6}) {
        queued.clear();
        TmgLine line;
        ScriptedLine io({frame(1).substr(0, cut), "", frame(1).substr(cut) + kAnswer});
        EXPECT_EQ(line.receive(io, running).kind, Received::Kind::Timeout) << cut;
        EXPECT_EQ(line.carry_size(), cut);
        EXPECT_EQ(line.receive(io, running).telegram, kAnswer) << cut;
        EXPECT_EQ(queued, std::vector<std::string>{frame(1)}) << cut;
    }
}

// The wait for a late answer: stream frames that keep coming end it no
// sooner than its end; an answer that came ends it once nothing followed it
// for the gap.  What came is routed (frames) or dropped (answers).
TEST(TmgLine, QuietWaitCountsAnswersNotFrames) {
    using namespace std::chrono;
    std::size_t frames = 0;
    ReceiveOptions running;
    running.frames = [&](std::string) { ++frames; };
    TmgLine line;
    EndlessLine io(frame(1), 10);
    auto start = TmgLine::Clock::now();
    StaleAnswers s = line.fall_quiet(io, running, start + milliseconds(80), milliseconds(5));
    EXPECT_GE(TmgLine::Clock::now() - start, milliseconds(80));
    // every frame the line gave was routed (as many as a loaded machine's
    // reads of a millisecond each fetched within the wait)
    EXPECT_EQ(frames, io.served / frame(1).size());
    EXPECT_TRUE(s.dropped.empty());

    frames = 0;
    TmgLine answered;
    ScriptedLine late({frame(1) + kAnswer + frame(2)});
    start = TmgLine::Clock::now();
    s = answered.fall_quiet(late, running, start + seconds(20), milliseconds(5));
    EXPECT_LT(TmgLine::Clock::now() - start, seconds(20));
    EXPECT_EQ(s.dropped, std::vector<std::string>{kAnswer});
    EXPECT_EQ(frames, 2u);
}

namespace {

// A legal stream frame of port 1: `data` process-data bytes and the status
// byte as its record, then `tail` bytes the reader ignores.
std::string legal_frame(std::size_t data, const std::string &tail, int counter) {
    std::string record(data, char(0x30 + counter));
    record.push_back(char(0x08));
    std::string t = b({0, 0, 0x02, 0x20, 0x01, counter, int(record.size())}) + record + tail;
    t[0] = char(t.size() & 0xFF);
    t[1] = char(t.size() >> 8);
    return t;
}

struct LegalCase {
    const char *name;
    std::size_t data;
    std::string tail;
};

std::string tail_of(std::size_t n, char fill = 0) { return std::string(n, fill); }

}  // namespace

// A frame is bounded by what it carries: any record of process data (0 to 32
// bytes and the status byte), any bytes after the record, up to the longest
// telegram.  Each is taken whole by the stream reader and by an exchange
// that meets it while a stream runs, never judged damaged, also when the
// bytes it ignores look like a telegram.
class TmgLineLegalFrame : public ::testing::TestWithParam<LegalCase> {};

TEST_P(TmgLineLegalFrame, IsTakenWhole) {
    const LegalCase &c = GetParam();
    std::vector<std::string> sent;
    for (int k = 0; k < 3; ++k) sent.push_back(legal_frame(c.data, c.tail, k));
    std::string all = sent[0] + sent[1] + sent[2];
    // in one piece, and in pieces that cut frames anywhere
    for (std::size_t piece : {all.size(), std::size_t(7), std::size_t(1)}) {
        std::vector<std::string> arrivals;
        for (std::size_t at = 0; at < all.size(); at += piece) arrivals.push_back(all.substr(at, piece));
        TmgLine reading;
        ScriptedLine io(arrivals);
        ReceiveOptions reader;
        reader.readStream = true;
        for (const std::string &f : sent) {
            Received r = reading.receive(io, reader);
            ASSERT_EQ(r.kind, Received::Kind::Answer) << piece;
            EXPECT_EQ(r.telegram, f) << piece;
        }
        EXPECT_EQ(reading.receive(io, reader).kind, Received::Kind::Timeout) << piece;

        std::vector<std::string> queued;
        ReceiveOptions running;
        running.frames = [&](std::string f) { queued.push_back(std::move(f)); };
        arrivals.push_back(kAnswer);
        TmgLine exchanging;
        ScriptedLine io2(arrivals);
        EXPECT_EQ(exchanging.receive(io2, running).telegram, kAnswer) << piece;
        EXPECT_EQ(queued, sent) << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TmgLineLegalFrame,
    ::testing::Values(LegalCase{"StatusOnly", 0, ""}, LegalCase{"StatusOnlyWithTail", 0, tail_of(3)},
                      LegalCase{"Data24", 24, ""}, LegalCase{"Data24Tail16", 24, tail_of(16)},
                      LegalCase{"Data32", 32, ""}, LegalCase{"Data32Tail1", 32, tail_of(1)},
                      LegalCase{"Data32Tail200", 32, tail_of(200, char(0xA5))},
                      LegalCase{"Data1Tail255", 1, tail_of(255, char(0x02))},
                      LegalCase{"LongestTelegram", 32, tail_of(kMaxTelegram - 7 - 33)},
                      // bytes after the record that read as telegrams
                      LegalCase{"TailHoldsAnAnswer", 2, kAnswer}, LegalCase{"TailHoldsAFrame", 2, kFrame},
                      LegalCase{"TailHoldsAFrameAndAByte", 2, kFrame + b({0x01})}),
    [](const ::testing::TestParamInfo<LegalCase> &i) { return std::string(i.param.name); });

// A read time-out the host lets pass, times the retries, beyond the clock's
// range: the deadline is the clock's end, never a wrapped time in the past.
TEST(TmgLine, LongReadTimeoutsSaturateTheDeadline) {
    struct Slow : LineIO {
        std::chrono::microseconds timeout;
        explicit Slow(std::chrono::microseconds t) : timeout(t) {}
        std::string read(std::size_t) override { return {}; }
        std::size_t in_waiting() override { return 0; }
        std::optional<std::chrono::microseconds> read_timeout() override { return timeout; }
    };
    using namespace std::chrono;
    for (auto [seconds, retries] : {std::pair{5e9, 2}, std::pair{4.7e9, 2}, std::pair{3.2e9, 3}, std::pair{9.2e9, 1}}) {
        Slow io(duration_cast<microseconds>(duration<double>(seconds)));
        ReceiveOptions o;
        o.retries = retries;
        auto until = TmgLine::deadline(io, o);
        ASSERT_TRUE(until.has_value());
        EXPECT_GT(*until, steady_clock::now() + hours(24 * 365 * 100)) << seconds << " x " << retries;
    }
    Slow quick(milliseconds(300));
    ReceiveOptions two;
    two.retries = 2;
    const auto before = steady_clock::now();
    auto until = TmgLine::deadline(quick, two);
    const auto after = steady_clock::now();  // the bounds are the call's, whenever the thread ran
    EXPECT_LE(*until, after + milliseconds(600));
    EXPECT_GT(*until, before + milliseconds(599));
}

namespace {

// A line whose reads wait until the test lets them end (then time out).
class HeldLine : public LineIO {
public:
    std::string read(std::size_t) override {
        reading.set_value();
        ended.get_future().wait();
        return {};
    }
    std::size_t in_waiting() override { return 0; }
    std::promise<void> reading, ended;
};

}  // namespace

// The carry-over is read and replaced from other threads while a stream
// reader holds the line: neither touches the reader's buffer, and neither
// waits for the reader.
TEST(TmgLine, CarryIsReadAndReplacedBesideAReader) {
    TmgLine line;
    line.set_carry(kFrame.substr(0, 4));
    HeldLine io;
    ReceiveOptions stream;
    stream.readStream = true;
    stream.retries = 1;
    std::thread reader([&] { line.receive(io, stream); });
    io.reading.get_future().wait();
    EXPECT_EQ(line.carry(), kFrame.substr(0, 4));
    line.set_carry(kAnswer);
    EXPECT_EQ(line.carry(), kAnswer);
    io.ended.set_value();
    reader.join();
    // the replacement outlives the reader's end and answers the next receive
    EXPECT_EQ(line.carry(), kAnswer);
    ScriptedLine quiet({});
    auto r = line.receive(quiet, {});
    EXPECT_EQ(r.kind, Received::Kind::Answer);
    EXPECT_EQ(r.telegram, kAnswer);
    EXPECT_EQ(line.carry(), "");
}

// A flood of answers met by the stream reader while one is owed: the
// reader returns, and the latest few wait for the next exchange's drop.
TEST(TmgLine, AFloodOfAnswersHandedOverIsBounded) {
    TmgLine line;
    ScriptedLine io({std::vector<std::string>(1000, kAnswer)});
    ReceiveOptions stream;
    stream.readStream = true;
    stream.answerOwed = true;
    EXPECT_EQ(line.receive(io, stream).kind, Received::Kind::Nothing);
    StaleAnswers s = line.drop_stale(io, {});
    EXPECT_LE(s.dropped.size(), 64u + 1u);
    EXPECT_EQ(io.in_waiting(), 0u);
}


// reader's bound, the stream reader gets nothing (the exchange routes the
// frames it meets), no time-out.
TEST(TmgLine, StreamReaderBesideAnExchangeHoldingTheLineGetsNothing) {
    class TimedLine : public ScriptedLine {
    public:
        using ScriptedLine::ScriptedLine;
        std::optional<std::chrono::microseconds> read_timeout() override { return std::chrono::milliseconds(20); }
    };
    TmgLine line;
    HeldLine held;
    line.exchange_begins();
    ReceiveOptions answer;
    answer.retries = 1;
    std::thread exchange([&] { line.receive(held, answer); });
    held.reading.get_future().wait();
    TimedLine io({kFrame});
    ReceiveOptions stream;
    stream.readStream = true;
    stream.retries = 1;
    EXPECT_EQ(line.receive(io, stream).kind, Received::Kind::Nothing);
    held.ended.set_value();
    exchange.join();
    line.exchange_ends();
    EXPECT_EQ(line.receive(io, stream).telegram, kFrame);  // the line is the stream's again
}

// A stream reader that got the line near the end of its bound, after an
// exchange held it, reads with a bound of its own: the next frame, no
// time-out (or nothing, where the exchange kept the line past the bound).
TEST(TmgLine, StreamReaderThatWaitedForTheLineReadsWithABoundOfItsOwn) {
    using namespace std::chrono_literals;
    // The frame comes 600 ms after the line's first read.
    class LateFrame : public LineIO {
    public:
        std::string read(std::size_t n) override { return read_within(n, 2s); }
        // a read waits for bytes up to the time it is given, as a serial line's does
        std::string read_within(std::size_t n, std::chrono::microseconds left) override {
            auto now = std::chrono::steady_clock::now();
            if (!first_) first_ = now;
            if (now + left < *first_ + 600ms) {
                std::this_thread::sleep_for(left);
                return {};
            }
            std::this_thread::sleep_until(*first_ + 600ms);
            std::string got = frame_.substr(0, n);
            frame_.erase(0, n);
            return got;
        }
        std::size_t in_waiting() override {
            return first_ && std::chrono::steady_clock::now() >= *first_ + 600ms ? frame_.size() : 0;
        }
        std::optional<std::chrono::microseconds> read_timeout() override { return 2s; }

    private:
        std::optional<std::chrono::steady_clock::time_point> first_;
        std::string frame_ = kFrame;
    };
    TmgLine line;
    HeldLine held;
    line.exchange_begins();
    ReceiveOptions answer;
    answer.retries = 1;
    std::promise<std::chrono::steady_clock::time_point> began;
    std::thread exchange([&] { line.receive(held, answer); });
    held.reading.get_future().wait();
    std::thread release([&] {
        // the exchange lets the line go 1.5 s into the stream reader's 2 s
        std::this_thread::sleep_until(began.get_future().get() + 1500ms);
        held.ended.set_value();
    });
    LateFrame io;
    ReceiveOptions stream;
    stream.readStream = true;
    stream.retries = 1;
    began.set_value(std::chrono::steady_clock::now());
    Received r = line.receive(io, stream);
    release.join();
    exchange.join();
    line.exchange_ends();
    EXPECT_NE(r.kind, Received::Kind::Timeout);
    if (r.kind != Received::Kind::Nothing) EXPECT_EQ(r.telegram, kFrame);
}

// Another thread reads the carry-over again and again while the stream
// reader grows and cuts it: every copy is one the reader left whole (frames,
// then the start of the next), never a torn one.
TEST(TmgLine, CarryCopiesBesideAStreamReaderAreWhole) {
    constexpr int kFrames = 2000;
    std::vector<std::string> arrivals;
    for (int i = 0; i < kFrames / 2; ++i) {
        arrivals.push_back(kFrame + kFrame.substr(0, 4));
        arrivals.push_back(kFrame.substr(4));
    }
    ScriptedLine io(arrivals);
    TmgLine line;
    ReceiveOptions stream;
    stream.readStream = true;
    stream.retries = 1;
    std::atomic<bool> done{false};
    int frames = 0;
    std::thread reader([&] {
        for (int i = 0; i < kFrames; ++i)
            if (line.receive(io, stream).telegram == kFrame) ++frames;
        done = true;
    });
    int torn = 0, looks = 0;
    while (!done) {
        std::string c = line.carry();
        while (c.compare(0, kFrame.size(), kFrame) == 0 && c.size() >= kFrame.size()) c.erase(0, kFrame.size());
        if (kFrame.compare(0, c.size(), c) != 0) ++torn;
        ++looks;
    }
    reader.join();
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(torn, 0) << "of " << looks;
}

// The process stops while a read waits (a paused virtual machine, SIGSTOP)
// and the answer comes meanwhile: past the deadline, what has come is still
// taken, byte by byte as the line gives it or all at once; nothing waits
// beyond it when nothing has come.
TEST(TmgLine, ADeadlinePassedWhileStoppedStillTakesWhatCame) {
    struct Stopped : LineIO {
        std::string waiting;
        std::size_t perRead;
        bool stopped = false;
        Stopped(std::string w, std::size_t n) : waiting(std::move(w)), perRead(n) {}
        std::string read(std::size_t n) override {
            if (!stopped) {  // the first read outlives the deadline
                stopped = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
            std::string got = waiting.substr(0, std::min({n, perRead, waiting.size()}));
            waiting.erase(0, got.size());
            return got;
        }
        std::size_t in_waiting() override { return waiting.size(); }
        std::optional<std::chrono::microseconds> read_timeout() override { return std::chrono::milliseconds(20); }
    };
    for (std::size_t perRead : {std::size_t(1), std::size_t(2), kAnswer.size()}) {
        Stopped io(kAnswer, perRead);
        TmgLine line;
        ReceiveOptions o;
        o.retries = 1;
        Received r = line.receive(io, o);
        EXPECT_EQ(r.kind, Received::Kind::Answer) << perRead;
        EXPECT_EQ(r.telegram, kAnswer) << perRead;
    }
    Stopped half(kAnswer.substr(0, 3), 1);
    TmgLine line;
    ReceiveOptions o;
    o.retries = 1;
    EXPECT_EQ(line.receive(half, o).kind, Received::Kind::Incomplete);
}
