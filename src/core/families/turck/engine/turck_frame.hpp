// The Turck TCP frame protocol: request frames, the reply check, the frame
// length the receiver needs, CRC-16/MCRF4XX, and the ISDU records carried by
// the ISDU object.  Plain C++ without Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::families::turck {

constexpr std::uint8_t kFrameStart = 0xAA;
constexpr std::uint8_t kKindReadObject = 71;
constexpr std::uint8_t kKindWriteObject = 72;
constexpr std::uint8_t kKindMac = 37;
constexpr std::size_t kReplyHead = 5;     // start, kind, type, length (2)
constexpr std::size_t kReplyOverhead = 7;  // head and CRC

// Bit i of `value` moved to bit width-1-i; bits at or above `width` dropped.
std::uint64_t reflect_bits(unsigned width, std::uint64_t value);
// Byte i with its bits reversed.
std::uint8_t reflect_byte(std::uint8_t b);
// CRC-16/MCRF4XX (poly 0x1021, init 0xFFFF, reflected, no final XOR).
std::uint16_t crc16(std::string_view data);

// A value that does not fit its field (kind, port, data length).
struct FieldOverflow : std::overflow_error {
    using std::overflow_error::overflow_error;
};

// One request frame.  With an object id: type 0x09, object header and data;
// without: type 0x01, length 0, data ignored.
std::string request_frame(unsigned kind, std::string_view gom, unsigned port, std::string_view data);

// Length of the reply frame whose first bytes are `head`: unknown until the
// five head bytes are there, then L + 7.
std::optional<std::size_t> reply_length(std::string_view head);

enum class ReplyFault { None, Underrun, InvalidData, InvalidLength, Checksum };
struct ReplyCheck {
    ReplyFault fault = ReplyFault::None;
    std::string_view payload;        // valid when fault == None
    std::uint16_t expectedCrc = 0;   // for Checksum
};
// The four checks of a reply to a request of `kind`, in their order.
ReplyCheck check_reply(unsigned kind, std::string_view frame, bool hasGom);

// The eight-byte head of an ISDU request: 08, port+1, FE 4A, service,
// index (big-endian), subindex.  Values that do not fit throw FieldOverflow.
std::string isdu_head(long port, long index, long subIdx, std::string_view service);

// The read-back of the ISDU object as the base driver's decoder takes it.
enum class ReadBackFault { None, Empty, ContentUnderrun, InvalidContent };
struct ReadBack {
    ReadBackFault fault = ReadBackFault::None;
    std::string_view data;
    int port = 0;
    unsigned index = 0, subIdx = 0;
};
ReadBack decode_read_back(std::string_view payload);

// The answer to one ISDU request, judged against what was asked.
enum class IsduOutcome {
    Data,            // success: data from offset 8
    Failed,          // empty, malformed, not echoed, or too short for its fields
    MasterError,     // result != 0, port byte 0, index 0xFFFF: code from bytes 8-9
    DeviceError,     // result != 0, port and index echoed: code from bytes 10-11
    SubindexError,   // success but another subindex
};
struct IsduAnswer {
    IsduOutcome outcome = IsduOutcome::Failed;
    std::string_view data;
    unsigned code = 0;
};
IsduAnswer judge_isdu_reply(std::string_view reply, long port, long index, long subIdx);

}  // namespace velkor::families::turck
