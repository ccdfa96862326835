// The TMG byte stream of a serial line: bare telegrams back to back, cut by
// their 16-bit length.  TmgLine keeps the carry-over (the bytes received
// beyond the last telegram taken out, an offset into one buffer), cuts the
// next telegram, and routes what the master sends unasked:
//
// * events (format 0x02, code 0x04) go back to the caller one at a time, who
//   stores them and asks again;
// * stream frames (code 0x20) are returned to a stream reader, queued while a
//   stream runs, or dropped;
// * any other telegram is the awaited answer.
//
// One reader at a time: a stream reader that meets an answer while an
// exchange waits for the line hands it over and keeps reading for its frame;
// the exchange takes a handed-over answer before it reads the line.
//
// Plain C++ without Python: the caller releases the GIL around receive().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::families::tmg {

// The line as the receive path uses it.
class LineIO {
public:
    virtual ~LineIO() = default;
    // Up to n bytes within the line's read time-out; empty on a time-out.
    virtual std::string read(std::size_t n) = 0;
    virtual std::size_t in_waiting() = 0;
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
    };
    Kind kind = Kind::Answer;
    std::string telegram;
    std::size_t size = 0, length = 0;
    std::vector<ReadStat> stats;       // one per telegram for which the line was read
    std::vector<std::string> traced;   // every telegram cut, when tracing
};

struct ReceiveOptions {
    bool readStream = false;  // the caller is the stream reader
    int retries = 3;          // empty reads before giving up (at least 1)
    bool trace = false;       // collect every telegram cut into `traced`
    FrameSink frames;         // stream frames met by an exchange while a stream runs
};

// What waits before a new request: the events to store (in order) and the
// telegrams dropped as stale answers.
struct StaleAnswers {
    std::vector<std::string> events;
    std::vector<std::string> dropped;
};

class TmgLine {
public:
    // The carry-over as bytes, and its replacement.
    std::string carry() const;
    void set_carry(const std::string &bytes);
    std::size_t carry_size() const { return buf_.size() - off_; }

    // The next telegram for the caller.  Takes the one-reader lock itself.
    Received receive(LineIO &line, const ReceiveOptions &options);

    // Before a request: takes every telegram of the carry-over, of the
    // answers handed over and of what waits on the line (a telegram cut
    // short is read to its end), routes stream frames as receive() does,
    // returns the events and drops the rest.  Waits on the line only for the
    // rest of a telegram already begun.
    StaleAnswers drop_stale(LineIO &line, const ReceiveOptions &options);

    // An exchange announces that it will read (so a stream reader hands
    // answers over) and withdraws when done.
    void exchange_begins() { waiting_.fetch_add(1); }
    void exchange_ends() { waiting_.fetch_sub(1); }

private:
    Received receive_locked(LineIO &line, const ReceiveOptions &options);
    // Cuts one telegram into `out`; reads the line while the carry-over holds
    // no whole telegram.
    Received::Kind cut(LineIO &line, const ReceiveOptions &options, Received &r, std::string &out);
    void drain(LineIO &line);

    std::vector<std::uint8_t> buf_;
    std::size_t off_ = 0;
    std::deque<std::string> handedOver_;
    std::atomic<int> waiting_{0};
    std::mutex reader_;
};

}  // namespace velkor::families::tmg
