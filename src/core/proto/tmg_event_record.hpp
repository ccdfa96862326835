// The event record of TMG-protocol masters (also sent by ifm masters).
//
// In an event telegram byte 4 is the port and the record starts at byte 5:
//
//   offset 0  instance        taken as it is
//   offset 1  mode qualifier  bits 7-6: 11 appeared, 10 disappeared, 01 single shot, 00 none
//   offset 2  type qualifier  bits 5-4: 01 notification, 10 warning, 11 error, 00 none
//   offset 3  (not read)
//   offset 4  source flag     above 0: the master reported it, 0: the device
//   offset 5  code            16 bits, little-endian (bytes missing past the end read as 0)
//
// Bytes after offset 6 are ignored.  Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::proto {

// The two-bit qualifiers as they stand in the record, already masked:
// mode 0xC0 / 0x80 / 0x40 / 0, type 0x30 / 0x20 / 0x10 / 0.
struct TmgEventRecord {
    uint8_t instance = 0;
    uint8_t modeBits = 0;
    uint8_t typeBits = 0;
    bool fromMaster = false;
    uint16_t code = 0;
};

// The shortest record that decodes (up to the source flag).
constexpr size_t kTmgEventRecordMin = 5;
// Where the record starts in a whole event telegram, and the port byte.
constexpr size_t kTmgEventTelegramPort = 4;
constexpr size_t kTmgEventTelegramRecord = 5;

// Decodes a record; false (and `out` untouched) when it is shorter than 5 bytes.
bool decode_tmg_event_record(const uint8_t *data, size_t len, TmgEventRecord &out);

// Splits a whole event telegram into its port and record; false when it is
// too short to hold the port byte.
bool split_tmg_event_telegram(const uint8_t *data, size_t len, uint8_t &port, const uint8_t *&record,
                              size_t &recordLen);

}  // namespace velkor::proto
