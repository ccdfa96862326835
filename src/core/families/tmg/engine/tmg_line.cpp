#include "families/tmg/engine/tmg_line.hpp"

#include <algorithm>

namespace velkor::families::tmg {

namespace {

constexpr std::uint8_t kMasterInfoStart[4] = {0x14, 0x00, 0x02, 0x67};
constexpr std::uint8_t kEvent = 0x04;
constexpr std::uint8_t kStreamFrame = 0x20;
// Bounds the reads that drop what waits on the line after a lost boundary.
constexpr int kMaxDrainReads = 64;

}  // namespace

std::string TmgLine::carry() const {
    return std::string(reinterpret_cast<const char *>(buf_.data()) + off_, buf_.size() - off_);
}

void TmgLine::set_carry(const std::string &bytes) {
    buf_.assign(bytes.begin(), bytes.end());
    off_ = 0;
}

Received TmgLine::receive(LineIO &line, const ReceiveOptions &options) {
    std::lock_guard<std::mutex> one(reader_);
    if (!options.readStream && !handedOver_.empty()) {
        Received r;
        r.telegram = std::move(handedOver_.front());
        handedOver_.pop_front();
        if (options.trace) r.traced.push_back(r.telegram);
        return r;
    }
    return receive_locked(line, options);
}

void TmgLine::drain(LineIO &line) {
    buf_.clear();
    off_ = 0;
    for (int i = 0; i < kMaxDrainReads; ++i) {
        std::size_t n = line.in_waiting();
        if (n == 0 || line.read(n).empty()) break;
    }
}

Received::Kind TmgLine::cut(LineIO &line, const ReceiveOptions &options, Received &r, std::string &out) {
    auto size = [&] { return buf_.size() - off_; };
    auto length = [&]() -> long {
        return size() < 2 ? -1 : long(buf_[off_]) | long(buf_[off_ + 1]) << 8;
    };
    long L = length();
    if (L < 0 || long(size()) < L) {
        auto t0 = std::chrono::steady_clock::now();
        int repeats = 0;
        int retries = std::max(options.retries, 1);
        while (true) {
            std::size_t ask = L < 0 ? std::max<std::size_t>(line.in_waiting(), 1) : std::size_t(L) - size();
            std::string got = line.read(ask);
            if (got.empty()) {
                if (++repeats >= retries) break;
                continue;
            }
            if (off_ > 0 && off_ == buf_.size()) {
                buf_.clear();
                off_ = 0;
            }
            buf_.insert(buf_.end(), got.begin(), got.end());
            L = length();
            if (L >= 0 && long(size()) >= L) break;
        }
        r.stats.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), repeats});
    }
    if (size() == 0) return Received::Kind::Timeout;
    if (L < 0 || long(size()) < L) {
        r.size = size();
        r.length = L < 0 ? buf_[off_] : std::size_t(L);
        buf_.clear();
        off_ = 0;
        return Received::Kind::Incomplete;
    }
    out.assign(reinterpret_cast<const char *>(buf_.data()) + off_, std::size_t(L));
    off_ += std::size_t(L);
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 4096 && off_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + long(off_));
        off_ = 0;
    }
    return Received::Kind::Answer;
}

StaleAnswers TmgLine::drop_stale(LineIO &line, const ReceiveOptions &options) {
    std::lock_guard<std::mutex> one(reader_);
    StaleAnswers stale;
    for (auto &t : handedOver_) stale.dropped.push_back(std::move(t));
    handedOver_.clear();
    Received unused;
    while (carry_size() > 0 || line.in_waiting() > 0) {
        std::string t;
        // A time-out or a telegram that stays incomplete leaves nothing behind.
        if (cut(line, options, unused, t) != Received::Kind::Answer) break;
        if (t.empty()) {  // a length of 0: the boundary is lost
            drain(line);
            break;
        }
        bool unasked = t.size() >= 4 && std::uint8_t(t[2]) == 0x02;
        if (unasked && std::uint8_t(t[3]) == kEvent) {
            stale.events.push_back(std::move(t));
        } else if (unasked && std::uint8_t(t[3]) == kStreamFrame) {
            if (options.frames) options.frames(std::move(t));
        } else {
            stale.dropped.push_back(std::move(t));
        }
    }
    return stale;
}

Received TmgLine::receive_locked(LineIO &line, const ReceiveOptions &options) {
    Received r;
    while (true) {
        std::string t;
        Received::Kind kind = cut(line, options, r, t);
        if (kind != Received::Kind::Answer) {
            r.kind = kind;
            return r;
        }
        if (options.trace) r.traced.push_back(t);
        if (t.size() < 4) {
            // A length of 0 consumes nothing: the boundary is lost, so what
            // waits is dropped and the next exchange starts clean.
            if (t.empty()) drain(line);
            r.kind = Received::Kind::TooShort;
            r.telegram = std::move(t);
            return r;
        }
        auto b2 = std::uint8_t(t[2]), b3 = std::uint8_t(t[3]);
        if (b2 == 0x02 && b3 == kEvent) {
            r.kind = Received::Kind::Event;
            r.telegram = std::move(t);
            return r;
        }
        if (b2 == 0x02 && b3 == kStreamFrame) {
            if (options.readStream) {
                r.telegram = std::move(t);
                return r;
            }
            if (options.frames) options.frames(std::move(t));
            continue;
        }
        if (options.readStream && waiting_.load() > 0) {
            handedOver_.push_back(std::move(t));
            if (carry_size() == 0 && line.in_waiting() == 0) {
                r.kind = Received::Kind::Nothing;
                return r;
            }
            continue;
        }
        if (carry_size() >= 4 && std::equal(kMasterInfoStart, kMasterInfoStart + 4, buf_.begin() + long(off_))) {
            r.kind = Received::Kind::NextIsMasterInfo;
            r.telegram = std::move(t);
            return r;
        }
        r.telegram = std::move(t);
        return r;
    }
}

}  // namespace velkor::families::tmg
