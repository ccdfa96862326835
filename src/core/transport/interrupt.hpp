// Signals during a blocking wait.  A system call of a wait that a signal
// interrupts (EINTR) asks the installed check before it goes on: the host
// layer installs one that runs the host's signal handlers and, when one
// raises (Ctrl-C raises KeyboardInterrupt), throws Interrupted with the
// host's error left pending; the wait ends with it.  Without a check, or
// when the check lets it, the wait goes on with the time it has left.
//
// No signal handler runs while its thread holds a lock of this system (a
// handler that calls the driver would wait for a lock its own thread
// holds): a thread that holds one counts it (HeldDriverLock), and the
// check then only notes the signal and throws Interrupted without a pending
// error.  The wait ends, its exchange unwinds (its locks released, its link
// left as a time-out leaves it), and the host layer runs the handlers where
// the thread holds none of them any more.
#pragma once

#include <atomic>
#include <exception>

namespace velkor::transport {

struct Interrupted : std::exception {
    const char *what() const noexcept override { return "interrupted by a signal"; }
};

using InterruptCheck = void (*)();

inline std::atomic<InterruptCheck> interruptCheck{nullptr};

inline void set_interrupt_check(InterruptCheck check) { interruptCheck.store(check); }

// How many locks of this system the calling thread holds.
inline thread_local int driverLocksHeld = 0;

// Counts a lock of this system as held by the calling thread for its scope.
class HeldDriverLock {
public:
    HeldDriverLock() noexcept { ++driverLocksHeld; }
    ~HeldDriverLock() { --driverLocksHeld; }
    HeldDriverLock(const HeldDriverLock &) = delete;
    HeldDriverLock &operator=(const HeldDriverLock &) = delete;
};

// At each EINTR of a wait: throws Interrupted when the wait is to end.
inline void check_interrupt() {
    if (InterruptCheck check = interruptCheck.load(std::memory_order_relaxed)) check();
}

}  // namespace velkor::transport
