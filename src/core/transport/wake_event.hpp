// A one-way flag that a waiting thread can sleep on until a deadline.
//
// The waits of the repeating timers: `wait_until` returns true as soon as the
// flag is set (at once when it is set already) and false when the deadline
// comes first.  Plain C++; the caller releases the GIL around the wait.
//
// On Linux the flag is a futex word: a wait that runs out costs one system
// call and touches nothing shared, and `set` makes a call only when someone
// waits.  Elsewhere a mutex and condition variable do the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace velkor::transport {

#ifdef __linux__

class WakeEvent {
public:
    // CLOCK_MONOTONIC, the clock of the futex's absolute deadlines.
    using clock = std::chrono::steady_clock;

    void set() {
        flag_.store(1);
        if (waiters_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

    void clear() { flag_.store(0); }

    bool is_set() const { return flag_.load() != 0; }

    bool wait_until(clock::time_point due) {
        if (is_set()) return true;
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        if (since < 0) since = 0;
        timespec at{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
        return wait_for_flag(&at);
    }

    // Until the flag is set, however long that takes.
    void wait() { wait_for_flag(nullptr); }

private:
    // Counted in before the flag is looked at, and `set` stores the flag
    // before it looks at the count: a waiter either sees the flag or is woken.
    bool wait_for_flag(const timespec *due) {
        waiters_.fetch_add(1);
        bool set;
        while (!(set = is_set())) {
            long r = due ? futex(FUTEX_WAIT_BITSET_PRIVATE, 0, due) : futex(FUTEX_WAIT_PRIVATE, 0, nullptr);
            if (r != 0 && errno == ETIMEDOUT) {
                set = is_set();
                break;
            }
        }
        waiters_.fetch_sub(1);
        return set;
    }

    long futex(int op, int value, const timespec *due) {
        return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&flag_), op, value, due, nullptr,
                       FUTEX_BITSET_MATCH_ANY);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> flag_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

#else

class WakeEvent {
public:
    using clock = std::chrono::steady_clock;

    void set() {
        {
            std::lock_guard<std::mutex> lk(m_);
            set_ = true;
        }
        cv_.notify_all();
    }

    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        set_ = false;
    }

    bool is_set() const {
        std::lock_guard<std::mutex> lk(m_);
        return set_;
    }

    bool wait_until(clock::time_point due) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_until(lk, due, [this] { return set_; });
    }

    void wait() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return set_; });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

#endif

}  // namespace velkor::transport
