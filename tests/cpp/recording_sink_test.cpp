// The line sink of a recording file: lines a refusing file does not take
// stay pending and go out once it takes them; past the bound, whole lines
// are dropped and counted.  The file refuses through a pipe whose reader
// is not reading (a full pipe refuses with EAGAIN).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "transport/recording_sink.hpp"

namespace t = velkor::transport;

namespace {

struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) == 0) rd = fds[0], wr = fds[1];
    }
    ~Pipe() {
        if (rd >= 0) ::close(rd);
        if (wr >= 0) ::close(wr);
    }
    // Fills the pipe up to `room` bytes free.
    void fill(std::size_t room) {
        int size = ::fcntl(wr, F_GETPIPE_SZ);
        std::string block(static_cast<std::size_t>(size) - room, 'f');
        ASSERT_EQ(::write(wr, block.data(), block.size()), (ssize_t) block.size());
    }
    std::string drain() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(rd, buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }
};

}  // namespace

TEST(RecordingSink, RefusedLinesStayPendingAndGoOutLater) {
    Pipe p;
    ASSERT_GE(p.wr, 0);
    t::RecordingSink sink(p.wr);
    ASSERT_TRUE(sink.ok());
    p.fill(5);  // room for a part of the lines at most
    std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        std::string line = "line " + std::to_string(i) + "\r\n";
        sink.add_locked(line);
        expected += line;
    }
    EXPECT_FALSE(sink.flush_locked());
    EXPECT_EQ(sink.error_locked(), EAGAIN);
    EXPECT_GT(sink.pending_bytes_locked(), 0u);
    std::string got = p.drain();
    EXPECT_TRUE(sink.flush_locked());
    got += p.drain();
    EXPECT_EQ(got.substr(got.find_first_not_of('f')), expected);
    EXPECT_EQ(sink.dropped_locked(), 0u);
    EXPECT_TRUE(sink.close_locked());
}

TEST(RecordingSink, PastTheBoundWholeLinesAreDroppedAndCounted) {
    Pipe p;
    ASSERT_GE(p.wr, 0);
    t::RecordingSink sink(p.wr);
    p.fill(0);
    std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
    sink.set_limit_locked(27);
    for (const char *line : {"0123456789\r\n", "abcdefghij\r\n", "dropped\r\n", "x\r\n"}) sink.add_locked(line);
    EXPECT_FALSE(sink.flush_locked());
    EXPECT_EQ(sink.dropped_locked(), 1u);  // the third line did not fit; the fourth did
    // still refused at the close: what is pending is lost, counted per line
    EXPECT_FALSE(sink.close_locked());
    EXPECT_EQ(sink.dropped_locked(), 4u);
}
