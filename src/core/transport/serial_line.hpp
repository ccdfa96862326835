// A serial line (a USB master's virtual COM port, or a pseudo-terminal in
// tests): raw 8N1 without flow control, reads bounded by a time-out, whole
// writes.  A plain engine without Python: callers release the GIL around the
// blocking calls.  Failures throw std::system_error with the errno.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/exchange_lock.hpp"
#include "transport/fork_child.hpp"

namespace velkor::transport {

struct SerialSettings {
    unsigned baudrate = 115200;
    // Drop RTS and DTR right after the port opens (before anything is sent).
    bool dropRtsDtr = true;
    // TIOCEXCL: no second open of the device while we hold it.
    bool exclusive = true;
};

class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens `path`; an open line is closed first.
    void open(const std::string &path, const SerialSettings &settings);
    void close() noexcept;
    bool is_open() const;
    // The start of a close that still talks over the line (see
    // SharedFd::end_waits): a wait of any thread but a closing one
    // (ClosingThread) fails with EBADF, those in flight at once; a closing
    // thread's waits end at `until` at most.  The next open ends it.
    void end_waits(std::chrono::steady_clock::time_point until);

    // Up to `n` bytes: returns when n bytes have come or when `timeout` has
    // passed since the call (none: wait for all n; zero: what is there now).
    // A line that hangs up or fails throws; an empty result is a time-out.
    std::vector<std::uint8_t> read(std::size_t n, std::optional<std::chrono::microseconds> timeout);
    // All of `data`, waiting for the line to take it.
    void write(const std::uint8_t *data, std::size_t size);
    // Bytes received and not yet read.
    std::size_t in_waiting();

    // Answers carry no tag of their request, so an answer that missed its
    // time-out would answer the next request.  After a receive time-out the
    // exchange marks the line (`within`: how long a late answer is still
    // looked for, one read time-out); before its next write the exchange
    // calls settle().  The mark outlives a close of the line: the next open
    // of the same device (by this line or another) takes it over, as the
    // answer still owed comes on whatever line then holds the device.
    // A line whose device went away (a read or write failed with EIO,
    // ENXIO or ENODEV) takes no mark and leaves none: the device that owed
    // the answer is gone, and the line is opened anew before it is used.
    void mark_late_answer(std::chrono::microseconds within);
    // On a marked line: waits until bytes have come and the line has then
    // been silent for `gap`, or until `within` of the mark has passed,
    // whichever is first, and then clears the mark; the bytes stay on the
    // line for the caller's drop.  A wait that ends otherwise leaves the
    // mark as it is, the answer still owed: a signal that cuts it, a close
    // that has begun (as every wait, see end_waits: EBADF for any thread
    // but the closing one, whose wait ends at the close's end of waits), a
    // line that failed or closed (its next read or write reports it).  An
    // unmarked line returns at once; the result tells whether the line was
    // marked.
    bool settle(std::chrono::microseconds gap = kQuietGap);
    // For an exchange that tells answers from other traffic itself: the end
    // of the mark, none on an unmarked line.  It stays until the exchange
    // clears it, once it has waited for the late answer whole.
    std::optional<std::chrono::steady_clock::time_point> late_mark() const;
    void clear_late_mark();
    // Sleeps up to `span` as a wait of the line does: a close that has
    // begun ends it (EBADF for any thread but the closing one, whose sleep
    // ends at the close's end of waits); a signal, through the interrupt
    // check.
    void idle(std::chrono::microseconds span);
    static constexpr std::chrono::microseconds kQuietGap{10000};
    // The end of this thread's waits once a close has begun (end_waits):
    // none before; the close's end of waits for the closing thread; for any
    // other thread it throws EBADF, as its waits fail.
    std::optional<std::chrono::steady_clock::time_point> close_bound() const;

    int fd() const { return fd_; }

    // Held for a whole exchange (request and reply) by the exchanges that
    // may run on several threads at once, so that their telegrams never
    // interleave on the line; every close or reopen of the line from
    // outside the exchanges waits for it.  Taken without the GIL, after the
    // host's locks.
    ExchangeLock &exchange_mutex() {
        adopt();
        return exchange_;
    }

private:
    // A process forked from the one that last used the line inherits locks
    // that threads which are not in it may hold, and a wake pipe it shares
    // with that process: its first call makes both anew (the old ones are
    // left as they are), so it neither waits for a lock nobody here will
    // release nor wakes the other process's readers.
    void adopt() noexcept;

    // Waits for `events` on the line or for a close from another thread;
    // false when the deadline passes.
    bool wait(short events, std::optional<std::chrono::steady_clock::time_point> deadline);

    int fd_ = -1;
    std::string path_;
    // close() writes to this pipe so that a call blocked in poll returns.
    // The read end is read and replaced under `mutex_`; the write end under
    // `wakeMutex_` as well, which a wake takes (never held over a wait), so
    // that a wake from another thread than the reopening one reaches the
    // line's own pipe, never a descriptor reused by another open.
    int wake_r_ = -1, wake_w_ = -1;
    mutable std::mutex wakeMutex_;
    void wake() noexcept;
    bool hungUp_ = false;
    // The end of a closing thread's waits as steady-clock ticks; 0: no
    // close has begun.
    std::atomic<std::chrono::steady_clock::rep> endBy_{0};
    // The end of the late-answer mark as steady-clock ticks; 0: unmarked.
    std::atomic<std::chrono::steady_clock::rep> lateUntil_{0};
    // The device went away under an open line (a pulled cable): no answer
    // it owed can come any more, so the line leaves no late-answer mark.
    std::atomic<bool> lost_{false};
    [[noreturn]] void fail_io(int err, const char *what);
    // Serialises close against the blocking calls of other threads.
    mutable std::mutex mutex_;
    // The thread inside a read or write, which holds mutex_.  A signal
    // handler that its wait runs may ask for the line again: a read, write
    // or open is refused at once (it would wait for its own thread), a
    // close is left to the read or write, which finishes it as it ends.
    class InUse;
    void refuse_user_here() const;
    void close_locked() noexcept;
    std::atomic<std::thread::id> user_{};
    std::atomic<bool> closeAsked_{false};
    // Makes itself anew in a forked child.
    ExchangeLock exchange_;
    // The process whose locks and wake pipe these are (see adopt).
    ProcessLocks process_;
    // The process that opened the device: the exclusive mark is its own.
    OpenerProcess opener_;
};

// The termios speed constant of a baud rate; throws EINVAL for a rate the
// platform has no constant for.
unsigned baud_constant(unsigned baudrate);

}  // namespace velkor::transport
