// A ring of bounded capacity that drops its oldest entry when a new one comes
// in while it is full: the per-port event queue of a master.  Its storage
// grows with the entries it holds (doubling, up to the capacity) and shrinks
// again as they are taken out, so a large capacity costs nothing until
// events arrive.  Plain C++, no Python, no lock (its owner serialises
// access).
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace velkor::transport {

template <typename T>
class EventRing {
public:
    // Storage never shrinks below this many slots once it has grown.
    static constexpr size_t kMinSlots = 16;

    explicit EventRing(size_t capacity) noexcept : capacity_(capacity) {}

    size_t capacity() const { return capacity_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Slots allocated at present (at most the capacity).
    size_t allocated() const { return slots_.size(); }

    // Appends at the newest end.  When the ring is full the oldest entry
    // leaves it and is moved to `dropped` (true returned); with capacity 0 the
    // new value itself is what is dropped.  Growing the storage may throw
    // std::bad_alloc (or std::length_error); the ring is then unchanged and
    // `value` was not taken.
    bool push(T value, T &dropped) {
        if (capacity_ == 0) {
            dropped = std::move(value);
            return true;
        }
        if (count_ == capacity_) {
            // Full: the storage holds exactly the capacity.
            dropped = std::move(slots_[head_]);
            slots_[head_] = std::move(value);
            head_ = next(head_);
            return true;
        }
        if (count_ == slots_.size()) {
            size_t grown = slots_.size() < kMinSlots ? kMinSlots : slots_.size() * 2;
            if (grown < slots_.size() || grown > capacity_) grown = capacity_;
            resize(grown);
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
        if (count_ == 0) {
            head_ = 0;
        }
        if (slots_.size() > kMinSlots && count_ <= slots_.size() / 4) shrink(slots_.size() / 2);
        return true;
    }

    // Entry i counted from the oldest (i < size()).
    const T &at(size_t i) const { return slots_[index(i)]; }

    // Empties the ring, handing each entry (oldest first) to `f`.  Entries
    // are taken out one at a time, so `f` may use the ring.
    template <typename F>
    void drain(F &&f) {
        T v;
        while (pop(v)) f(std::move(v));
        std::vector<T>().swap(slots_);
        head_ = 0;
    }

private:
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    size_t index(size_t i) const {
        size_t j = head_ + i;
        return j >= slots_.size() ? j - slots_.size() : j;
    }

    // New storage of `slots` entries (>= count_), the entries oldest first.
    void resize(size_t slots) {
        std::vector<T> fresh(slots);
        for (size_t i = 0; i < count_; ++i) fresh[i] = std::move(slots_[index(i)]);
        slots_.swap(fresh);
        head_ = 0;
    }

    // Giving memory back is optional: a failing allocation keeps the storage.
    void shrink(size_t slots) noexcept {
        try {
            resize(std::max(slots, kMinSlots));
        } catch (const std::bad_alloc &) {
        }
    }

    std::vector<T> slots_;
    size_t capacity_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace velkor::transport
