// The Aerwin command protocol, the same over UDP and Bluetooth LE: command
// frames and ISDU requests, the reply checks with their texts, event frames,
// process-data frames and the stream decimation.  Plain C++, no Python.
//
// Frames are byte strings (std::string).  A field value outside its range
// throws std::overflow_error before any frame exists; reading a byte the
// frame does not have throws std::out_of_range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::aerwin {

constexpr int kCmdPage = 1;        // direct parameter page byte; connect/keep-alive over UDP
constexpr int kCmdIsdu = 4;        // ISDU read and write
constexpr int kCmdPdOut = 6;       // process output data
constexpr int kCmdPdValid = 8;     // output-valid flag
constexpr int kCmdStream = 48;     // stream request (UDP)
constexpr int kCmdSerial = 32;     // serial number: the UDP channel's settle request
constexpr int kFrameEventShort = 5;
constexpr int kFrameEventFull = 7;
constexpr int kFramePd = 3;
constexpr std::uint8_t kDiscoveryAnswer = 0x30;
constexpr std::size_t kMaxIsduWrite = 247;

// "0x" + lower-case hexadecimal digits without leading zeros.
std::string hex_value(long v);
// Two lower-case hexadecimal digits per byte, joined by `sep`.
std::string hex_bytes(std::string_view data, std::string_view sep = "");

// cmd as one byte, data length + 2 as one byte, then data.
std::string gen_cmd(long cmd, std::string_view data = {});
// The ISDU request (data of command 4): index little-endian, subindex,
// direction (1 read, 0 write), 0, data length, data.
std::string isdu_request(long index, long subIdx, std::string_view value, bool read);
// The command-4 frame: a read when value is empty, else a write.
std::string gen_isdu_cmd(long index, long subIdx, std::string_view value = {});

// The direct-parameter page address that a read of index 0 asks for next
// (the one data byte of command 1), after `collected` bytes: subindex k
// (1..255) is the single byte at address k - 1, subindex 0 the whole page from
// address 0.  A subindex outside one byte throws std::overflow_error.
long page_address(long subIdx, std::size_t collected);

// The byte at offset i, or std::out_of_range.
std::uint8_t at(std::string_view frame, std::size_t i);

// The text of a reply for another command, or none when byte 0 is cmd.
std::optional<std::string> check_cmd_ret(std::string_view ret, long cmd);

// Bytes 8 .. 8 + byte 7 - 1 (fewer when the frame is shorter).
std::string reply_data(std::string_view ret);

// A reply taken by its caller: failed (byte 2 not 0) with its text, or its data.
struct CmdResult {
    bool failed = false;
    std::string text;  // "Failed command 0x..: error 0x.."
    std::string data;
};
CmdResult process_cmd_ret(std::string_view ret, long cmd);

// An ISDU reply against the index and subindex of its request.
struct IsduResult {
    enum Kind { Data, Invalid, IoLink, Request } kind = Data;
    std::string data;   // Data: the bytes read (empty for a write)
    std::string text;   // Invalid, Request: the exception text
    long code = 0;      // IoLink: the 16-bit ISDU error; Request: byte 2
};
IsduResult process_isdu_ret(std::string_view ret, long index, long subIdx);

// An event frame (first byte 5: master event in short form; else full record).
struct EventFrame {
    bool shortForm = false;
    std::string codeBytes;    // short form: the event data (little-endian code)
    unsigned code = 0;        // full record: data bytes 3 and 4
    int instance = 0;
    int typeRaw = 0;          // type byte shifted into qualifier position (<< 4)
    int modeRaw = 0;          // mode byte shifted into qualifier position (<< 6)
    int masterFlag = 1;       // full record: data byte 5 as received
};
EventFrame parse_event(std::string_view frame);
// True when parse_event finds every byte it reads in the frame.
bool event_complete(std::string_view frame);

// What a received datagram is, by its bytes.
enum class Datagram {
    Event,      // first byte 5 or 7
    Discovery,  // exactly the byte 0x30
    Pd,         // first byte 3, long enough for its length byte
    Reply,      // any other first byte, at least 8 + byte 7 bytes
    Short,      // empty, a process-data frame without its length byte, a cut reply
};
Datagram classify(std::string_view dg);

// The input data of a process-data frame: bytes 5 .. 5 + byte 4 - 1 (fewer
// when the frame is shorter).
std::string pd_data(std::string_view dg);

// Frames a kept sample is followed by before the next is kept, for a sample
// time in milliseconds on the 250 ms raster: max(floor(s / 250) - 1, 0).
long discard_after(long sampleTimeMs);

}  // namespace velkor::aerwin
