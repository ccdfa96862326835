// Closing a socket while other threads wait on it: every waiter wakes and
// fails with EBADF, whatever its time-out, and the descriptor number stays
// taken until no operation uses it any more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/tcp_socket.hpp"
#include "transport/udp_socket.hpp"

namespace t = velkor::transport;
using namespace std::chrono_literals;

namespace {

// What one blocked operation ended with: the errno of its system_error,
// 0 when it returned, -1 for any other exception.
int outcome(const std::function<void()> &op) {
    try {
        op();
        return 0;
    } catch (const std::system_error &e) {
        return e.code().value();
    } catch (...) {
        return -1;
    }
}

// A socket with the operation that blocks on it and the close that must wake it.
struct Blocked {
    std::function<void()> op;
    std::function<void()> close;
    std::shared_ptr<void> keep;  // the sockets, alive as long as a waiter may use them
};

Blocked udp_receive(t::Timeout timeout) {
    auto s = std::make_shared<t::UdpSocket>();
    s->bind("127.0.0.35", 0);
    s->set_timeout(timeout);
    return {[s] { s->recv_from(64); }, [s] { s->close(); }, s};
}

struct TcpPair {
    t::TcpSocket listener, client;
    std::unique_ptr<t::TcpSocket> server;
};

Blocked tcp_receive(t::Timeout timeout) {
    auto p = std::make_shared<TcpPair>();
    p->listener.bind("127.0.0.44", 0);
    p->listener.listen(1);
    p->client.set_timeout(2.0);
    p->client.connect("127.0.0.44", t::port_of(p->listener.local()));
    p->server = p->listener.accept().first;
    p->client.set_timeout(timeout);
    return {[p] { p->client.recv(64); }, [p] { p->client.close(); }, p};
}

Blocked tcp_accept(t::Timeout timeout) {
    auto s = std::make_shared<t::TcpSocket>();
    s->bind("127.0.0.45", 0);
    s->listen(1);
    s->set_timeout(timeout);
    return {[s] { s->accept(); }, [s] { s->close(); }, s};
}

// Starts `waiters` threads on the blocked operation, closes once they wait
// (or, with `closeAfter` near zero, while they are still on their way in)
// and collects how each ended.  A waiter that does not end within 10 s
// (the time-outs of the cases are far longer) fails the test.
std::vector<int> close_during(const Blocked &b, int waiters, std::chrono::microseconds closeAfter) {
    std::vector<std::future<int>> ends;
    for (int i = 0; i < waiters; ++i) ends.push_back(std::async(std::launch::async, [op = b.op] { return outcome(op); }));
    std::this_thread::sleep_for(closeAfter);
    b.close();
    std::vector<int> got;
    for (auto &f : ends) {
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "a waiter still blocks after close";
            std::abort();  // the waiter holds the socket; nothing sensible is left to run
        }
        got.push_back(f.get());
    }
    return got;
}

struct Case {
    const char *name;
    Blocked (*make)(t::Timeout);
};

class CloseWakes : public ::testing::TestWithParam<std::tuple<Case, t::Timeout>> {};

TEST_P(CloseWakes, EveryWaiterFailsWithBadDescriptor) {
    auto [c, timeout] = GetParam();
    Blocked b = c.make(timeout);
    for (int e : close_during(b, 3, 100ms)) EXPECT_EQ(e, EBADF) << c.name;
    // and so does every later operation
    EXPECT_EQ(outcome(b.op), EBADF) << c.name;
}

// Closes at random moments around the waiter's start: before its first
// call, between its load of the descriptor and its poll, inside the poll.
TEST_P(CloseWakes, CloseAtAnyMomentEndsTheWaiter) {
    auto [c, timeout] = GetParam();
    std::mt19937 rnd(7);
    for (int round = 0; round < 200; ++round) {
        Blocked b = c.make(timeout);
        auto got = close_during(b, 1, std::chrono::microseconds(rnd() % 300));
        EXPECT_EQ(got[0], EBADF) << c.name << " round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, CloseWakes,
    ::testing::Combine(::testing::Values(Case{"udp receive", udp_receive}, Case{"tcp receive", tcp_receive},
                                         Case{"tcp accept", tcp_accept}),
                       ::testing::Values(t::Timeout(), t::Timeout(600.0))),
    [](const auto &info) {
        std::string n = std::get<0>(info.param).name;
        for (char &ch : n)
            if (ch == ' ') ch = '_';
        return n + (std::get<1>(info.param) ? "_long_timeout" : "_no_timeout");
    });

bool number_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SharedFd, NumberStaysTakenWhileAnOperationUsesIt) {
    t::UdpSocket s;
    std::optional<t::SharedFd::Use> use(s.use("test"));
    int n = use->fd();
    s.close();
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(s.fd(), -1);
    EXPECT_THROW(s.use("test"), std::system_error);
    // the number is still this socket's: a new socket gets another one
    EXPECT_TRUE(number_open(n));
    t::UdpSocket other;
    EXPECT_NE(other.fd(), n);
    use.reset();  // the last operation ends: the number is freed
    EXPECT_FALSE(number_open(n));
}

TEST(SharedFd, CloseWithoutOperationsFreesTheNumberAtOnce) {
    t::TcpSocket s;
    int n = s.fd();
    s.close();
    s.close();
    EXPECT_FALSE(number_open(n));
}

}  // namespace
