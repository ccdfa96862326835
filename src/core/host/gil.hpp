// Locks that never wait while holding the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>

#include "host/thread_exit.hpp"

namespace velkor::host {

namespace nb = nanobind;

// Takes `m` from a thread that holds the GIL: tries first, and only when the
// lock is busy releases the GIL for the wait.
template <typename Mutex>
void lock_releasing_gil(Mutex &m) {
    if (m.try_lock()) return;
    velkor::host::ReleasedGil release;
    m.lock();
}

template <typename Mutex>
class GilSafeLock {
public:
    explicit GilSafeLock(Mutex &m) : m_(m) { lock_releasing_gil(m_); }
    ~GilSafeLock() { m_.unlock(); }
    GilSafeLock(const GilSafeLock &) = delete;
    GilSafeLock &operator=(const GilSafeLock &) = delete;

private:
    Mutex &m_;
};

}  // namespace velkor::host
