// What one datagram of a TMG master is, and the master's discovery answer.
// Plain C++ without Python or sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::families::tmg {

constexpr std::size_t kDatagramSize = 1024;

// What one datagram is.
enum class DatagramKind {
    TooShort,  // fewer than 4 bytes
    Event,     // format 0x02, code 0x04
    Stream,    // format 0x02, code 0x20
    StreamControl,  // format 0x02, code 0x1E: a stream start or stop, or its answer
    Other,     // anything else: an answer
};

DatagramKind classify_datagram(const std::uint8_t *data, std::size_t size);

// A data-storage read: an upload request or one chunk of its answer (format
// 0x02, code 0x16; an answer of this code answers nothing else).
bool is_upload_datagram(const std::uint8_t *data, std::size_t size);

// A request that the master answers with a confirmation alone (a write, a
// port command, a data-storage step): answers to two such requests of one
// command to one port are the same bytes, whatever else the requests say.
bool is_confirmed_request(const std::uint8_t *data, std::size_t size);

// A master's answer to the discovery request 0x96.
struct DiscoveryAnswer {
    enum class Status {
        Ok,
        TooShort,  // fewer than 22 bytes
        NoName,    // no 00 byte after the station name
    };
    Status status = Status::TooShort;
    std::uint8_t mac[6] = {};
    std::string firmware;  // three characters, not decoded
    std::uint32_t vendorId = 0, deviceId = 0;
    std::string name;      // from byte 21 up to its 00 byte, not decoded
};

DiscoveryAnswer decode_discovery_answer(const std::uint8_t *data, std::size_t size);

}  // namespace velkor::families::tmg
