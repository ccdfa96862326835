#include <cxxabi.h>

#include "sim/engine/scheduler.hpp"

#include <exception>
#include <new>
#include <system_error>

namespace velkor::sim {

DelayScheduler::~DelayScheduler() {
    cancelAll();
    waitIdle();
}

void DelayScheduler::schedule(Clock::time_point when, std::uintptr_t owner, Task task) {
    std::thread old;
    std::exception_ptr refused;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto at = tasks_.emplace(Key{when, seq_++}, Entry{owner, std::move(task)}).first;
        if (running_) {
            wake_.notify_one();
            return;
        }
        // A sleeper that ended is joined outside the lock.
        old = std::move(thread_);
        // Marked running only once its thread exists (it waits for this lock
        // before it reads the schedule): a refused start leaves no sleeper
        // that waitIdle would wait for and no task that nothing runs.
        try {
            thread_ = start_ ? start_([this] { run(); }) : std::thread([this] { run(); });
            running_ = true;
        } catch (const std::system_error &) {
            task = std::move(at->second.task);  // released by the caller's frame, after the lock
            tasks_.erase(at);
            refused = std::current_exception();
        }
    }
    if (old.joinable()) old.join();
    if (refused) std::rethrow_exception(refused);
}

std::vector<DelayScheduler::Task> DelayScheduler::cancelOwner(std::uintptr_t owner) {
    std::vector<Task> out;
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second.owner == owner) {
            out.push_back(std::move(it->second.task));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    wake_.notify_one();
    return out;
}

std::vector<DelayScheduler::Task> DelayScheduler::cancelAll() {
    std::vector<Task> out;
    std::lock_guard<std::mutex> lock(m_);
    for (auto &kv : tasks_) out.push_back(std::move(kv.second.task));
    tasks_.clear();
    wake_.notify_one();
    return out;
}

void DelayScheduler::waitIdle() {
    std::thread done;
    {
        std::unique_lock<std::mutex> lock(m_);
        idle_.wait(lock, [this] { return !running_ && tasks_.empty(); });
        done = std::move(thread_);
    }
    if (done.joinable()) done.join();
}

std::size_t DelayScheduler::pending() const {
    std::lock_guard<std::mutex> lock(m_);
    return tasks_.size();
}

bool DelayScheduler::threadRunning() const {
    std::lock_guard<std::mutex> lock(m_);
    return running_;
}

void DelayScheduler::beforeFork() { m_.lock(); }

void DelayScheduler::afterForkParent() { m_.unlock(); }

void DelayScheduler::afterForkChild() {
    // The sleeper of the parent is not in this process: its thread handle
    // can neither be joined nor destroyed, and the tasks it would have run
    // stay with it.  Everything is made anew over the old objects.
    new (&thread_) std::thread();
    new (&tasks_) std::map<Key, Entry>();
    new (&wake_) std::condition_variable();
    new (&idle_) std::condition_variable();
    new (&m_) std::mutex();
    running_ = false;
}

void DelayScheduler::run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!tasks_.empty()) {
        auto first = tasks_.begin();
        // A copy: a cancel may take the entry out while the sleeper waits,
        // and the wait reads its deadline again when it wakes.
        const Clock::time_point deadline = first->first.first;
        if (Clock::now() < deadline) {
            wake_.wait_until(lock, deadline);
            continue;
        }
        Task task = std::move(first->second.task);
        tasks_.erase(first);
        lock.unlock();
        try {
            task();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // A task reports its own failures; the sleeper goes on.
        }
        task = nullptr;
        lock.lock();
    }
    running_ = false;
    idle_.notify_all();
}

}  // namespace velkor::sim
