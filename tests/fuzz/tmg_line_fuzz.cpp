// The TMG serial line reader over any byte stream: the first input byte picks
// the reader (stream reader, exchange while a stream runs, drop of stale
// input, the wait for a late answer) and whether the rest of the input repeats without end; the rest
// arrives in pieces whose sizes come from the input itself.  Every call ends
// (on an endless line by its time bound), every telegram handed out matches
// its own length and the bounds of its code, every damaged piece is one the
// stream frame check rejects, and the carry-over stays bounded.  A last
// reader gets only legal stream frames, made from the input (any record of
// process data, any bytes after it): each comes back whole, none damaged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "families/tmg/engine/tmg_codec.hpp"
#include "families/tmg/engine/tmg_line.hpp"

using namespace velkor::families::tmg;

namespace {

class Line : public LineIO {
public:
    Line(const std::uint8_t *data, std::size_t size, bool endless, bool timed = true)
        : data_(reinterpret_cast<const char *>(data), size), endless_(endless && size > 0), timed_(timed) {}
    std::string read(std::size_t n) override {
        std::size_t piece = std::min(n, in_waiting());
        std::string got;
        for (std::size_t i = 0; i < piece; ++i) got.push_back(data_[pos_++ % data_.size()]);
        return got;
    }
    std::size_t in_waiting() override {
        if (data_.empty() || (!endless_ && pos_ >= data_.size())) return 0;
        // piece sizes from the input itself
        std::size_t n = 1 + std::uint8_t(data_[pos_ % data_.size()]) % 24;
        return endless_ ? n : std::min(n, data_.size() - pos_);
    }
    std::optional<std::chrono::microseconds> read_timeout() override {
        if (!timed_) return std::nullopt;
        return std::chrono::microseconds(500);
    }

private:
    std::string data_;
    bool endless_, timed_;
    std::size_t pos_ = 0;
};

std::size_t length_of(const std::string &t) {
    return t.size() < 2 ? 0 : std::size_t(std::uint8_t(t[0])) | std::size_t(std::uint8_t(t[1])) << 8;
}

bool is_frame(const std::string &t) {
    return t.size() >= 4 && std::uint8_t(t[2]) == 0x02 && std::uint8_t(t[3]) == 0x20;
}

bool is_stop(const std::string &t) {
    return t.size() >= 4 && std::uint8_t(t[2]) == 0x02 && std::uint8_t(t[3]) == 0x1F;
}

// A telegram cut from the line: as long as its length field says, within
// the bounds; a stream frame's record inside it.
void check_telegram(const std::string &t) {
    if (t.size() != length_of(t) || t.size() > kMaxTelegram) std::abort();
    if (is_frame(t) && (t.size() < 8 || t[6] == 0 || std::uint8_t(t[6]) > kMaxStreamRecord ||
                        7 + std::size_t(std::uint8_t(t[6])) > t.size()))
        std::abort();
}

// A damaged piece handed on as a stream frame: the frame check rejects it.
void check_damaged(const std::string &t) {
    if (t.empty() || t.size() > kMaxDamagedPiece) std::abort();
    CodeSet frame;
    frame.set(0x20);
    Answer a = check_answer(reinterpret_cast<const std::uint8_t *>(t.data()), t.size(), frame);
    if (a.status == Answer::Status::Ok) std::abort();
}

// What goes where stream frames go: frames, stream stop confirmations and
// damaged pieces.
void check_routed(const std::string &t) {
    if ((is_frame(t) || is_stop(t)) && t.size() == length_of(t))
        check_telegram(t);
    else
        check_damaged(t);
}

// Legal stream frames from the input, three bytes each: the process-data
// length, the count of bytes after the record and the value they carry;
// every frame is taken whole by the stream reader.
void legal_frames(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> sent;
    std::string all;
    for (std::size_t i = 0; i + 3 <= size && sent.size() < 16; i += 3) {
        std::size_t n = data[i] % kMaxStreamRecord + 1;
        std::size_t tail = std::min<std::size_t>(data[i + 1] * 16u, kMaxTelegram - 7 - n);
        std::string t(7 + n + tail, char(data[i + 2]));
        t[0] = char(t.size() & 0xFF);
        t[1] = char(t.size() >> 8);
        t[2] = 0x02;
        t[3] = 0x20;
        t[4] = 0x01;
        t[6] = char(n);
        // the tail repeats the input: whatever it looks like, it is ignored
        for (std::size_t k = 0; k < tail; ++k) t[7 + n + k] = char(data[(i + k) % size]);
        all += t;
        sent.push_back(std::move(t));
    }
    // without a time bound: only the end of the bytes ends a receive
    Line io(reinterpret_cast<const std::uint8_t *>(all.data()), all.size(), false, false);
    TmgLine line;
    ReceiveOptions o;
    o.retries = 2;
    o.readStream = true;
    for (const std::string &t : sent) {
        Received r = line.receive(io, o);
        if (r.kind != Received::Kind::Answer || r.telegram != t) std::abort();
    }
    if (line.receive(io, o).kind != Received::Kind::Timeout) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    int mode = data[0] % 5;
    if (mode == 4) {
        legal_frames(data + 1, size - 1);
        return 0;
    }
    bool endless = data[0] & 0x80;
    // Only an endless line needs the time bound to end a call; without it,
    // what a run of a line that ends does is not up to the machine's speed.
    Line io(data + 1, size - 1, endless, endless);
    TmgLine line;
    ReceiveOptions o;
    o.retries = 2;
    o.readStream = mode == 0;
    if (mode != 0) o.frames = [](std::string f) { check_routed(f); };
    if (mode == 3) {
        auto until = TmgLine::Clock::now() + std::chrono::milliseconds(1);
        StaleAnswers s = line.fall_quiet(io, o, until, std::chrono::microseconds(200));
        for (const std::string &t : s.events) check_telegram(t);
        if (line.carry_size() > 2 * kMaxTelegram + 64) std::abort();
        return 0;
    }
    for (int turn = 0; turn < (endless ? 3 : 4096); ++turn) {
        if (mode == 2) {
            StaleAnswers s = line.drop_stale(io, o);
            for (const std::string &t : s.events) check_telegram(t);
            if (!endless && line.carry_size() != 0) std::abort();
            if (!endless && io.in_waiting() == 0) break;
            continue;
        }
        Received r = line.receive(io, o);
        if (line.carry_size() > 2 * kMaxTelegram + 64) std::abort();
        switch (r.kind) {
        case Received::Kind::Answer:
        case Received::Kind::Event:
        case Received::Kind::NextIsMasterInfo:
            check_telegram(r.telegram);
            if (!o.readStream && (is_frame(r.telegram) || is_stop(r.telegram))) std::abort();
            if (r.kind == Received::Kind::NextIsMasterInfo) line.set_carry({});
            break;
        case Received::Kind::Damaged:
            if (!o.readStream) std::abort();
            check_damaged(r.telegram);
            break;
        case Received::Kind::Timeout:
            if (!endless) return 0;
            break;
        default:
            break;
        }
    }
    return 0;
}
