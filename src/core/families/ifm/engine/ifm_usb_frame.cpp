/*
 * Runs one request and its answer over a serial line as length-prefixed frames. exchange_frame
 * clears old input, writes what encode_frame built, waits for the 12-byte header, lets
 * header_length check and decode it, and then collects the body piece by piece. A guard object
 * spans the exchange from just before the write, so each early exit tells the line that an answer
 * may still arrive.
 */
#include "families/ifm/engine/ifm_usb_frame.hpp"

#include <cxxabi.h>
#include <algorithm>
#include <chrono>

#include "proto/number_text.hpp"
#include "transport/answer_owed.hpp"

namespace velkor::families::ifm {

namespace {

std::string hex_pairs(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += '.';
        out += velkor::proto::hex_number((unsigned char) bytes[i], 2, false);
    }
    return out;
}

}  // namespace

InvalidHeader::InvalidHeader(std::string h)
    : std::runtime_error("Invalid header received: " + hex_pairs(h)), header(std::move(h)) {}

std::string encode_frame(std::string_view body) {
    std::string out("\x01\x01", 2);
    // The mask sets bit 36, which makes the number ten digits long for any body below 2^36 bytes:
    // a body of 5 bytes is announced as 1000000005.
    out += velkor::proto::hex_number(std::uint64_t(body.size()) ^ kLengthMask);
    out += body;
    return out;
}

std::uint64_t header_length(std::string_view header) {
    if (header.size() < 2 || header[0] != 1 || header[1] != 1) throw InvalidHeader(std::string(header));
    std::string_view digits = header.substr(2);
    std::uint64_t v = 0;
    bool any = false;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else d = -1;
        // v >> 60 is non-zero when the next shift would lose bits. The text is shown with
        // unprintable bytes as "?", so the message stays readable.
        if (d < 0 || v >> 60) {
            std::string shown;
            for (char s : digits) shown += (s >= 0x20 && s < 0x7F) ? s : '?';
            throw BadLength("invalid literal for int() with base 16: '" + shown + "'");
        }
        v = (v << 4) | unsigned(d);
        any = true;
    }
    if (!any) throw BadLength("invalid literal for int() with base 16: ''");
    return v ^ kLengthMask;
}

FrameReply exchange_frame(FrameLine &line, std::string_view request, int recvRetries, double wait,
                          const std::function<void(bool ok)> &writeOutcome, double *receiveSeconds) {
    std::string frame = encode_frame(request);
    line.discard_input();
    // However the exchange ends without its whole answer once the request
    // went out, the line is left as a time-out leaves it.
    velkor::transport::AnswerOwed owed([&line] { line.answer_may_come_late(); });
    // Marked before the write, because a write that fails half way may already have put bytes on
    // the line.
    owed.sent();
    try {
        line.write(frame);
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds with this exception and has to go on; it is passed through
        // without reporting a write outcome.
        throw;
    } catch (...) {
        writeOutcome(false);
        throw;
    }
    writeOutcome(true);
    if (wait > 0) line.pause(wait);
    auto t0 = std::chrono::steady_clock::now();
    FrameReply r;
    std::string header;
    int tries = 0;
    for (;;) {
        header = line.read(kHeaderSize);
        if (!header.empty()) break;
        ++tries;
        // At least one read is made even with recvRetries 0. With 3, the third empty read throws,
        // so repeats is at most 2 on success.
        if (tries >= std::max(recvRetries, 1)) throw FrameTimeout();
    }
    r.repeats = tries;
    // The rest of the header within one more read time-out.
    if (header.size() < kHeaderSize) {
        // A wrong start is reported at once instead of waiting for the rest. A single byte is too
        // short to judge, so it waits for the second read.
        if (header.size() >= 2 && (header[0] != 1 || header[1] != 1)) throw InvalidHeader(header);
        header += line.read(kHeaderSize - header.size());
        if (header.size() < kHeaderSize) {
            if (header.size() >= 2 && (header[0] != 1 || header[1] != 1)) throw InvalidHeader(header);
            throw FrameTimeout();
        }
    }
    std::uint64_t length = header_length(header);
    while (r.body.size() < length) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(length - r.body.size(), kBodyPiece));
        std::string piece = line.read(want);
        // An empty read ends the body without an exception: the caller gets what came, and the
        // guard still counts the answer as owed.
        if (piece.empty()) break;
        r.body += piece;
    }
    if (r.body.size() >= length) owed.answered();
    r.statistics = true;
    // The time runs from after the pause to the end of the body and is written only on a normal
    // return; the pointer may be null.
    if (receiveSeconds)
        *receiveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

}  // namespace velkor::families::ifm
