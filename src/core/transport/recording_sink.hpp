// The line sink of a recording file: whole lines kept in memory until the
// file takes them.  A write the file refuses (a full disk, a size limit)
// loses nothing: the bytes stay pending and go out with the next write that
// succeeds.  What is pending is bounded; a line that would pass the bound is
// dropped whole and counted, so the file never holds a line in part: a
// write a regular file takes only in part, ending inside a line, is cut
// back to the line's start when the file refuses the rest.
//
// No write waits for the target.  A target that takes bytes only as its
// reader reads (a FIFO, a pipe, a terminal) is written without blocking,
// whole lines at a time (at most PIPE_BUF bytes a write, which such a
// target takes whole or not at all); while its reader stalls, the lines
// stay pending as with a refusing disk.  Only drain() waits for it, and
// never with the lock held.
//
// The sink writes through a descriptor of its own (a duplicate of the file's),
// so a close of the file object elsewhere never lets its lines reach another
// file that reuses the number.  A process forked from the one that made it
// writes nothing: the pending lines are the maker's, which writes them.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/fork_child.hpp"

namespace velkor::transport {

// Opens `path` for a recording (open(2)'s `flags` and `mode`) without ever
// blocking in the open: a FIFO that no process has open for reading is
// tried again in turns of kReaderTurn until `seconds` have passed, the
// interrupt check after each turn (a signal handler that raises ends the
// wait with its error, see transport/interrupt.hpp).  A regular file's
// descriptor is left blocking, anything else's is not (as the sink writes
// it).  The descriptor, or -1 with errno (ENXIO: still no reader).
inline constexpr std::chrono::milliseconds kReaderTurn{10};
int open_recording_target(const char *path, int flags, mode_t mode, double seconds);
// Whether `path` names a FIFO.
bool is_fifo(const char *path);

class RecordingSink {
public:
    // How many pending bytes a failing file may leave in memory.
    static constexpr std::size_t kDefaultLimit = std::size_t(4) << 20;
    // The size at which pending lines are handed to the file.
    static constexpr std::size_t kChunk = 8192;

    // Takes a duplicate of `fd` (-1 and errno on failure: see ok()).
    explicit RecordingSink(int fd) noexcept;
    ~RecordingSink();
    RecordingSink(const RecordingSink &) = delete;
    RecordingSink &operator=(const RecordingSink &) = delete;

    bool ok() const noexcept { return fd_ >= 0; }

    // The sink's lock.  Every operation below runs under it; a caller that
    // must not block while holding something else (the host's lock) takes
    // it its own way.  A write runs under it with the caller's thread.
    ForkSafeLock<std::mutex> &mutex() const noexcept { return m_; }

    // Appends one line, or drops and counts it when it would pass the
    // bound.  True when a write is due: a chunk is full (after a refusal,
    // once another chunk has gathered).
    bool add_locked(std::string_view line);
    // Hands every pending byte to the file; true when none is left.
    bool flush_locked();
    // flush_locked(), then closes the descriptor; lines still pending are
    // lost and counted.  Returns flush_locked()'s result.  Idempotent.
    bool close_locked();
    // Hands the pending lines to the file, waiting up to `seconds` for a
    // reader that does not take them yet; true when none is left.  A
    // refusal ends it at once.  It takes the lock for each write, never for
    // the wait; the caller holds neither it nor the host's lock, and no
    // other thread closes the sink meanwhile.  A signal handler that raises
    // ends the wait with its error (see transport/interrupt.hpp).
    bool drain(double seconds);

    std::size_t dropped_locked() const { return dropped_; }  // lines lost so far
    int error_locked() const { return error_; }              // errno of the last refusal (0: none)
    std::size_t pending_bytes_locked() const { return pending_.size() - head_; }
    std::size_t limit_locked() const { return limit_; }
    void set_limit_locked(std::size_t bytes) { limit_ = bytes; }

private:
    std::size_t write_size_locked() const;
    void cut_back_locked();

    mutable ForkSafeLock<std::mutex> m_;
    int fd_ = -1;
    OpenerProcess maker_;
    std::string pending_;          // bytes not yet taken by the file
    std::size_t head_ = 0;         // bytes of pending_ already written
    std::size_t done_ = 0;         // end of the last line written whole (<= head_)
    bool regular_ = false;         // a regular file: cut back, written whole at once
    std::deque<std::size_t> ends_;  // end offset (in pending_) of each pending line
    std::size_t limit_ = kDefaultLimit;
    std::size_t nextTry_ = kChunk;
    std::size_t dropped_ = 0;
    int error_ = 0;
};

}  // namespace velkor::transport
