#include "transport/recording_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "proto/seconds.hpp"
#include "transport/interrupt.hpp"
#include "transport/sample_clock.hpp"
#include "transport/socket_base.hpp"

namespace velkor::transport {

bool is_fifo(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

int open_recording_target(const char *path, int flags, mode_t mode, double seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = proto::deadline_after(clock::now(), seconds);
    for (;;) {
        int fd = ::open(path, flags | O_NONBLOCK, mode);
        if (fd >= 0) {
            struct stat st;
            if (!(flags & O_NONBLOCK) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                int now = ::fcntl(fd, F_GETFL);
                if (now >= 0) (void) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
            }
            return fd;
        }
        int error = errno;
        if (error == EINTR) {
            check_interrupt();
            continue;
        }
        // ENXIO elsewhere (a socket, a device that is not there) is final.
        bool waiting = error == ENXIO && clock::now() < deadline && is_fifo(path);
        if (!waiting) {
            errno = error;
            return -1;
        }
        sleep_until(std::min(deadline, clock::now() + kReaderTurn));
        check_interrupt();
    }
}

RecordingSink::RecordingSink(int fd) noexcept {
    fd_ = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) errno = EBADF;
    if (fd_ < 0) return;
    struct stat st;
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // The file's description is the recording's own (the driver opened it),
    // so its mode may change: a reader that stalls never blocks a write.
    int flags = regular_ ? -1 : ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) (void) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

RecordingSink::~RecordingSink() {
    std::lock_guard<ForkSafeLock<std::mutex>> hold(m_);
    close_locked();
}

bool RecordingSink::add_locked(std::string_view line) {
    if (fd_ < 0 || !maker_.here()) return false;
    if (pending_bytes_locked() + line.size() > limit_) {
        ++dropped_;
        return pending_bytes_locked() >= nextTry_;
    }
    if (done_ > 0 && done_ >= pending_.size() / 2) {
        pending_.erase(0, done_);
        for (auto &end : ends_) end -= done_;
        head_ -= done_;
        done_ = 0;
    }
    pending_.append(line);
    ends_.push_back(pending_.size());
    return pending_bytes_locked() >= nextTry_;
}

// The bytes of the next write: everything for a regular file; else whole
// lines up to PIPE_BUF (a longer line goes alone).
std::size_t RecordingSink::write_size_locked() const {
    if (regular_) return pending_.size() - head_;
    std::size_t end = ends_.front();
    for (std::size_t e : ends_) {
        if (e - head_ > PIPE_BUF) break;
        end = e;
    }
    return end - head_;
}

// A write that ended inside a line left the line's start in the file: a
// regular file is cut back to the last whole line, and the line stays
// pending whole.  Elsewhere its rest goes out with the next write.
void RecordingSink::cut_back_locked() {
    if (!regular_ || head_ == done_) return;
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    off_t part = static_cast<off_t>(head_ - done_);
    if (at < part || ::ftruncate(fd_, at - part) != 0) return;
    if (::lseek(fd_, at - part, SEEK_SET) < 0) return;
    head_ = done_;
}

bool RecordingSink::flush_locked() {
    if (fd_ < 0 || !maker_.here()) return true;
    while (head_ < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + head_, write_size_locked());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            cut_back_locked();
            // The next try waits for another chunk (a flush tries at once).
            nextTry_ = pending_bytes_locked() + kChunk;
            return false;
        }
        head_ += static_cast<std::size_t>(n);
        while (!ends_.empty() && ends_.front() <= head_) {
            done_ = ends_.front();
            ends_.pop_front();
        }
    }
    // What a long refusal made room for is given back.
    if (pending_.capacity() > 8 * kChunk) std::string().swap(pending_);
    pending_.clear();
    ends_.clear();
    head_ = done_ = 0;
    nextTry_ = kChunk;
    return true;
}

bool RecordingSink::drain(double seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = proto::deadline_after(clock::now(), seconds);
    int fd;
    for (;;) {
        {
            std::lock_guard<ForkSafeLock<std::mutex>> hold(m_);
            if (flush_locked()) return true;
            if (regular_ || error_ != EAGAIN) return false;  // refused: waiting changes nothing
            fd = fd_;
        }
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) return false;
        // The poll runs the interrupt check in turns on the thread that runs
        // the signal handlers (a signal whose C-level handler ran on another
        // thread, or while this one was not in the poll, interrupts no poll
        // of this thread), and waits in one elsewhere.
        if (!poll_ready(fd, POLLOUT, left)) check_interrupt();
    }
}

bool RecordingSink::close_locked() {
    if (fd_ < 0) return true;
    bool mine = maker_.here();
    bool whole = flush_locked();
    if (mine) {
        // A line whose start a reader took already counts as lost too.
        dropped_ += ends_.size();
    } else {
        dropped_ = 0;  // the maker's count, reported by the maker
        error_ = 0;
    }
    pending_.clear();
    ends_.clear();
    head_ = done_ = 0;
    ::close(fd_);
    fd_ = -1;
    return whole;
}

}  // namespace velkor::transport
