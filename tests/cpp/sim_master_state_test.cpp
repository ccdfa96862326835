/*
 * Exercises the per-port table of the simulated master with its event queues, a sample FIFO, and a
 * scheduler that runs tasks at their deadlines. The table and FIFO tests stay on one thread.
 * Scheduled tasks run on a sleeper thread that starts when a task needs it and ends when nothing
 * is pending, so the tests call waitIdle before they read what the tasks logged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/engine/master_state.hpp"
#include "sim/engine/scheduler.hpp"

using velkor::sim::Column;
using velkor::sim::DelayScheduler;
using velkor::sim::MasterState;
using velkor::sim::PdOut;
using velkor::sim::SampleQueue;

TEST(SimMasterState, NewPortsGetTheirStartValues) {
    MasterState s;
    ASSERT_TRUE(s.resize(3));
    // Ports count from 0, so 2 is the last of the three.
    EXPECT_EQ(s.get(Column::iolMode, 2), -1);
    EXPECT_EQ(s.get(Column::cfgPortMode, 2), 0);
    EXPECT_EQ(s.get(Column::cfgDioMode, 2), 1);
    EXPECT_EQ(s.get(Column::cfgIolRev, 2), 17);
    EXPECT_EQ(s.get(Column::cfgPdInBytes, 2), 32);
    EXPECT_EQ(s.get(Column::cfgPdOutBytes, 2), 32);
    EXPECT_EQ(s.get(Column::eventAvailable, 2), 0);
    EXPECT_EQ(s.get(Column::pdOutValid, 2), 1);
    EXPECT_EQ(s.pdOut(2).data, std::string(1, '\0'));
    EXPECT_TRUE(s.pdOut(2).mutableBytes);
    EXPECT_FALSE(s.hasQueue(2));
    EXPECT_EQ(s.counter(2), 0);
}

TEST(SimMasterState, ShrinkAndRegrowForgetsRemovedPorts) {
    MasterState s;
    s.resize(4);
    // Touches a column, the output bytes, the queue and the counter of port 3, so that anything
    // left behind in one of them shows after the regrowth.
    s.set(Column::cfgPortMode, 3, 8);
    s.setPdOut(3, PdOut{"abc", false});
    s.trigger(3, 16, 3, 3, 2, 1.0);
    ASSERT_TRUE(s.resize(2));
    // A removed port throws on access and does not hand out its old value.
    EXPECT_THROW(s.get(Column::cfgPortMode, 3), std::out_of_range);
    ASSERT_TRUE(s.resize(4));
    EXPECT_EQ(s.get(Column::cfgPortMode, 3), 0);
    EXPECT_EQ(s.pdOut(3).data, std::string(1, '\0'));
    EXPECT_FALSE(s.hasQueue(3));
    EXPECT_EQ(s.counter(3), 0);
}

TEST(SimMasterState, PortCountLimit) {
    MasterState s;
    EXPECT_TRUE(s.resize(1024));
    // 1024 is the largest count accepted; a refused resize returns false and leaves the ports as
    // they were.
    EXPECT_FALSE(s.resize(1025));
    EXPECT_EQ(s.numPorts(), 1024u);
    EXPECT_TRUE(s.resize(0));
    EXPECT_THROW(s.set(Column::cfgVid, 0, 1), std::out_of_range);
}

TEST(SimMasterState, QueueKeepsTheLastTenAndCountsAll) {
    MasterState s;
    s.resize(2);
    // Twelve events for ten places: numbers 1 and 2 drop out, so the front is 3, while the port's
    // counter still reads 12.
    for (int i = 0; i < 12; ++i) s.trigger(0, 51, 1, 1, 2, i);
    EXPECT_EQ(s.counter(0), 12);
    ASSERT_EQ(s.queue(0).size(), 10u);
    EXPECT_EQ(s.queue(0).front().counter, 3);
    EXPECT_EQ(s.get(Column::eventAvailable, 0), 1);
    // Ports count separately: port 1 starts at 1 although port 0 has reached 12.
    EXPECT_EQ(s.trigger(1, 67, 3, 3, 2, 0).counter, 1);
    for (int c = 3; c <= 12; ++c) {
        auto r = s.pop(0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->counter, c);
        // The flag stays 1 until the pop of event 12 empties the queue.
        EXPECT_EQ(s.get(Column::eventAvailable, 0), c < 12 ? 1 : 0);
    }
    EXPECT_FALSE(s.pop(0));
    EXPECT_TRUE(s.hasQueue(0));  // an emptied queue stays
}

TEST(SimSampleQueue, FifoWithEndMarker) {
    SampleQueue q;
    q.put(std::string("a"));
    q.put(std::nullopt);
    // The return value tells whether there was an entry, and `out` holds it. The end marker is an
    // entry too, so the second take returns true with an empty `out`; the third finds nothing and
    // returns false.
    std::optional<std::string> out;
    ASSERT_TRUE(q.take(out));
    EXPECT_EQ(*out, "a");
    ASSERT_TRUE(q.take(out));
    EXPECT_FALSE(out);
    EXPECT_FALSE(q.take(out));
}

namespace {

// Tasks append from the sleeper thread under the lock. The tests read `seen` without it, which is
// sound once waitIdle has returned.
struct Log {
    std::mutex m;
    std::vector<int> seen;
    void add(int v) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(v);
    }
};

}  // namespace

TEST(SimDelayScheduler, RunsInDeadlineOrderAndEndsItsThread) {
    DelayScheduler s;
    Log log;
    auto now = DelayScheduler::Clock::now();
    using std::chrono::milliseconds;
    // Scheduled out of deadline order. The two tasks due at 20 ms tie and are expected in the
    // order they were scheduled.
    s.schedule(now + milliseconds(60), 1, [&] { log.add(3); });
    s.schedule(now + milliseconds(20), 1, [&] { log.add(1); });
    s.schedule(now + milliseconds(20), 2, [&] { log.add(2); });
    EXPECT_TRUE(s.threadRunning());
    s.waitIdle();
    EXPECT_EQ(log.seen, (std::vector<int>{1, 2, 3}));
    // waitIdle waits for the sleeper to end as well, not just for the last task.
    EXPECT_FALSE(s.threadRunning());
    // A later task starts a new sleeper.
    s.schedule(DelayScheduler::Clock::now(), 1, [&] { log.add(4); });
    s.waitIdle();
    EXPECT_EQ(log.seen.back(), 4);
}

TEST(SimDelayScheduler, CancelOwnerHandsBackItsTasks) {
    DelayScheduler s;
    Log log;
    // Far enough ahead that the cancel comes before either task is due.
    auto later = DelayScheduler::Clock::now() + std::chrono::milliseconds(50);
    s.schedule(later, 1, [&] { log.add(1); });
    s.schedule(later, 2, [&] { log.add(2); });
    auto dropped = s.cancelOwner(1);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(s.pending(), 1u);
    s.waitIdle();
    EXPECT_EQ(log.seen, (std::vector<int>{2}));
}

TEST(SimDelayScheduler, CancelAllWakesTheSleeperAtOnce) {
    DelayScheduler s;
    std::atomic<int> ran{0};
    // Without a wake-up, waitIdle would block for the whole hour; the 5 s bound below tells the
    // two apart.
    s.schedule(DelayScheduler::Clock::now() + std::chrono::hours(1), 1, [&] { ++ran; });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.cancelAll().size(), 1u);
    s.waitIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(ran.load(), 0);
}

// The sleeper waits for the first deadline; a cancel takes that task out of
// the schedule while it waits, and the woken sleeper must not read it.
TEST(SimDelayScheduler, CancelWhileTheSleeperWaitsOnTheTask) {
    DelayScheduler s;
    // The first round cancels by owner and the second cancels everything, so both ways meet a
    // sleeper that is already waiting.
    for (int owner : {1, 2}) {
        s.schedule(DelayScheduler::Clock::now() + std::chrono::hours(1), owner, [] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the sleeper waits
        EXPECT_EQ(owner == 1 ? s.cancelOwner(1).size() : s.cancelAll().size(), 1u);
        s.waitIdle();
        EXPECT_FALSE(s.threadRunning());
    }
}

TEST(SimDelayScheduler, AFailingTaskDoesNotStopTheOthers) {
    DelayScheduler s;
    Log log;
    auto now = DelayScheduler::Clock::now();
    // Thrown on the sleeper thread, where an exception that escaped would terminate the process.
    // The scheduler has to catch it and go on to the next deadline.
    s.schedule(now, 1, [] { throw std::runtime_error("task failed"); });
    s.schedule(now + std::chrono::milliseconds(5), 1, [&] { log.add(1); });
    s.waitIdle();
    EXPECT_EQ(log.seen, (std::vector<int>{1}));
}

// The sleeper thread refused on first use and after an earlier sleeper has
// ended (its thread still to be joined): a clear error each time, no task
// kept or run for it, nothing to wait for, and the next start works.
TEST(SimDelayScheduler, ARefusedSleeperThreadKeepsNothingAndTheNextStartWorks) {
    std::atomic<bool> refuse{true};
    std::atomic<int> starts{0};
    // The scheduler takes its threads from this function, which lets the test make a start fail at
    // will. `starts` counts the refused attempts too.
    DelayScheduler s([&](std::function<void()> run) {
        ++starts;
        if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
        return std::thread(std::move(run));
    });
    Log log;
    // The refused task captures a copy of this pointer, so a use count of 1 afterwards shows that
    // the task itself was destroyed.
    auto held = std::make_shared<int>(0);
    for (int round : {1, 2}) {
        refuse = true;
        // A refused task that ran after all would log a negative number.
        EXPECT_THROW(s.schedule(DelayScheduler::Clock::now(), 1, [&, held] { log.add(-round); }), std::system_error);
        EXPECT_EQ(s.pending(), 0u);
        EXPECT_FALSE(s.threadRunning());
        EXPECT_EQ(held.use_count(), 1);  // the refused task was released, not kept
        s.cancelAll();
        s.waitIdle();                    // returns: no sleeper was left marked running
        refuse = false;
        s.schedule(DelayScheduler::Clock::now(), 1, [&] { log.add(round); });
        // The sleeper ends by itself; its thread is joined by the next start.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls, with a ten-second limit, in place of waitIdle, so that the second round begins
        // with a finished thread still to be joined.
        while ((s.threadRunning() || s.pending()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(s.threadRunning());
    }
    s.waitIdle();
    EXPECT_EQ(log.seen, (std::vector<int>{1, 2}));
    // Two rounds with one refused and one successful start each.
    EXPECT_EQ(starts.load(), 4);
}
