// A process forked while other threads use the engines: the child closes or
// uses what it inherited without waiting for a thread that is not there,
// and the parent's socket and serial line work on after the child's close.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine/master_state.hpp"
#include "sim/engine/scheduler.hpp"
#include "transport/exchange_lock.hpp"
#include "transport/fork_child.hpp"
#include "transport/recording_sink.hpp"
#include "transport/stream_queue.hpp"
#include "transport/serial_line.hpp"
#include "transport/socket_base.hpp"

namespace t = velkor::transport;
using namespace std::chrono_literals;

namespace {

// Runs `child` in a forked process: its exit status (0: it returned true),
// or -1 when it did not end within the bound (it is killed).
int in_child(const std::function<bool()> &child) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(child() ? 0 : 1);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A thread that holds `lock` until released, taken before the fork.
template <typename Lock>
struct Holder {
    Lock &lock;
    std::mutex m;
    std::condition_variable cv;
    bool taken = false, done = false;
    std::thread th;
    explicit Holder(Lock &l) : lock(l) {
        th = std::thread([this] {
            lock.lock();
            std::unique_lock<std::mutex> hold(m);
            taken = true;
            cv.notify_all();
            cv.wait(hold, [this] { return done; });
            lock.unlock();
        });
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [this] { return taken; });
    }
    ~Holder() {
        {
            std::lock_guard<std::mutex> hold(m);
            done = true;
        }
        cv.notify_all();
        th.join();
    }
};

}  // namespace

TEST(ForkChild, LocksHeldByAnotherThreadAtTheForkAreFreeInTheChild) {
    t::ForkSafeLock<std::recursive_timed_mutex> object;
    struct Tag;
    std::mutex &process = t::process_lock<Tag>();
    Holder<t::ForkSafeLock<std::recursive_timed_mutex>> a(object);
    Holder<std::mutex> b(process);
    EXPECT_EQ(in_child([&] {
        object.lock();
        object.lock();  // still recursive
        object.unlock();
        object.unlock();
        bool free = process.try_lock();
        if (free) process.unlock();
        return free && object.try_lock_for(1ms);
    }), 0);
    EXPECT_FALSE(object.try_lock());  // the parent's holder still has it
}

// The queue of a master's stream and the line sink of a recording, held by
// another thread at the fork, are free in the child; the sink's pending
// lines are the parent's, which the child neither writes nor counts.
TEST(ForkChild, StreamQueueAndRecordingSinkHeldAtTheForkAreFreeInTheChild) {
    char path[] = "/tmp/velkor-sinkXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    t::StreamQueue<int> queue;
    velkor::sim::SampleQueue samples;
    t::RecordingSink sink(fd);
    ::close(fd);
    {
        std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
        sink.add_locked("parent\r\n");
    }
    {
        Holder<std::mutex> a(queue.mutex());
        Holder<t::ForkSafeLock<std::mutex>> b(sink.mutex());
        samples.put(std::string("x"));
        EXPECT_EQ(in_child([&] {
            queue.put(1);
            int got = 0;
            if (!queue.try_get(got) || got != 1 || samples.size() != 1) return false;
            std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
            sink.add_locked("child\r\n");
            return sink.flush_locked() && sink.close_locked() && sink.dropped_locked() == 0;
        }), 0);
    }
    std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
    EXPECT_TRUE(sink.close_locked());
    char buf[64] = {};
    int rd = ::open(path, O_RDONLY);
    ssize_t n = ::read(rd, buf, sizeof buf);
    ::close(rd);
    ::unlink(path);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "parent\r\n");
}

// An exchange lock held at the fork by a thread the child does not have is
// free there, and held by nobody; one held by the forking thread stays held
// by it (it goes on to release it), so a close it asks goes on beside it.
TEST(ForkChild, ExchangeLockOfAThreadNotInTheChildIsFreeThere) {
    t::ExchangeLock other, own;
    Holder<t::ExchangeLock> a(other);
    own.lock();
    ASSERT_TRUE(own.held_here());
    EXPECT_EQ(in_child([&] {
        if (other.held_here() || !own.held_here()) return false;
        if (!other.try_lock()) return false;
        bool here = other.held_here();
        other.unlock();
        if (own.beside().owns_lock()) return false;  // no wait for itself
        own.unlock();
        bool again = own.try_lock();
        return here && again && own.held_here();
    }), 0);
    EXPECT_TRUE(own.held_here());
    own.unlock();
    EXPECT_FALSE(other.try_lock());  // the parent's holder still has it
}

TEST(ForkChild, SchedulerStartsEmptyInTheChild) {
    for (bool pendingAtFork : {true, false}) {
        SCOPED_TRACE(pendingAtFork ? "a task pending at the fork" : "a task that ran before the fork");
        velkor::sim::DelayScheduler s;
        // as the simulator registers its scheduler
        static velkor::sim::DelayScheduler *current = nullptr;
        current = &s;
        static bool registered = false;
        if (!registered) {
            registered = true;
            ::pthread_atfork([] { if (current) current->beforeFork(); },
                             [] { if (current) current->afterForkParent(); },
                             [] { if (current) current->afterForkChild(); });
        }
        std::atomic<int> ran{0};
        // The fork comes once the sleeper is waiting (pending) or joined (ran):
        // a thread that is starting or ending holds the sanitizer runtime's own
        // locks, which keeps none of them across a fork, and the child's first
        // thread would wait for them for good.
        if (pendingAtFork) {
            std::atomic<bool> up{false};
            s.schedule(velkor::sim::DelayScheduler::Clock::now() + 1h, 1, [&] { ran += 100; });
            s.schedule(velkor::sim::DelayScheduler::Clock::now(), 3, [&] { up = true; });
            while (!up.load()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);  // and has gone back to its wait
        } else {
            s.schedule(velkor::sim::DelayScheduler::Clock::now(), 1, [&] { ++ran; });
            while (ran.load() == 0 || s.threadRunning()) std::this_thread::sleep_for(1ms);
            s.waitIdle();
        }
        EXPECT_EQ(in_child([&] {
            if (s.pending() != 0 || s.threadRunning()) return false;
            int before = ran.load();
            s.schedule(velkor::sim::DelayScheduler::Clock::now(), 2, [&] { ++ran; });
            s.waitIdle();
            return ran.load() == before + 1;
        }), 0);
        EXPECT_EQ(s.pending(), pendingAtFork ? 1u : 0u);  // the parent's schedule is its own
        s.cancelAll();
        s.waitIdle();
        current = nullptr;
    }
}

TEST(ForkChild, ChildsCloseOfASocketLeavesTheParentsLink) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    t::SharedFd mine(pair[0]);
    EXPECT_EQ(in_child([&] {
        mine.close();
        return !mine.is_open();
    }), 0);
    ASSERT_EQ(::write(pair[1], "ab", 2), 2);
    char got[2] = {};
    EXPECT_EQ(::read(mine.fd(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ab");
    ASSERT_EQ(::write(mine.fd(), "c", 1), 1);  // not shut down for writing either
    EXPECT_EQ(::read(pair[1], got, 1), 1);
    ::close(pair[1]);
}

TEST(ForkChild, ChildsCloseOfASerialLineLeavesTheParentsLine) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    t::SerialLine line;
    line.open(name, t::SerialSettings{});
    // a reader of the parent waits on the line (and holds its lock) at the fork
    std::vector<std::uint8_t> first;
    std::thread reader([&] { first = line.read(1, std::chrono::microseconds(5'000'000)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(in_child([&] {
        line.close();
        return !line.is_open();
    }), 0);
    ASSERT_EQ(::write(master, "xy", 2), 2);
    reader.join();
    EXPECT_EQ(first, std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(line.read(1, std::chrono::microseconds(1'000'000)), std::vector<std::uint8_t>{'y'});
    int excl = 0;  // the device still ours alone
    ASSERT_EQ(::ioctl(line.fd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    line.close();
    ::close(master);
}

namespace {
void on_signal(int) {}
// The line a handler forks from inside its read, the device the child opens
// and the child's exit status (-2 until it ran).
t::SerialLine *readLine = nullptr;
const char *childDevice = nullptr;
std::atomic<int> childStatus{-2};
// A signal handler of the reading thread that forks once; the child opens
// the line on another device.
void fork_and_open() {
    int expected = -2;
    if (!childStatus.compare_exchange_strong(expected, -3)) return;
    childStatus = in_child([] {
        try {
            readLine->open(childDevice, t::SerialSettings{});
        } catch (...) {
            return false;
        }
        return readLine->is_open();
    });
}
}  // namespace

// A child forked from inside a read of the line (by a signal handler that
// the read's wait runs) is inside no call of the line: it opens the line
// anew.  The parent's read goes on to its own byte.
TEST(ForkChild, ChildForkedInsideAReadOpensTheLine) {
    int master = -1, slave = -1, other = -1, otherSlave = -1;
    char name[256], otherName[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(::openpty(&other, &otherSlave, otherName, nullptr, nullptr), 0);
    ::close(slave);
    ::close(otherSlave);
    struct sigaction sa {}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART: the read's wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    t::SerialLine line;
    line.open(name, t::SerialSettings{});
    readLine = &line;
    childDevice = otherName;
    t::set_interrupt_check(&fork_and_open);
    std::vector<std::uint8_t> got;
    std::thread reader([&] { got = line.read(1, std::chrono::microseconds(20'000'000)); });
    // Until the reader has gone into its wait, a signal finds it elsewhere.
    while (childStatus.load() == -2) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    while (childStatus.load() == -3) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::write(master, "x", 1), 1);
    reader.join();
    t::set_interrupt_check(nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(childStatus.load(), 0);
    EXPECT_EQ(got, std::vector<std::uint8_t>{'x'});
    line.close();
    ::close(master);
    ::close(other);
}
