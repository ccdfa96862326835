#include "families/tmg/engine/tmg_line.hpp"

#include <algorithm>
#include <new>

#include "proto/seconds.hpp"

namespace velkor::families::tmg {

namespace {

constexpr std::uint8_t kMasterInfoStart[4] = {0x14, 0x00, 0x02, 0x67};
constexpr std::uint8_t kFormat = 0x02;
constexpr std::uint8_t kEvent = 0x04;
constexpr std::uint8_t kStreamFrame = 0x20;
constexpr std::uint8_t kStreamStop = 0x1F;
// Bounds the reads that drop what waits on the line after a lost boundary.
constexpr int kMaxDrainReads = 64;

// The codes a master sends: the answers of the command table, the master
// error answer (0x02), events and stream frames.
bool master_code(std::uint8_t c) {
    switch (c) {
    case 0x01: case 0x02: case 0x04: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x0E: case 0x0F: case 0x10: case 0x15: case 0x16: case 0x17: case 0x18: case 0x1E: case 0x1F:
    case 0x20: case 0x67:
        return true;
    default:
        return false;
    }
}

// The longest telegram of a format.
std::size_t longest(std::uint8_t format) { return format != kFormat ? kMaxOtherFormat : kMaxTelegram; }

// Whether a stream frame of length `L` carries a record of `n` bytes.
bool record_fits(std::size_t L, std::size_t n) { return L >= 8 && n != 0 && n <= kMaxStreamRecord && 7 + n <= L; }

}  // namespace

void TmgLine::renew() const noexcept {
    process_.adopt([this] {
        // What carry() shows may be half written if a thread of the parent
        // held its lock at the fork: the child then shows nothing until its
        // own first reading ends.  (Only the forking thread is in the child,
        // and it holds neither lock here.)
        auto *self = const_cast<TmgLine *>(this);
        if (shownMutex_.try_lock()) {
            shownMutex_.unlock();
        } else {
            new (&self->shown_) std::string;
            new (&self->replacement_) std::optional<std::string>;
            self->replacing_.store(false);
        }
        new (&reader_) std::timed_mutex;
        new (&shownMutex_) std::mutex;
    });
}

std::string TmgLine::carry() const {
    std::lock_guard<std::mutex> g(shown_lock());
    return shown_;
}

void TmgLine::set_carry(const std::string &bytes) {
    {
        std::lock_guard<std::mutex> g(shown_lock());
        shown_ = bytes;
        replacement_ = bytes;
        replacing_.store(true);
    }
    std::unique_lock<std::timed_mutex> one(reader(), std::try_to_lock);
    if (one.owns_lock()) apply_replacement();
}

void TmgLine::apply_replacement() {
    if (!replacing_.load()) return;
    std::lock_guard<std::mutex> g(shown_lock());
    if (!replacement_) return;
    buf_.assign(replacement_->begin(), replacement_->end());
    off_ = 0;
    replacement_.reset();
    replacing_.store(false);
}

void TmgLine::show_carry() {
    std::lock_guard<std::mutex> g(shown_lock());
    // A replacement that came meanwhile is what shows until it is applied.
    if (replacement_) return;
    shown_.assign(reinterpret_cast<const char *>(buf_.data()) + off_, buf_.size() - off_);
}

TmgLine::Reading::Reading(TmgLine &line, std::unique_lock<std::timed_mutex> one)
    : line_(line), one_(std::move(one)) {
    if (one_.owns_lock()) line_.apply_replacement();
}

TmgLine::Reading::~Reading() {
    if (one_.owns_lock()) line_.show_carry();
}

std::optional<TmgLine::Clock::time_point> TmgLine::deadline(LineIO &line, const ReceiveOptions &options) {
    auto timeout = line.read_timeout();
    if (!timeout) return std::nullopt;
    // A line that only looks (a read time-out of 0) still gets its reads.
    auto each = std::max(*timeout, std::chrono::microseconds(1000));
    // Any read time-out the host lets pass, times the retries, as a deadline
    // that saturates at the clock's end instead of wrapping into the past.
    return velkor::proto::deadline_after(
        Clock::now(), std::chrono::duration<double>(each).count() * std::max(options.retries, 1));
}

// The one-reader lock, waited for no longer than the bound.
TmgLine::Reading TmgLine::take(Bound &bound, bool *waited) {
    std::unique_lock<std::timed_mutex> one(reader(), std::try_to_lock);
    if (waited) *waited = !one.owns_lock();
    if (!one.owns_lock()) {
        if (Until until = bound.until())
            (void) one.try_lock_until(*until);
        else
            one.lock();
    }
    return Reading(*this, std::move(one));
}

TmgLine::Reading TmgLine::take_until(Clock::time_point until) {
    std::unique_lock<std::timed_mutex> one(reader(), std::defer_lock);
    (void) one.try_lock_until(until);
    return Reading(*this, std::move(one));
}

Received TmgLine::receive(LineIO &line, const ReceiveOptions &options) {
    Bound bound(line, options);
    bool waited = false;
    auto one = take(bound, &waited);
    // A stream reader that waited its time for a line another reader held
    // (an exchange waiting for its answer hands the stream frames it meets
    // to the stream) got nothing: no failure of the line.
    if (!one.owns_lock()) {
        Received r;
        r.kind = options.readStream ? Received::Kind::Nothing : Received::Kind::Timeout;
        return r;
    }
    if (!options.readStream && !handedOver_.empty()) {
        Received r;
        r.telegram = std::move(handedOver_.front());
        handedOver_.pop_front();
        if (options.trace) r.traced.push_back(r.telegram);
        return r;
    }
    if (options.readStream && waited) {
        // The reader waited for may have held the line up to its own bound
        // (an exchange up to its answer's time-out) and taken what the
        // stream came for: the stream's read gets a bound of its own.
        Bound own(line, options);
        return receive_locked(line, options, own);
    }
    return receive_locked(line, options, bound);
}

void TmgLine::drain(LineIO &line) {
    buf_.clear();
    off_ = 0;
    for (int i = 0; i < kMaxDrainReads; ++i) {
        std::size_t n = line.in_waiting();
        if (n == 0 || line.read(n).empty()) break;
    }
}

bool TmgLine::fill(LineIO &line, std::size_t ask, Bound &bound, int retries, int &repeats) {
    Until until = bound.until();
    std::string got;
    if (until) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(*until - Clock::now());
        if (left.count() > 0) {
            got = line.read_within(ask, left);
        } else {
            // Past the deadline (the process may have been stopped while the
            // answer came): what had come is still taken, without a wait.
            std::size_t there = bound.late_allowance(line);
            if (there == 0) return false;
            got = line.read_within(std::min(ask, there), std::chrono::microseconds(0));
            bound.took_late(got.size());
        }
    } else {
        got = line.read(ask);
    }
    if (got.empty()) return ++repeats < retries && !(until && Clock::now() >= *until);
    if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    }
    buf_.insert(buf_.end(), got.begin(), got.end());
    return true;
}

int TmgLine::start_at(std::size_t q) const {
    std::size_t have = buf_.size() - q;
    if (have < 4) return -1;
    std::size_t L = std::size_t(buf_[q]) | std::size_t(buf_[q + 1]) << 8;
    std::uint8_t format = buf_[q + 2], code = buf_[q + 3];
    if (L < 5 || format != kFormat || !master_code(code) || L > longest(format)) return 0;
    if (code != kStreamFrame) return 1;
    if (L < 8) return 0;
    if (have < 7) return -1;
    return record_fits(L, buf_[q + 6]) ? 1 : 0;
}

bool TmgLine::starts_within(std::size_t from, std::size_t to) const {
    for (std::size_t q = from; q < to; ++q)
        if (start_at(q) == 1) return true;
    return false;
}

std::string TmgLine::resync(LineIO &line, Bound &bound, int retries, int &repeats) {
    std::size_t q = off_ + 1;
    while (true) {
        int v = 0;
        while (q < buf_.size() && (v = start_at(q)) == 0) ++q;
        if (v == 1 || q - off_ >= kMaxTelegram) break;
        // Undecided at the end of the carry-over: read on.
        if (!fill(line, std::max<std::size_t>(line.in_waiting(), 1), bound, retries, repeats)) break;
    }
    q = std::min(q, buf_.size());
    std::string skipped(reinterpret_cast<const char *>(buf_.data()) + off_, q - off_);
    buf_.erase(buf_.begin(), buf_.begin() + long(q));
    off_ = 0;
    return skipped;
}

Received::Kind TmgLine::cut(LineIO &line, const ReceiveOptions &options, Bound &bound, Received &r, std::string &out) {
    auto size = [&] { return buf_.size() - off_; };
    auto length = [&]() -> long {
        return size() < 2 ? -1 : long(buf_[off_]) | long(buf_[off_ + 1]) << 8;
    };
    auto is_frame = [&] { return size() >= 4 && buf_[off_ + 2] == kFormat && buf_[off_ + 3] == kStreamFrame; };
    // Set while a whole stream frame waits for the start of what follows it.
    bool following = false;
    // What the header says so far: 0 a whole telegram waits, > 0 the bytes
    // to ask for, -1 a header no telegram can have.
    auto judge = [&]() -> long {
        following = false;
        long L = length();
        if (L < 0) return long(std::max<std::size_t>(line.in_waiting(), 1));
        if (std::size_t(L) > kMaxTelegram) return -1;
        long have = long(size());
        if (L >= 4 && have < 4)  // a long telegram is asked for once its format is known
            return std::size_t(L) <= kMaxOtherFormat ? L - have : 4 - have;
        if (L >= 4 && std::size_t(L) > longest(buf_[off_ + 2])) return -1;
        // A stream frame's record (at least the status byte) fits its length:
        // known before the rest of a long frame is waited for.
        if (L >= 4 && is_frame() && have >= 7 && !record_fits(std::size_t(L), buf_[off_ + 6])) return -1;
        if (have < L) return L - have;
        if (L >= 4 && is_frame()) {
            if (L < 8 || !record_fits(std::size_t(L), buf_[off_ + 6])) return -1;
            // A frame that holds a plausible telegram start may have taken in
            // what followed it (its length damaged): it stands when what
            // follows it can start a telegram, or when nothing follows in time.
            std::size_t end = off_ + std::size_t(L);
            int next = start_at(end);
            if (next != 1 && starts_within(off_ + 1, end)) {
                if (next == 0) return -1;
                following = true;
                std::size_t after = buf_.size() - end;
                return long(after < 4 ? 4 - after : 7 - after);
            }
        }
        return 0;
    };
    auto t0 = Clock::now();
    int repeats = 0;
    int retries = std::max(options.retries, 1);
    bool reading = false;
    long ask;
    while ((ask = judge()) > 0) {
        reading = true;
        if (!fill(line, std::size_t(ask), bound, retries, repeats)) break;
    }
    if (ask > 0 && following) ask = 0;
    // A stream frame that stays incomplete while a telegram plausibly starts
    // inside it claimed the bytes of what came after it.
    if (ask > 0 && is_frame() && starts_within(off_ + 1, buf_.size())) ask = -1;
    auto record = [&] {
        if (reading) r.stats.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), repeats});
    };
    if (ask < 0) {
        out = resync(line, bound, retries, repeats);
        record();
        return Received::Kind::Damaged;
    }
    record();
    if (size() == 0) return Received::Kind::Timeout;
    long L = length();
    if (ask > 0 && (options.readStream || options.frames) && (size() < 4 || buf_[off_ + 3] == kStreamFrame))
        // Time ran out inside what may be a stream frame while a stream
        // runs: it is no answer, and it stays for the next reader to finish.
        return Received::Kind::Timeout;
    if (ask > 0) {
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

namespace {

// A damaged piece as a stream frame that the frame check rejects: no more
// than `kMaxDamagedPiece` bytes, and shorter than its header claims (a
// damaged header claims at least 4 bytes) unless its format is not 0x02.
std::string as_damaged_frame(std::string piece) {
    if (piece.size() > kMaxDamagedPiece) piece.resize(kMaxDamagedPiece);
    if (piece.size() >= 3 && std::uint8_t(piece[2]) == kFormat) {
        std::size_t L = std::size_t(std::uint8_t(piece[0])) | std::size_t(std::uint8_t(piece[1])) << 8;
        if (L >= 4 && piece.size() >= L) piece.resize(L - 1);
    }
    return piece;
}

}  // namespace

StaleAnswers TmgLine::drop_stale(LineIO &line, const ReceiveOptions &options) {
    StaleAnswers stale;
    Bound bound(line, options);
    auto one = take(bound);
    if (one.owns_lock()) drop_locked(line, options, bound, stale);
    return stale;
}

StaleAnswers TmgLine::fall_quiet(LineIO &line, const ReceiveOptions &options, Clock::time_point until,
                                 std::chrono::microseconds gap) {
    // How often the line is looked at: what waits is taken, and an answer
    // that a stream reader hands over meanwhile.
    constexpr std::chrono::microseconds kLook{1000};
    StaleAnswers stale;
    std::optional<Clock::time_point> answered;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (answered && now - *answered >= gap) break;
        {
            Reading one = take_until(until);
            if (!one.owns_lock()) break;
            Bound bound(line, options);
            std::size_t before = stale.dropped.size();
            drop_locked(line, options, bound, stale);
            if (stale.dropped.size() > before) answered = Clock::now();
        }
        now = Clock::now();
        Clock::time_point next = answered ? std::min(until, *answered + gap) : until;
        if (next <= now) continue;
        line.idle(std::min(kLook, std::chrono::duration_cast<std::chrono::microseconds>(next - now) +
                                      std::chrono::microseconds(1)));
    }
    return stale;
}

void TmgLine::drop_locked(LineIO &line, const ReceiveOptions &options, Bound &bound, StaleAnswers &stale) {
    for (auto &t : handedOver_) stale.dropped.push_back(std::move(t));
    handedOver_.clear();
    Received unused;
    // What waits now is stale; what comes after it is for the next receive.
    std::size_t budget = carry_size() + line.in_waiting(), taken = 0;
    while (carry_size() > 0 || line.in_waiting() > 0) {
        if (bound.passed()) break;
        std::string t;
        // A time-out or a telegram that stays incomplete leaves nothing behind.
        Received::Kind kind = cut(line, options, bound, unused, t);
        taken += t.size();
        if (kind == Received::Kind::Damaged) {
            if (options.frames)
                options.frames(as_damaged_frame(std::move(t)));
            else
                stale.dropped.push_back(std::move(t));
            continue;
        }
        if (kind != Received::Kind::Answer) {
            if (kind == Received::Kind::Timeout) {  // inside a stream frame
                buf_.clear();
                off_ = 0;
            }
            break;
        }
        if (t.empty()) {  // a length of 0: the boundary is lost
            drain(line);
            break;
        }
        bool unasked = t.size() >= 4 && std::uint8_t(t[2]) == kFormat;
        if (unasked && std::uint8_t(t[3]) == kEvent) {
            stale.events.push_back(std::move(t));
        } else if (unasked && std::uint8_t(t[3]) == kStreamFrame) {
            if (options.frames) options.frames(std::move(t));
            // Beyond what waited at the start a running stream ends the drop:
            // its frames are for the receives.
            if (taken >= budget && carry_size() == 0) break;
        } else if (unasked && std::uint8_t(t[3]) == kStreamStop && options.frames) {
            options.frames(std::move(t));
        } else {
            stale.dropped.push_back(std::move(t));
        }
    }
}

Received TmgLine::receive_locked(LineIO &line, const ReceiveOptions &options, Bound &bound) {
    Received r;
    while (true) {
        std::string t;
        Received::Kind kind = cut(line, options, bound, r, t);
        if (kind == Received::Kind::Damaged) {
            if (options.trace) r.traced.push_back(t);
            // Counted where the stream frames go; an exchange reads on for its answer.
            if (options.readStream) {
                r.kind = kind;
                r.telegram = as_damaged_frame(std::move(t));
                return r;
            }
            if (options.frames) options.frames(as_damaged_frame(std::move(t)));
            continue;
        }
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
        if (b2 == 0x02 && (b3 == kStreamFrame || b3 == kStreamStop)) {
            if (options.readStream) {
                r.telegram = std::move(t);
                return r;
            }
            if (options.frames) options.frames(std::move(t));
            continue;
        }
        if (options.readStream && (waiting_.load() > 0 || options.answerOwed)) {
            // A flood of answers keeps the latest few, and the stream's read
            // its bound.
            if (handedOver_.size() >= kMaxHandedOver) handedOver_.pop_front();
            handedOver_.push_back(std::move(t));
            if ((carry_size() == 0 && line.in_waiting() == 0) || bound.passed()) {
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
