// The ifm engines: request texts, reply judgement, the push reader over
// scripted receives, and the USB frame exchange over a scripted line.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "families/ifm/engine/ifm_push_reader.hpp"
#include "families/ifm/engine/ifm_request.hpp"
#include "families/ifm/engine/ifm_usb_frame.hpp"

using namespace velkor::families::ifm;

TEST(IfmRequest, TextsAreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/deviceinfo/serialnumber/getdata", "\"/deviceinfo/serialnumber/getdata\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tnl\n", "\"tab\\tnl\\n\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {"\xc3\xa4", "\"\\u00e4\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        {"\xff", "\"\\ufffd\""},
        {"\xc3", "\"\\ufffd\""},
        {"a\xed\xb3\xbf" "b", "\"a\\udcffb\""},
    };
    for (auto &c : cases) EXPECT_EQ(json_text(c.in), c.out) << c.in;
}

TEST(IfmRequest, RequestTexts) {
    EXPECT_EQ(build_request(-1, "/deviceinfo/serialnumber/getdata", "", std::nullopt),
              "{\"code\":\"request\",\"cid\":-1,\"adr\":\"/deviceinfo/serialnumber/getdata\"}");
    EXPECT_EQ(build_request(7, "x", "\"newvalue\":1", Credentials{"", "pw"}),
              "{\"code\":\"request\",\"cid\":7,\"adr\":\"x\",\"data\":{\"newvalue\":1},"
              "\"auth\":{\"user\":\"\",\"passwd\":\"cHc=\"}}");
    // A quote in the address stays inside the "adr" text.
    EXPECT_EQ(build_request(1, "a\",\"cid\":9", "", std::nullopt),
              "{\"code\":\"request\",\"cid\":1,\"adr\":\"a\\\",\\\"cid\\\":9\"}");
    EXPECT_EQ(address_array({"/a", "/b"}, ", "), "[\"/a\", \"/b\"]");
    EXPECT_EQ(address_array({"/a", "/b"}, ","), "[\"/a\",\"/b\"]");
    EXPECT_EQ(address_array({}, ", "), "[]");
    EXPECT_EQ(base64("user"), "dXNlcg==");
    EXPECT_EQ(base64("ab"), "YWI=");
    EXPECT_EQ(base64("abc"), "YWJj");
}

TEST(IfmRequest, HexNumbers) {
    struct Case {
        const char *text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"1A", 26}, {"0x1a", 26}, {"0X1A", 26}, {" 10 ", 16}, {"-1", -1}, {"0x_1", 1}, {"1_0", 16},
        {"", std::nullopt}, {"0x", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
        {"1_", std::nullopt}, {"g", std::nullopt}, {"1;ext", std::nullopt}, {"FFFFFFFFFFFFFFFFF", std::nullopt},
    };
    for (auto &c : cases) EXPECT_EQ(parse_hex(c.text), c.value) << c.text;
}

TEST(IfmRequest, ReplyJudgement) {
    EXPECT_EQ(judge_reply(200, std::nullopt).verdict, Verdict::Reply);
    EXPECT_EQ(judge_reply(230, "12").verdict, Verdict::Note);
    auto iol = judge_reply(531, "0x8011");
    EXPECT_EQ(iol.verdict, Verdict::IolError);
    EXPECT_EQ(iol.iolError, 0x8011);
    EXPECT_EQ(judge_reply(531, "8011").iolError, 0x8011);
    EXPECT_EQ(judge_reply(531, "").verdict, Verdict::Failed);
    EXPECT_EQ(judge_reply(531, std::nullopt).verdict, Verdict::Failed);
    EXPECT_EQ(judge_reply(531, "nothex").verdict, Verdict::Invalid);
    EXPECT_EQ(judge_reply(404, "0x10").verdict, Verdict::Failed);
    EXPECT_EQ(judge_reply(999, std::nullopt).verdict, Verdict::Failed);
}

namespace {

std::string push_text(const std::string &json) {
    char size[16];
    std::snprintf(size, sizeof size, "%zX", json.size());
    return "POST /linquo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size) + "\r\n" + json + "\r\n0\r\n\r\n";
}

const std::string kJson =
    "{\"code\":\"event\",\"cid\":4711,\"adr\":\"/linquo\",\"data\":{\"eventno\":\"3\",\"srcurl\":\"x/timer[1]/counter\","
    "\"payload\":{\"/timer[1]/counter\":{\"code\":200,\"data\":17}}}}";

// Receives served from a byte stream split at the given points.
struct Script {
    std::string bytes;
    std::deque<std::size_t> cuts;  // the most each receive hands out
    std::size_t pos = 0;
    std::string operator()(std::size_t n) {
        if (pos >= bytes.size()) throw PushTimeout();
        std::size_t take = std::min(n, bytes.size() - pos);
        if (!cuts.empty()) {
            take = std::min(take, cuts.front());
            cuts.pop_front();
        }
        std::string out = bytes.substr(pos, take);
        pos += take;
        return out;
    }
};

}  // namespace

TEST(IfmPushReader, WholePushInTwoReceives) {
    Script s{push_text(kJson)};
    PushMessage m = read_push(std::ref(s), "");
    EXPECT_TRUE(m.ended);
    EXPECT_EQ(m.body, kJson);
    EXPECT_TRUE(m.leftover.empty());
    ASSERT_EQ(m.receiveSizes.size(), 2u);
    EXPECT_EQ(m.receiveSizes[0], 160u);
}

TEST(IfmPushReader, SplitAnywhereGivesTheSameBody) {
    std::string all = push_text(kJson);
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        Script s{all, {cut}};
        PushMessage m = read_push(std::ref(s), "");
        EXPECT_EQ(m.body, kJson) << "cut " << cut;
        EXPECT_TRUE(m.ended) << "cut " << cut;
    }
}

TEST(IfmPushReader, BackToBackLeavesTheNextPush) {
    std::string two = push_text(kJson) + push_text(kJson);
    Script s{two};
    PushMessage first = read_push(std::ref(s), "");
    EXPECT_EQ(first.body, kJson);
    ASSERT_FALSE(first.leftover.empty());
    PushMessage second = read_push(std::ref(s), first.leftover);
    EXPECT_EQ(second.body, kJson);
    EXPECT_TRUE(second.ended);
}

// What a chunk-size line announces never sizes a receive: a push whose
// chunk is longer than one receive still reads whole, and announcements of
// 192 MiB and of the largest size ask no more than one receive's bound.
TEST(IfmPushReader, AnnouncedLengthsSizeNoReceive) {
    std::string big = "{\"pad\":\"" + std::string(100000, 'x') + "\"," + kJson.substr(1);
    Script whole{push_text(big)};
    PushMessage m = read_push(std::ref(whole), "");
    EXPECT_EQ(m.body, big);
    std::vector<std::size_t> asked = m.receiveSizes;
    for (const char *announced : {"C000000", "7FFFFFFFFFFFFFFF"}) {
        std::string head = push_text(kJson);
        head = head.substr(0, head.find("\r\n\r\n") + 4) + announced + "\r\n" + std::string(2000, 'x');
        Script s{head, {160, 700, 700}};
        PushMessage h = read_push(std::ref(s), "");
        EXPECT_TRUE(h.timedOut) << announced;
        asked.insert(asked.end(), h.receiveSizes.begin(), h.receiveSizes.end());
    }
    for (std::size_t n : asked) EXPECT_LE(n, kMostPerReceive);
}

TEST(IfmPushReader, StopSilenceCloseAndBadHeaders) {
    Script stop{";"};
    EXPECT_TRUE(read_push(std::ref(stop), "").stop);
    Script silent{""};
    PushMessage quiet = read_push(std::ref(silent), "");
    EXPECT_FALSE(quiet.started);
    // Closed before the end marker: the message ends as on a time-out.
    std::string all = push_text(kJson);
    Script cut{all.substr(0, 170)};
    PushMessage half = read_push(std::ref(cut), "");
    EXPECT_TRUE(half.timedOut);
    EXPECT_FALSE(half.ended);
    // A header with a parameter behind the media type: no body.
    std::string bad = all;
    bad.replace(bad.find("application/json"), 16, "application/json; charset=utf-8");
    Script b{bad};
    EXPECT_TRUE(read_push(std::ref(b), "").body.empty());
    // A chunk extension is no chunk size.
    std::string ext = all;
    ext.insert(ext.find("\r\n{") , ";x=1");
    Script e{ext};
    EXPECT_THROW(read_push(std::ref(e), ""), PushFormatError);
}

TEST(IfmPushReader, OverlongChunkEmptiesTheBody) {
    std::string all = push_text(kJson);
    std::size_t p = all.find("\r\n{");
    std::size_t q = all.rfind("\r\n", p - 1);
    all.replace(q + 2, p - q - 2, "10");
    Script s{all};
    PushMessage m = read_push(std::ref(s), "");
    EXPECT_TRUE(m.body.empty());
    ASSERT_EQ(m.overlongChunks.size(), 1u);
    EXPECT_EQ(m.overlongChunks[0].second, 16u);
}

namespace {

struct ScriptLine : FrameLine {
    std::deque<std::string> reads;  // one entry per read call (empty: time-out)
    std::string written, pending;
    int discards = 0, late = 0;
    std::string read(std::size_t n) override {
        if (reads.empty()) return {};
        std::string r = reads.front();
        reads.pop_front();
        if (r.size() > n) {
            reads.push_front(r.substr(n));
            r.resize(n);
        }
        return r;
    }
    void write(std::string_view d) override { written += d; }
    void discard_input() override { ++discards; }
    void pause(double) override {}
    void answer_may_come_late() override { ++late; }
};

}  // namespace

TEST(IfmUsbFrame, Frames) {
    std::string body(42, 'x');
    EXPECT_EQ(encode_frame(body).substr(0, 12), std::string("\x01\x01") + "100000002A");
    EXPECT_EQ(encode_frame(std::string(255, 'x')).substr(2, 10), "10000000FF");
    EXPECT_EQ(header_length(std::string("\x01\x01") + "100000002a"), 42u);
    EXPECT_THROW(header_length(std::string("\x02\x01") + "100000002a"), InvalidHeader);
    EXPECT_THROW(header_length(std::string("\x01\x01") + "10000000zz"), BadLength);
    try {
        header_length("{\"code");
    } catch (const InvalidHeader &e) {
        EXPECT_STREQ(e.what(), "Invalid header received: 7b.22.63.6f.64.65");
    }
}

TEST(IfmUsbFrame, ExchangeRetriesPiecesAndTimeouts) {
    auto outcome = [](bool) {};
    ScriptLine l;
    l.reads = {"", "", std::string("\x01\x01") + "1000000005", "ab", "cde"};
    FrameReply r = exchange_frame(l, "{}", 3, 0, outcome, nullptr);
    EXPECT_EQ(r.body, "abcde");
    EXPECT_EQ(r.repeats, 2);
    EXPECT_EQ(l.discards, 1);
    EXPECT_EQ(l.written, std::string("\x01\x01") + "1000000002{}");
    EXPECT_EQ(l.late, 0);  // empty header reads before the answer are no late answer

    ScriptLine silent;
    silent.reads = {"", "", "", std::string("\x01\x01") + "1000000001", "x"};
    EXPECT_THROW(exchange_frame(silent, "{}", 3, 0, outcome, nullptr), FrameTimeout);
    EXPECT_EQ(silent.reads.size(), 2u);  // a fourth header read never happens
    EXPECT_EQ(silent.late, 1);

    // A header in two pieces, a body shorter than announced.
    ScriptLine parts;
    parts.reads = {std::string("\x01\x01") + "100", "0000009", "abc"};
    FrameReply short_ = exchange_frame(parts, "{}", 3, 0, outcome, nullptr);
    EXPECT_EQ(short_.body, "abc");
    EXPECT_EQ(parts.late, 1);  // the rest of the body may still come

    // A huge announced length reads only what comes.
    ScriptLine huge;
    huge.reads = {std::string("\x01\x01") + "1FFFFFFFFF", "tiny"};
    EXPECT_EQ(exchange_frame(huge, "{}", 3, 0, outcome, nullptr).body, "tiny");
}

// However an exchange ends without its whole answer once the request went
// out, the line is left as its time-out leaves it, exactly once.
struct CutLine : ScriptLine {
    std::size_t cutAt;  // the read that throws (0: the first)
    explicit CutLine(std::size_t at) : cutAt(at) {}
    std::string read(std::size_t n) override {
        if (cutAt-- == 0) throw std::runtime_error("cut");
        return ScriptLine::read(n);
    }
};

TEST(IfmUsbFrame, AnExchangeCutAtAnyReadLeavesTheLineAsATimeOut) {
    auto outcome = [](bool) {};
    for (std::size_t at : {0u, 1u, 2u}) {  // before the answer, in its header, in its body
        CutLine l(at);
        l.reads = {std::string("\x01\x01") + "10000", "00005", "ab", "cde"};
        EXPECT_THROW(exchange_frame(l, "{}", 3, 0, outcome, nullptr), std::runtime_error) << at;
        EXPECT_EQ(l.late, 1) << at;
    }
    ScriptLine header;  // a header that fails its check: the rest may still come
    header.reads = {"{\"co", "de"};
    EXPECT_THROW(exchange_frame(header, "{}", 3, 0, outcome, nullptr), InvalidHeader);
    EXPECT_EQ(header.late, 1);
}
