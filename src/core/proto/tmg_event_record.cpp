/*
 * Takes an event telegram apart in two steps: the split finds the port and the record, the decoder
 * reads the record's fields by offset. Both check the length before reading a byte.
 */
#include "proto/tmg_event_record.hpp"

namespace velkor::proto {

bool decode_tmg_event_record(const uint8_t *data, size_t len, TmgEventRecord &out) {
    if (len < kTmgEventRecordMin) return false;
    TmgEventRecord r;
    r.instance = data[0];
    r.modeBits = data[1] & 0xC0;
    r.typeBits = data[2] & 0x30;
    r.fromMaster = data[4] > 0;
    uint16_t low = len > 5 ? data[5] : 0;
    uint16_t high = len > 6 ? data[6] : 0;
    // Bytes 0x10 0x8D give 0x8D10; a five-byte record gives 0.
    r.code = static_cast<uint16_t>(low | (high << 8));
    out = r;
    return true;
}

// A five-byte telegram passes with recordLen 0, which the decoder then refuses. The record points
// into data and shares its lifetime.
bool split_tmg_event_telegram(const uint8_t *data, size_t len, uint8_t &port, const uint8_t *&record,
                              size_t &recordLen) {
    if (len <= kTmgEventTelegramPort) return false;
    port = data[kTmgEventTelegramPort];
    record = data + kTmgEventTelegramRecord;
    recordLen = len - kTmgEventTelegramRecord;
    return true;
}

}  // namespace velkor::proto
