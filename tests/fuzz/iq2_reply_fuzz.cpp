// Fuzz target: an IQI reply telegram checked against a request's channel
// and command.  Any input gets a verdict; never a read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/iq2/engine/iq2_telegram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::iq2;
    if (size < 2) return 0;
    uint8_t channel = data[0] & 0x80 ? kChannelService : kChannelIol;
    uint8_t command = data[1];
    const uint8_t *reply = data + 2;
    size_t n = size - 2;
    ReplyCheck r = check_reply(reply, n, channel, command);
    switch (r.kind) {
    case ReplyKind::Ok:
        if (n < 3 || r.dataOffset != 3 || reply[2] != (command | 0x80)) std::abort();
        if ((reply[1] & kChannelMask) != channel) std::abort();
        if ((reply[1] & kChecksumMask) != checksum6(reply, n)) std::abort();
        break;
    case ReplyKind::CachedIsdu:
        if (n < 10 || reply[3] != kCachedIsduMark || (reply[1] & kChannelMask) != 0) std::abort();
        break;
    case ReplyKind::ErrorCode:
        if (n < 4 || (reply[1] & kChannelMask) != 0) std::abort();
        break;
    default:
        break;
    }
    return 0;
}
