#include "transport/sample_clock.hpp"
#include "transport/interrupt.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#include <time.h>
#endif

namespace velkor::transport {

void SampleClock::adopt() const noexcept {
    process_.adopt([this] {
        new (&m_) std::mutex;
        new (&cv_) std::condition_variable;
    });
}

SampleClock::SampleClock(std::chrono::nanoseconds period)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)) {}

void SampleClock::start(clock::time_point start) {
    adopt();
    std::lock_guard<std::mutex> lk(m_);
    anchor_ = start;
    k_ = 0;
    slot_ = start;
}

bool SampleClock::late_locked(clock::time_point now) {
    if (now < anchor_ + period_ * static_cast<std::int64_t>(k_ + 1)) return false;
    // Late: run at once and count the slots from here on.
    ++overruns_;
    anchor_ = now;
    k_ = 0;
    slot_ = now;
    return true;
}

int SampleClock::next_if_late() {
    adopt();
    std::lock_guard<std::mutex> lk(m_);
    if (cancelled_) return 0;
    return late_locked(clock::now()) ? 1 : -1;
}

bool SampleClock::wait_next() {
    adopt();
    std::unique_lock<std::mutex> lk(m_);
    if (cancelled_) return false;
    clock::time_point due = anchor_ + period_ * static_cast<std::int64_t>(k_ + 1);
    if (late_locked(clock::now())) return true;
    // One timed wait to the deadline itself (the thread's timer slack bounds
    // its lateness); a cancel ends it at once.
    if (cv_.wait_until(lk, due, [this] { return cancelled_; })) return false;
    ++k_;
    slot_ = due;
    return true;
}

void sleep_until(std::chrono::steady_clock::time_point due) {
    // On the thread that runs the signal handlers, in turns of
    // kInterruptTurn, each followed by the interrupt check: a signal whose
    // C-level handler ran on another thread interrupts no sleep of this one.
    // Elsewhere one sleep.
    const bool turns = interrupt_turns_here();
    for (;;) {
        auto turnEnd = turns ? std::min(due, std::chrono::steady_clock::now() + kInterruptTurn) : due;
#ifdef __linux__
        // steady_clock is CLOCK_MONOTONIC here.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(turnEnd.time_since_epoch()).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            check_interrupt();
            continue;
        }
#else
        std::this_thread::sleep_until(turnEnd);
#endif
        if (turnEnd >= due) return;
        check_interrupt();
    }
}

void SampleClock::cancel() {
    {
        adopt();
        std::lock_guard<std::mutex> lk(m_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

bool SampleClock::cancelled() const {
    adopt();
    std::lock_guard<std::mutex> lk(m_);
    return cancelled_;
}

SampleClock::clock::time_point SampleClock::slot() const {
    adopt();
    std::lock_guard<std::mutex> lk(m_);
    return slot_;
}

std::uint64_t SampleClock::overruns() const {
    adopt();
    std::lock_guard<std::mutex> lk(m_);
    return overruns_;
}

void SampleClock::tune_current_thread(std::chrono::nanoseconds slack) {
#ifdef __linux__
    unsigned long ns = slack.count() > 0 ? static_cast<unsigned long>(slack.count()) : 1UL;
    prctl(PR_SET_TIMERSLACK, ns, 0UL, 0UL, 0UL);
#else
    (void) slack;
#endif
}

}  // namespace velkor::transport
