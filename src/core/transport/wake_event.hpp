// A one-way flag that a waiting thread can sleep on until a deadline.
//
// The waits of the repeating timers: `wait_until` returns true as soon as the
// flag is set (at once when it is set already) and false when the deadline
// comes first.  Plain C++; the caller releases the GIL around the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velkor::transport {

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

    // Until the flag is set, however long that takes.
    void wait() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return set_; });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace velkor::transport
