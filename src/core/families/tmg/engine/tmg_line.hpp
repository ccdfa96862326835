// The TMG byte stream of a serial line: bare telegrams back to back, cut by
// their 16-bit length.  TmgLine keeps the carry-over (the bytes received
// beyond the last telegram taken out, an offset into one buffer), cuts the
// next telegram, and routes what the master sends unasked:
//
// * events (format 0x02, code 0x04) go back to the caller one at a time, who
//   stores them and asks again;
// * stream frames (code 0x20) are returned to a stream reader, queued while a
//   stream runs, or dropped;
// * the confirmation of a stream stop (code 0x1F) goes where stream frames
//   go: the stop is written without waiting for it, so it answers no
//   exchange, and the stream's last read takes it;
// * any other telegram is the awaited answer.
//
// One reader at a time: a stream reader that meets an answer while an
// exchange waits for the line hands it over and keeps reading for its frame;
// the exchange takes a handed-over answer before it reads the line.
//
// A header no telegram can have (a length beyond `kMaxTelegram`, a stream
// frame whose record does not fit it) is damaged or misaligned, and so is a
// stream frame that holds a plausible telegram start while what follows it
// cannot start one, or that stays incomplete while one lies inside it (a
// damaged length that took in the frames behind it): the bytes up to the
// next plausible telegram start are cut off as one damaged piece, which goes
// where a stream frame goes (a stream reader gets it as Damaged) or is
// dropped.
//
// Time: when the line knows its read time-out, a receive (lock wait
// included) and a drop of stale input each end within `retries` read
// time-outs, whatever keeps arriving.
//
// Plain C++ without Python: the caller releases the GIL around receive().
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/fork_child.hpp"

namespace velkor::families::tmg {

// The longest telegram a master sends: a data storage chunk that carries a
// whole image (IO-Link keeps data storage content within 2 KiB).
constexpr std::size_t kMaxTelegram = 4096;
// A stream frame is the header, a byte the reader ignores, the record's
// length n, the n-byte input record and any bytes after the record (also
// ignored): only its length field bounds it.  The record holds at most 32
// bytes of process data and the port status byte.
constexpr std::size_t kMaxStreamRecord = 32 + 1;
// A telegram of another format than 0x02 is no telegram of a master: up to
// this length it is handed on whole (its check reports the format), beyond
// it its length is a lost boundary.
constexpr std::size_t kMaxOtherFormat = 40;
// What of a damaged piece is handed on: its start, as much as the shortest
// frame that carries a whole record.
constexpr std::size_t kMaxDamagedPiece = 5 + 2 + kMaxStreamRecord;

// The line as the receive path uses it.
class LineIO {
public:
    virtual ~LineIO() = default;
    // Up to n bytes within the line's read time-out; empty on a time-out.
    virtual std::string read(std::size_t n) = 0;
    virtual std::size_t in_waiting() = 0;
    // The read time-out of one read; none when the line does not know it
    // (then only empty reads end a receive).
    virtual std::optional<std::chrono::microseconds> read_timeout() { return std::nullopt; }
    // A read that returns within `left` at the latest.
    virtual std::string read_within(std::size_t n, std::chrono::microseconds /*left*/) { return read(n); }
    // Lets `span` pass without reading (between looks at the line).
    virtual void idle(std::chrono::microseconds span) { std::this_thread::sleep_for(span); }
};

// Where stream frames met by a non-stream reader go; empty: dropped.
using FrameSink = std::function<void(std::string)>;

struct ReadStat {
    double seconds = 0;  // time spent reading one telegram from the line
    int repeats = 0;     // empty reads while reading it
};

struct Received {
    enum class Kind {
        Answer,        // the awaited telegram (or a stream frame for a stream reader)
        Event,         // an event: store it, then receive again
        Nothing,       // a stream reader handed the answer over and no more bytes wait
        Timeout,       // nothing arrived in `retries` reads
        Incomplete,    // the telegram stayed incomplete: `size` of `length` bytes
        TooShort,      // a telegram of fewer than 4 bytes (in `telegram`)
        NextIsMasterInfo,  // the answer is followed by 14 00 02 67 (left in the carry-over)
        Damaged,       // a damaged or misaligned header: `telegram` holds the start of
                       // what was skipped up to the next telegram (a stream reader only)
    };
    Kind kind = Kind::Answer;
    std::string telegram;
    std::size_t size = 0, length = 0;
    std::vector<ReadStat> stats;       // one per telegram for which the line was read
    std::vector<std::string> traced;   // every telegram cut, when tracing
};

struct ReceiveOptions {
    bool readStream = false;  // the caller is the stream reader
    int retries = 3;          // empty reads before giving up (at least 1); times the
                              // line's read time-out, the time a receive may take
    bool trace = false;       // collect every telegram cut into `traced`
    FrameSink frames;         // stream frames met by an exchange while a stream runs
    bool answerOwed = false;  // an exchange that gave up still owes its answer: one the
                              // stream reader meets goes to the next exchange's drop
};

// What waits before a new request: the events to store (in order) and the
// telegrams dropped as stale answers.
struct StaleAnswers {
    std::vector<std::string> events;
    std::vector<std::string> dropped;
};

class TmgLine {
public:
    using Clock = std::chrono::steady_clock;

    // The carry-over as bytes: a copy taken under the one-reader lock when
    // the last receive or drop let it go (or the last replacement), so that
    // any thread may ask while another receives.
    std::string carry() const;
    // Replaces the carry-over: at once when no reader holds the line, else
    // as the next receive or drop takes the line.  Never waits.
    void set_carry(const std::string &bytes);
    // The carry-over's size, for the holder of the one-reader lock (or a
    // line that one thread alone uses).
    std::size_t carry_size() const { return buf_.size() - off_; }

    // The next telegram for the caller.  Takes the one-reader lock itself.
    Received receive(LineIO &line, const ReceiveOptions &options);

    // Before a request: takes every telegram of the carry-over, of the
    // answers handed over and of what waits on the line (a telegram cut
    // short is read to its end), routes stream frames as receive() does,
    // returns the events and drops the rest.  Waits on the line only for the
    // rest of a telegram already begun (and for the start of what follows a
    // stream frame that holds a plausible telegram start); takes no more than
    // what waited when it began (plus that rest), so a line that never falls
    // quiet ends it.
    StaleAnswers drop_stale(LineIO &line, const ReceiveOptions &options);

    // After a receive time-out, when its answer may still come (until
    // `until`): takes what comes as drop_stale() does until an answer has
    // come and none has followed for `gap`, or until `until`.  Only answers
    // count: stream frames and events keep coming without one, and go where
    // drop_stale() sends them.  The answers are dropped.
    StaleAnswers fall_quiet(LineIO &line, const ReceiveOptions &options, Clock::time_point until,
                            std::chrono::microseconds gap);

    // An exchange announces that it will read (so a stream reader hands
    // answers over) and withdraws when done.
    void exchange_begins() { waiting_.fetch_add(1); }
    void exchange_ends() { waiting_.fetch_sub(1); }

    // When a receive or a drop that starts now must end; none: no time bound.
    static std::optional<Clock::time_point> deadline(LineIO &line, const ReceiveOptions &options);

private:
    using Until = std::optional<Clock::time_point>;
    // The end of one receive or drop, fixed when first needed (a wait for
    // the one-reader lock, the first read), so that taking telegrams from
    // the carry-over costs no clock.
    class Bound {
    public:
        Bound(LineIO &line, const ReceiveOptions &options) : line_(line), options_(options) {}
        Until until() {
            if (!fixed_) {
                until_ = deadline(line_, options_);
                fixed_ = true;
            }
            return until_;
        }
        bool passed() const { return until_ && Clock::now() >= *until_; }
        // Past the end, what had come by then is still taken: the bytes
        // waiting at the first look past it, and no more (a flood would
        // keep the reader).  How many of them are left; the first call
        // counts them.
        std::size_t late_allowance(LineIO &line) {
            if (!allowance_) allowance_ = line.in_waiting();
            return *allowance_;
        }
        void took_late(std::size_t n) { *allowance_ -= std::min(n, *allowance_); }

    private:
        LineIO &line_;
        const ReceiveOptions &options_;
        Until until_;
        bool fixed_ = false;
        std::optional<std::size_t> allowance_;
    };
    // The one-reader lock, held: once it is let go, what the carry-over
    // holds then is what carry() shows.
    class Reading {
    public:
        Reading(TmgLine &line, std::unique_lock<std::timed_mutex> one);
        ~Reading();
        Reading(const Reading &) = delete;
        Reading &operator=(const Reading &) = delete;
        bool owns_lock() const { return one_.owns_lock(); }

    private:
        TmgLine &line_;
        std::unique_lock<std::timed_mutex> one_;
    };
    // `waited` tells whether another reader held the line first.
    Reading take(Bound &bound, bool *waited = nullptr);
    Reading take_until(Clock::time_point until);
    // Under the one-reader lock: applies a replacement of the carry-over
    // that waits, or copies the carry-over for carry().
    void apply_replacement();
    void show_carry();
    Received receive_locked(LineIO &line, const ReceiveOptions &options, Bound &bound);
    // drop_stale() under the one-reader lock, into `stale`.
    void drop_locked(LineIO &line, const ReceiveOptions &options, Bound &bound, StaleAnswers &stale);
    // Cuts one telegram into `out`; reads the line while the carry-over holds
    // no whole telegram.  Damaged: `out` holds the bytes skipped.
    Received::Kind cut(LineIO &line, const ReceiveOptions &options, Bound &bound, Received &r, std::string &out);
    // After a damaged header: moves to the next plausible telegram start,
    // reading on while the carry-over ends undecided; returns the bytes
    // skipped.
    std::string resync(LineIO &line, Bound &bound, int retries, int &repeats);
    // One read into the carry-over; false when the read may not be made or
    // the empty reads are used up.
    bool fill(LineIO &line, std::size_t ask, Bound &bound, int retries, int &repeats);
    void drain(LineIO &line);
    // Whether a telegram plausibly starts at `at`: a length from 5 up to
    // `kMaxTelegram`, format 0x02, a code a master sends and, for a stream
    // frame, a record of 1 to `kMaxStreamRecord` bytes within its length;
    // -1: too few bytes to tell.
    int start_at(std::size_t at) const;
    // Whether a telegram plausibly starts at one of [from, to).
    bool starts_within(std::size_t from, std::size_t to) const;

    std::vector<std::uint8_t> buf_;
    std::size_t off_ = 0;
    std::deque<std::string> handedOver_;  // answers a stream reader met for an exchange, at most:
    static constexpr std::size_t kMaxHandedOver = 64;
    std::atomic<int> waiting_{0};
    // The one-reader lock and the lock of what carry() shows; a forked
    // child's first use makes both anew (the parent's stream reader may
    // have held them at the fork).
    std::timed_mutex &reader() noexcept {
        renew();
        return reader_;
    }
    std::mutex &shown_lock() const noexcept {
        renew();
        return shownMutex_;
    }
    void renew() const noexcept;
    mutable std::timed_mutex reader_;
    // What carry() shows, and a replacement not yet applied (guarded by
    // shownMutex_, taken after reader_, never waited for long).
    mutable std::mutex shownMutex_;
    std::string shown_;
    std::optional<std::string> replacement_;
    std::atomic<bool> replacing_{false};
    mutable velkor::transport::ProcessLocks process_;
};

}  // namespace velkor::families::tmg
