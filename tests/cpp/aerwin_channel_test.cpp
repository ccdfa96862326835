#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "families/aerwin/engine/aerwin_channel.hpp"
#include "families/aerwin/engine/aerwin_frames.hpp"

namespace a = velkor::aerwin;
namespace t = velkor::transport;

namespace {

std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

std::span<const std::uint8_t> span(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// Two masters on 127.0.0.61 and 127.0.0.62 sharing one port, and the
// driver's socket on 127.0.0.1.
struct AerwinChannel : ::testing::Test {
    t::UdpSocket drv, m1, m2;
    unsigned short port = 0;
    void SetUp() override {
        m1.bind("127.0.0.61", 0);
        port = t::port_of(m1.local());
        m2.set_reuse_port();
        m2.bind("127.0.0.62", port);
        drv.bind("127.0.0.1", 0);
        drv.set_timeout(0.2);
        m1.set_timeout(1.0);
    }
    unsigned short drvPort() { return t::port_of(drv.local()); }
    void from(t::UdpSocket &m, const std::string &dg) { m.send_to(span(dg), "127.0.0.1", drvPort()); }
    a::ChannelCall call(const std::string &request, long stopRet) {
        a::ChannelCall c;
        c.address = "127.0.0.61";
        c.port = port;
        c.request = request;
        c.stopRet = stopRet;
        c.attempts = 2;
        c.windows = 2;
        c.known = {"127.0.0.61", "127.0.0.62"};
        return c;
    }
    static std::vector<a::Note::Kind> kinds(const a::ChannelResult &r) {
        std::vector<a::Note::Kind> k;
        for (auto &n : r.notes)
            if (n.kind != a::Note::Recv) k.push_back(n.kind);
        return k;
    }
};

const std::string kReply32 = B({0x20, 0x0A, 0, 0, 0, 0, 0, 2, 0x01, 0xAB});

// The window is long: a loaded machine's peer answers in the first one.
TEST_F(AerwinChannel, ReplyAfterEventsWrongCommandAndOtherMasters) {
    drv.set_timeout(30.0);
    auto c = call(a::gen_cmd(32), 32);
    std::thread peer([&] {
        auto req = m1.recv_from(64);
        EXPECT_EQ(req.data, B({0x20, 0x02}));
        from(m1, B({5, 0, 0, 0, 1, 5}));                   // event
        from(m2, B({0x21, 0x08, 0, 0, 0, 0, 0, 0}));       // another master's reply: parked
        from(m2, B({0x22, 0x08, 0, 0, 0, 0, 0, 0}));       // a newer one: parked again, no failure
        from(m1, B({0x21, 0x08, 0, 0, 0, 0, 0, 0}));       // wrong command: logged, skipped
        from(m1, B({3, 0, 0, 0, 1, 0x42}));                // process data: latest input
        from(m1, kReply32);
    });
    auto r = a::exchange(drv, c);
    peer.join();
    ASSERT_EQ(r.kind, a::ChannelResult::Reply);
    EXPECT_EQ(r.data, kReply32);
    EXPECT_EQ(r.attempt, 0);
    EXPECT_EQ(r.window, 0);
    using N = a::Note;
    EXPECT_EQ(kinds(r), (std::vector<N::Kind>{N::Send, N::Event, N::Parked, N::Parked, N::Debug, N::PdIn}));
    EXPECT_EQ(r.notes[3].sender, "127.0.0.62");
    EXPECT_EQ(r.notes[r.notes.size() - 4].text, "Invalid data index: 0x21. Expected 0x20");
    EXPECT_EQ(*drv.timeout(), 30.0);
}

TEST_F(AerwinChannel, StaleRepliesAreDroppedBeforeTheSend) {
    from(m1, kReply32);  // a late reply of an earlier request
    from(m1, B({5, 0, 0, 0, 1, 0x99}));
    drv.set_timeout(0.5);  // both are read within the window, also on a loaded machine
    auto c = call(a::gen_cmd(32), 32);
    c.attempts = 1;
    c.windows = 1;
    auto r = a::exchange(drv, c);
    EXPECT_EQ(r.kind, a::ChannelResult::TimedOut);
    using N = a::Note;
    EXPECT_EQ(kinds(r), (std::vector<N::Kind>{N::Debug, N::Event, N::Send}));
}

// The peer sends process data every 10 ms, and no reply, until the exchange
// has ended (10 s at the most): a window that each datagram renewed would
// last as long as the peer sends; the two windows of 0.1 s end the exchange
// long before.
TEST_F(AerwinChannel, WindowEndsOneTimeoutAfterItBeganWhateverArrives) {
    drv.set_timeout(0.1);
    auto c = call(a::gen_cmd(32), 32);
    c.attempts = 1;
    c.windows = 2;
    std::atomic<bool> ended{false}, stillSending{false};
    std::thread peer([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; !ended; ++i) {
            if (std::chrono::steady_clock::now() >= until) return;
            from(m1, B({3, 0, 0, 0, 1, i & 0xff}));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stillSending = true;
    });
    auto r = a::exchange(drv, c);
    ended = true;
    peer.join();
    EXPECT_EQ(r.kind, a::ChannelResult::TimedOut);
    EXPECT_TRUE(stillSending);
}

TEST_F(AerwinChannel, UnknownSendersAreDroppedAndDiscoveryAnswersNoted) {
    t::UdpSocket stranger;
    stranger.bind("127.0.0.63", 0);
    auto c = call("", -1);
    c.known = {"127.0.0.61"};
    c.windows = 1;
    stranger.send_to(span(B({5, 0, 0, 0, 1, 5})), "127.0.0.1", drvPort());  // other port
    from(m2, B({0x30}));                                                      // not asked yet
    from(m2, B({5, 0, 0, 0, 1, 5}));
    from(m1, B({3, 0, 0, 0, 1, 7}));
    c.readStream = false;
    drv.set_timeout(0.5);  // the datagrams sent ahead are read within the window, also on a loaded machine
    auto r = a::exchange(drv, c);
    using N = a::Note;
    EXPECT_EQ(kinds(r), (std::vector<N::Kind>{N::Debug, N::DiscoverySeen, N::Debug, N::PdIn}));
    EXPECT_EQ(r.notes[3].sender, "127.0.0.62");
}

TEST_F(AerwinChannel, StreamDecimationAndStreamRead) {
    std::vector<std::string> queued;
    auto c = call("", -1);
    c.streams["127.0.0.61"] = a::StreamRoute{0, 1000, [&](std::string s) { queued.push_back(s); }};
    for (int i = 1; i <= 9; ++i) from(m1, B({3, 0, 0, 0, 1, i}));
    drv.set_timeout(0.5);  // the datagrams sent ahead are read within the window, also on a loaded machine
    auto r = a::exchange(drv, c);  // a receive without a reader: samples go to the queue
    EXPECT_EQ(queued, (std::vector<std::string>{B({1}), B({5}), B({9})}));
    EXPECT_EQ(r.discard["127.0.0.61"], 3);

    a::ChannelCall s = call("", -1);
    s.readStream = true;
    s.streams["127.0.0.61"] = a::StreamRoute{1, 250, nullptr};
    from(m1, B({3, 0, 0, 0, 1, 0x10}));
    auto dropped = a::exchange(drv, s);
    EXPECT_EQ(dropped.kind, a::ChannelResult::StreamEmpty);
    from(m1, B({3, 0, 0, 0, 1, 0x11}));
    auto kept = a::exchange(drv, s);
    EXPECT_EQ(kept.kind, a::ChannelResult::StreamData);
    EXPECT_EQ(kept.data, B({0x11}));
    from(m1, kReply32);
    EXPECT_EQ(a::exchange(drv, s).kind, a::ChannelResult::StreamEmpty);  // a reply ends a stream read
}

TEST_F(AerwinChannel, StreamRequestTakesTheFirstNonEventDatagram) {
    drv.set_timeout(10.0);  // a loaded machine's peer answers within the first window
    auto c = call(a::gen_cmd(48), 48);
    std::thread peer([&] {
        m1.recv_from(64);
        from(m1, B({7, 0, 0, 0, 6, 0, 1, 1, 0, 0, 0}));
        from(m1, B({0x30}));
    });
    auto r = a::exchange(drv, c);
    peer.join();
    EXPECT_EQ(r.kind, a::ChannelResult::Reply);
    EXPECT_EQ(r.data, B({0x30}));

    std::vector<std::string> queued;
    auto s = call(a::gen_cmd(48), 48);
    s.streams["127.0.0.61"] = a::StreamRoute{0, 250, [&](std::string x) { queued.push_back(x); }};
    std::thread pd([&] {
        m1.recv_from(64);
        from(m1, B({3, 0, 0, 0, 1, 0x42}));
    });
    auto q = a::exchange(drv, s);
    pd.join();
    EXPECT_EQ(q.kind, a::ChannelResult::Reply);
    EXPECT_EQ(queued, std::vector<std::string>{B({0x42})});  // the answer is still a sample
}

TEST_F(AerwinChannel, IsduErrorEndsAndIsduMismatchIsSkipped) {
    drv.set_timeout(10.0);  // a loaded machine's peer answers within the first window
    auto c = call(a::gen_isdu_cmd(16, 0), 4);
    c.isdu = true;
    c.index = 16;
    std::thread peer([&] {
        m1.recv_from(64);
        from(m1, B({4, 0x0A, 0, 0x11, 0, 0, 0, 2, 1, 2}));        // another index: skipped
        from(m1, B({4, 0x08, 1, 0x10, 0, 0, 0, 0}));              // error without code: skipped
        from(m1, B({4, 0x0A, 1, 0x10, 0, 0, 0, 2, 0x80, 0x11}));  // device error: ends
    });
    auto r = a::exchange(drv, c);
    peer.join();
    EXPECT_EQ(r.kind, a::ChannelResult::IoLink);
    EXPECT_EQ(r.code, 0x8011);
}

// A stranger's datagrams waiting ahead of an exchange: their notes reach the
// replay in full batches while the exchange runs, in their order, and only
// what is left of the last batch comes back with the result; a replay that
// fails ends the exchange before anything more is read or sent.
TEST_F(AerwinChannel, NotesAreReplayedInBatchesAndAFailedReplayStopsTheExchange) {
    t::UdpSocket stranger;
    stranger.bind("127.0.0.63", 0);
    auto flood = [&] {
        for (int i = 0; i < 150; ++i) stranger.send_to(span(B({1, i})), "127.0.0.1", drvPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    drv.set_timeout(0.5);  // the flood ahead is read within the first window, also on a loaded machine
    auto c = call(a::gen_cmd(32), 32);
    c.attempts = 1;
    c.windows = 1;
    std::vector<std::size_t> batches;
    std::vector<a::Note> seen;
    c.replay = [&](std::vector<a::Note> &notes) {
        batches.push_back(notes.size());
        seen.insert(seen.end(), notes.begin(), notes.end());
        return true;
    };
    flood();
    auto r = a::exchange(drv, c);
    EXPECT_EQ(r.kind, a::ChannelResult::TimedOut);
    EXPECT_EQ(batches, std::vector<std::size_t>(4, a::kNoteBatch));  // 150 x (trace, debug line) + the send
    seen.insert(seen.end(), r.notes.begin(), r.notes.end());
    std::vector<std::string> traced;
    for (auto &n : seen)
        if (n.kind == a::Note::Recv) traced.push_back(n.bytes);
    ASSERT_EQ(traced.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(traced[i], B({1, i}));
    EXPECT_EQ(seen.back().kind, a::Note::Send);
    EXPECT_EQ(m1.recv_from(64).data, a::gen_cmd(32));

    c.replay = [](std::vector<a::Note> &) { return false; };
    flood();
    r = a::exchange(drv, c);
    EXPECT_EQ(r.kind, a::ChannelResult::Stopped);
    m1.set_timeout(0.05);
    EXPECT_THROW(m1.recv_from(64), t::TimedOut);  // nothing was sent
    int left = 0;
    drv.set_timeout(0.01);
    try {
        for (;;) {
            drv.recv_from(64);
            ++left;
        }
    } catch (const t::TimedOut &) {
    }
    EXPECT_EQ(left, 150 - int(a::kNoteBatch / 2));
}

TEST_F(AerwinChannel, SilentMasterGetsEveryAttempt) {
    drv.set_timeout(0.02);
    auto c = call(a::gen_cmd(1, B({1})), 1);
    c.attempts = 3;
    c.windows = 2;
    auto r = a::exchange(drv, c);
    EXPECT_EQ(r.kind, a::ChannelResult::TimedOut);
    int sends = 0;
    for (auto &n : r.notes) sends += n.kind == a::Note::Send;
    EXPECT_EQ(sends, 3);
    int got = 0;
    m1.set_timeout(0.1);
    try {
        for (;;) {
            m1.recv_from(64);
            ++got;
        }
    } catch (const t::TimedOut &) {
    }
    EXPECT_EQ(got, 3);
}

// A page reply names no address: the master's order tells it.  Equal
// replies on a clean link cost one request each; after an attempt given
// up, the settle request (command 32) goes first and what comes before its
// reply is dropped.
TEST_F(AerwinChannel, PageRepliesAreToldByTheMastersOrder) {
    const std::string page1 = a::gen_cmd(1, B({1})), page2 = a::gen_cmd(1, B({2}));
    const std::string zero = B({1, 9, 0, 0, 0, 0, 0, 1, 0}), seven = B({1, 9, 0, 0, 0, 0, 0, 1, 7});
    drv.set_timeout(0.5);
    std::vector<std::string> met;
    std::atomic<bool> over{false};
    std::thread peer([&] {
        m1.set_timeout(0.05);
        for (int n = 0; !over;) {
            t::UdpSocket::Datagram req;
            try {
                req = m1.recv_from(64);
            } catch (const t::TimedOut &) {
                continue;
            }
            ++n;
            met.push_back(req.data);
            if (req.data[0] == 32)
                from(m1, kReply32);
            else if (n != 3)  // the third request's first send is lost
                from(m1, req.data == page1 ? zero : seven);
        }
    });
    std::vector<std::string> taken;
    for (const std::string &request : {page1, page1, page2, page1, page2}) {
        auto c = call(request, 1);
        auto r = a::exchange(drv, c);
        taken.push_back(r.kind == a::ChannelResult::Reply ? r.data : "timeout");
    }
    over = true;
    peer.join();
    EXPECT_EQ(taken, (std::vector<std::string>{zero, zero, seven, zero, seven}));
    // the settle reply came first on a link that never delivered a reply
    // late: the lost one is lost, and the next exchange sends alone
    EXPECT_EQ(met, (std::vector<std::string>{page1, page1, page2, page2, a::gen_cmd(32), page1, page2}));
}

// Every reply comes again: once the link has shown it duplicates, a reply
// a copy could be is asked for again, and the copies that came meanwhile
// are judged as stale before the next send, never taken.  The first copy
// waits on the socket before the second exchange begins: until one copy
// has come ahead of a send, none of a link that duplicates can be told
// from an answer (a slow peer's copies would each answer the next
// request).  A copy a few milliseconds late comes when the peer sends it,
// after the next exchange began or before; one held back until the next
// request of its command goes out comes ahead of that request's reply,
// later than any copy time; one of the reply before, later still, behind
// the request's reply.
TEST_F(AerwinChannel, CopiesThatCameDuringTheWaitAreJudgedBeforeTheNextSend) {
    struct Case {
        const char *name;
        int held;  // past the first two page replies (a copy 3 ms late each), each reply's copies held back
        int mostRequests;  // each read: a settle, its request, and once more where a copy could be the reply
        bool lateCopy = false;  // past the first two page replies, a copy of the reply before behind each reply
    } cases[] = {
        {"a copy 3 ms late", 0, 8 * 3},
        // a reply behind a held copy is the request's own: no request more
        {"two copies held back to the next request", 2, 8 * 3},
        {"one copy held back to the next request", 1, 8 * 3},
        // a reply with the bytes of another request's reply, held as a copy
        // could be, is the request's own: the one behind is a copy of a
        // later reply
        {"a late copy of the reply before behind each reply", 0, 8 * 3, true},
    };
    const std::string page1 = a::gen_cmd(1, B({1})), page2 = a::gen_cmd(1, B({2})), page3 = a::gen_cmd(1, B({3}));
    const std::string seven = B({1, 9, 0, 0, 0, 0, 0, 1, 7}), nine = B({1, 9, 0, 0, 0, 0, 0, 1, 9});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // a socket of its own: nothing of the case before's link is known to it
        t::UdpSocket d;
        d.bind("127.0.0.1", 0);
        d.set_timeout(2.0);
        const unsigned short dPort = t::port_of(d.local());
        auto send = [&](const std::string &dg) { m1.send_to(span(dg), "127.0.0.1", dPort); };
        std::atomic<int> requests{0};
        std::atomic<bool> over{false};
        std::thread peer([&] {
            m1.set_timeout(0.05);
            std::map<char, std::vector<std::string>> held;  // by command
            std::map<char, std::string> before;              // the latest reply, by command
            int pageReplies = 0;
            while (!over) {
                t::UdpSocket::Datagram req;
                try {
                    req = m1.recv_from(64);
                } catch (const t::TimedOut &) {
                    continue;
                }
                ++requests;
                const std::string reply = req.data[0] == 32 ? kReply32 : req.data == page3 ? nine : seven;
                for (const std::string &copy : held[req.data[0]]) send(copy);
                held[req.data[0]].clear();
                send(reply);
                if (c.lateCopy && pageReplies >= 2) {
                    if (before.count(req.data[0])) send(before[req.data[0]]);
                } else if (c.held > 0 && pageReplies >= 2) {
                    held[req.data[0]].assign(std::size_t(c.held), reply);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    send(reply);  // its copy
                }
                pageReplies += req.data[0] == 1;
                before[req.data[0]] = reply;
            }
        });
        std::vector<std::string> taken;
        // pages 1 and 2 hold 7, page 3 holds 9; the first copy shows the link duplicating
        for (const std::string &request : {page1, page1, page2, page3, page1, page3, page2, page3}) {
            if (taken.size() == 1) EXPECT_TRUE(t::poll_ready(d.fd(), POLLIN, 60.0));
            auto call_ = call(request, 1);
            auto r = a::exchange(d, call_);
            taken.push_back(r.kind == a::ChannelResult::Reply ? r.data : "timeout");
        }
        over = true;
        peer.join();
        EXPECT_EQ(taken, (std::vector<std::string>{seven, seven, seven, nine, seven, nine, seven, nine}));
        EXPECT_LE(requests.load(), c.mostRequests);
    }
}

}  // namespace
