/*
 * Checks two buffers. EventRing holds a bounded number of entries, hands the oldest back to the
 * caller when a push finds it full, and sizes its storage by what it holds; it is compared with a
 * std::deque under the same sequence of operations. StreamQueue is filled by several threads and
 * read by one, where nothing may be lost and each producer's order must survive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/event_ring.hpp"
#include "transport/stream_queue.hpp"

using velkor::transport::EventRing;
using velkor::transport::StreamQueue;

namespace {

std::vector<int> contents(const EventRing<int> &r) {
    std::vector<int> out;
    for (size_t i = 0; i < r.size(); ++i) out.push_back(r.at(i));
    return out;
}

}  // namespace

TEST(EventRing, DropsTheOldestWhenFullAndWrapsAround) {
    EventRing<int> r(3);
    int dropped = -1;
    for (int v = 1; v <= 3; ++v) EXPECT_FALSE(r.push(v, dropped));
    // push returns true when something was dropped: 4 pushes out 1. After the pop below removes 2
    // there is room for 5, and 6 then pushes out 3.
    EXPECT_TRUE(r.push(4, dropped));
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(contents(r), (std::vector<int>{2, 3, 4}));
    int out = 0;
    ASSERT_TRUE(r.pop(out));
    EXPECT_EQ(out, 2);
    EXPECT_FALSE(r.push(5, dropped));
    EXPECT_TRUE(r.push(6, dropped));
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(contents(r), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(r.capacity(), 3u);
}

TEST(EventRing, EmptyAndZeroCapacity) {
    EventRing<int> r(2);
    int out = 7;
    EXPECT_FALSE(r.pop(out));
    EXPECT_EQ(out, 7);
    EventRing<int> none(0);
    int dropped = 0;
    // With no room at all, the pushed value itself comes back as the dropped one, so the caller
    // still gets to see it.
    EXPECT_TRUE(none.push(9, dropped));
    EXPECT_EQ(dropped, 9);
    EXPECT_TRUE(none.empty());
}

TEST(EventRing, DrainHandsOutOldestFirst) {
    EventRing<int> r(4);
    int dropped;
    for (int v = 1; v <= 6; ++v) r.push(v, dropped);
    std::vector<int> seen;
    r.drain([&](int v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_TRUE(r.empty());
}

// Random appends and removals against the host deque's rule (a bounded
// deque dropping its oldest): the order survives every growth and shrink,
// also when the oldest entry sits in the middle of the storage.
TEST(EventRing, GrowsAndShrinksKeepingTheOrderOfABoundedDeque) {
    for (size_t capacity : {size_t(1), size_t(5), size_t(16), size_t(17), size_t(100), size_t(1000)}) {
        EventRing<int> r(capacity);
        std::deque<int> model;
        // Seeded with the capacity, so a failing run repeats with the same sequence.
        std::mt19937 rng{static_cast<unsigned>(capacity)};
        int next = 0;
        for (int step = 0; step < 20000; ++step) {
            // Phases of mostly appending and mostly removing.
            bool appending = (step / 2500) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
            // A phase of 2500 steps appends with a chance of 3/4 and removes with 1/4, a gain of
            // about 1250 entries. That is more than the largest capacity, 1000, so the full case
            // is reached there too.
            if (appending) {
                int dropped = -1;
                bool full = model.size() == capacity;
                EXPECT_EQ(r.push(next, dropped), full);
                if (full) {
                    EXPECT_EQ(dropped, model.front());
                    model.pop_front();
                }
                model.push_back(next++);
            } else {
                int out = -1;
                EXPECT_EQ(r.pop(out), !model.empty());
                if (!model.empty()) {
                    EXPECT_EQ(out, model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(r.size(), model.size());
            ASSERT_LE(r.allocated(), capacity);
            // Storage must shrink as entries leave: at most four slots per entry, with kMinSlots
            // as the allowance for a nearly empty ring.
            ASSERT_LE(r.allocated(), std::max<size_t>(EventRing<int>::kMinSlots, 4 * r.size()));
        }
        EXPECT_EQ(contents(r), std::vector<int>(model.begin(), model.end())) << "capacity " << capacity;
    }
}

TEST(EventRing, AllocatesForWhatItHoldsNotForItsCapacity) {
    // Storage for 2^61 entries could not be allocated, so this works only if the capacity is a
    // limit and not a reservation.
    EventRing<int> r(size_t(1) << 61);
    EXPECT_EQ(r.allocated(), 0u);
    int dropped;
    for (int v = 0; v < 1000; ++v) EXPECT_FALSE(r.push(v, dropped));
    EXPECT_GE(r.allocated(), 1000u);
    EXPECT_LE(r.allocated(), 2000u);
    EXPECT_EQ(r.at(0), 0);
    EXPECT_EQ(r.at(999), 999);
    int out;
    for (int v = 0; v < 990; ++v) ASSERT_TRUE(r.pop(out));
    EXPECT_LE(r.allocated(), 64u);
    // Draining gives the storage back completely, while the capacity stays as it was.
    r.drain([](int) {});
    EXPECT_EQ(r.allocated(), 0u);
    EXPECT_EQ(r.capacity(), size_t(1) << 61);
}

TEST(StreamQueue, FourProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
    StreamQueue<std::string> q;
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.put(std::to_string(p) + ":" + std::to_string(i));
        });
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (received < kProducers * kEach) {
        std::string m;
        // try_get does not wait, so the consumer yields and tries again. The loop ends on the
        // count of 20000 messages, not on an empty queue, which may just mean that the producers
        // are slower.
        if (!q.try_get(m)) {
            std::this_thread::yield();
            continue;
        }
        // One digit is enough for four producers; the sequence number starts after the colon, at
        // position 2.
        int p = m[0] - '0';
        int i = std::stoi(m.substr(2));
        // Order is checked per producer, since messages of different producers may interleave in
        // any way.
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ++received;
    }
    for (auto &t : producers) t.join();
    EXPECT_EQ(q.size(), 0u);
}

TEST(StreamQueue, ClearKeepsTheQueueAndReturnsWhatWasPending) {
    StreamQueue<int> q;
    q.put(1);
    q.put(2);
    auto removed = q.clear();
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(q.size(), 0u);
    q.put(3);
    int out = 0;
    ASSERT_TRUE(q.try_get(out));
    EXPECT_EQ(out, 3);
    EXPECT_FALSE(q.try_get(out));
}
