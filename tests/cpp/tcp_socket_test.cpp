/*
 * Drives TcpSocket and its helper functions over real loopback connections, with both ends in one
 * process. A Server listens on a 127.0.0.x address and a port the kernel picks; the client
 * connects first and the test accepts afterwards, which works in one thread because the kernel
 * completes the handshake into the listen backlog. The tests then check transfer, time-outs, the
 * errno inside exceptions and what the peer sees after a close or reset. Two tables cover closing
 * and the recognition of a stop command.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "transport/tcp_listener.hpp"
#include "transport/tcp_socket.hpp"
#include "case_names.hpp"

namespace t = velkor::transport;

namespace {

// The span points into s and owns nothing, so s must outlive its use; a temporary made for
// send_all(bytes("request")) lives until that full expression ends.
std::span<const std::uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

struct Server {
    t::TcpSocket listener;
    unsigned short port;
    explicit Server(const char *ip = "127.0.0.41") {
        listener.set_reuse_addr();
        listener.bind(ip, 0);
        listener.listen(4);
        // Binding to port 0 leaves the choice to the kernel, so the number is known after bind and
        // has to be read back.
        port = t::port_of(listener.local());
    }
};

TEST(TcpSocket, ExchangeThenPeerCloseReadsEmpty) {
    Server srv;
    t::TcpSocket c;
    c.set_timeout(2.0);
    c.connect("127.0.0.41", srv.port);
    auto [conn, from] = srv.listener.accept();
    EXPECT_EQ(t::address_text(from), "127.0.0.1");
    c.send_all(bytes("request"));
    conn->set_timeout(2.0);
    EXPECT_EQ(conn->recv(1024), "request");
    conn->send_all(bytes("reply"));
    // A short read leaves "ly" queued for the next call; an empty string later marks the peer's
    // orderly end.
    EXPECT_EQ(c.recv(3), "rep");
    EXPECT_EQ(c.recv(1024), "ly");
    conn->close();
    EXPECT_EQ(c.recv(1024), "");
}

TEST(TcpSocket, RefusedConnectCarriesItsErrno) {
    unsigned short port;
    {
        // The listener lives for this block alone, which yields a port number that was just valid
        // and has no one listening.
        Server srv("127.0.0.42");
        port = srv.port;
    }
    t::TcpSocket c;
    c.set_timeout(2.0);
    try {
        c.connect("127.0.0.42", port);
        FAIL();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
}

TEST(TcpSocket, SilentPeerTimesOut) {
    Server srv;
    t::TcpSocket c;
    // No one accepts or sends, yet connect succeeds through the backlog, so the 0.05 s run out in
    // recv.
    c.set_timeout(0.05);
    c.connect("127.0.0.41", srv.port);
    EXPECT_THROW(c.recv(16), t::TimedOut);
}

TEST(TcpSocket, WholeSendReachesASlowReader) {
    Server srv;
    t::TcpSocket c;
    // Set before connecting, the small send buffer holds a fraction of the 4 MiB, so send_all has
    // to wait for the reader many times over; the final 'E' shows that the tail arrived too.
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    c.set_timeout(5.0);
    c.connect("127.0.0.41", srv.port);
    auto [conn, from] = srv.listener.accept();
    std::string big(4 << 20, 'x');
    big.back() = 'E';
    std::string got;
    // conn is a structured binding, which a default capture does not accept before C++20, hence
    // the explicit init-capture.
    std::thread reader([&, &conn = conn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        conn->set_timeout(5.0);
        while (got.size() < big.size()) {
            std::string part = conn->recv(65536);
            if (part.empty()) break;
            got += part;
        }
    });
    c.send_all(bytes(big));
    // got is shared without a lock, so it may be read here only after the join.
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(got.back(), 'E');
}

TEST(TcpSocket, ResetByPeerIsConnectionReset) {
    Server srv;
    t::TcpSocket c;
    c.set_timeout(2.0);
    c.connect("127.0.0.41", srv.port);
    auto [conn, from] = srv.listener.accept();
    // Linger switched on with a time of 0 makes close() drop the connection with RST instead of
    // FIN.
    linger l{1, 0};
    int fd = conn->fd();
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // The descriptor is closed here, with RST: the object's own close would
    // shut the connection down with a FIN first.  The released object stays
    // reachable, so the leak check counts it as no leak.
    static t::TcpSocket *volatile released;
    released = conn.release();
    ::close(fd);
    try {
        c.recv(16);
        FAIL();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ECONNRESET);
    }
}

// A close with bytes the peer has not taken (its window full: it does not
// read) resets: the peer reads part of them, then ECONNRESET, never the
// rest nor an orderly end.  An idle connection closes in order.  reset()
// resets an idle one too.
struct CloseCase {
    const char *name;
    // fill stuffs the client's send buffer before the end; reset ends with reset() instead of
    // close().
    bool fill, reset;
    bool peerSeesReset;
};

class TcpClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(TcpClose, ResetsWhatItHoldsUnsent) {
    const CloseCase &k = GetParam();
    Server srv("127.0.0.43");
    t::TcpSocket c;
    c.set_timeout(2.0);
    c.connect("127.0.0.43", srv.port);
    auto [conn, from] = srv.listener.accept();
    std::size_t sent = 0;
    if (k.fill) {
        std::string chunk(64 * 1024, 'x');
        for (;;) {  // until the send buffer is full: a send that waits gives up
            // MSG_DONTWAIT turns a full buffer into -1, which ends the loop; MSG_NOSIGNAL keeps a
            // broken connection from raising SIGPIPE.
            ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        EXPECT_TRUE(t::unacknowledged_bytes(c.fd()));
    } else {
        EXPECT_FALSE(t::unacknowledged_bytes(c.fd()));
    }
    if (k.reset)
        c.reset();
    else
        c.close();
    conn->set_timeout(2.0);
    std::size_t got = 0;
    bool reset = false;
    try {
        for (;;) {
            std::string part = conn->recv(t::TcpSocket::kMostPerReceive);
            if (part.empty()) break;
            got += part.size();
        }
    } catch (const std::system_error &e) {
        reset = e.code().value() == ECONNRESET;
    }
    EXPECT_EQ(reset, k.peerSeesReset);
    // For idle_reset both counts are 0, so only "not more than sent" can hold; the strict test
    // needs a filled buffer.
    if (k.peerSeesReset) EXPECT_LE(got, sent);
    if (k.fill && k.peerSeesReset) EXPECT_LT(got, sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClose,
                         ::testing::Values(CloseCase{"unsent_bytes", true, false, true},
                                           CloseCase{"idle", false, false, false},
                                           CloseCase{"idle_reset", false, true, true}),
                         named_by([](const CloseCase &k) { return k.name; }));

TEST(TcpSocket, CloseWakesABlockedAccept) {
    Server srv;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        srv.listener.close();
    });
    EXPECT_ANY_THROW(srv.listener.accept());
    // The thread uses srv by reference and must end before srv is destroyed.
    closer.join();
}

TEST(StopConnection, LeavesFromTheListenIp) {
    Server srv("127.0.0.43");
    auto stop = t::open_stop_connection("127.0.0.43", srv.port);
    auto [conn, from] = srv.listener.accept();
    EXPECT_EQ(t::address_text(from), "127.0.0.43");
}

struct StopCase {
    const char *received;
    const char *peer;
    bool stop;
};

class StopCommand : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopCommand, OnlyALineOfItsOwnFromTheListenIp) {
    const StopCase &c = GetParam();
    EXPECT_EQ(t::is_stop_command(c.received, c.peer, "127.0.0.43"), c.stop) << c.received << " " << c.peer;
}

// The text is cut at CR LF and one line must be exactly ";": "data\r\n;" gives "data" and ";" and
// stops, even though the last line has no ending.
INSTANTIATE_TEST_SUITE_P(Table, StopCommand,
                         ::testing::Values(StopCase{";", "127.0.0.43", true},
                                           StopCase{";;", "127.0.0.43", false},  // one line ";;"
                                           StopCase{"data\r\n;", "127.0.0.43", true},
                                           StopCase{";\r\nmore", "127.0.0.43", true},
                                           StopCase{";", "127.0.0.1", false},     // another host
                                           StopCase{"x;", "127.0.0.43", false},
                                           StopCase{"; ", "127.0.0.43", false},
                                           StopCase{";\n", "127.0.0.43", false},  // lines end at CR LF only
                                           StopCase{"", "127.0.0.43", false}),
                         named_by([](const StopCase &c) { return std::string(c.received) + " from " + c.peer; }));

}  // namespace
