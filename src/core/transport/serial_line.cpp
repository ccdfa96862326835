#include "transport/serial_line.hpp"
#include "transport/interrupt.hpp"
#include "transport/socket_base.hpp"
#include "proto/seconds.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <map>
#include <new>
#include <system_error>

namespace velkor::transport {

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const char *what) {
    throw std::system_error(err, std::generic_category(), what);
}

// The late-answer marks of devices closed while an answer was still owed:
// device path -> the end of the mark.  Ended marks are dropped as marks are
// left, so the table holds no more than the devices closed within one read
// time-out.
class OwedAnswers {
public:
    void leave(const std::string &path, clock::rep until) {
        std::lock_guard<std::mutex> g(mutex_);
        const clock::rep now = clock::now().time_since_epoch().count();
        for (auto it = owed_.begin(); it != owed_.end();)
            it = it->second <= now ? owed_.erase(it) : std::next(it);
        if (until > now) owed_[path] = until;
    }
    clock::rep take(const std::string &path) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = owed_.find(path);
        if (it == owed_.end()) return 0;
        clock::rep until = it->second;
        owed_.erase(it);
        return until > clock::now().time_since_epoch().count() ? until : 0;
    }

    void renew() noexcept {
        new (&mutex_) std::mutex;
        new (&owed_) decltype(owed_);
    }

private:
    std::mutex mutex_;
    std::map<std::string, clock::rep> owed_;
};

OwedAnswers &owed_answers() {
    // Never freed: closes may run at exit.  A forked child starts with none
    // (a thread of the parent may hold its lock at the fork).
    static auto *table = [] {
        auto *made = new OwedAnswers();
        renew_in_forked_child(made, [](void *p) { static_cast<OwedAnswers *>(p)->renew(); });
        return made;
    }();
    return *table;
}

}  // namespace

unsigned baud_constant(unsigned baudrate) {
    switch (baudrate) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
#ifdef B460800
        case 460800: return B460800;
#endif
#ifdef B921600
        case 921600: return B921600;
#endif
        default: throw_errno(EINVAL, "baud rate");
    }
}

SerialLine::~SerialLine() { close(); }

class SerialLine::InUse {
public:
    explicit InUse(SerialLine &line) : line_(line) {
        line.refuse_user_here();
        guard_ = std::unique_lock<std::mutex>(line.mutex_, std::defer_lock);
        if (!must_not_wait())
            guard_.lock();
        else if (!guard_.try_lock())
            refuse_busy_lock();
        line.user_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        lock_taken_here();
    }
    ~InUse() {
        lock_released_here();
        line_.user_.store(std::thread::id(), std::memory_order_relaxed);
        if (line_.closeAsked_.exchange(false)) line_.close_locked();
    }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;

private:
    SerialLine &line_;
    std::unique_lock<std::mutex> guard_;
};

void SerialLine::refuse_user_here() const {
    if (user_.load(std::memory_order_relaxed) == std::this_thread::get_id()) refuse_own_lock();
}

bool SerialLine::is_open() const { return fd_ >= 0; }

void SerialLine::open(const std::string &path, const SerialSettings &settings) {
    // A forked child is inside no read or write of the line, even one forked
    // from inside a read: it adopts the line before it looks at its user.
    adopt();
    refuse_user_here();
    close();
    unsigned speed = baud_constant(settings.baudrate);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "open");
    auto fail = [fd](int err, const char *what) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw_errno(err, what);
    };
    // Modem lines first: the device sees them inactive before any byte.
    if (settings.dropRtsDtr) {
        int bits = TIOCM_RTS | TIOCM_DTR;
        // Pseudo-terminals have no modem lines; that is not an error.
        if (::ioctl(fd, TIOCMBIC, &bits) < 0 && errno != ENOTTY && errno != EINVAL) fail(errno, "TIOCMBIC");
    }
    if (settings.exclusive && ::ioctl(fd, TIOCEXCL) < 0) fail(errno, "TIOCEXCL");
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) fail(errno, "tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) < 0) fail(errno, "tcsetattr");
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) fail(errno, "pipe");
    std::lock_guard<std::mutex> guard(mutex_);
    fd_ = fd;
    path_ = path;
    opener_.reset();
    hungUp_ = false;
    lost_.store(false);
    wake_r_ = pipefd[0];
    {
        std::lock_guard<std::mutex> w(wakeMutex_);
        wake_w_ = pipefd[1];
    }
    endBy_.store(0);
    if (clock::rep until = owed_answers().take(path); until > lateUntil_.load()) lateUntil_.store(until);
}

void SerialLine::end_waits(clock::time_point until) {
    adopt();
    clock::rep none = 0;
    if (!endBy_.compare_exchange_strong(none, std::max<clock::rep>(until.time_since_epoch().count(), 1))) return;
    // Wakes the waits in flight; the pipe stays readable, so every later
    // wait of another thread fails too.
    wake();
}

void SerialLine::wake() noexcept {
    std::lock_guard<std::mutex> w(wakeMutex_);
    if (wake_w_ >= 0) {
        char one = 1;
        (void) !::write(wake_w_, &one, 1);
    }
}

void SerialLine::adopt() noexcept {
    process_.adopt([this] {
        new (&mutex_) std::mutex;
        new (&wakeMutex_) std::mutex;
        // No read or write of this process is inside the line.
        user_.store(std::thread::id(), std::memory_order_relaxed);
        closeAsked_.store(false);
        // Our copies of the shared pipe are closed; that leaves the other
        // process's pipe as it is.
        for (int *fd : {&wake_r_, &wake_w_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        int pipefd[2];
        if (fd_ >= 0 && ::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_r_ = pipefd[0];
            wake_w_ = pipefd[1];
        }
    });
}

void SerialLine::close() noexcept {
    adopt();
    wake();
    // Asked by the thread inside a read or write (a signal handler its wait
    // runs): that call closes the line as it ends, the wake above ends its
    // wait.
    if (user_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        closeAsked_.store(true);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    close_locked();
}

void SerialLine::close_locked() noexcept {
    // The exclusive mark belongs to the device, not to our descriptor: it
    // would outlive our close while anyone else holds the device open (the
    // other end of a pseudo-terminal does), and refuse every later open,
    // ours included, to all but the superuser.  A forked process that
    // inherited the line leaves the mark to the opener, which holds it still.
    if (fd_ >= 0) {
        if (opener_.here()) ::ioctl(fd_, TIOCNXCL);
        if (clock::rep until = lateUntil_.load(); until && !lost_.load()) owed_answers().leave(path_, until);
    }
    {
        // The write end first: no wake finds it open with its read end gone.
        std::lock_guard<std::mutex> w(wakeMutex_);
        if (wake_w_ >= 0) ::close(wake_w_);
        wake_w_ = -1;
    }
    for (int *fd : {&fd_, &wake_r_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::optional<clock::time_point> SerialLine::close_bound() const {
    clock::rep end = endBy_.load();
    if (!end) return std::nullopt;
    if (!ClosingThread::here()) throw_errno(EBADF, "port closed");
    return clock::time_point(clock::duration(end));
}

// Waits for `events` on the line or for a close; false on time-out.
bool SerialLine::wait(short events, std::optional<clock::time_point> deadline) {
    // A closing thread's wait ends at the close's end of waits and leaves
    // the wake pipe, which the close's start filled, to the others.
    bool closing = false;
    if (clock::rep end = endBy_.load(); end && ClosingThread::here()) {
        closing = true;
        auto closeEnd = clock::time_point(clock::duration(end));
        if (!deadline || closeEnd < *deadline) deadline = closeEnd;
    }
    const int turnMs = interrupt_turn_ms();
    for (;;) {
        // A deadline that has passed (the process may have been stopped
        // meanwhile) still looks once at what has come.  On the thread that
        // runs the signal handlers, in turns of kInterruptTurn at most, each
        // followed by the interrupt check: a Ctrl-C that another thread took
        // ends the wait too.  Elsewhere one wait, to the deadline or a close.
        int ms = turnMs;
        if (deadline) ms = proto::wait_millis(*deadline - clock::now(), turnMs < 0 ? INT_MAX : turnMs);
        pollfd pfd[2] = {{fd_, events, 0}, {wake_r_, POLLIN, 0}};
        int rc = ::poll(pfd, closing ? 1 : 2, ms);
        if (rc < 0) {
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            throw_errno(errno, "poll");
        }
        if (rc == 0) {
            if (ms == 0) return false;
            check_interrupt();
            continue;  // the next look ends the wait at its deadline
        }
        if (pfd[1].revents) throw_errno(EBADF, "port closed");
        if (pfd[0].revents & POLLNVAL) throw_errno(EBADF, "poll");
        // A hung-up line (unplugged device, pseudo-terminal without its
        // other end) may still hold bytes; the caller reads them first.
        if (pfd[0].revents & (POLLHUP | POLLERR)) hungUp_ = true;
        if (pfd[0].revents & (events | POLLHUP | POLLERR)) return true;
    }
}

std::vector<std::uint8_t> SerialLine::read(std::size_t n, std::optional<std::chrono::microseconds> timeout) {
    adopt();
    InUse inUse(*this);
    if (fd_ < 0) throw_errno(EBADF, "port not open");
    std::optional<clock::time_point> deadline;
    if (timeout) deadline = proto::deadline_after(clock::now(), *timeout);
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        std::uint8_t buf[4096];
        std::size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = ::read(fd_, buf, want);
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
            continue;
        }
        // Nothing there: 0 in raw mode without a minimum, or EAGAIN.
        if (got < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (got < 0 && errno != EAGAIN) fail_io(errno, "read");
        if (hungUp_) fail_io(EIO, "device reports readiness to read but returned no data");
        if (timeout && timeout->count() == 0) break;
        if (!wait(POLLIN, deadline)) break;
    }
    return out;
}

void SerialLine::write(const std::uint8_t *data, std::size_t size) {
    adopt();
    InUse inUse(*this);
    if (fd_ < 0) throw_errno(EBADF, "port not open");
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd_, data + done, size - done);
        if (put > 0) {
            done += std::size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (put < 0 && errno != EAGAIN) fail_io(errno, "write");
        wait(POLLOUT, std::nullopt);
    }
}

std::size_t SerialLine::in_waiting() {
    adopt();
    refuse_user_here();
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0) throw_errno(EBADF, "port not open");
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) < 0) throw_errno(errno, "FIONREAD");
    return std::size_t(n);
}

void SerialLine::fail_io(int err, const char *what) {
    if (err == EIO || err == ENXIO || err == ENODEV) {
        lost_.store(true);
        lateUntil_.store(0);
    }
    throw_errno(err, what);
}

void SerialLine::mark_late_answer(std::chrono::microseconds within) {
    if (lost_.load()) return;
    lateUntil_.store(proto::deadline_after(clock::now(), within).time_since_epoch().count());
}

std::optional<clock::time_point> SerialLine::late_mark() const {
    clock::rep until = lateUntil_.load();
    if (until == 0) return std::nullopt;
    return clock::time_point{clock::duration(until)};
}

void SerialLine::clear_late_mark() { lateUntil_.store(0); }

void SerialLine::idle(std::chrono::microseconds span) {
    adopt();
    clock::time_point until = proto::deadline_after(clock::now(), span);
    if (auto end = close_bound(); end && *end < until) until = *end;
    int ms = proto::wait_millis(until - clock::now(), INT_MAX);
    if (ms > 0 && ::poll(nullptr, 0, ms) < 0 && errno == EINTR) check_interrupt();
}

bool SerialLine::settle(std::chrono::microseconds gap) {
    std::optional<clock::time_point> until = late_mark();
    if (!until) return false;
    // The count of waiting bytes is sampled: a change is an arrival (or a
    // read by another reader); once bytes have come, an unchanged count for
    // `gap` is the quiet line.  Only a wait that ends so, or at the end of
    // the mark, clears it; whatever else ends it (a signal's cut throws
    // through here) leaves the answer owed.
    constexpr std::chrono::microseconds kSample{1000};
    std::size_t seen = 0;
    bool came = false;
    auto changed = clock::now();
    for (auto now = changed; now < *until; now = clock::now()) {
        std::size_t n;
        try {
            n = in_waiting();
        } catch (const std::system_error &) {
            return true;  // closed or failed: the caller's next step reports it
        }
        came = came || n > 0;
        if (n != seen) {
            seen = n;
            changed = now;
        } else if (came && now - changed >= gap) {
            break;
        }
        // The closing thread's wait ends at the close's end of waits.
        if (auto end = close_bound(); end && *end <= now) return true;
        idle(std::min(kSample, std::chrono::duration_cast<std::chrono::microseconds>(*until - now) +
                                   std::chrono::microseconds(1)));
    }
    clear_late_mark();
    return true;
}

}  // namespace velkor::transport
