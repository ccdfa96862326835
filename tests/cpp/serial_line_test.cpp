// The serial-line engine against pseudo-terminals.
#include "transport/serial_line.hpp"
#include "raised_elsewhere.hpp"
#include "transport/socket_base.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

using namespace velkor::transport;
using namespace std::chrono_literals;

namespace {

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
        // The engine opens the slave by path; our own descriptor is not needed.
        ::close(slave);
        slave = -1;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    void send(const std::string &s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
    std::string take(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(master, out.data() + got, n - got);
            if (r <= 0) break;
            got += std::size_t(r);
        }
        out.resize(got);
        return out;
    }
};

std::string text(const std::vector<std::uint8_t> &v) { return std::string(v.begin(), v.end()); }

int error_of(auto &&f) {
    try {
        f();
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    return 0;
}

}  // namespace

TEST(SerialLine, ReadsWhatCameWithinTheTimeout) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    pty.send("abc");
    // the terminal hands the bytes on in a kernel worker of its own
    for (auto until = std::chrono::steady_clock::now() + 10s;
         line.in_waiting() < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(line.in_waiting(), 3u);
    EXPECT_EQ(text(line.read(2, 100ms)), "ab");               // exactly n when there
    EXPECT_EQ(text(line.read(10, 50ms)), "c");                // partial at the time-out
    EXPECT_EQ(text(line.read(10, 0us)), "");                  // nothing waiting, no wait
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(line.read(1, 80ms)), "");                  // silent line: time-out
    EXPECT_GE(std::chrono::steady_clock::now() - start, 75ms);
}

TEST(SerialLine, ReadCollectsBytesArrivingInPieces) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    std::thread peer([&] {
        for (const char *piece : {"12", "34", "56"}) {
            std::this_thread::sleep_for(15ms);
            pty.send(piece);
        }
    });
    EXPECT_EQ(text(line.read(6, std::nullopt)), "123456");
    peer.join();
}

TEST(SerialLine, WritesEverythingAndIsRaw) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    std::string data = "\x00\r\n\x11\x13\x7f" + std::string(10000, 'x');
    std::thread reader([&] { EXPECT_EQ(pty.take(data.size()), data); });
    line.write(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    reader.join();
}

TEST(SerialLine, OpensExclusively) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    int excl = 0;
    ASSERT_EQ(::ioctl(line.fd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
}

TEST(SerialLine, CloseReleasesTheExclusiveMark) {
    // Someone else holds the device open across our close and reopen (as
    // the other end of a pseudo-terminal always does): without the release,
    // the reopen would fail with EBUSY for any user but the superuser.
    Pty pty;
    int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    SerialLine line;
    line.open(pty.path, {});
    line.close();
    int excl = 1;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    line.open(pty.path, {});
    EXPECT_TRUE(line.is_open());
    line.close();
    ::close(other);
}

TEST(SerialLine, Failures) {
    SerialLine line;
    EXPECT_EQ(error_of([&] { line.open("/dev/no-such-port-here", {}); }), ENOENT);
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(error_of([&] { line.read(1, 0us); }), EBADF);
    std::uint8_t b = 0;
    EXPECT_EQ(error_of([&] { line.write(&b, 1); }), EBADF);
    Pty pty;
    EXPECT_EQ(error_of([&] { line.open(pty.path, {.baudrate = 12345}); }), EINVAL);
}

TEST(SerialLine, LostPeerIsAnErrorNotATimeout) {
    auto pty = std::make_unique<Pty>();
    SerialLine line;
    line.open(pty->path, {});
    pty.reset();  // the other end goes away, as an unplugged device
    EXPECT_EQ(error_of([&] { line.read(1, 200ms); }), EIO);
}

// A device that went away (a pulled cable) owes no late answer: the
// exchange the loss cut leaves no mark, and an earlier mark goes with it, so
// the line opened again after a reconnect waits for nothing.
TEST(SerialLine, ALineWhoseDeviceWentAwayOwesNoLateAnswer) {
    auto pty = std::make_unique<Pty>();
    SerialLine line;
    line.open(pty->path, {});
    line.mark_late_answer(10s);
    pty.reset();
    EXPECT_EQ(error_of([&] { line.read(1, 200ms); }), EIO);
    EXPECT_FALSE(line.late_mark());
    line.mark_late_answer(10s);
    EXPECT_FALSE(line.late_mark());
}

TEST(SerialLine, CloseWakesABlockedReader) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    int err = -1;
    std::thread reader([&] { err = error_of([&] { line.read(1, std::nullopt); }); });
    std::this_thread::sleep_for(30ms);
    line.close();
    reader.join();
    EXPECT_EQ(err, EBADF);
    EXPECT_FALSE(line.is_open());
}

TEST(SerialLine, SettleLetsAMarkedLineFallQuiet) {
    using clock = std::chrono::steady_clock;
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    EXPECT_FALSE(line.settle());  // unmarked: nothing to wait for

    // A late answer within the bound: the wait ends once it has come and
    // the line is quiet again, long before the bound; its bytes stay for the
    // caller's drop.
    auto start = clock::now();
    line.mark_late_answer(10s);
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        pty.send("late");
    });
    EXPECT_TRUE(line.settle());
    late.join();
    EXPECT_GE(clock::now() - start, 30ms);
    EXPECT_LT(clock::now() - start, 5s);
    EXPECT_EQ(line.in_waiting(), 4u);
    EXPECT_FALSE(line.settle());  // the mark is spent
    line.read(4, 0us);

    // A silent line: the wait lasts the bound.
    start = clock::now();
    line.mark_late_answer(80ms);
    EXPECT_TRUE(line.settle());
    EXPECT_GE(clock::now() - start, 80ms);

    // Bytes that keep coming (until the wait has ended, 10 s at the most)
    // never stretch the wait beyond the bound.
    std::atomic<bool> stop{false}, stillChattering{false};
    std::thread chatter([&] {
        for (auto until = clock::now() + 10s; !stop;) {
            if (clock::now() >= until) return;
            pty.send("x");
            std::this_thread::sleep_for(2ms);
        }
        stillChattering = true;
    });
    line.mark_late_answer(100ms);
    EXPECT_TRUE(line.settle());
    stop = true;
    chatter.join();
    EXPECT_TRUE(stillChattering);
}

// The longest read time-out a host value can give: the late answer is still
// waited for (the mark saturates at the clock's end instead of wrapping into
// the past, which would end the wait at once).
TEST(SerialLine, SettleAfterTheLongestReadTimeout) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    line.mark_late_answer(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds::max()));
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        pty.send("late");
    });
    EXPECT_TRUE(line.settle());
    EXPECT_EQ(line.in_waiting(), 4u);
    late.join();
}

// An answer still owed when the line closes comes on whatever line opens the
// device next: the mark goes over to it, and only to the same device.
TEST(SerialLine, ALateAnswerMarkOutlivesTheClose) {
    Pty pty, other;
    {
        SerialLine line;
        line.open(pty.path, {});
        line.mark_late_answer(10s);
    }
    SerialLine elsewhere;
    elsewhere.open(other.path, {});
    EXPECT_FALSE(elsewhere.late_mark());
    elsewhere.close();  // opened exclusively
    SerialLine next;
    next.open(pty.path, {});
    EXPECT_TRUE(next.late_mark());
    next.clear_late_mark();
    next.close();
    next.open(pty.path, {});
    EXPECT_FALSE(next.late_mark());  // waited for: the next open owes nothing
    SerialLine unmarked;
    unmarked.open(other.path, {});
    unmarked.close();
    unmarked.open(other.path, {});
    EXPECT_FALSE(unmarked.late_mark());
}

// A close that has begun ends a settle as it ends every wait: another
// thread's at once with EBADF, the closing thread's at the close's end of
// waits.  Either way the answer has not been seen, and the mark stays (the
// next open of the device takes it over).
TEST(SerialLine, ACloseEndsASettleAndLeavesTheAnswerOwed) {
    using clock = std::chrono::steady_clock;
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    line.mark_late_answer(20s);
    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        line.end_waits(clock::now() + 20s);
    });
    auto start = clock::now();
    EXPECT_EQ(error_of([&] { line.settle(); }), EBADF);
    closer.join();
    EXPECT_LT(clock::now() - start, 10s);  // the mark's 20 s never waited for
    EXPECT_TRUE(line.late_mark());
    EXPECT_EQ(error_of([&] { line.idle(1ms); }), EBADF);

    ClosingThread closing;
    line.close();
    SerialLine own;
    own.open(pty.path, {});
    ASSERT_TRUE(own.late_mark());  // left by the close
    own.end_waits(clock::now() + 80ms);
    start = clock::now();
    EXPECT_TRUE(own.settle());
    EXPECT_GE(clock::now() - start, 70ms);
    EXPECT_LT(clock::now() - start, 10s);
    EXPECT_TRUE(own.late_mark());
}

// A close's wake from one thread while another closes and opens the line
// again: the wake lands in the line's own pipe (ThreadSanitizer sees the
// order), and the reopened line works.
TEST(SerialLine, AWakeBesideAReopen) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) line.end_waits(std::chrono::steady_clock::now());
    });
    for (int i = 0; i < 200; ++i) line.open(pty.path, {});
    stop = true;
    waker.join();
    line.open(pty.path, {});
    pty.send("ok");
    EXPECT_EQ(text(line.read(2, 2s)), "ok");
}

// A read's wait on a silent line ends by a raise that another thread's
// handler made, long before its time-out.
TEST(SerialLine, AHandlerThatRaisesEndsAReadsWaitWhereverTheSignalWasTaken) {
    Pty pty;
    SerialLine line;
    line.open(pty.path, {});
    raised_elsewhere::expect_ended_by_a_raise([&] { line.read(1, 60s); });
}
