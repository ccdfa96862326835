// The IQ2 link engines: the TCP receive loop against a loopback peer and the
// serial attempts against a pseudo-terminal.
#include "families/iq2/engine/iq2_link.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "transport/serial_line.hpp"
#include "transport/tcp_socket.hpp"

namespace t = velkor::transport;
using namespace velkor::iq2;
using namespace std::chrono_literals;

namespace {

std::span<const std::uint8_t> bytes(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

struct Link {
    t::TcpSocket listener, client;
    std::unique_ptr<t::TcpSocket> peer;
    Link() {
        listener.set_reuse_addr();
        listener.bind("127.0.0.43", 0);
        listener.listen(1);
        client.set_timeout(0.3);
        client.connect("127.0.0.43", t::port_of(listener.local()));
        peer = listener.accept().first;
    }
    void send(const std::string &s) { peer->send_all(bytes(s)); }
};

}  // namespace

TEST(Iq2TcpLink, WholeAndSplitReplies) {
    Link l;
    l.send(std::string("\x04\x58\x92\x01\x02", 5));
    auto r = tcp_receive(l.client, 30, 0.3, 0.0);
    EXPECT_EQ(r.status, TcpReceive::Ok);
    EXPECT_EQ(r.reply, std::string("\x04\x58\x92\x01\x02", 5));
    EXPECT_EQ(r.attempt, 0);
    std::thread late([&] {
        l.send(std::string("\x04\x58", 2));
        std::this_thread::sleep_for(50ms);
        l.send(std::string("\x92\x01\x02\x09", 4));  // one byte of the next frame
    });
    r = tcp_receive(l.client, 30, 5.0, 0.0);  // the rest comes within the body's time, also on a loaded machine
    late.join();
    EXPECT_EQ(r.status, TcpReceive::Ok);
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_FALSE(tcp_drain(l.client));  // the stray byte is dropped
    l.send(std::string("\x00\x00\x02\x58\xa2", 5));
    r = tcp_receive(l.client, 30, 0.3, 0.0);
    EXPECT_EQ(r.status, TcpReceive::Ok);
    EXPECT_EQ(r.attempt, 2);
}

TEST(Iq2TcpLink, FailuresEndTheAttempts) {
    Link l;
    EXPECT_EQ(tcp_receive(l.client, 30, 0.1, 0.0).status, TcpReceive::TimedOut);
    l.send(std::string("\x05\x58", 2));
    EXPECT_EQ(tcp_receive(l.client, 30, 0.1, 0.0).status, TcpReceive::TimedOut);
    l.send(std::string("\x00", 1));
    EXPECT_EQ(tcp_receive(l.client, 1, 0.1, 0.0).status, TcpReceive::NoReply);
    l.send(std::string("\x05\x58", 2));
    l.peer->close();
    EXPECT_EQ(tcp_receive(l.client, 30, 0.3, 0.0).status, TcpReceive::Closed);
    EXPECT_TRUE(tcp_drain(l.client));
}

namespace {

struct Pty {
    int master = -1;
    std::string path;
    t::SerialLine line;
    Pty() {
        int slave = -1;
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios tio{};
        ::tcgetattr(master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
        path = name;
        line.open(path, t::SerialSettings{});
        ::close(slave);
    }
    ~Pty() {
        line.close();
        ::close(master);
    }
    std::string take() {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string(buf, std::size_t(n)) : "";
    }
    void send(const std::string &s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
};

const std::uint8_t kRequest[] = {0x03, 0x43, 0x12, 0x10};

}  // namespace

TEST(Iq2SerialLink, AnswerAndRetries) {
    Pty p;
    std::thread peer([&] {
        p.take();
        p.send(std::string("\x04\x58\x92\x01\x02", 5));
    });
    int writes = 0;
    // a loaded machine's peer answers within the first attempt
    auto r = serial_exchange(p.line, kRequest, 4, 3, 5.0, 0.0001, [&] { ++writes; });
    peer.join();
    EXPECT_EQ(r.status, SerialExchange::Ok);
    EXPECT_EQ(r.reply, (std::vector<std::uint8_t>{0x04, 0x58, 0x92, 0x01, 0x02}));
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(writes, 1);

    writes = 0;
    r = serial_exchange(p.line, kRequest, 4, 3, 0.05, 0.0, [&] { ++writes; });
    EXPECT_EQ(r.status, SerialExchange::InvalidSize);
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(r.failures, 3);
    // the requests of the silent attempts, all of them (the terminal may
    // hand them on in pieces; one left over would be taken for the next)
    for (std::size_t got = 0; got < 3 * sizeof kRequest;) {
        std::string part = p.take();
        if (part.empty()) break;
        got += part.size();
    }

    p.send(std::string("\x09\x09", 2));  // stale bytes are emptied before the write
    for (auto until = std::chrono::steady_clock::now() + 10s;
         p.line.in_waiting() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(p.line.in_waiting(), 2u);
    std::thread head([&] {
        p.take();
        p.send(std::string("\x05", 1));
    });
    r = serial_exchange(p.line, kRequest, 4, 1, 0.1, 0.0);
    head.join();
    EXPECT_EQ(r.status, SerialExchange::TimedOut);

    // A body shorter than its length byte announces is handed on as it came
    // (the rest waited for half a second, within which a loaded machine's
    // peer answers).
    std::thread shortBody([&] {
        p.take();
        p.send(std::string("\x05\x58", 2));
    });
    r = serial_exchange(p.line, kRequest, 4, 1, 0.5, 0.0);
    shortBody.join();
    EXPECT_EQ(r.status, SerialExchange::Ok);
    EXPECT_EQ(r.reply, (std::vector<std::uint8_t>{0x05, 0x58}));
}

TEST(Iq2SerialLink, AnAnswerJustAfterTheTimeOutIsDroppedNotTaken) {
    Pty p;
    std::atomic<bool> failed{false};
    std::thread peer([&] {
        p.take();
        while (!failed) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        p.send(std::string("\x04\x58\x92\x01\x02", 5));  // the answer to the first request
        p.take();
        p.send(std::string("\x04\x58\x92\x03\x04", 5));
    });
    // the late answer comes well within the time-out after the failure,
    // also on a loaded machine
    auto r = serial_exchange(p.line, kRequest, 4, 1, 2.0, 0.0);
    failed = true;
    EXPECT_EQ(r.status, SerialExchange::InvalidSize);
    r = serial_exchange(p.line, kRequest, 4, 1, 5.0, 0.0);  // at once
    peer.join();
    EXPECT_EQ(r.status, SerialExchange::Ok);
    EXPECT_EQ(r.reply, (std::vector<std::uint8_t>{0x04, 0x58, 0x92, 0x03, 0x04}));
}

TEST(Iq2SerialLink, WriteFailureIsReported) {
    Pty p;
    p.line.close();
    auto r = serial_exchange(p.line, kRequest, 4, 3, 0.05, 0.0);
    EXPECT_EQ(r.status, SerialExchange::WriteFailed);
    EXPECT_NE(r.error, 0);
}
