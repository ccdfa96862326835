// The lock of one link's exchanges.  An exchange (request to answer) holds
// it for its whole length, so that the telegrams of two exchanges never
// interleave; every road that closes or reopens the link waits for it, so
// that no exchange has its link closed under it and no answer of a cut
// exchange reaches the next request on the reopened link.
//
// It knows the thread that holds it: a close asked by that thread itself
// (from inside its own exchange, a callback or an error path run under it)
// goes on under the exchange it is part of instead of waiting for itself.
//
// A process forked while another thread held it finds it free: the child's
// first take or look makes the lock and its holder record anew.  Held by the
// thread that forked, it stays held in the child by that thread, which goes
// on to release it.
//
// Its wait sees signals as the host's own lock waits do (a semaphore, whose
// wait a signal interrupts): Ctrl-C ends a wait for an exchange in flight at
// once, through the interrupt check (interrupt.hpp), and a handler that
// returns lets the wait go on.  A take by the thread that holds it (a
// signal handler or a callback run inside its exchange) is refused at once
// (refuse_own_lock): it would wait for itself; so is a take of a busy one by
// a handler that a wait of a thread holding a lock runs (refuse_busy_lock).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>

#include "transport/fork_child.hpp"
#include "transport/interrupt.hpp"

namespace velkor::transport {

class ExchangeLock {
public:
    ExchangeLock() noexcept { ::sem_init(&sem_, 0, 1); }
    ~ExchangeLock() { ::sem_destroy(&sem_); }
    ExchangeLock(const ExchangeLock &) = delete;
    ExchangeLock &operator=(const ExchangeLock &) = delete;

    // Throws the error of a signal handler that ends the wait, or the
    // refusal of a take by the thread that holds it (see interrupt.hpp).
    void lock() {
        renew();
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) refuse_own_lock();
        if (must_not_wait()) {
            if (!try_lock()) refuse_busy_lock();
            return;
        }
        while (::sem_wait(&sem_) != 0)
            if (errno == EINTR) check_interrupt();
        taken();
    }
    bool try_lock() {
        renew();
        int r;
        do r = ::sem_trywait(&sem_);
        while (r != 0 && errno == EINTR);
        if (r != 0) return false;
        taken();
        return true;
    }
    void unlock() {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) lock_released_here();
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        ::sem_post(&sem_);
    }
    // Whether the calling thread holds it (only that thread can have stored
    // its own id, so a relaxed look is exact for it).
    bool held_here() {
        renew();
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // For a close or reopen of the link: the lock, once the exchange in
    // flight has ended; an empty lock when the calling thread is the one
    // that holds it.  Blocks: the caller has released the GIL.
    std::unique_lock<ExchangeLock> beside() {
        if (held_here()) return {};
        return std::unique_lock<ExchangeLock>(*this);
    }

private:
    void taken() noexcept {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        lock_taken_here();
    }
    void renew() noexcept {
        process_.adopt([this] {
            if (owner_.load(std::memory_order_relaxed) == forking_thread()) return;
            ::sem_init(&sem_, 0, 1);
            owner_.store(std::thread::id(), std::memory_order_relaxed);
        });
    }

    sem_t sem_;
    std::atomic<std::thread::id> owner_{};
    ProcessLocks process_;
};

}  // namespace velkor::transport
