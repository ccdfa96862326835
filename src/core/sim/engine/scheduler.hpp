// Delayed work of the simulator: tasks that run at a deadline, in deadline
// order (ties in the order they were scheduled), on one sleeper thread.  The
// thread starts with the first pending task and ends when none is left, so an
// idle simulator keeps no thread.  No Python inside: tasks that call into the
// host take its lock themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::sim {

class DelayScheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // Starts the sleeper thread running its argument; std::thread's own
    // constructor unless another is given (tests give one that refuses, as
    // the system does when it has no thread to give).
    using ThreadStart = std::function<std::thread(std::function<void()>)>;

    DelayScheduler() = default;
    explicit DelayScheduler(ThreadStart start) : start_(std::move(start)) {}
    ~DelayScheduler();
    DelayScheduler(const DelayScheduler &) = delete;
    DelayScheduler &operator=(const DelayScheduler &) = delete;

    // Runs `task` at `when` on the sleeper thread; `owner` groups tasks for
    // cancelOwner.  When the sleeper thread cannot start, the std::system_error
    // of the start is thrown and the task is neither kept nor run: the schedule
    // is as it was, and the next call tries to start a thread again.
    void schedule(Clock::time_point when, std::uintptr_t owner, Task task);

    // Takes the pending tasks of `owner` (all owners: cancelAll) out of the
    // schedule and hands them back unrun, so that the caller can release
    // what they hold in its own context.
    std::vector<Task> cancelOwner(std::uintptr_t owner);
    std::vector<Task> cancelAll();

    // Waits until no task is pending or running and the sleeper has ended.
    // Call without holding anything a task needs.
    void waitIdle();

    std::size_t pending() const;
    bool threadRunning() const;

    // A process forked from this one has no sleeper thread: to be called
    // around a fork (pthread_atfork's three handlers).  The lock is held
    // across the fork, so the child's copy of the schedule is whole; the
    // child starts with an empty schedule and no thread, so neither its
    // exit nor its own next delayed task waits for the parent's sleeper.
    // The parent's tasks are left unrun and unreleased in the child (they
    // hold host objects, which cannot be released there yet).
    void beforeFork();
    void afterForkParent();
    void afterForkChild();

private:
    void run();

    using Key = std::pair<Clock::time_point, std::uint64_t>;
    struct Entry {
        std::uintptr_t owner;
        Task task;
    };

    mutable std::mutex m_;
    std::condition_variable wake_, idle_;
    std::map<Key, Entry> tasks_;
    std::uint64_t seq_ = 0;
    bool running_ = false;   // the sleeper thread is alive
    std::thread thread_;
    ThreadStart start_;
};

}  // namespace velkor::sim
