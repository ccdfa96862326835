// Fuzz target: a TMG event telegram split into port and record, then the
// record decoded.  Any input decodes or is refused; never a read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/tmg_event_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::proto;
    uint8_t port = 0;
    const uint8_t *record = nullptr;
    size_t len = 0;
    if (!split_tmg_event_telegram(data, size, port, record, len)) {
        if (size > kTmgEventTelegramPort) std::abort();
        return 0;
    }
    if (port != data[kTmgEventTelegramPort] || len != size - kTmgEventTelegramRecord) std::abort();
    TmgEventRecord r;
    bool ok = decode_tmg_event_record(record, len, r);
    if (ok != (len >= kTmgEventRecordMin)) std::abort();
    if (ok) {
        if ((r.modeBits & ~0xC0) || (r.typeBits & ~0x30)) std::abort();
        if (r.fromMaster != (record[4] > 0)) std::abort();
        uint16_t code = static_cast<uint16_t>((len > 5 ? record[5] : 0) | (len > 6 ? record[6] << 8 : 0));
        if (r.code != code) std::abort();
    }
    return 0;
}
