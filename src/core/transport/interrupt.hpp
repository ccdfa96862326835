// Signals during a blocking wait, as the host's own waits treat them.  A
// system call of a wait that a signal interrupts (EINTR) asks the installed
// check before it goes on: the host layer installs one that runs the host's
// signal handlers in its main thread.  A handler that returns, a signal
// handled below the host (no handler of the host's to run) and a signal
// delivered to another thread let the wait go on with the time it has
// left.  A handler that raises (Ctrl-C raises KeyboardInterrupt) ends the
// wait: the check throws that error, which unwinds the exchange as any
// error does (its locks released, its link left as a time-out leaves it).
// Without a check, the wait goes on.
//
// Handlers run wherever the wait is, also while the thread holds locks of
// this system: a lock of this system that the calling thread holds already
// refuses it at once (refuse_own_lock), so that a handler which calls the
// driver gets an error where it needs what the call it interrupted holds,
// instead of waiting for its own thread.  Nor does such a handler wait for
// a lock that another thread holds: that thread may be waiting for one the
// interrupted call holds.  While handlers run inside a wait of a thread
// that holds a lock of this system (HandlersRun), every lock of this system
// is taken only when it is free at once, and refused at once otherwise
// (refuse_busy_lock); so is a wait for another thread's work that the
// interrupted call may hold up (an event tick).  No lock-order cycle can
// form through a handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace velkor::transport {

// The longest a wait of the thread that runs the host's signal handlers
// goes without the interrupt check: a signal that another thread took (the
// kernel gives a process's signal to any thread that does not block it)
// interrupts no system call of the waiting thread, so that thread's waits
// also run the check in turns of this length.  The waits of every other
// thread wait to their deadline or their close in one wait: the check does
// nothing there.
inline constexpr std::chrono::milliseconds kInterruptTurn{50};

using InterruptCheck = void (*)();

inline std::atomic<InterruptCheck> interruptCheck{nullptr};
// The thread whose waits run the handlers (pthread_self as an integer, the
// host's thread ident): the main thread; in a forked child, the thread that
// forked.
inline std::atomic<unsigned long> handlersThread{0};

inline void set_interrupt_check(InterruptCheck check) { interruptCheck.store(check); }
inline void set_handlers_thread(unsigned long thread) noexcept { handlersThread.store(thread); }

// Whether a wait of the calling thread turns for the interrupt check.
inline bool interrupt_turns_here() noexcept {
    return interruptCheck.load(std::memory_order_relaxed) &&
           handlersThread.load(std::memory_order_relaxed) == (unsigned long) ::pthread_self();
}

// The longest one wait of the calling thread may last in milliseconds, as
// poll takes it: kInterruptTurn where the wait turns for the check, else
// without bound (-1).
inline int interrupt_turn_ms() noexcept { return interrupt_turns_here() ? int(kInterruptTurn.count()) : -1; }

// At each EINTR of a wait: returns for the wait to go on, or throws the
// error that ends it.
inline void check_interrupt() {
    if (InterruptCheck check = interruptCheck.load(std::memory_order_relaxed)) check();
}

// The refusal of a lock of this system that the calling thread holds
// already.  The host layer installs one that raises its RuntimeError.
struct HeldByThisThread : std::logic_error {
    using std::logic_error::logic_error;
};

inline constexpr const char *kHeldByThisThread =
    "the driver is called from inside its own call on this thread (a signal handler or a callback), which "
    "holds the lock it needs";

using OwnLockRefusal = void (*)(const char *message);

inline std::atomic<OwnLockRefusal> ownLockRefusal{nullptr};

inline void set_own_lock_refusal(OwnLockRefusal refusal) { ownLockRefusal.store(refusal); }

[[noreturn]] inline void refuse_own_lock() {
    if (OwnLockRefusal refusal = ownLockRefusal.load(std::memory_order_relaxed)) refusal(kHeldByThisThread);
    throw HeldByThisThread(kHeldByThisThread);
}

inline constexpr const char *kBusyInHandler =
    "the driver is called from a signal handler inside a driver call on this thread, which holds driver "
    "locks, and what it needs is busy: waiting for it could deadlock";

// The locks of this system the calling thread holds (of every kind: host
// locks taken through the driver, link exchange locks, serial lines).
inline thread_local int locksHeldHere = 0;
// True while host code runs inside a wait of a thread that held a lock of
// this system when the code began (a signal handler): its takes must not
// wait (see above).
inline thread_local bool noWaitHere = false;

inline void lock_taken_here() noexcept { ++locksHeldHere; }
inline void lock_released_here() noexcept {
    if (locksHeldHere > 0) --locksHeldHere;
}

// Whether a take of a lock of this system, or a wait for another thread's
// work, must not wait on this thread now.
inline bool must_not_wait() noexcept { return noWaitHere; }

// Around the handlers a wait of this system runs (the interrupt check of an
// engine wait, the pending calls of a host lock wait).
class HandlersRun {
public:
    HandlersRun() noexcept : before_(noWaitHere) { noWaitHere = before_ || locksHeldHere > 0; }
    ~HandlersRun() { noWaitHere = before_; }
    HandlersRun(const HandlersRun &) = delete;
    HandlersRun &operator=(const HandlersRun &) = delete;

private:
    bool before_;
};

// The refusal of a busy lock (or busy work) inside HandlersRun.
[[noreturn]] inline void refuse_busy_lock() {
    if (OwnLockRefusal refusal = ownLockRefusal.load(std::memory_order_relaxed)) refusal(kBusyInHandler);
    throw HeldByThisThread(kBusyInHandler);
}

}  // namespace velkor::transport
