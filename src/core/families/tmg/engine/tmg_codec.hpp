// The TMG telegram codec: answer check and error tails, the all-ports
// process-data records, data-storage chunks and the data-storage image with
// its CRC.  Plain C++ without Python; the host classes of the TMG family
// (families/tmg/) turn its results into the system's values and errors.
//
// A telegram:  length (2, little-endian, whole telegram) | format 0x02 |
//              code | port | payload
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::families::tmg {

constexpr std::uint8_t kFormat = 0x02;
constexpr std::size_t kHeader = 5;  // length, format, code, port

// The answer codes a caller accepts (codes are one byte; a wider integer
// accepts nothing).
using CodeSet = std::bitset<256>;

// ---- answer check

struct Answer {
    enum class Status {
        Ok,         // code accepted: payload at offset 5 (or 4 with the port byte)
        BadFormat,  // byte 2 missing or not 0x02
        BadLength,  // fewer bytes than the length field
        OtherCode,  // format and length fine, code not accepted: tail at offset 3
    };
    Status status = Status::Ok;
    std::size_t received = 0;  // bytes received
    std::size_t length = 0;    // the length field
    int code = -1;             // byte 3, -1 when missing
    int port = -1;             // byte 4, -1 when missing
};

Answer check_answer(const std::uint8_t *data, std::size_t size, const CodeSet &accepted);

// The error tail of an answer with a code that was not accepted (the bytes
// from the code on), classified in the order the transports test it.
struct ErrorTail {
    enum class Kind {
        MasterError,  // exactly 02, the request's port, e
        Unexpected,   // three bytes or fewer otherwise
        IoLink,       // error code at tail[2], additional code at tail[3]
    };
    Kind kind = Kind::Unexpected;
    std::uint8_t masterError = 0;
    std::uint8_t errorCode = 0, additionalCode = 0;
};

// `requestPort` is byte 4 of the request, -1 when the request has none.
ErrorTail classify_error_tail(const std::uint8_t *tail, std::size_t size, int requestPort);

// ---- all-ports process-data records

// One record of an all-ports payload: length byte L, then L bytes.  In an
// input answer the last of the L bytes is the port's status byte.
struct Record {
    std::size_t offset = 0;  // data start in the payload
    std::size_t length = 0;  // data length (without the status byte)
    int status = -1;         // the status byte, -1 when the record carries none
};

struct Split {
    enum class Status {
        Ok,
        Overrun,  // a record's length runs past the payload
    };
    Status status = Status::Ok;
    std::vector<Record> records;
};

// Splits an all-ports payload; `withStatus` takes each record's last byte
// as its status (a record of length 0 has empty data and status 0).
Split split_records(const std::uint8_t *data, std::size_t size, bool withStatus);

// Joins per-port values into an all-ports payload; nullopt when a value is
// longer than 255 bytes.
std::optional<std::string> join_records(const std::vector<std::string> &values);

// ---- data-storage chunks

// A chunk answer's data (the bytes after its port byte).
struct Chunk {
    enum class Status {
        Ok,
        Empty,     // at most one byte: the buffer is empty
        TooShort,  // fewer data than the chunk length announces
    };
    Status status = Status::Ok;
    int number = -1;          // running number (bit 7 removed)
    bool final = false;       // bit 7 of the chunk number
    std::size_t length = 0;   // declared length
    std::size_t present = 0;  // data bytes behind the 3-byte chunk header
};

Chunk parse_chunk(const std::uint8_t *data, std::size_t size);

// How a download of `size` bytes is cut into chunks of `chunkSize`.
struct ChunkPlan {
    enum class Status {
        Ok,
        ZeroChunkSize,
        TooManyChunks,  // running numbers beyond 127
    };
    Status status = Status::Ok;
    std::size_t before = 0;  // chunks before the final one
};

constexpr std::size_t kMaxChunks = 128;

ChunkPlan plan_chunks(std::size_t size, std::size_t chunkSize);

// Chunk telegram 0x17: port, chunk number byte, data (at most 65527 bytes).
std::string chunk_telegram(std::uint8_t port, std::uint8_t number, const std::uint8_t *data,
                           std::size_t size);

// ---- data-storage image

// CRC-16, polynomial 0x1021, MSB first, no reflection, no final XOR:
// CRC-16/CCITT-FALSE with 0xFFFF, CRC-16/XMODEM with 0.
std::uint16_t crc16(const std::uint8_t *data, std::size_t size, std::uint16_t crc = 0xFFFF);

// The image of a data-storage buffer: the basic layout, or the V3 layout.
// `entries` are the encoded entries (index byte order: little-endian for the
// basic layout, big-endian for V3).  nullopt when the size field overflows.
std::optional<std::string> encode_image(std::uint32_t vid, std::uint32_t did, std::uint32_t chksum,
                                        const std::string &entries, bool isV3);

struct Image {
    enum class Status {
        Ok,
        Empty,          // size 0 or vendor ID 0: the empty content
        SizeMismatch,   // actual vs stored size
        TooShort,       // shorter than its fixed fields
        CrcMismatch,
        UnknownHeader,  // V3 without 41 1F 01
    };
    Status status = Status::Ok;
    long actualSize = 0, storedSize = 0;
    std::uint32_t chksum = 0, vid = 0, did = 0;
    std::size_t entriesStart = 0;
};

// Checks a joined image; the entries start at `entriesStart` (Ok only).
Image decode_image(const std::uint8_t *data, std::size_t size, bool isV3);

}  // namespace velkor::families::tmg
