// A ring of fixed capacity that drops its oldest entry when a new one comes
// in while it is full: the per-port event queue of a master.  Plain C++, no
// Python, no lock (its owner serialises access).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velkor::transport {

template <typename T>
class EventRing {
public:
    explicit EventRing(size_t capacity) : slots_(capacity) {}

    size_t capacity() const { return slots_.size(); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Appends at the newest end.  When the ring is full the oldest entry
    // leaves it and is moved to `dropped` (true returned); with capacity 0 the
    // new value itself is what is dropped.
    bool push(T value, T &dropped) {
        if (slots_.empty()) {
            dropped = std::move(value);
            return true;
        }
        if (count_ == slots_.size()) {
            dropped = std::move(slots_[head_]);
            slots_[head_] = std::move(value);
            head_ = next(head_);
            return true;
        }
        slots_[index(count_)] = std::move(value);
        ++count_;
        return false;
    }

    // Takes out the oldest entry; false when empty.
    bool pop(T &out) {
        if (count_ == 0) return false;
        out = std::move(slots_[head_]);
        slots_[head_] = T();
        head_ = next(head_);
        --count_;
        return true;
    }

    // Entry i counted from the oldest (i < size()).
    const T &at(size_t i) const { return slots_[index(i)]; }

    // Empties the ring, handing each entry (oldest first) to `f`.
    template <typename F>
    void drain(F &&f) {
        T v;
        while (pop(v)) f(std::move(v));
    }

private:
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    size_t index(size_t i) const {
        size_t j = head_ + i;
        return j >= slots_.size() ? j - slots_.size() : j;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace velkor::transport
