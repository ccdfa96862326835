#include "transport/request_deadline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "transport/socket_base.hpp"

namespace velkor::transport {

namespace {

using clock = RequestDeadline::clock;
using Entry = RequestDeadline::Entry;

// A watcher without deadlines waits this long for new ones before it ends.
constexpr auto kIdle = std::chrono::seconds(2);
// The furthest deadline kept (a larger time-out waits as long as this).
constexpr double kFurthest = 1e9;

// The watcher's lock is held only to change the queue and to shut sockets
// down, never across a wait: a caller that holds the host's interpreter lock
// waits at most for that moment, and nobody holding it ever waits for the
// interpreter lock.
struct Watcher {
    std::mutex m;
    std::condition_variable cv;
    std::multimap<clock::time_point, Entry *> queue;
    clock::time_point wake = clock::time_point::max();  // when the thread looks next
    bool running = false;
    // The deadlines of groups, and the groups being closed: by which thread,
    // and the end of its waits.
    std::multimap<const void *, RequestDeadline *> members;
    std::map<const void *, std::pair<std::thread::id, clock::time_point>> closing;

    void run();
};

Watcher *watcher_ = nullptr;  // never freed: its thread may be waiting in it as the process ends

void before_fork() { watcher_->m.lock(); }
void after_fork_parent() { watcher_->m.unlock(); }
// The child has no watcher thread and no request under way of another
// thread: it starts afresh (the old watcher stays locked and unused).
void after_fork_child() { watcher_ = new Watcher; }

Watcher &watcher() {
    static const bool made = [] {
        watcher_ = new Watcher;
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return true;
    }();
    (void) made;
    return *watcher_;
}

thread_local RequestDeadline *current_ = nullptr;

// Ends a request's connection given up: reset (nothing of the request still
// queued reaches the peer later), or shut down where it is no TCP
// connection.  Either wakes its reader at once.
void give_up(int fd) {
    if (!reset_connection(fd)) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct RequestDeadline::Entry {
    int fd;                               // the duplicate
    std::atomic<bool> *expired;
    Watcher *owner = nullptr;             // set while queued there
    std::multimap<clock::time_point, Entry *>::iterator at;
};

void Watcher::run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are for the host's threads
    std::unique_lock<std::mutex> hold(m);
    for (;;) {
        auto now = clock::now();
        while (!queue.empty() && queue.begin()->first <= now) {
            Entry *e = queue.begin()->second;
            queue.erase(queue.begin());
            e->owner = nullptr;
            // Told before the reader wakes to the shut-down socket.
            e->expired->store(true, std::memory_order_release);
            give_up(e->fd);
        }
        if (queue.empty()) {
            wake = clock::time_point::max();
            if (!cv.wait_for(hold, kIdle, [this] { return !queue.empty(); })) {
                running = false;
                return;
            }
            continue;
        }
        wake = queue.begin()->first;
        cv.wait_until(hold, wake);
    }
}

RequestDeadline::RequestDeadline(double seconds, const void *group) : outer_(current_), group_(group) {
    if (!(seconds < kFurthest)) seconds = kFurthest;
    due_ = proto::deadline_after(clock::now(), seconds);
    if (group_) {
        Watcher &w = watcher();
        std::lock_guard<std::mutex> hold(w.m);
        auto closing = w.closing.find(group_);
        if (closing != w.closing.end()) {
            if (closing->second.first == std::this_thread::get_id()) {
                due_ = std::min(due_, closing->second.second);
            } else {
                cut_.store(true, std::memory_order_release);
                expired_.store(true, std::memory_order_release);
            }
        }
        w.members.emplace(group_, this);
    }
    current_ = this;
}

RequestDeadline::~RequestDeadline() {
    if (!entries_.empty() || group_) {
        Watcher &w = watcher();
        {
            std::lock_guard<std::mutex> hold(w.m);
            for (auto &e : entries_)
                if (e->owner == &w) w.queue.erase(e->at);
            if (group_) {
                auto [from, to] = w.members.equal_range(group_);
                for (auto it = from; it != to; ++it)
                    if (it->second == this) {
                        w.members.erase(it);
                        break;
                    }
            }
        }
        for (auto &e : entries_) ::close(e->fd);
    }
    current_ = outer_;
}

void RequestDeadline::cut_now() {
    cut_.store(true, std::memory_order_release);
    expired_.store(true, std::memory_order_release);
    Watcher &w = *watcher_;
    for (auto &e : entries_) {
        if (e->owner == &w) {
            w.queue.erase(e->at);
            e->owner = nullptr;
        }
        give_up(e->fd);
    }
}

ClosingGroup::ClosingGroup(const void *group, RequestDeadline::clock::time_point until) : group_(group) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> hold(w.m);
    owns_ = w.closing.emplace(group_, std::make_pair(std::this_thread::get_id(), until)).second;
    auto [from, to] = w.members.equal_range(group_);
    for (auto it = from; it != to; ++it) it->second->cut_now();
}

bool ClosingGroup::held_here(const void *group) {
    Watcher &w = watcher();
    std::lock_guard<std::mutex> hold(w.m);
    auto closing = w.closing.find(group);
    return closing != w.closing.end() && closing->second.first == std::this_thread::get_id();
}

ClosingGroup::~ClosingGroup() {
    if (!owns_) return;
    Watcher &w = watcher();
    std::lock_guard<std::mutex> hold(w.m);
    w.closing.erase(group_);
}

RequestDeadline *RequestDeadline::current() noexcept { return current_; }

double RequestDeadline::remaining() const noexcept {
    if (cut()) return 0;
    return std::chrono::duration<double>(due_ - clock::now()).count();
}

int RequestDeadline::watch(int fd) {
    last_fd_ = fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    if (clock::now() >= due_) {
        expired_.store(true, std::memory_order_release);
        give_up(copy);
        ::close(copy);
        return 0;
    }
    auto e = std::make_unique<Entry>();
    e->fd = copy;
    e->expired = &expired_;
    Watcher &w = watcher();
    std::lock_guard<std::mutex> hold(w.m);
    // A close of its group cut it: the socket ends at once.
    if (cut_.load(std::memory_order_acquire)) {
        give_up(copy);
        ::close(copy);
        return 0;
    }
    try {
        entries_.reserve(entries_.size() + 1);  // a close's cut reads the entries under the lock
    } catch (const std::exception &) {  // no memory for the entry
        ::close(copy);
        throw;
    }
    if (!w.running) {
        try {
            std::thread([&w] { w.run(); }).detach();
        } catch (const std::system_error &err) {
            ::close(copy);
            return err.code().value() ? err.code().value() : EAGAIN;
        }
        w.running = true;
    }
    e->at = w.queue.emplace(due_, e.get());
    e->owner = &w;
    if (due_ < w.wake) w.cv.notify_one();
    entries_.push_back(std::move(e));
    return 0;
}

}  // namespace velkor::transport
