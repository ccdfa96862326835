// The process-data stream queue of one master: an unbounded first-in
// first-out queue of raw stream messages with its own mutex.  Receive paths
// put messages from any thread; the stream reader takes them without
// waiting.  Plain C++, no Python.
//
// The locked operations are for C++ producers and consumers.  A caller that
// must not block while holding something else (the host's GIL) takes
// mutex() its own way and uses the *_locked operations under it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "transport/fork_child.hpp"

namespace velkor::transport {

template <typename T>
class StreamQueue {
public:
    std::mutex &mutex() { return mutex_.get(); }

    void put(T message) {
        std::lock_guard<std::mutex> hold(mutex());
        put_locked(std::move(message));
    }
    bool try_get(T &out) {
        std::lock_guard<std::mutex> hold(mutex());
        return try_get_locked(out);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(mutex());
        return items_.size();
    }
    // Removes every pending message and hands them back (oldest first), so
    // the caller disposes of them after the lock is released.
    std::deque<T> clear() {
        std::lock_guard<std::mutex> hold(mutex());
        return clear_locked();
    }

    void put_locked(T message) { items_.push_back(std::move(message)); }
    bool try_get_locked(T &out) {
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    size_t size_locked() const { return items_.size(); }
    std::deque<T> clear_locked() {
        std::deque<T> out;
        out.swap(items_);
        return out;
    }

private:
    // Made anew in a forked child: a receive thread of the parent may hold it.
    ForkSafeLock<std::mutex> mutex_;
    std::deque<T> items_;
};

}  // namespace velkor::transport
