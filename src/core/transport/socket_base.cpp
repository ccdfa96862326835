#include "transport/socket_base.hpp"
#include "transport/interrupt.hpp"
#include "proto/seconds.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>

namespace velkor::transport {

void throw_errno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

void wait_ready(int fd, short events, Timeout timeout) {
    if (!poll_ready(fd, events, timeout)) throw TimedOut();
}

bool poll_ready(int fd, short events, Timeout timeout) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::time_point::max();
    if (timeout) deadline = proto::deadline_after(clock::now(), *timeout < 0 ? 0.0 : *timeout);
    // On the thread that runs the signal handlers, in turns of
    // kInterruptTurn at most, each followed by the interrupt check: a Ctrl-C
    // that another thread took ends the wait too.  Elsewhere one wait.
    const int turnMs = interrupt_turn_ms();
    for (;;) {
        int ms = timeout ? proto::wait_millis(deadline - clock::now(), turnMs < 0 ? INT_MAX : turnMs) : turnMs;
        pollfd pfd{fd, events, 0};
        int rc = ::poll(&pfd, 1, ms);
        if (rc > 0) return true;  // ready, or an error condition the next call reports
        if (rc == 0) {
            if (ms != 0) check_interrupt();  // a look that did not wait needs none
            if (clock::now() >= deadline) return false;
            continue;  // the turn ended, or woke a little early (the poll counts whole milliseconds)
        }
        if (errno != EINTR) throw_errno("poll");
        check_interrupt();
    }
}

// ---- SharedFd

SharedFd::Use SharedFd::use(const char *what) const {
    std::uint64_t s = state_.fetch_add(kOneUse);
    Use u(this, fd_.load());
    if (s & kClosed) {
        errno = EBADF;
        throw_errno(what);  // u lets go of the descriptor
    }
    return u;
}

void SharedFd::release() const {
    // The last use of a closed descriptor frees the number; a use that
    // found it closed can be that last one too, hence the exchange.
    if (state_.fetch_sub(kOneUse) - kOneUse == kClosed) {
        int fd = fd_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
}

void SharedFd::close() {
    // Held while shutting down, so the number cannot be freed before.
    state_.fetch_add(kOneUse);
    Use self(this, fd_.load());
    if (state_.fetch_or(kClosed) & kClosed) return;
    // A copy inherited by a forked process: its close leaves the socket to
    // the opener (the threads that waited on it in the opener are not here).
    if (!opener_.here()) return;
    // Wakes every waiter.  A socket that is not connected answers ENOTCONN
    // but wakes its waiters all the same (Linux).
    ::shutdown(self.fd(), SHUT_RDWR);
}

void SharedFd::Use::check_open(const char *what) const {
    if (!owner_->is_open()) {
        errno = EBADF;
        throw_errno(what);
    }
}

namespace {
thread_local int closingDepth = 0;
// How long a wait polls before it looks whether a close ended the waits.
constexpr auto kEndCheck = std::chrono::milliseconds(50);
}  // namespace

ClosingThread::ClosingThread() { ++closingDepth; }
ClosingThread::~ClosingThread() { --closingDepth; }
bool ClosingThread::here() { return closingDepth > 0; }

void SharedFd::end_waits(std::chrono::steady_clock::time_point until) {
    auto ticks = std::max<std::chrono::steady_clock::rep>(until.time_since_epoch().count(), 1);
    std::chrono::steady_clock::rep none = 0;
    endBy_.compare_exchange_strong(none, ticks);
}

bool SharedFd::Use::ready(short events, Timeout timeout) const {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::time_point::max();
    if (timeout) deadline = proto::deadline_after(clock::now(), *timeout < 0 ? 0.0 : *timeout);
    const bool polls = timeout && *timeout <= 0;  // a look at what is there, no wait
    for (;;) {
        check_open("poll");
        // The close's end of waits, when it comes before the wait's own
        // end: the wait then fails as a time-out does, whatever its caller
        // would go on waiting for.
        bool closeEnds = false;
        if (clock::rep end = owner_->endBy_.load()) {
            if (!ClosingThread::here()) {
                errno = EBADF;
                throw_errno("poll");
            }
            auto closeEnd = clock::time_point(clock::duration(end));
            if (closeEnd < deadline && !polls) {
                deadline = closeEnd;
                closeEnds = true;
            }
        }
        auto now = clock::now();
        auto slice = deadline - now < kEndCheck ? deadline - now : clock::duration(kEndCheck);
        if (slice < clock::duration::zero()) slice = clock::duration::zero();
        bool ready = poll_ready(fd_, events, std::chrono::duration<double>(slice).count());
        check_open("poll");
        if (ready) return true;
        if (clock::now() >= deadline) {
            if (closeEnds) throw TimedOut();
            return false;
        }
    }
}

void SharedFd::Use::wait(short events, Timeout timeout) const {
    if (!ready(events, timeout)) throw TimedOut();
}

sockaddr_in resolve_ipv4(const std::string &host, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        return addr;
    }
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw_errno("getaddrinfo");
        throw ResolveError(rc, ::gai_strerror(rc));
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return addr;
}

std::string address_text(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

void set_socket_flag(int fd, int option, bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, option, &v, sizeof v) != 0) throw_errno("setsockopt");
}

bool unacknowledged_bytes(int fd) noexcept {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

bool reset_connection(int fd) noexcept {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    // No time to linger: the close (and the disconnect below) resets.
    linger now{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now) != 0) return false;
    // Dissolving the association resets at once rather than at the last
    // close of the socket (another descriptor, a thread's use, may still hold
    // it), drops the send queue and wakes the waiters (Linux).
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    while (::connect(fd, &none, sizeof none) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace velkor::transport
