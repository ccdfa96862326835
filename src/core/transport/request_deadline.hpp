// The total deadline of a request over sockets that another library reads.
//
// A socket's own time-out bounds each wait for data, so a peer that sends a
// byte before every wait runs out keeps a reader busy for as long as it
// likes.  A RequestDeadline bounds the whole request instead: every socket
// it is told to watch is reset (a socket of no TCP connection shut down)
// when the deadline passes, so a reader blocked in it, or about to block,
// sees the end of the connection at once, and nothing of the request still
// queued reaches the peer later.
//
// One watcher thread serves every deadline of the process: it sleeps until
// the earliest one, touches nothing but the descriptors it was given, and
// ends after a while without work (the next deadline starts it again).  A
// watched socket is held by a duplicate descriptor until the deadline ends,
// so the request's own descriptor may be closed and its number reused
// meanwhile without another socket being shut down.  Plain C++, no host
// objects; the deadline belongs to the thread that makes it.
//
// A deadline may belong to a group (the client pool of one driver): while a
// ClosingGroup holds it, the requests of that group that other threads have
// in flight, or start meanwhile, are cut (their sockets shut down at once),
// and those of the closing thread end at the close's end of waits at most.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace velkor::transport {

class RequestDeadline {
public:
    using clock = std::chrono::steady_clock;

    // Starts `seconds` from now and is the calling thread's current deadline
    // until it ends (a deadline made inside another one hides it meanwhile).
    explicit RequestDeadline(double seconds, const void *group = nullptr);
    // Stops watching and closes the duplicates.
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline &) = delete;
    RequestDeadline &operator=(const RequestDeadline &) = delete;

    // The calling thread's current deadline, or none.
    static RequestDeadline *current() noexcept;

    // Watches the socket `fd` until this deadline ends; shuts it down at once
    // when the deadline has passed already.  Returns 0, or the error number
    // when the descriptor could not be duplicated (the socket is then not
    // watched).
    int watch(int fd);
    // The descriptor given to the last watch call (-1 before any).
    int last_watched() const noexcept { return last_fd_; }

    // Seconds left (zero or less once the deadline has passed).
    double remaining() const noexcept;
    // Whether a watched socket was shut down because the deadline passed.
    bool expired() const noexcept { return expired_.load(std::memory_order_acquire); }
    // Whether a close of its group cut it (it is expired too).
    bool cut() const noexcept { return cut_.load(std::memory_order_acquire); }

    struct Entry;

private:
    friend class ClosingGroup;
    // Shuts every watched socket down now (the watcher's lock held).
    void cut_now();

    clock::time_point due_;
    const void *group_;
    RequestDeadline *outer_;
    std::vector<std::unique_ptr<Entry>> entries_;
    int last_fd_ = -1;
    std::atomic<bool> expired_{false};
    std::atomic<bool> cut_{false};
};

// The close of a group's requests: from here until it ends, every request of
// `group` of another thread is cut, and the calling thread's own end at
// `until` at most.
class ClosingGroup {
public:
    ClosingGroup(const void *group, RequestDeadline::clock::time_point until);
    ~ClosingGroup();
    // Whether the calling thread is closing `group`.
    static bool held_here(const void *group);
    ClosingGroup(const ClosingGroup &) = delete;
    ClosingGroup &operator=(const ClosingGroup &) = delete;

private:
    const void *group_;
    bool owns_ = false;  // another close of the group held it already
};

}  // namespace velkor::transport
