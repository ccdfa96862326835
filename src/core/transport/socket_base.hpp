// What the socket engines share: the time-out error, IPv4 name resolution,
// waiting for a descriptor with a time-out, and socket addresses as text.
// Plain C++ without Python: callers release the GIL around blocking calls.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "proto/seconds.hpp"
#include "transport/fork_child.hpp"
#include "transport/pinger.hpp"  // ResolveError

namespace velkor::transport {

// A blocking operation found no progress within the socket's time-out.
struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("timed out") {}
};

[[noreturn]] void throw_errno(const char *what);

// A time-out in seconds: none blocks without limit, 0 polls.
using Timeout = std::optional<double>;

// Seconds as a span of the steady clock: std::domain_error for NaN,
// std::overflow_error beyond the clock's range.  A deadline is made with
// proto::deadline_after, which also keeps the sum within the clock.
inline std::chrono::steady_clock::duration steady_span(double seconds) { return proto::span_of(seconds); }

// Waits until `fd` is ready for `events` (POLLIN / POLLOUT) or the time-out
// passes (throws TimedOut).  EINTR is retried with the time left.
void wait_ready(int fd, short events, Timeout timeout);
// The same wait; false when the time-out passed.
bool poll_ready(int fd, short events, Timeout timeout);

// A socket descriptor that threads share.  Every operation holds a Use for
// as long as it works with the number.  close() marks the descriptor closed
// and shuts the socket down, which wakes every thread that waits on it in
// poll (a shut-down socket reads as ready); the number itself is freed when
// the last Use ends.  So no thread sleeps on a closed socket, and none polls
// or reads a number the system has meanwhile given to another file.
//
// A process forked from the one that opened the socket holds the same socket
// through its copy of the descriptor: a shutdown there would end the
// opener's link too.  There close() only marks the copy closed and frees its
// number (once its own uses end); the shutdown is the opener's alone.
class SharedFd {
public:
    explicit SharedFd(int fd) : fd_(fd) {}
    ~SharedFd() { close(); }
    SharedFd(const SharedFd &) = delete;
    SharedFd &operator=(const SharedFd &) = delete;

    class Use {
    public:
        Use(Use &&o) noexcept : owner_(o.owner_), fd_(o.fd_) { o.owner_ = nullptr; }
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        ~Use() {
            if (owner_) owner_->release();
        }
        int fd() const { return fd_; }
        // Waits until the socket is ready for `events`: false when the
        // time-out passed; a close meanwhile throws std::system_error EBADF.
        bool ready(short events, Timeout timeout) const;
        // The same wait; the time-out throws TimedOut.
        void wait(short events, Timeout timeout) const;
        // Throws std::system_error EBADF (with `what`) when the socket was closed.
        void check_open(const char *what) const;

    private:
        friend class SharedFd;
        Use(const SharedFd *owner, int fd) : owner_(owner), fd_(fd) {}
        const SharedFd *owner_;
        int fd_;
    };

    // A use of the open descriptor; throws std::system_error EBADF (with
    // `what`) once it is closed.
    Use use(const char *what) const;
    // The start of a close that still talks over the socket: from now on a
    // wait of any thread but a closing one (ClosingThread) fails with EBADF,
    // those in flight within a moment (they look between short polls); a
    // closing thread's waits end at `until` at most, so that the close's own
    // requests to peers that do not answer cost that time once, however
    // many they are.  An earlier `until` of a close already begun stays.
    void end_waits(std::chrono::steady_clock::time_point until);
    // A close began (end_waits).
    bool closing() const { return endBy_.load() != 0; }
    bool is_open() const { return (state_.load() & kClosed) == 0; }
    int fd() const { return is_open() ? fd_.load() : -1; }  // -1 once closed
    void close();  // idempotent
    // False in a process forked from the one that opened the socket.
    bool opened_here() const { return opener_.here(); }

private:
    static constexpr std::uint64_t kClosed = 1, kOneUse = 2;
    // The end of the closing threads' waits as steady-clock ticks; 0: no
    // close has begun.
    std::atomic<std::chrono::steady_clock::rep> endBy_{0};
    void release() const;
    mutable std::atomic<std::uint64_t> state_{0};  // uses x kOneUse, plus kClosed
    mutable std::atomic<int> fd_;
    OpenerProcess opener_;
};

// Marks the calling thread, while it lives, as one that runs a close: its
// waits on a socket whose waits a close ended (SharedFd::end_waits) go on,
// until the close's end of waits.
class ClosingThread {
public:
    ClosingThread();
    ~ClosingThread();
    ClosingThread(const ClosingThread &) = delete;
    ClosingThread &operator=(const ClosingThread &) = delete;
    static bool here();
};

// The IPv4 address of a dotted address or host name (port in host order).
sockaddr_in resolve_ipv4(const std::string &host, unsigned short port);

// Dotted text and port of an IPv4 socket address.
std::string address_text(const sockaddr_in &a);
inline unsigned short port_of(const sockaddr_in &a) { return ntohs(a.sin_port); }

// Sets the socket option at socket level (SO_REUSEADDR, SO_BROADCAST ...).
void set_socket_flag(int fd, int option, bool on);

// A TCP connection given up.  A plain close (or shutdown) keeps what is
// queued on it: the system goes on sending it after the close, so a
// request that failed for want of an answer while the link was dark would
// reach the peer once the link is back, after the requests that followed it
// on a new connection.  A reset drops everything queued and tells the peer
// so: it is what a connection given up with bytes unsent or an answer owed
// ends with.
//
// Whether the socket holds bytes the peer has not acknowledged (false for
// what is no connected TCP socket).
bool unacknowledged_bytes(int fd) noexcept;
// Resets the connection now (the descriptor stays open, and the system
// sends nothing of it again; every thread that waits on it wakes, its
// reads fail with ECONNRESET); a later close sends nothing either.
// Returns false, changing nothing, for what is no TCP connection.
bool reset_connection(int fd) noexcept;

}  // namespace velkor::transport
