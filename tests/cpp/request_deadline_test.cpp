#include "transport/request_deadline.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

using velkor::transport::RequestDeadline;
using namespace std::chrono;

namespace {

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Whether a byte sent from one end arrives at the other.
    bool works() {
        char c = 'x';
        return send(fd[1], &c, 1, MSG_NOSIGNAL) == 1 && recv(fd[0], &c, 1, MSG_DONTWAIT) == 1;
    }
};

}  // namespace

TEST(RequestDeadline, EndsABlockedReadWhenItPasses) {
    Pair p;
    auto start = steady_clock::now();
    RequestDeadline d(0.05);
    ASSERT_EQ(0, d.watch(p.fd[0]));
    char c;
    EXPECT_EQ(0, recv(p.fd[0], &c, 1, 0));  // blocks until the socket is shut down
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    EXPECT_TRUE(d.expired());
    EXPECT_LE(d.remaining(), 0);
}

// Half a second: a loaded machine's thread ends the deadline before it
// passes; the check comes once it would have passed.
TEST(RequestDeadline, EndedInTimeLeavesTheSocketAlone) {
    Pair p;
    {
        RequestDeadline d(0.5);
        ASSERT_EQ(0, d.watch(p.fd[0]));
        EXPECT_GT(d.remaining(), 0);
    }
    std::this_thread::sleep_for(milliseconds(650));
    EXPECT_TRUE(p.works());
}

TEST(RequestDeadline, ASocketWatchedLateIsShutAtOnce) {
    Pair p;
    RequestDeadline d(0);
    ASSERT_EQ(0, d.watch(p.fd[0]));
    EXPECT_TRUE(d.expired());
    char c;
    EXPECT_EQ(0, recv(p.fd[0], &c, 1, MSG_DONTWAIT));
}

TEST(RequestDeadline, ADescriptorNumberReusedMeanwhileIsNotTouched) {
    Pair first;
    RequestDeadline d(0.05);
    ASSERT_EQ(0, d.watch(first.fd[0]));
    close(first.fd[0]);
    first.fd[0] = -1;
    Pair second;  // takes the freed number
    for (auto until = steady_clock::now() + seconds(10); !d.expired() && steady_clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(d.expired());
    EXPECT_TRUE(second.works());
}

TEST(RequestDeadline, IsTheCurrentOneOfItsThreadOnly) {
    EXPECT_EQ(nullptr, RequestDeadline::current());
    RequestDeadline outer(10);
    EXPECT_EQ(&outer, RequestDeadline::current());
    {
        RequestDeadline inner(10);
        EXPECT_EQ(&inner, RequestDeadline::current());
        EXPECT_EQ(nullptr, std::async(std::launch::async, [] { return RequestDeadline::current(); }).get());
    }
    EXPECT_EQ(&outer, RequestDeadline::current());
}

TEST(RequestDeadline, ManyDeadlinesEachEndTheirOwnSocket) {
    Pair early, late;
    RequestDeadline slow(30);
    ASSERT_EQ(0, slow.watch(late.fd[0]));
    {
        RequestDeadline quick(0.05);
        ASSERT_EQ(0, quick.watch(early.fd[0]));
        char c;
        EXPECT_EQ(0, recv(early.fd[0], &c, 1, 0));
    }
    EXPECT_FALSE(slow.expired());
    EXPECT_TRUE(late.works());
}

// A close of a group: a request of another thread blocked in its read ends
// at once, one that another thread starts meanwhile is cut before it waits,
// the closing thread's own ends at the close's end of waits, and requests
// of another group, or after the close, are left alone.
TEST(RequestDeadline, AClosingGroupCutsItsRequestsAndBoundsItsOwn) {
    int group = 0, other = 0;
    Pair blocked, mine, elsewhere, later, after;
    std::promise<void> watching;
    auto reader = std::async(std::launch::async, [&] {
        RequestDeadline d(30, &group);
        EXPECT_EQ(0, d.watch(blocked.fd[0]));
        watching.set_value();
        char c;
        ssize_t n = recv(blocked.fd[0], &c, 1, 0);  // blocks until the close cuts it
        return std::make_pair(n, d.cut());
    });
    watching.get_future().wait();
    RequestDeadline foreign(30, &other);
    ASSERT_EQ(0, foreign.watch(elsewhere.fd[0]));
    auto start = steady_clock::now();
    {
        velkor::transport::ClosingGroup closing(&group, start + milliseconds(100));
        auto [n, cut] = reader.get();
        EXPECT_EQ(0, n);
        EXPECT_TRUE(cut);
        EXPECT_LT(steady_clock::now() - start, seconds(2));
        // another thread's request started while the close runs: cut at once
        EXPECT_TRUE(std::async(std::launch::async, [&] {
            RequestDeadline d(30, &group);
            EXPECT_EQ(0, d.watch(later.fd[0]));
            char c;
            return d.cut() && d.remaining() <= 0 && recv(later.fd[0], &c, 1, MSG_DONTWAIT) == 0;
        }).get());
        // the closing thread's own: one attempt, to the close's end of waits
        RequestDeadline own(30, &group);
        EXPECT_FALSE(own.cut());
        EXPECT_LE(own.remaining(), 0.1);
        ASSERT_EQ(0, own.watch(mine.fd[0]));
        char c;
        EXPECT_EQ(0, recv(mine.fd[0], &c, 1, 0));
        EXPECT_TRUE(own.expired());
        EXPECT_FALSE(own.cut());
    }
    EXPECT_FALSE(foreign.expired());
    EXPECT_TRUE(elsewhere.works());
    RequestDeadline afterwards(30, &group);
    ASSERT_EQ(0, afterwards.watch(after.fd[0]));
    EXPECT_FALSE(afterwards.cut());
    EXPECT_TRUE(after.works());
}
