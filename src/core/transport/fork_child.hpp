// What a process forked from this one makes anew.  The child keeps only the
// thread that forked: a lock that another thread of the parent held at the
// fork is held in the child for good, and a descriptor it inherited names
// the same open file as the parent's.
//
// - process_lock: a lock for the whole process, made anew inside the fork.
// - ForkSafeLock: a lock of one object, made anew by the child's first take
//   (whichever of its threads comes first; the others wait for that).
// - OpenerProcess: the process that opened a descriptor; whatever acts on the
//   open file itself rather than on one descriptor (a socket's shutdown, a
//   serial device's exclusive mark, a byte in a wake pipe both hold) is the
//   opener's alone, another process only closes its own copy.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace velkor::transport {

// Calls `renew(object)` in every child forked after this call, inside the
// fork, before the child runs anything else (pthread_atfork).
void renew_in_forked_child(void *object, void (*renew)(void *)) noexcept;

// The lock for the whole process that `Tag` names (one per tag; never freed:
// threads may use it as the process ends), made anew in every forked child.
template <typename Tag, typename Lock = std::mutex>
Lock &process_lock() {
    static Lock *made = [] {
        Lock *l = new Lock();
        renew_in_forked_child(l, [](void *p) { new (p) Lock(); });
        return l;
    }();
    return *made;
}

// How many forks lie between the first process and this one: a number that
// changes in every child, read without a system call.
unsigned fork_generation() noexcept;

// This process's id, read without a system call (renewed in every forked
// child).
pid_t process_id() noexcept;

// The thread that forked this process (the one thread a child starts with);
// none in the first process.
std::thread::id forking_thread() noexcept;

// The process an object's locks belong to.  adopt(remake) in a forked
// child runs `remake` once, before any of the child's threads goes on.
class ProcessLocks {
public:
    template <typename Remake>
    void adopt(Remake &&remake) noexcept {
        const unsigned now = fork_generation();
        if (user_.load(std::memory_order_acquire) == now) return;
        unsigned seen = adopting_.load();
        if (seen == now || !adopting_.compare_exchange_strong(seen, now)) {
            while (user_.load(std::memory_order_acquire) != now) std::this_thread::yield();
            return;
        }
        remake();
        user_.store(now, std::memory_order_release);
    }

private:
    std::atomic<unsigned> user_{fork_generation()}, adopting_{fork_generation()};
};

// A lock of one object that a forked child may take (a lockable itself).
template <typename Lock = std::mutex>
class ForkSafeLock {
public:
    Lock &get() noexcept {
        process_.adopt([this] { new (&lock_) Lock(); });
        return lock_;
    }
    void lock() { get().lock(); }
    bool try_lock() { return get().try_lock(); }
    void unlock() { lock_.unlock(); }
    template <typename Time>
    bool try_lock_until(const Time &t) { return get().try_lock_until(t); }
    template <typename Span>
    bool try_lock_for(const Span &s) { return get().try_lock_for(s); }

private:
    Lock lock_;
    ProcessLocks process_;
};

class OpenerProcess {
public:
    OpenerProcess() noexcept : pid_(::getpid()) {}
    // Made again by a new open: the caller is the opener from then on.
    void reset() noexcept { pid_ = ::getpid(); }
    bool here() const noexcept { return ::getpid() == pid_; }

private:
    pid_t pid_;
};

}  // namespace velkor::transport
