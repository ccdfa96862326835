// Signals during a blocking wait.  A system call of a wait that a signal
// interrupts (EINTR) asks the installed check before it goes on: the host
// layer installs one that runs the host's signal handlers and, when one
// raises (Ctrl-C raises KeyboardInterrupt), throws Interrupted with the
// host's error left pending; the wait ends with it.  Without a check, or
// when the check lets it, the wait goes on with the time it has left.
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

// At each EINTR of a wait: throws Interrupted when the wait is to end.
inline void check_interrupt() {
    if (InterruptCheck check = interruptCheck.load(std::memory_order_relaxed)) check();
}

}  // namespace velkor::transport
