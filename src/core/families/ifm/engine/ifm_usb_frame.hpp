// The serial framing of the ifm JSON request protocol on a USB master: a
// frame is 0x01 0x01, ten ASCII hexadecimal digits holding the body length
// XOR 2^36, and the body.  The exchange drops what waits on the line before
// it writes, then reads the 12-byte header (an empty read counts a retry)
// and the body in pieces until it is complete or the read time-out passes,
// so a late reply never answers the next request and an announced length
// never sizes a buffer.  An exchange that ends without its whole answer
// once its request went out (a read that ran out of time, a header that
// fails its check, a signal or any error cutting it) is reported to the
// line (answer_may_come_late), which lets the line fall quiet before the
// next request's drop.  Plain C++ without Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::families::ifm {

inline constexpr std::uint64_t kLengthMask = std::uint64_t(1) << 36;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kBodyPiece = 4096;

// The frame of a request body.
std::string encode_frame(std::string_view body);

// The body length a 12-byte header announces.  Throws InvalidHeader when it
// does not start 0x01 0x01, BadLength when the digits are no hexadecimal number.
std::uint64_t header_length(std::string_view header);

struct InvalidHeader : std::runtime_error {
    std::string header;
    explicit InvalidHeader(std::string h);
};
struct BadLength : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// No header within the retries, or no body: the serial time-out.
struct FrameTimeout : std::runtime_error {
    FrameTimeout() : std::runtime_error("timed out") {}
};

// The line the exchange runs on.
class FrameLine {
public:
    virtual ~FrameLine() = default;
    // Up to n bytes within the line's read time-out (fewer: the time-out passed).
    virtual std::string read(std::size_t n) = 0;
    virtual void write(std::string_view data) = 0;
    // Reads and drops what has arrived and not been read.
    virtual void discard_input() = 0;
    virtual void pause(double seconds) = 0;
    // The exchange ended without its whole answer: it may still come.
    virtual void answer_may_come_late() {}
};

struct FrameReply {
    std::string body;
    int repeats = 0;          // empty header reads before the header came
    bool statistics = false;  // a header came: the receive figures count
};

// One exchange.  `writeFailed` is called when the write throws (before the
// error propagates), `written` after a good write.  Throws FrameTimeout,
// InvalidHeader and BadLength; the line's own errors propagate.
FrameReply exchange_frame(FrameLine &line, std::string_view request, int recvRetries, double wait,
                          const std::function<void(bool ok)> &writeOutcome, double *receiveSeconds);

}  // namespace velkor::families::ifm
