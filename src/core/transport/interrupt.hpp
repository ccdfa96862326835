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
// instead of waiting for its own thread.
#pragma once

#include <atomic>
#include <stdexcept>

namespace velkor::transport {

using InterruptCheck = void (*)();

inline std::atomic<InterruptCheck> interruptCheck{nullptr};

inline void set_interrupt_check(InterruptCheck check) { interruptCheck.store(check); }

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

using OwnLockRefusal = void (*)();

inline std::atomic<OwnLockRefusal> ownLockRefusal{nullptr};

inline void set_own_lock_refusal(OwnLockRefusal refusal) { ownLockRefusal.store(refusal); }

[[noreturn]] inline void refuse_own_lock() {
    if (OwnLockRefusal refusal = ownLockRefusal.load(std::memory_order_relaxed)) refusal();
    throw HeldByThisThread(kHeldByThisThread);
}

}  // namespace velkor::transport
