#include "transport/sample_clock.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace velkor::transport {

SampleClock::SampleClock(std::chrono::nanoseconds period)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)) {}

void SampleClock::start(clock::time_point start) {
    std::lock_guard<std::mutex> lk(m_);
    anchor_ = start;
    k_ = 0;
    slot_ = start;
}

bool SampleClock::wait_next() {
    std::unique_lock<std::mutex> lk(m_);
    if (cancelled_) return false;
    clock::time_point due = anchor_ + period_ * static_cast<std::int64_t>(k_ + 1);
    clock::time_point now = clock::now();
    if (now >= due) {
        // Late: run at once and count the slots from here on.
        ++overruns_;
        anchor_ = now;
        k_ = 0;
        slot_ = now;
        return true;
    }
    cv_.wait_until(lk, due, [this] { return cancelled_; });
    if (cancelled_) return false;
    ++k_;
    slot_ = due;
    return true;
}

void SampleClock::cancel() {
    {
        std::lock_guard<std::mutex> lk(m_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

bool SampleClock::cancelled() const {
    std::lock_guard<std::mutex> lk(m_);
    return cancelled_;
}

SampleClock::clock::time_point SampleClock::slot() const {
    std::lock_guard<std::mutex> lk(m_);
    return slot_;
}

std::uint64_t SampleClock::overruns() const {
    std::lock_guard<std::mutex> lk(m_);
    return overruns_;
}

void SampleClock::tune_current_thread() {
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace velkor::transport
