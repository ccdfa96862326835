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

TEST(RequestDeadline, EndedInTimeLeavesTheSocketAlone) {
    Pair p;
    {
        RequestDeadline d(0.05);
        ASSERT_EQ(0, d.watch(p.fd[0]));
        EXPECT_GT(d.remaining(), 0);
    }
    std::this_thread::sleep_for(milliseconds(150));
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
    std::this_thread::sleep_for(milliseconds(150));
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
