// The reader of one pushed callback of an ifm master: an HTTP/1.1 POST whose
// JSON body comes in chunked transfer coding and ends with the end marker
// "}}}}\r\n0\r\n\r\n".  The reader receives in the sizes the push's shape
// asks for (160 bytes first, then what the chunk-size line announces, in
// receives of at most 64 KiB), so a push of the usual form takes two
// receives; bytes behind the end marker are the leftover, the start of the
// next push on the same connection.  Plain C++ without Python: the source is
// any receive function.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkor::families::ifm {

// One receive of at most n bytes.  Returns the bytes (empty: the peer
// closed); throws PushTimeout when nothing came in time.
using PushReceive = std::function<std::string(std::size_t n)>;

struct PushTimeout : std::runtime_error {
    PushTimeout() : std::runtime_error("timed out") {}
};

// A chunk-size line that is not a hexadecimal number; the text is the host's
// own message for such a number.
struct PushFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kFirstReceive = 160;
// No receive asks for more, whatever a chunk-size line announces: what a
// push costs is what arrives, and its sender's bounds are checked as it
// arrives.
inline constexpr std::size_t kMostPerReceive = 64 * 1024;
inline constexpr std::string_view kEndMarker = "}}}}\r\n0\r\n\r\n";

struct PushMessage {
    std::string received;            // every byte received for the message
    std::string body;                // the chunk data joined (the JSON text)
    std::string leftover;            // bytes behind the end marker
    bool stop = false;               // a line of the first receive is ";"
    bool ended = false;              // the end marker arrived
    bool timedOut = false;           // the last receive timed out or the peer closed
    bool started = true;             // false: the first receive brought nothing
    // (line length, announced length) of each chunk longer than announced
    std::vector<std::pair<std::size_t, std::size_t>> overlongChunks;
    std::vector<std::size_t> receiveSizes;  // the sizes asked for, in order (for tests)
};

// Reads one message: `leftover` (the rest of the previous message on the
// connection, or empty) topped up to 160 bytes by the first receive.  A time-
// out or a close of the first receive gives started = false (nothing read).
// A receive asks for the size the push's shape asks for, up to
// kMostPerReceive.
// A ";" line in the first receive gives stop = true and reads no further.
// Failures of the chunk format throw PushFormatError with what was read so
// far lost; receive failures other than the time-out propagate.
PushMessage read_push(const PushReceive &receive, std::string leftover);

// The lines of a text split at CR LF (as the host's str.split("\r\n")).
std::vector<std::string> split_crlf(std::string_view text);

}  // namespace velkor::families::ifm
