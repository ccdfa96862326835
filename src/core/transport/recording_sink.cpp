#include "transport/recording_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::transport {

RecordingSink::RecordingSink(int fd) noexcept {
    fd_ = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) errno = EBADF;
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
    if (head_ > 0 && head_ >= pending_.size() / 2) {
        pending_.erase(0, head_);
        for (auto &end : ends_) end -= head_;
        head_ = 0;
    }
    pending_.append(line);
    ends_.push_back(pending_.size());
    return pending_bytes_locked() >= nextTry_;
}

bool RecordingSink::flush_locked() {
    if (fd_ < 0 || !maker_.here()) return true;
    while (head_ < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + head_, pending_.size() - head_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            // The next try waits for another chunk (a flush tries at once).
            nextTry_ = pending_bytes_locked() + kChunk;
            return false;
        }
        head_ += static_cast<std::size_t>(n);
        while (!ends_.empty() && ends_.front() <= head_) ends_.pop_front();
    }
    // What a long refusal made room for is given back.
    if (pending_.capacity() > 8 * kChunk) std::string().swap(pending_);
    pending_.clear();
    ends_.clear();
    head_ = 0;
    nextTry_ = kChunk;
    return true;
}

bool RecordingSink::close_locked() {
    if (fd_ < 0) return true;
    bool mine = maker_.here();
    bool whole = flush_locked();
    if (mine) {
        dropped_ += ends_.size();
    } else {
        dropped_ = 0;  // the maker's count, reported by the maker
        error_ = 0;
    }
    pending_.clear();
    ends_.clear();
    head_ = 0;
    ::close(fd_);
    fd_ = -1;
    return whole;
}

}  // namespace velkor::transport
