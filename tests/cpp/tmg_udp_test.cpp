// The TMG UDP exchange engine on loopback sockets: classification, the
// discovery answer, answers, routing of events, stream frames and answers of
// other masters, stale answers, short datagrams, time-outs and the bound of
// a receive that other masters keep busy, stream answers met by exchanges
// and stream readers, and the pause after the answer.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "families/tmg/engine/tmg_udp.hpp"
#include "transport/udp_answer_records.hpp"
#include "transport/udp_socket.hpp"

namespace t = velkor::transport;
using namespace velkor::families::tmg;

namespace {

std::string tg(int code, int port, const std::string &payload = {}) {
    std::size_t n = payload.size() + 5;
    return std::string{char(n & 0xFF), char(n >> 8), 0x02, char(code), char(port)} + payload;
}

struct Loopback {
    t::UdpSocket driver, masterA, masterB;
    unsigned short driverPort = 0, port = 0;
    std::vector<std::pair<DatagramKind, Datagram>> routed;
    Route route = [this](DatagramKind k, Datagram d) { routed.emplace_back(k, std::move(d)); };

    Loopback() {
        driver.bind("127.0.0.41", 0);
        masterA.bind("127.0.0.42", 0);
        port = t::port_of(masterA.local());
        masterB.bind("127.0.0.43", port);  // both masters on one port number, as on the wire
        driverPort = t::port_of(driver.local());
        // a peer thread's answer on a loaded machine is no time-out; a case
        // that waits for a time-out sets a short one of its own
        driver.set_timeout(2.0);
        masterA.set_timeout(30.0);  // a peer's single receive: bounds a hang only
    }
    // The next request master A meets; none once the test is over and no
    // request waits.  A scripted master answers it in full, then calls
    // answered(); the request is in hand from the moment it leaves the
    // socket.
    std::optional<std::string> request() {
        while (!t::poll_ready(masterA.fd(), POLLIN, 0.05))
            if (over) return std::nullopt;
        {
            std::lock_guard<std::mutex> hold(turn);
            inHand = true;
        }
        return masterA.recv_from(1024).data;
    }
    void answered() {
        std::lock_guard<std::mutex> hold(turn);
        inHand = false;
    }
    // Waits until the scripted master has answered every request that
    // reached it: its answers have all come, whenever its thread ran.
    void await_answers() {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(turn);
                if (!inHand && !t::poll_ready(masterA.fd(), POLLIN, 0.0)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::mutex turn;
    bool inHand = false;
    std::atomic<bool> over{false};  // the exchanges are done: a peer's loop ends
    void from(t::UdpSocket &m, const std::string &d) {
        m.send_to({reinterpret_cast<const std::uint8_t *>(d.data()), d.size()}, "127.0.0.41", driverPort);
    }
    ExchangePlan limits(const std::string &request = tg(0x02, 1, "\x10\x00\x00")) {
        ExchangePlan s;
        s.address = "127.0.0.42";
        s.port = port;
        s.request = request;
        return s;
    }
};

TEST(TmgUdp, ClassifiesDatagrams) {
    struct Case {
        std::string data;
        DatagramKind kind;
    } cases[] = {
        {"", DatagramKind::TooShort},
        {std::string("\x05\x00\x02", 3), DatagramKind::TooShort},
        {tg(0x04, 1, "abc"), DatagramKind::Event},
        {tg(0x20, 2, "xy"), DatagramKind::Stream},
        {tg(0x1E, 1, std::string(1, '\0')), DatagramKind::StreamControl},
        {tg(0x09, 1, "\x01z"), DatagramKind::Other},
        {std::string("\x05\x00\x03\x04\x01", 5), DatagramKind::Other},  // format not 2: no event
    };
    for (auto &c : cases)
        EXPECT_EQ(classify_datagram(reinterpret_cast<const std::uint8_t *>(c.data.data()), c.data.size()), c.kind)
            << c.data.size();
}

TEST(TmgUdp, DecodesDiscoveryAnswers) {
    std::string head = std::string("\x30\x00\x02\x96\x00\x00", 6) + "\x02\x11\x22\x33\x44\x55" + std::string(9, '\0');
    std::string tail = std::string("140") + std::string(3, '\0') + std::string("\x03\x78\x00\x00\x12", 5) + std::string(4, '\0');
    std::string ok = head + "AB" + std::string(1, '\0') + tail;
    auto a = decode_discovery_answer(reinterpret_cast<const std::uint8_t *>(ok.data()), ok.size());
    ASSERT_EQ(a.status, DiscoveryAnswer::Status::Ok);
    EXPECT_EQ(a.name, "AB");
    EXPECT_EQ(a.firmware, "140");
    EXPECT_EQ(a.vendorId, 888u);
    EXPECT_EQ(a.deviceId, 18u);
    EXPECT_EQ(a.mac[0], 0x02);
    EXPECT_EQ(a.mac[5], 0x55);

    std::string noZero = head + std::string(16, 'x');
    EXPECT_EQ(decode_discovery_answer(reinterpret_cast<const std::uint8_t *>(noZero.data()), noZero.size()).status,
              DiscoveryAnswer::Status::NoName);
    std::string shortOne = head.substr(0, 21);
    EXPECT_EQ(decode_discovery_answer(reinterpret_cast<const std::uint8_t *>(shortOne.data()), shortOne.size()).status,
              DiscoveryAnswer::Status::TooShort);
}

TEST(TmgUdp, ExchangeRoutesWhatComesBeforeTheAnswer) {
    Loopback l;
    std::thread m([&] {
        auto req = l.masterA.recv_from(1024);
        EXPECT_EQ(req.data, tg(0x02, 1, "\x10\x00\x00"));
        l.from(l.masterA, tg(0x04, 1, "event"));
        l.from(l.masterB, tg(0x09, 3, "\x01b"));  // an answer of another master
        l.from(l.masterB, tg(0x20, 2, "frame"));
        l.from(l.masterB, "\x01\x02");            // garbage of another sender
        l.from(l.masterA, tg(0x09, 1, "\x01a"));
    });
    Exchanged x = exchange(l.driver, l.limits(), l.route);
    m.join();
    ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_EQ(x.datagram.data, tg(0x09, 1, "\x01a"));
    EXPECT_EQ(x.sendRepeat, 0);
    EXPECT_TRUE(x.heard);
    EXPECT_EQ(x.reads.size(), 5u);
    ASSERT_EQ(l.routed.size(), 3u);
    EXPECT_EQ(l.routed[0].first, DatagramKind::Event);
    EXPECT_EQ(l.routed[0].second.sender, "127.0.0.42");
    EXPECT_EQ(l.routed[1].first, DatagramKind::Other);
    EXPECT_EQ(l.routed[1].second.sender, "127.0.0.43");
    EXPECT_EQ(l.routed[2].first, DatagramKind::Stream);
}

// An answer nobody is owed (a stray): the exchange settles first.
TEST(TmgUdp, StaleAnswersOfTheAskedMasterAreDroppedBeforeTheSend) {
    Loopback l;
    l.from(l.masterA, tg(0x09, 1, "\x01s"));  // late answer of an earlier request
    l.from(l.masterA, tg(0x04, 1, "e"));      // an event still counts
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread m([&] {
        EXPECT_EQ(l.masterA.recv_from(1024).data, settle_request());
        l.from(l.masterA, tg(0x67, 0, "info"));
        l.masterA.recv_from(1024);
        l.from(l.masterA, tg(0x09, 1, "\x01n"));
    });
    Exchanged x = exchange(l.driver, l.limits(), l.route);
    m.join();
    ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_EQ(x.datagram.data, tg(0x09, 1, "\x01n"));
    ASSERT_EQ(l.routed.size(), 1u);
    EXPECT_EQ(l.routed[0].first, DatagramKind::Event);
}

// The answered exchange waits a quarter of a second a read: a loaded
// machine's answer to the third send comes within that send's reads.
TEST(TmgUdp, RepeatsOnTimeOutsAndGivesUp) {
    Loopback l;
    l.driver.set_timeout(0.25);
    int requests = 0;
    std::thread m([&] {
        while (l.request()) {
            if (++requests == 3) l.from(l.masterA, tg(0x09, 1, "\x01r"));
            l.answered();
        }
    });
    Exchanged x = exchange(l.driver, l.limits(), l.route);
    EXPECT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_EQ(x.sendRepeat, 2);
    EXPECT_EQ(x.timedOutCycles, 2);

    auto limits = l.limits();
    l.driver.set_timeout(0.05);
    Exchanged silent = exchange(l.driver, limits, l.route);
    l.over = true;
    m.join();
    EXPECT_EQ(silent.kind, Exchanged::Kind::Timeout);
    EXPECT_EQ(silent.timedOutCycles, 4);
    EXPECT_EQ(requests, 7);
}

// The first attempt's answer comes after the exchange took the repeat's:
// the next exchange (another request) settles first (master information,
// whose answer no other request gives), drops what comes before the settle
// answer, and takes its own answer, whenever the late one comes.  The
// driver waits a quarter of a second a read: the first send is given up
// after two, and a loaded machine's answer to a repeat is no time-out.
TEST(TmgUdp, AnAnswerOwedToAnAttemptGivenUpNeverAnswersTheNextRequest) {
    const std::string next10 = tg(0x02, 1, std::string("\x11\x00\x00", 3));
    for (int lateMs : {5, 60}) {
        SCOPED_TRACE(lateMs);
        Loopback l;
        l.driver.set_timeout(0.25);
        std::thread m([&] {
            // the first request: its first send answered late, its repeat at
            // once; the next request at once (a busy machine may repeat either)
            for (int firsts = 0;;) {
                auto req = l.request();
                if (!req) return;
                if (*req == next10) {
                    l.from(l.masterA, tg(0x09, 1, "\x01b"));
                } else if (*req == settle_request()) {
                    l.from(l.masterA, tg(0x67, 0, "info"));
                } else if (++firsts == 2) {
                    l.from(l.masterA, tg(0x09, 1, "\x01a"));
                    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
                    l.from(l.masterA, tg(0x09, 1, "\x01a"));  // the first send's answer
                }
                l.answered();
            }
        });
        Exchanged first = exchange(l.driver, l.limits(), l.route);
        Exchanged next = exchange(l.driver, l.limits(next10), l.route);
        l.over = true;
        m.join();
        ASSERT_EQ(first.kind, Exchanged::Kind::Answer);
        EXPECT_EQ(first.datagram.data, tg(0x09, 1, "\x01a"));
        EXPECT_GE(first.sendRepeat, 1);
        ASSERT_EQ(next.kind, Exchanged::Kind::Answer);
        EXPECT_EQ(next.datagram.data, tg(0x09, 1, "\x01b"));
    }
}

// A TMG answer names no index: the master's order tells it.  Each case is
// a run of exchanges against a scripted master, whose answers to each
// request are given in order ("|" parts sent back to back, "-" none); the
// requests it met and the answers taken are checked.
TEST(TmgUdp, TheMastersOrderTellsTheAnswers) {
    const std::string r10 = tg(0x02, 1, std::string("\x10\x00\x00", 3));
    const std::string r11 = tg(0x02, 1, std::string("\x11\x00\x00", 3));
    const std::string r12 = tg(0x02, 1, std::string("\x12\x00\x00", 3));
    const std::string S = settle_request();
    const std::string a = tg(0x09, 1, "\x01a"), b = tg(0x09, 1, "\x01b"), info = tg(0x67, 0, "info");
    const std::string refused = tg(0x02, 0, "\x05");  // a master error of port 0
    const std::string p0 = tg(0x02, 0, std::string("\x18\x00\x00", 3)), p = tg(0x09, 0, "\x01p");  // of port 0
    struct Step {
        std::string request, answer;  // what the master meets and sends
    };
    struct Case {
        const char *name;
        std::vector<std::string> reads;    // requests exchanged in turn
        std::vector<Step> master;          // what the master meets, in order
        std::vector<std::string> taken;    // answers taken, in turn
        long strays;
        double pause = 0;                  // seconds the caller pauses before its last read
    } cases[] = {
        {"equal answers on a clean link: one request each, no settle", {r10, r11, r10},
         {{r10, a}, {r11, a}, {r10, a}}, {a, a, a}, 0},
        // the settle answer first on a link that never delivered an answer
        // late: the lost one is lost, the next reads send alone
        {"a lost answer: the repeat, then one settle", {r10, r11, r10},
         {{r10, "-"}, {r10, a}, {S, info}, {r11, b}, {r10, a}}, {a, b, a}, 0},
        {"a late answer, dropped before the settle answer", {r10, r11},
         {{r10, "-"}, {r10, a}, {S, a + "|" + info}, {r11, b}}, {a, b}, 0},
        {"a copy: a stray, then each read settles", {r10, r11, r10},
         {{r10, a + "|" + a}, {S, info}, {r11, b}, {S, info}, {r10, a}}, {a, b, a}, 1},
        {"a settle refused with a master error: its error is its answer", {r10, r11, r10},
         {{r10, a + "|" + a}, {S, refused}, {r11, b}, {S, refused + "|" + refused}, {r10, a}}, {a, b, a}, 2},
        // the late answer met while settling owes the settle's refusal: it
        // comes before the next request's answer, even a port 0 request's,
        // whose own answer could be such an error, ahead of it or behind it
        {"a settle's refusal owed ahead of a port 0 request's answer", {r10, p0},
         {{r10, "-"}, {r10, a}, {S, a}, {p0, refused + "|" + p}}, {a, p}, 0},
        {"a settle's refusal owed, met before a port 0 request", {r10, p0, r11},
         {{r10, "-"}, {r10, a}, {S, a + "|" + refused}, {p0, p}, {r11, b}}, {a, p, b}, 0},
        {"a settle's refusal owed, met before a port 1 request", {r10, r11, r10},
         {{r10, "-"}, {r10, a}, {S, a + "|" + refused}, {r11, b}, {r10, a}}, {a, b, a}, 0},
        // on a link whose answers came late (the first two reads), the first
        // answer of r10 comes behind the settle answer: r11 goes out only
        // once its time is over, so it is met before and dropped, and no
        // settle is needed after it
        {"an answer behind the settle answer is waited for before the next request", {r10, r11, r10, r11, r10, r11},
         {{r10, "-"}, {r10, a}, {S, a + "|" + info}, {r11, b},
          {r10, "-"}, {r10, a}, {S, info + "|" + a}, {r11, b}, {r10, a}, {r11, b}},
         {a, b, a, b, a, b}, 0},
        // once the link duplicates, an answer with the bytes of another
        // request's answer may be a copy the link held back until this
        // request went out, ahead of its answer; where the one behind it has
        // such bytes as well, the copy is the one of the later original (a
        // link releases the copies of the latest answer before the request)
        {"a copy of the latest answer held back ahead of an answer equal to an older one", {r10, r11, r12},
         {{r10, a + "|" + a}, {S, info}, {r11, b}, {S, info}, {r12, b + "|" + a}}, {a, b, a}, 2},
        {"an answer equal to an older one ahead of a late copy of the latest", {r10, r11, r12},
         {{r10, a + "|" + a}, {S, info}, {r11, b}, {S, info}, {r12, a + "|" + b}}, {a, b, a}, 2},
        // however long ago the latest answer came (the caller paused longer
        // than any copy time), its copy held back is told
        {"a copy held back across a pause of the caller", {r10, r11, r12},
         {{r10, a + "|" + a}, {S, info}, {r11, b}, {S, info}, {r12, b + "|" + a}}, {a, b, a}, 2, 1.2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loopback l;
        // a loaded machine's answer is never a time-out; only "-" is one
        l.driver.set_timeout(0.5);
        std::vector<std::string> met;
        std::thread m([&] {
            for (const Step &step : c.master) {
                auto req = l.request();
                if (!req) return;
                met.push_back(*req);
                for (std::size_t from = 0; step.answer != "-";) {
                    std::size_t bar = step.answer.find('|', from);
                    l.from(l.masterA, step.answer.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
                    if (bar == std::string::npos) break;
                    from = bar + 1;
                }
                l.answered();
            }
        });
        std::vector<std::string> taken;
        for (const std::string &request : c.reads) {
            l.await_answers();  // a copy is met ahead of the next request
            if (&request == &c.reads.back() && c.pause > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(c.pause));
            Exchanged x = exchange(l.driver, l.limits(request), l.route);
            taken.push_back(x.kind == Exchanged::Kind::Answer ? x.datagram.data : "timeout");
        }
        l.over = true;
        m.join();
        std::vector<std::string> expected;
        for (const Step &step : c.master) expected.push_back(step.request);
        EXPECT_EQ(met, expected);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(velkor::transport::AnswerRecords::of().take_strays(l.driver, "127.0.0.42").count, c.strays);
    }
}

// An answer names its request's code: one of another code than the
// request's answers (and no error answer) is the request's own on a link
// that gave no cause for doubt (the caller reports it as an error), but
// stale where an answer of that code was given up on lately, however late
// it comes, or where it has the bytes of another request's answer taken
// lately (a copy, the first of its spell included); so is such an answer
// met by an upload's receive of chunks.
TEST(TmgUdp, AnAnswerOfAnotherCodeIsTakenOnlyWhereTheLinkGaveNoCause) {
    const std::string mode = tg(0x0E, 0), pd = tg(0x0A, 0);
    const std::string modeAnswer = tg(0x0E, 0, std::string("\x00\x00\x0a", 3)), pdAnswer = tg(0x0A, 0, "\x10\x11\x09");
    const std::string chunk = tg(0x16, 0, std::string("\x80\x02\x00" "ab", 5));
    const std::string strange = tg(0x10, 0, std::string("\x00\x00\x00", 3));
    struct Case {
        const char *name;
        bool givenUp;        // the mode read is given up on, its answer comes with the next request's
        bool copy;           // the mode read's answer comes again with the next request's
                             // (neither: the next request's only answer has another code)
        bool upload;         // the next is an upload's receive of chunks, not a process-data read
        bool codesKnown;     // the next request knows its answer codes
        std::string taken;   // what the next takes
        long strays;
    } cases[] = {
        {"a clean link: the other code is the answer", false, false, false, true, strange, 0},
        {"an answer given up on, late", true, false, false, true, pdAnswer, 0},
        {"a copy of another request's answer", false, true, false, true, pdAnswer, 1},
        {"codes not known: taken as before", false, true, false, false, modeAnswer, 0},
        {"an upload's receive meets a late answer", true, false, true, true, chunk, 0},
        {"an upload's receive meets a copy", false, true, true, true, chunk, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loopback l;
        if (c.givenUp) l.driver.set_timeout(0.05);  // else a loaded machine's answer is no time-out
        std::thread m([&] {
            auto req = l.request();  // the mode read
            if (!c.givenUp) l.from(l.masterA, modeAnswer);
            l.answered();
            while ((req = l.request()) && *req == mode) l.answered();  // a repeat of it: unanswered
            if (!req) return;
            l.from(l.masterA, c.givenUp || c.copy ? modeAnswer : strange);
            if (c.givenUp || c.copy) l.from(l.masterA, c.upload ? chunk : pdAnswer);
            l.answered();
        });
        ExchangePlan first = l.limits(mode);
        first.answerCodes.set(0x0E);
        first.sendRetries = 1;
        Exchanged x = exchange(l.driver, first, l.route);
        EXPECT_EQ(x.kind, c.givenUp ? Exchanged::Kind::Timeout : Exchanged::Kind::Answer);
        if (c.givenUp) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the time it is owed
        l.driver.set_timeout(2.0);
        std::string taken;
        if (c.upload) {
            send_datagram(l.driver, tg(0x16, 0), "127.0.0.42", l.port);
            ReceivePlan limits;
            limits.address = "127.0.0.42";
            limits.chunks = true;
            UdpReceived r = receive(l.driver, limits, l.route);
            taken = r.kind == UdpReceived::Kind::Answer ? r.datagram.data : "none";
        } else {
            ExchangePlan next = l.limits(pd);
            if (c.codesKnown) next.answerCodes.set(0x0A);
            Exchanged y = exchange(l.driver, next, l.route);
            taken = y.kind == Exchanged::Kind::Answer ? y.datagram.data : "none";
        }
        l.over = true;
        m.join();
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(velkor::transport::AnswerRecords::of().take_strays(l.driver, "127.0.0.42").count, c.strays);
    }
}

// While strays come, an answer with the bytes of another request's recent
// answer could be its copy: nothing goes out before the copies of the
// latest answer can have come, and the answer is then taken at once.
TEST(TmgUdp, WhileStraysComeASendWaitsOutTheCopiesOfTheLatestAnswer) {
    const std::string r10 = tg(0x02, 1, std::string("\x10\x00\x00", 3));
    const std::string r11 = tg(0x02, 1, std::string("\x11\x00\x00", 3));
    const std::string a = tg(0x09, 1, "\x01a");
    Loopback l;
    std::vector<std::string> met;
    std::thread m([&] {
        while (auto req = l.request()) {
            met.push_back(*req);
            if (*req == settle_request()) l.from(l.masterA, tg(0x67, 0, "info"));
            else l.from(l.masterA, a);  // both indexes hold "a"
            if (met.size() == 1) {  // the first answer comes twice, its copy 5 ms late
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                l.from(l.masterA, a);
            }
            l.answered();
        }
    });
    Exchanged first = exchange(l.driver, l.limits(r10), l.route);
    EXPECT_EQ(first.datagram.data, a);
    l.await_answers();  // the copy is met ahead of the next request
    Exchanged x = exchange(l.driver, l.limits(r11), l.route);
    const auto end = std::chrono::steady_clock::now();
    l.over = true;
    m.join();
    ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_EQ(x.datagram.data, a);
    EXPECT_EQ(met, (std::vector<std::string>{r10, settle_request(), r11}));
    // it waited the copy time after the first answer's arrival before it
    // sent: half as long again as the copy's 5 ms at least
    EXPECT_GE(end - first.datagram.arrived, std::chrono::microseconds(7500));
}

TEST(TmgUdp, ShortDatagramOfTheAskedMasterFailsTheExchange) {
    Loopback l;
    std::thread m([&] {
        l.masterA.recv_from(1024);
        l.from(l.masterA, std::string("\x03\x00\x02", 3));
    });
    Exchanged x = exchange(l.driver, l.limits(), l.route);
    m.join();
    EXPECT_EQ(x.kind, Exchanged::Kind::TooShort);
    EXPECT_EQ(x.datagram.data, std::string("\x03\x00\x02", 3));
}

// Another master keeps sending (until the receive has ended, 10 s at the
// most): a wait that each of its datagrams renewed would last as long as it
// sends.
TEST(TmgUdp, OtherMastersCannotKeepAReceiveWaitingForEver) {
    Loopback l;
    for (int i = 0; i < 4; ++i) l.from(l.masterB, tg(0x04, 1, "e"));  // routed within the wait, whatever the load
    std::atomic<bool> stop{false}, stillSending{false};
    std::thread flood([&] {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !stop;) {
            if (std::chrono::steady_clock::now() >= until) return;
            l.from(l.masterB, tg(0x04, 1, "e"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stillSending = true;
    });
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    l.driver.set_timeout(0.25);  // the datagrams sent ahead are routed within it, also on a loaded machine
    UdpReceived r = receive(l.driver, limits, l.route);
    stop = true;
    flood.join();
    EXPECT_EQ(r.kind, UdpReceived::Kind::Timeout);
    EXPECT_FALSE(r.heard);
    EXPECT_TRUE(stillSending);
    EXPECT_GT(l.routed.size(), 3u);
}

// A flood that never leaves the socket empty: the receive still ends when
// its time is over, and keeps the statistics of a bounded number of reads,
// the last read among them.
TEST(TmgUdp, AFloodEndsTheReceiveAtItsTimeAndKeepsFewReadStatistics) {
    Loopback l;
    // Each datagram the receive routes sends the next two, so the socket is
    // never empty, however the machine schedules the threads; the flood
    // stops only after far more datagrams than the receive's time allows.
    constexpr std::size_t kFlood = 1000000;
    for (int i = 0; i < 4; ++i) l.from(l.masterB, tg(0x04, 1, "e"));
    std::size_t routed = 0;
    Route feed = [&](DatagramKind, Datagram) {
        if (++routed < kFlood)
            for (int i = 0; i < 2; ++i) l.from(l.masterB, tg(0x04, 1, "e"));
    };
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    // a loaded machine's receive reads far more than the kept statistics
    // within the first of its two reads
    l.driver.set_timeout(0.25);
    UdpReceived r = receive(l.driver, limits, feed);
    EXPECT_EQ(r.kind, UdpReceived::Kind::Timeout);
    EXPECT_LT(routed, kFlood);  // ended at its time (two reads of 0.25 s), not with the flood
    ASSERT_GT(routed, kReadStats);
    EXPECT_EQ(r.reads.size(), kReadStats);
    EXPECT_GT(r.reads.back().seconds, 0.25);  // the newest read, not the 256th
}

TEST(TmgUdp, ReceiveThatDoesNotWait) {
    Loopback l;
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    limits.readStream = true;
    limits.wait = false;
    EXPECT_EQ(receive(l.driver, limits, l.route).kind, UdpReceived::Kind::Nothing);
    l.from(l.masterA, tg(0x04, 1, "e"));
    l.from(l.masterB, tg(0x20, 1, "f"));  // a stream reader takes any master's frame
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    UdpReceived r = receive(l.driver, limits, l.route);
    ASSERT_EQ(r.kind, UdpReceived::Kind::Answer);
    EXPECT_EQ(r.datagram.sender, "127.0.0.43");
    EXPECT_EQ(l.routed.size(), 1u);
}

TEST(TmgUdp, WaitIsAMinimumFromTheSend) {
    Loopback l;
    std::thread m([&] {
        l.masterA.recv_from(1024);
        l.from(l.masterA, tg(0x09, 1, "\x01w"));
    });
    auto limits = l.limits();
    limits.wait = 0.03;
    auto start = std::chrono::steady_clock::now();
    Exchanged x = exchange(l.driver, limits, l.route);
    m.join();
    EXPECT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.03);
}

// The stop of a stream is sent without waiting; its answer (code 0x1E) may
// come while another thread exchanges with the same master.  An exchange of
// another request routes it and takes its own answer; a stream start or
// stop takes it as its answer, and drops a stale one before its send.
TEST(TmgUdp, StreamAnswersGoToTheStreamUnlessTheRequestIsOne) {
    const std::string stopAnswer = tg(0x1E, 1, std::string(1, '\0'));
    struct Case {
        std::string request;
        bool routed;
    } cases[] = {
        {tg(0x02, 1, "\x10\x00\x00"), true},
        {tg(0x1E, 1), false},
    };
    for (auto &c : cases) {
        Loopback l;
        l.from(l.masterA, stopAnswer);  // pending before the send
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::thread m([&] {
            l.masterA.recv_from(1024);
            l.from(l.masterA, stopAnswer);
            l.from(l.masterA, tg(0x02, 1, "\x01a"));
        });
        Exchanged x = exchange(l.driver, l.limits(c.request), l.route);
        m.join();
        ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
        if (c.routed) {
            EXPECT_EQ(x.datagram.data, tg(0x02, 1, "\x01a"));
            ASSERT_EQ(l.routed.size(), 2u);
            for (auto &r : l.routed) {
                EXPECT_EQ(r.first, DatagramKind::StreamControl);
                EXPECT_EQ(r.second.data, stopAnswer);
            }
        } else {
            EXPECT_EQ(x.datagram.data, stopAnswer);
            EXPECT_TRUE(l.routed.empty());
        }
    }
}

// An upload that failed leaves its later chunks (code 0x16) coming: an
// exchange of any other request drops them and takes its own answer; an
// upload's own request takes them; another master's chunk is routed, as
// every answer of another master.
TEST(TmgUdp, DataStorageChunksAnswerOnlyAnUpload) {
    const std::string chunk = tg(0x16, 1, std::string("\x81\x02\x00" "ab", 5));
    const std::string answer = tg(0x09, 1, "\x01a");
    struct Case {
        std::string request;
        bool fromB;
        std::string taken;
        std::size_t routed;
    } cases[] = {
        {tg(0x02, 1, "\x10\x00\x00"), false, answer, 0},
        {tg(0x0A, 1), false, answer, 0},
        {tg(0x16, 1), false, chunk, 0},
        {tg(0x02, 1, "\x10\x00\x00"), true, answer, 1},
    };
    for (auto &c : cases) {
        Loopback l;
        std::thread m([&] {
            l.masterA.recv_from(1024);
            l.from(c.fromB ? l.masterB : l.masterA, chunk);
            l.from(l.masterA, answer);
        });
        Exchanged x = exchange(l.driver, l.limits(c.request), l.route);
        m.join();
        ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
        EXPECT_EQ(x.datagram.data, c.taken);
        EXPECT_EQ(l.routed.size(), c.routed);
    }
    EXPECT_TRUE(is_upload(chunk));
    EXPECT_FALSE(is_upload(std::string("\x05\x00\x02", 3)));
    EXPECT_FALSE(is_upload(std::string("\x05\x00\x03\x16\x01", 5)));  // format not 2
}

TEST(TmgUdp, DrainRoutesAStreamAnswerUnlessAStreamRequestFollows) {
    for (bool dropStreamControl : {false, true}) {
        Loopback l;
        l.from(l.masterA, tg(0x1E, 1, std::string(1, '\0')));
        l.from(l.masterA, tg(0x09, 1, "\x01s"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drain(l.driver, "127.0.0.42", l.route, {}, dropStreamControl);
        EXPECT_EQ(l.routed.size(), dropStreamControl ? 0u : 1u);
        EXPECT_FALSE(try_read(l.driver));
    }
}

// A stream reader that meets the answer of an exchange running on another
// thread leaves it (that exchange asks again) and ends at the stream answer.
TEST(TmgUdp, StreamReaderTakesFramesAndTheStreamAnswerOnly) {
    Loopback l;
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    limits.readStream = true;
    l.from(l.masterA, tg(0x02, 1, "\x01a"));
    l.from(l.masterA, tg(0x20, 1, "f"));
    l.from(l.masterA, tg(0x1E, 1, std::string(1, '\0')));
    UdpReceived frame = receive(l.driver, limits, l.route);
    ASSERT_EQ(frame.kind, UdpReceived::Kind::Answer);
    EXPECT_EQ(frame.datagram.data, tg(0x20, 1, "f"));
    UdpReceived end = receive(l.driver, limits, l.route);
    ASSERT_EQ(end.kind, UdpReceived::Kind::Answer);
    EXPECT_EQ(end.datagram.data, tg(0x1E, 1, std::string(1, '\0')));
    EXPECT_TRUE(l.routed.empty());
}

TEST(TmgUdp, AWaitEndsWhenWhatItWaitsForCameElsewhere) {
    Loopback l;
    l.driver.set_timeout(5.0);
    std::atomic<bool> queued{false};
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    limits.readStream = true;
    limits.elsewhere = [&] { return queued.load(); };
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queued = true;
    });
    UdpReceived r = receive(l.driver, limits, l.route);
    other.join();
    EXPECT_EQ(r.kind, UdpReceived::Kind::Nothing);
    EXPECT_TRUE(r.reads.empty());
}

// A stream reader beside an exchange with its master leaves the socket to
// it: the exchange gets its answer and routes the frame the reader waits for.
TEST(TmgUdp, AStreamReaderGivesWayToAnExchangeWithItsMaster) {
    Loopback l;
    std::mutex m;
    std::vector<DatagramKind> routed;
    std::atomic<bool> queued{false};
    Route route = [&](DatagramKind k, Datagram) {
        std::lock_guard<std::mutex> hold(m);
        routed.push_back(k);
        queued = true;
    };
    std::thread master([&] {
        l.masterA.recv_from(1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        l.from(l.masterA, tg(0x20, 1, "f"));
        l.from(l.masterA, tg(0x02, 1, "\x01a"));
    });
    Exchanged x;
    std::thread exchanging([&] { x = exchange(l.driver, l.limits(), route); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReceivePlan limits;
    limits.address = "127.0.0.42";
    limits.readStream = true;
    limits.besideExchanges = true;
    limits.elsewhere = [&] { return queued.load(); };
    UdpReceived r = receive(l.driver, limits, route);
    exchanging.join();
    master.join();
    EXPECT_EQ(r.kind, UdpReceived::Kind::Nothing);
    ASSERT_EQ(x.kind, Exchanged::Kind::Answer);
    EXPECT_EQ(x.datagram.data, tg(0x02, 1, "\x01a"));
    EXPECT_EQ(x.sendRepeat, 0);
    EXPECT_EQ(routed, std::vector<DatagramKind>{DatagramKind::Stream});
    EXPECT_FALSE(exchange_running(l.driver, "127.0.0.42"));
}

// An operation counted as an exchange (an upload reading its chunks) is
// running for every thread, and "elsewhere" only for the others: its own
// sends still drop stale answers, a stop's send beside it leaves them.
TEST(TmgUdp, AnOperationCountsAsAnExchangeElsewhereOnlyForOtherThreads) {
    Loopback l;
    const std::string a = "127.0.0.42";
    auto seen = [&] {
        bool running = false, elsewhere = false;
        std::thread other([&] {
            running = exchange_running(l.driver, a);
            elsewhere = exchange_running_elsewhere(l.driver, a);
        });
        other.join();
        return std::make_pair(running, elsewhere);
    };
    struct Case {
        int here, there;  // scopes held on this thread and on another
        bool running, elsewhere;
    } cases[] = {
        {0, 0, false, false},
        {1, 0, true, false},
        {2, 0, true, false},
        {0, 1, true, true},
        {1, 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.here) + " here, " + std::to_string(c.there) + " there");
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
        std::thread holder([&] {
            std::vector<std::unique_ptr<ExchangeRunning>> scopes;
            for (int i = 0; i < c.there; ++i) scopes.push_back(std::make_unique<ExchangeRunning>(l.driver, a));
            std::unique_lock<std::mutex> lock(m);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return held; });
        }
        std::vector<std::unique_ptr<ExchangeRunning>> mine;
        for (int i = 0; i < c.here; ++i) mine.push_back(std::make_unique<ExchangeRunning>(l.driver, a));
        EXPECT_EQ(exchange_running(l.driver, a), c.running);
        EXPECT_EQ(exchange_running_elsewhere(l.driver, a), c.elsewhere);
        EXPECT_EQ(seen(), std::make_pair(c.running, c.running));  // a third thread sees every scope
        EXPECT_FALSE(exchange_running(l.driver, "127.0.0.43"));
        mine.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_FALSE(exchange_running(l.driver, a));
    }
}

TEST(TmgUdp, PauseSleepsUntilTheDeadline) {
    using Clock = std::chrono::steady_clock;
    for (auto span : {std::chrono::microseconds(300), std::chrono::microseconds(1000), std::chrono::microseconds(20000)}) {
        auto until = Clock::now() + span;
        pause_until(until);
        EXPECT_GE(Clock::now(), until) << span.count();
    }
    auto before = Clock::now();
    pause_until(before - std::chrono::seconds(1));  // already past: no wait, no fault
    EXPECT_GE(Clock::now(), before);
}

}  // namespace
