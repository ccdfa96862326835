// The sampling schedule of a process-data stream thread.
//
// Ticks are due at absolute deadlines, start + k x period on the monotonic
// clock, so the time a tick takes never shifts the next one and the sample
// time does not drift.  A tick that overran its slot is followed at once by
// the next one, and the schedule is re-anchored at that moment: no burst of
// make-up ticks.  A tick is waited for by one timed wait to its deadline,
// which a cancel ends at once.  Plain C++; the caller releases the GIL
// around wait_next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "transport/fork_child.hpp"
#include "transport/interrupt.hpp"

namespace velkor::transport {

// Sleeps until `due` on the monotonic clock with the C library's absolute
// deadline sleep (Linux: clock_nanosleep with TIMER_ABSTIME), resumed after a
// signal; on the thread that runs the signal handlers the interrupt check
// runs at least every kInterruptTurn, so a raising signal handler ends the
// sleep wherever the signal was taken (elsewhere the check does nothing and
// the sleep is one).
void sleep_until(std::chrono::steady_clock::time_point due);

class SampleClock {
public:
    using clock = std::chrono::steady_clock;

    explicit SampleClock(std::chrono::nanoseconds period);

    // Slot 0 is `start`; the first tick is due one period later.
    void start(clock::time_point start = clock::now());

    // Blocks until the next tick is due (true) or the clock is cancelled
    // (false).  A
    // deadline already past returns at once and re-anchors the schedule there.
    bool wait_next();

    // What wait_next would do without waiting: 1 when the next tick is
    // already late (it is released now and the schedule re-anchors, as
    // wait_next does), 0 when cancelled, -1 when it is still ahead (nothing
    // changes).  Lets a caller that must give something up to wait (a lock)
    // keep it for a tick that runs at once.
    int next_if_late();

    // Ends every wait, now and later.  Safe from any thread.
    void cancel();
    bool cancelled() const;

    std::chrono::nanoseconds period() const { return period_; }
    // The deadline of the tick wait_next released last.
    clock::time_point slot() const;
    // Ticks released late, each of which re-anchored the schedule.
    std::uint64_t overruns() const;

    // Makes the calling thread's timed waits wake within `slack` of their
    // deadline (Linux: the timer slack, 50 us by default).
    static void tune_current_thread(std::chrono::nanoseconds slack = std::chrono::nanoseconds(1));

private:
    // With m_ held: releases a late tick at `now` and re-anchors there.
    bool late_locked(clock::time_point now);
    // In a forked child, before its first use: a lock and condition that the
    // parent's timer thread held or waited on, made anew.
    void adopt() const noexcept;

    const std::chrono::nanoseconds period_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable ProcessLocks process_;
    bool cancelled_ = false;
    clock::time_point anchor_{};
    std::uint64_t k_ = 0;
    clock::time_point slot_{};
    std::uint64_t overruns_ = 0;
};

}  // namespace velkor::transport
